#pragma once
// The passing of time turned into supervisor events: branches gone quiet
// become 'stuck', branches past their deadline 'timeout', and every running
// run reports to its parent at least once per report cadence. The host
// runs both scans periodically; each is one immediate transaction, all of
// its changes or none. Only runs with a parent session take part.
#include <cstdint>
#include <optional>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

// How long after a branch's clock change the parent is woken.
inline constexpr std::int64_t kClockWakeDelayMs = 350;
// The most branches a cadence report lists.
inline constexpr std::int64_t kMaxCadenceForks = 5;

// Marks the running, waiting or stuck branches of running runs whose
// deadline passed 'timeout', and those observed no later than the run's
// inactivity limit ago (with no operator question open) 'stuck'; a branch
// never observed, or whose native attempt is paused or uncertain, is left
// alone. Returns how many branches changed.
vorlith_persistence::session_db::DbResult<std::uint64_t> scan_stale_branches(
    const vorlith_persistence::session_db::SessionDb& db, std::optional<std::int64_t> now_ms = std::nullopt);

// Appends a supervisor_cadence_due report, with a wake, to every running
// run that has heard nothing for its report cadence and has no wake
// waiting. Returns how many runs got one.
vorlith_persistence::session_db::DbResult<std::uint64_t> scan_report_cadence(
    const vorlith_persistence::session_db::SessionDb& db, std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vorlith_supervisor
