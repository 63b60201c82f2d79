/*
 * Reads what a wake of a parent session needs, and writes nothing. One group of functions checks
 * the lease of the wake job, decodes its payload and finds a stored result; another fetches single
 * values such as the run status or the next sequence number. The last group builds a JSON snapshot
 * for each fork, joining the fork view with its machine row, open controls and live interactions.
 * Results are only as fresh as the connection's current view of the database.
 */
#include "vorlith_supervisor/wake/wake_reads.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Limits the rows fetched, and therefore the count: a reported 64 means 64 or more.
constexpr std::int64_t kInteractionLimit = 64;
constexpr std::size_t kMaxMethods = 8;
constexpr std::size_t kMethodChars = 128;
constexpr std::size_t kTextChars = 3000;
constexpr std::size_t kErrorChars = 1000;

// Status, owner and expiry are selected instead of filtered, so that a missing job and a lost
// lease can give different errors.
constexpr std::string_view kOwnedWakeJob =
    "SELECT status,lease_owner,lease_until,payload_json FROM supervisor_jobs WHERE id=?1 AND kind='wake_parent'";
constexpr std::string_view kWakeResultByBytes =
    "SELECT lower(hex(parent_session_id)),report,assistant_seq FROM supervisor_wake_results WHERE job_id=?1 AND "
    "parent_session_id=?2";
// Values are bound by number, not by their place in the text: ?3 is the session and ?4 the time.
// The lease must end strictly after now, so one that ends at 1000 is no longer held at 1000.
constexpr std::string_view kLeaseHeld =
    "SELECT COUNT(*) FROM supervisor_jobs j JOIN ensemble_runs r ON r.id=j.run_id WHERE j.id=?1 AND "
    "j.kind='wake_parent' AND j.status='leased' AND j.lease_owner=?2 AND j.lease_until>?4 AND "
    "r.parent_session_id=?3";
constexpr std::string_view kRunPolicy = "SELECT policy_json FROM ensemble_runs WHERE id=?1";
constexpr std::string_view kWorkspacePath =
    "SELECT w.absolute_path FROM sessions s JOIN workspaces w ON w.id=s.workspace_id WHERE lower(hex(s.id))=?1";
constexpr std::string_view kJobRun = "SELECT run_id FROM supervisor_jobs WHERE id=?1";
// Only a question newer than the last accepted user command is pending. With a command at 7 and
// questions at 5 and 9, the one at 9 is returned; a command at 10 would leave none. The -1 lets a
// question at sequence 0 count when there was no command yet.
constexpr std::string_view kPendingInput =
    "SELECT payload_json FROM supervisor_events WHERE run_id=?1 AND kind='supervisor_user_input_requested' AND "
    "seq>(SELECT COALESCE(MAX(seq),-1) FROM supervisor_events WHERE run_id=?1 AND kind='user_command_accepted') "
    "ORDER BY seq DESC LIMIT 1";
// The first number for an empty session is 1. Reading it reserves nothing, so it holds only until
// another turn is inserted.
constexpr std::string_view kNextTurn = "SELECT COALESCE(MAX(turn_seq),0)+1 FROM turns WHERE session_id=?1";
constexpr std::string_view kNextMessage = "SELECT COALESCE(MAX(seq),0)+1 FROM messages WHERE session_id=?1";

// For dispatch d1 this looks up launch job job-d1. Without a requirement row, or with a NULL
// dispatch, the inner query finds nothing and the result is 0.
constexpr std::string_view kLaunchRequirement =
    "SELECT COALESCE((SELECT through_seq FROM supervisor_launch_requirements WHERE launch_job_id='job-'||?1),0)";
constexpr std::string_view kMachineRow =
    "SELECT host_generation,thread_id,processes_stopped FROM machine_attempts WHERE dispatch_id=?1";

