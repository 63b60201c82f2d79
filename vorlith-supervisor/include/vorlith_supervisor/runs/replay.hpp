#pragma once
// Recognising a repeated creation request: whether a run with the
// request's id exists and, if so, whether its immutable contract (what
// creation wrote from the request and nothing later changes) is exactly
// the one requested.
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace vorlith_supervisor {

struct ReplayCheck {
  enum class Outcome { Absent, Matches, Differs };
  Outcome outcome = Outcome::Absent;
  // The first difference, or the display text of the error that stopped
  // the check; empty unless Differs.
  std::string difference;

  static ReplayCheck absent() { return {Outcome::Absent, {}}; }
  static ReplayCheck matches() { return {Outcome::Matches, {}}; }
  static ReplayCheck differs(std::string text) { return {Outcome::Differs, std::move(text)}; }
  bool operator==(const ReplayCheck&) const = default;
};

// The text written back compactly with every object's keys in byte order,
// so that two texts are equal exactly when they hold the same JSON value
// (2 and 2.0 stay different). Integrity when it is not JSON.
vorlith_persistence::session_db::DbResult<std::string> canonical_replay_json(std::string_view text);

// Compares the stored run of the request's id with the request. Never
// fails as such: an error met on the way is a difference with its display
// text.
ReplayCheck check_supervised_run_replay(const vorlith_persistence::session_db::SessionDb& db,
                                        const SupervisedRunRequest& request);

}  // namespace vorlith_supervisor
