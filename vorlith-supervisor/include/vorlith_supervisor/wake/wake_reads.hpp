#pragma once
// The reads the supervisor wake turn makes while it delivers a run's new
// events to the parent agent: its lease and payload, the result recorded
// for it, the run's status and policy, the parent session's workspace, the
// run's open user-input request, the next turn and message numbers, and one
// snapshot object per branch that tells the parent model where the branch
// stands. All run on a connection whose
// lock the caller holds, inside whatever transaction it has open, and none
// writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/queue/events.hpp"

struct sqlite3;

namespace vorlith_supervisor {

struct ForkView;

// How many wake_parent jobs of `job_id` the owner holds for the run's
// parent `parent_session_id` at `now_ms`; the turn goes on only at 1.
vorlith_persistence::session_db::DbResult<std::int64_t> wake_lease_held(
    sqlite3* db, std::string_view job_id, std::string_view lease_owner,
    const vorlith_persistence::session_db::RowId& parent_session_id, std::int64_t now_ms);

// The payload of the wake_parent job `job_id` while `lease_owner` holds its
// lease at `now_ms`: no such job is the no-row error, another holder or an
// expired lease schema "wake job lease owner mismatch", a payload that does
// not read `invalid_wake_payload_error`.
vorlith_persistence::session_db::DbResult<WakeParentPayload> load_owned_wake_payload(sqlite3* db,
                                                                                     std::string_view job_id,
                                                                                     std::string_view lease_owner,
                                                                                     std::int64_t now_ms);

// The result recorded for a wake job and its parent session.
struct StoredWakeResult {
  std::string parent_session_id_hex;  // 32 lower-case hex digits
  std::string report;
  std::optional<std::int64_t> assistant_seq;  // none for a silent decision
};
// The job's result for the parent named by its bytes; none when none is
// recorded.
vorlith_persistence::session_db::DbResult<std::optional<StoredWakeResult>> load_wake_result(
    sqlite3* db, std::string_view job_id, const vorlith_persistence::session_db::RowId& parent_session_id);
// The same for the parent named by 32 lower-case hex digits.
vorlith_persistence::session_db::DbResult<std::optional<StoredWakeResult>> load_wake_result_by_hex(
    sqlite3* db, std::string_view job_id, std::string_view parent_session_id_hex);

// Single values; a missing row is the no-row error.
vorlith_persistence::session_db::DbResult<std::string> run_status(sqlite3* db, std::string_view run_id);
vorlith_persistence::session_db::DbResult<std::string> run_policy_json(sqlite3* db, std::string_view run_id);
// The workspace path of the session named by 32 lower-case hex digits.
vorlith_persistence::session_db::DbResult<std::string> session_workspace_path(sqlite3* db,
                                                                              std::string_view session_id_hex);
vorlith_persistence::session_db::DbResult<std::string> job_run_id(sqlite3* db, std::string_view job_id);

// The payload of the run's newest user-input request made after its last
// accepted user command; the no-row error when none is open.
vorlith_persistence::session_db::DbResult<std::string> pending_user_input_request(sqlite3* db,
                                                                                  std::string_view run_id);

vorlith_persistence::session_db::DbResult<std::int64_t> next_turn_seq(
    sqlite3* db, const vorlith_persistence::session_db::RowId& session_id);
vorlith_persistence::session_db::DbResult<std::int64_t> next_message_seq(
    sqlite3* db, const vorlith_persistence::session_db::RowId& session_id);

// Schema "invalid wake payload"; the decoder's message is dropped.
vorlith_persistence::session_db::SessionDbError invalid_wake_payload_error();

// The `dispatch_ids` member of an object, none otherwise.
std::optional<nlohmann::json> extract_dispatch_ids(nlohmann::json value);
// The current dispatch of every fork that has one, in fork order.
std::vector<std::string> collect_fork_dispatch_ids(const std::vector<ForkView>& forks);
// Whether some id equals some candidate.
bool any_dispatch_matches(const std::vector<std::string>& ids, const std::vector<std::string>& candidates);

// What the live interactions of the fork's current dispatch wait on: how
// many (at most 64) and their distinct methods (at most 8, each cut to 128
// characters), in order of first appearance.
struct InteractionSummary {
  std::int64_t count = 0;
  std::vector<std::string> methods;
};
vorlith_persistence::session_db::DbResult<InteractionSummary> summarize_live_interactions(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, const std::vector<std::string_view>& states);

// The snapshot object of one branch as the parent model sees it.
vorlith_persistence::session_db::DbResult<nlohmann::json> build_fork_wake_snapshot(sqlite3* db,
                                                                                   std::string_view run_status,
                                                                                   std::string_view run_id,
                                                                                   const ForkView& fork);
// One snapshot per fork in fork order; the first error ends it.
vorlith_persistence::session_db::DbResult<std::vector<nlohmann::json>> collect_fork_wake_snapshots(
    sqlite3* db, std::string_view run_status, std::string_view run_id, const std::vector<ForkView>& forks);

}  // namespace vorlith_supervisor