// Interactions of the attempt's own turn, or of a live native sub-turn
// rooted in it, while the attempt runs with its processes alive.
#define VORLITH_LIVE_INTERACTIONS                                                                                \
  "SELECT i.method FROM machine_interactions i JOIN machine_attempts m ON m.dispatch_id=i.dispatch_id "          \
  "JOIN ensemble_forks f ON f.dispatch_id=m.dispatch_id WHERE f.run_id=?1 AND f.id=?2 AND "                      \
  "m.host_generation=i.host_generation AND ((m.thread_id=i.thread_id AND m.turn_id=i.turn_id) OR EXISTS("       \
  "SELECT 1 FROM machine_native_turns nt JOIN machine_native_threads th ON th.thread_id=nt.thread_id AND "       \
  "th.dispatch_id=nt.dispatch_id WHERE nt.dispatch_id=m.dispatch_id AND nt.thread_id=i.thread_id AND "          \
  "nt.turn_id=i.turn_id AND nt.root_turn_id=m.turn_id AND nt.status='inProgress' AND nt.processes_stopped=0)) " \
  "AND m.phase='running' AND m.processes_stopped=0 AND "
// A list can't be bound to one placeholder, so each number of states has its own statement, and
// the limit moves from ?4 to ?5.
constexpr std::string_view kLiveInteractionsOne =
    VORLITH_LIVE_INTERACTIONS "i.state IN (?3) ORDER BY i.created_at,i.id LIMIT ?4";
constexpr std::string_view kLiveInteractionsTwo =
    VORLITH_LIVE_INTERACTIONS "i.state IN (?3,?4) ORDER BY i.created_at,i.id LIMIT ?5";
#undef VORLITH_LIVE_INTERACTIONS

// Runs a query for exactly one value, and treats a missing row as an error. Any T other than
// std::string is read as a 64-bit integer, so further types need their own branch.
template <class T, class... Values>
DbResult<T> single(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(no_row_error());
  if constexpr (std::is_same_v<T, std::string>) return statement.required_text(0);
  else return statement.required_int64(0);
}

// Lends the bytes of the id without copying, so the RowId must stay alive while it is bound.
std::span<const std::uint8_t> blob(const RowId& id) { return {id.data(), id.size()}; }

// No row is a normal answer here and gives an empty optional, unlike in single. The SQL must
// return session hex, report and sequence in that order, and its second parameter must fit the
// type of parent, bytes or hex text.
template <class Parent>
DbResult<std::optional<StoredWakeResult>> stored_wake_result(sqlite3* db, std::string_view sql, std::string_view job_id,
                                                      const Parent& parent) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, job_id, parent); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<StoredWakeResult>();
  StoredWakeResult stored;
  stored.parent_session_id_hex = statement.column_text(0);
  stored.report = statement.column_text(1);
  // A silent wake stores NULL here. Checking first keeps it distinct from 0, which SQLite would
  // return when reading NULL as an integer.
  if (!statement.column_is_null(2)) stored.assistant_seq = statement.column_int64(2);
  return std::optional<StoredWakeResult>(std::move(stored));
}

// Missing text becomes JSON null, while empty text stays an empty string, so readers can tell the
// two apart.
nlohmann::json optional_text(const std::optional<std::string>& text, std::size_t chars) {
  if (!text) return nullptr;
  return std::string(vorlith_core::utf8::first_chars(*text, chars));
}

struct MachineRow {
  std::string host_generation;
  std::optional<std::string> thread_id;
  bool processes_stopped = false;
};

// A comparison with NULL matches no row in SQL, so a fork without a dispatch ends up with an empty
// optional, the same as a dispatch that has no machine row.
DbResult<std::optional<MachineRow>> load_machine_row(sqlite3* db, const std::optional<std::string>& dispatch_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kMachineRow, dispatch_id); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<MachineRow>{};
  Row row(statement);
  MachineRow out{row.expect<std::string>(0, "host_generation"), row.expect<std::optional<std::string>>(1, "thread_id"),
                 row.expect<bool>(2, "processes_stopped")};
  if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  return std::optional<MachineRow>{std::move(out)};
}

nlohmann::json summary_methods(const InteractionSummary& summary) {
  nlohmann::json methods = nlohmann::json::array();
  for (const auto& m : summary.methods) methods.push_back(m);
  return methods;
}

}  // namespace

