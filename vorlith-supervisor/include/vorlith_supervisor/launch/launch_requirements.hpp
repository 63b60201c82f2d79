#pragma once
// A launch consumes an immutable prefix of the user's accepted steer
// directions: the newest one it includes is frozen for its launch job, and
// the job's payload carries the prompt composed through exactly that one.
// Directions accepted later stay follow-ups for the running branch. Both
// operations run on a connection whose lock the caller holds, inside the
// caller's BEGIN IMMEDIATE transaction; neither begins, commits or rolls
// back itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// The room a stage with dependencies keeps free in its launch prompt for
// the dependency context frozen at launch.
inline constexpr std::size_t kFrozenFlowContextReserveBytes = 24576;

// The payload text of a launch_branch job: compact, the members in
// declared order, every one present. Every writer of a launch payload
// rewrite goes through it, since the native guard compares stored texts.
std::string encode_launch_branch_payload(const vorlith_core::types::LaunchBranchPayload& payload);

// Freezes the accepted steer directions up to now for the launch job and
// rewrites its payload prompt to match. A started launch keeps its prefix
// unless `force` (a resumed attempt); a run without directions gets no
// requirement row. A missing launch job is the no-row error.
vorlith_persistence::session_db::DbResult<void> freeze_launch_requirements(sqlite3* db,
                                                                          std::string_view launch_job_id,
                                                                          std::int64_t now, bool force);

// Refuses the steer direction at `through_seq` when, with the directions
// before it, it would no longer leave every branch of the run a launch
// prompt within bounds. Reads only.
vorlith_persistence::session_db::DbResult<void> admit_steer_direction(sqlite3* db, std::string_view run_id,
                                                                     std::int64_t through_seq);

}  // namespace vorlith_supervisor