// Returns the payload only to the current holder of the lease. A missing job, a lost lease and a
// bad payload are checked in that order, so the payload is not examined for a caller without the
// lease.
DbResult<WakeParentPayload> load_owned_wake_payload(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                                    std::int64_t now_ms) {
  Statement job;
  if (auto ok = prepare_cached_bound(job, db, kOwnedWakeJob, job_id); !ok) return std::unexpected(ok.error());
  auto row = job.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  // Types are tested before values because SQLite converts on read: a NULL lease_until would come
  // back as 0. With lease_until 5000, the lease is owned at 4999 and lost at 5000.
  const bool owned = job.column_type(0) == SQLITE_TEXT && job.column_text(0) == "leased" &&
                     job.column_type(1) == SQLITE_TEXT && job.column_text(1) == lease_owner &&
                     job.column_type(2) == SQLITE_INTEGER && now_ms < job.column_int64(2);
  if (!owned) return std::unexpected(SessionDbError::schema("wake job lease owner mismatch"));
  if (job.column_type(3) != SQLITE_TEXT) return std::unexpected(invalid_wake_payload_error());
  auto decoded = vorlith_core::record::from_text<WakeParentPayload>(job.column_text(3));
  // The decoder's own error is dropped, so broken JSON and a payload that isn't text look the same
  // to the caller.
  if (!decoded) return std::unexpected(invalid_wake_payload_error());
  return std::move(*decoded);
}

DbResult<std::optional<StoredWakeResult>> load_wake_result(sqlite3* db, std::string_view job_id,
                                                           const RowId& parent_session_id) {
  return stored_wake_result(db, kWakeResultByBytes, job_id, parent_session_id);
}

DbResult<std::optional<StoredWakeResult>> load_wake_result_by_hex(sqlite3* db, std::string_view job_id,
                                                                  std::string_view parent_session_id_hex) {
  return stored_wake_result(db, statements::kWakeResultByHex, job_id, parent_session_id_hex);
}

// Returns a count, where 0 means the lease isn't held. It is stricter than
// load_owned_wake_payload, as the run must also belong to the given parent session.
DbResult<std::int64_t> wake_lease_held(sqlite3* db, std::string_view job_id, std::string_view lease_owner,
                                       const RowId& parent_session_id, std::int64_t now_ms) {
  return single<std::int64_t>(db, kLeaseHeld, job_id, lease_owner, blob(parent_session_id), now_ms);
}

DbResult<std::string> run_status(sqlite3* db, std::string_view run_id) {
  return single<std::string>(db, statements::kRunStatus, run_id);
}

DbResult<std::string> run_policy_json(sqlite3* db, std::string_view run_id) {
  return single<std::string>(db, kRunPolicy, run_id);
}

// The id must be lowercase hex, since it is compared as text with lower(hex(...)): 0aff can match
// where 0AFF can't.
DbResult<std::string> session_workspace_path(sqlite3* db, std::string_view session_id_hex) {
  return single<std::string>(db, kWorkspacePath, session_id_hex);
}

DbResult<std::string> job_run_id(sqlite3* db, std::string_view job_id) {
  return single<std::string>(db, kJobRun, job_id);
}

// When no question is open the caller gets the no-row error, not an empty string, and has to treat
// that as a normal state.
DbResult<std::string> pending_user_input_request(sqlite3* db, std::string_view run_id) {
  return single<std::string>(db, kPendingInput, run_id);
}

DbResult<std::int64_t> next_turn_seq(sqlite3* db, const RowId& session_id) {
  return single<std::int64_t>(db, kNextTurn, blob(session_id));
}

DbResult<std::int64_t> next_message_seq(sqlite3* db, const RowId& session_id) {
  return single<std::int64_t>(db, kNextMessage, blob(session_id));
}

SessionDbError invalid_wake_payload_error() { return SessionDbError::schema("invalid wake payload"); }

// Takes the document by value so that the member can be moved out. Only the key is checked: the
// returned value may be of any JSON type, including null.
std::optional<nlohmann::json> extract_dispatch_ids(nlohmann::json value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("dispatch_ids");
  if (it == value.end()) return std::nullopt;
  return std::move(*it);
}

// Forks without a dispatch are left out, so positions in the result don't line up with positions
// in forks.
std::vector<std::string> collect_fork_dispatch_ids(const std::vector<ForkView>& forks) {
  std::vector<std::string> ids;
  for (const auto& fork : forks)
    if (fork.dispatch_id) ids.push_back(*fork.dispatch_id);
  return ids;
}

// True as soon as one id occurs in both lists; if either list is empty, the answer is false.
bool any_dispatch_matches(const std::vector<std::string>& ids, const std::vector<std::string>& candidates) {
  for (const auto& id : ids)
    if (std::find(candidates.begin(), candidates.end(), id) != candidates.end()) return true;
  return false;
}

// Accepts one or two states. For any other number it returns a zero summary without running a
// query, so an added third state would need its own statement.
DbResult<InteractionSummary> summarize_live_interactions(sqlite3* db, std::string_view run_id,
                                                         std::string_view fork_id,
                                                         const std::vector<std::string_view>& states) {
  Statement statement;
  DbResult<void> ok;
  if (states.size() == 1)
    ok = prepare_cached_bound(statement, db, kLiveInteractionsOne, run_id, fork_id, states[0], kInteractionLimit);
  else if (states.size() == 2)
    ok = prepare_cached_bound(statement, db, kLiveInteractionsTwo, run_id, fork_id, states[0], states[1],
                       kInteractionLimit);
  else
    return InteractionSummary{};
  if (!ok) return std::unexpected(ok.error());
  auto methods = collect_text_rows(statement);
  if (!methods) return std::unexpected(std::move(methods.error()));
  InteractionSummary summary;
  // Counts interactions, not distinct methods: rows a, a, b give a count of 3 and the methods a
  // and b.
  summary.count = static_cast<std::int64_t>(methods->size());
  for (const auto& method : *methods) {
    // Rows arrive oldest first, so when there are more than eight distinct methods, the earliest
    // ones are kept.
    if (summary.methods.size() >= kMaxMethods) break;
    // Names are cut before they are compared, so two long names with the same first 128 characters
    // are listed once.
    std::string cut(vorlith_core::utf8::first_chars(method, kMethodChars));
    if (std::find(summary.methods.begin(), summary.methods.end(), cut) == summary.methods.end())
      summary.methods.push_back(std::move(cut));
  }
  return summary;
}

// Combines two sources for the machine: the fork view supplies phase, error and last response, and
// a fresh row supplies generation, thread and the stopped flag. Either can be absent without the
// other, which is why each is tested separately.
DbResult<nlohmann::json> build_fork_wake_snapshot(sqlite3* db, std::string_view run_status_text,
                                                  std::string_view run_id, const ForkView& fork) {
  auto requirement = single<std::int64_t>(db, kLaunchRequirement, fork.dispatch_id);
  if (!requirement) return std::unexpected(std::move(requirement.error()));
  auto machine_row = load_machine_row(db, fork.dispatch_id);
  if (!machine_row) return std::unexpected(std::move(machine_row.error()));
  auto controls = single<std::int64_t>(db, statements::kOpenControlCount, fork.dispatch_id);
  if (!controls) return std::unexpected(std::move(controls.error()));

  const auto& m = *machine_row;
  // Interactions count as live only if the run and the attempt are both running and the processes
  // haven't stopped. Otherwise both summaries stay unset and turn into null, which says unknown or
  // not applicable, where 0 would say that none are waiting.
  const bool live = m && !m->processes_stopped && fork.machine && fork.machine->phase == MachineAttemptPhase::running &&
                    run_status_text == "running";
  std::optional<InteractionSummary> pending, awaiting;
  if (live) {
    auto first = summarize_live_interactions(db, run_id, fork.id, {"pending"});
    if (!first) return std::unexpected(std::move(first.error()));
    pending = std::move(*first);
    auto second = summarize_live_interactions(db, run_id, fork.id, {"answered", "sent"});
    if (!second) return std::unexpected(std::move(second.error()));
    awaiting = std::move(*second);
  }

  // Null means there is no machine row, which differs from false. The same value goes into the
  // snapshot and its machine object, so the two can't disagree.
  const nlohmann::json processes_stopped = m ? nlohmann::json(m->processes_stopped) : nlohmann::json(nullptr);
  nlohmann::json snapshot = nlohmann::json::object();
  snapshot["fork_id"] = fork.id;
  snapshot["tile_id"] = fork.tile_id;
  snapshot["role"] = fork.label;
  snapshot["status"] = fork.status;
  snapshot["attempt"] = fork.attempt;
  snapshot["dispatch_id"] = fork.dispatch_id ? nlohmann::json(*fork.dispatch_id) : nlohmann::json(nullptr);
  snapshot["flow"] = fork.flow ? flow_stage_to_json(*fork.flow) : nlohmann::json(nullptr);
  snapshot["task"] = std::string(vorlith_core::utf8::first_chars(fork.task_text, kTextChars));
  snapshot["summary"] = optional_text(fork.summary_text, kTextChars);
  // Passing npos asks for the whole text; the outcome isn't shortened like the other texts.
  snapshot["validation_outcome"] = optional_text(fork.validation_outcome, std::string::npos);
  snapshot["validation_evidence_valid"] = fork.validation_evidence_valid;
  snapshot["launch_requirements_seq"] = *requirement;
  snapshot["processes_stopped"] = processes_stopped;
  // Both parts are needed: a path without its hash doesn't count as an available artifact.
  snapshot["artifact_available"] = fork.artifact_path.has_value() && fork.artifact_sha256.has_value();
  snapshot["winner_patch_applied"] = fork.winner_patch_applied;
  snapshot["latest_worker_report"] =
      fork.machine ? optional_text(fork.machine->last_response, kTextChars) : nlohmann::json(nullptr);
  if (!fork.machine) {
    snapshot["machine"] = nullptr;
    return snapshot;
  }
  nlohmann::json machine = nlohmann::json::object();
  machine["phase"] = std::string(machine_phase_text(fork.machine->phase));
  machine["error"] = optional_text(fork.machine->error, kErrorChars);
  machine["generation"] = m ? nlohmann::json(m->host_generation) : nlohmann::json(nullptr);
  machine["thread_id"] = m && m->thread_id ? nlohmann::json(*m->thread_id) : nlohmann::json(nullptr);
  machine["processes_stopped"] = processes_stopped;
  machine["pending_controls"] = *controls;
  machine["interactions_live"] = live;
  // Published next to the counts so that a reader can see when a count has reached its ceiling.
  machine["interactions_count_limit"] = kInteractionLimit;
  machine["interactions_pending"] = pending ? nlohmann::json(pending->count) : nlohmann::json(nullptr);
  machine["interactions_pending_methods"] = pending ? summary_methods(*pending) : nlohmann::json(nullptr);
  machine["interactions_awaiting_ack"] = awaiting ? nlohmann::json(awaiting->count) : nlohmann::json(nullptr);
  machine["interactions_awaiting_ack_methods"] = awaiting ? summary_methods(*awaiting) : nlohmann::json(nullptr);
  snapshot["machine"] = std::move(machine);
  return snapshot;
}

// Keeps the order of forks, and the first fork that fails discards the snapshots built so far.
DbResult<std::vector<nlohmann::json>> collect_fork_wake_snapshots(sqlite3* db, std::string_view run_status_text,
                                                                  std::string_view run_id,
                                                                  const std::vector<ForkView>& forks) {
  std::vector<nlohmann::json> snapshots;
  snapshots.reserve(forks.size());
  for (const auto& fork : forks) {
    auto snapshot = build_fork_wake_snapshot(db, run_status_text, run_id, fork);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    snapshots.push_back(std::move(*snapshot));
  }
  return snapshots;
}

}  // namespace vorlith_supervisor
