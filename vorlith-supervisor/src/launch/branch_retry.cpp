/*
 * Moves a branch from one attempt to the next through rows in the session database.
 * apply_retry_action checks state and budget, retires what belongs to the old attempt and sets the
 * fork to 'retrying'; activate_branch_retry turns 'retrying' into 'running' under the new attempt
 * and queues its launch job. When nothing of the old attempt was started the first calls the
 * second directly, otherwise it queues a cancel job whose payload carries the RetryPlan. No
 * transaction is opened here although errors can return after earlier writes, so the caller has to
 * hold one if half a retry must not stay behind.
 */
#include "vorlith_supervisor/launch/branch_retry.hpp"

#include <sqlite3.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/vocabulary/action_text.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"
#include "writes.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Applies when the policy is no JSON object, lacks retry_budget, or holds something other than an
// integer there.
constexpr std::int64_t kDefaultRetryBudget = 2;
// Inclusive upper bound: 5 is accepted, while 6 is a schema error and is not clamped.
constexpr std::int64_t kMaxRetryBudget = 5;

// Both the run id and the fork id must match, so a fork of another run gives no row.
// apply_retry_action reads the columns by position, so a change of their order has to be made in
// both places.
constexpr std::string_view kRetryFork =
    "SELECT f.status,f.tile_id,f.agent_type,f.source_cwd,f.task_text,f.attempt,f.ordinal,f.dispatch_id,r.policy_json "
    "FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE f.run_id=?1 AND f.id=?2";
// There is no condition on job status, so a launch already marked failed still counts. The CASE
// keeps the JSON functions away from malformed payloads, which would make the whole statement
// fail, and the type test rejects an attempt stored as 2.0 or "2".
constexpr std::string_view kDispatchedLaunches =
    "SELECT COUNT(*) FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id WHERE "
    "j.run_id=?1 AND j.fork_id=?2 AND j.kind='launch_branch' AND j.dispatch_started_at IS NOT NULL AND "
    "f.pty_creation_started_at IS NOT NULL AND CASE WHEN json_valid(j.payload_json) THEN "
    "json_type(j.payload_json,'$.attempt')='integer' AND json_extract(j.payload_json,'$.attempt')=?3 ELSE 0 END";
// A launch of the attempt whose terminal may be running before the launch's
// completion records it on the branch: dispatched and still leased.
constexpr std::string_view kLaunchAwaitingCompletion =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs j WHERE j.run_id=?1 AND j.fork_id=?2 AND j.kind='launch_branch' AND "
    "j.status='leased' AND j.dispatch_started_at IS NOT NULL AND CASE WHEN json_valid(j.payload_json) THEN "
    "json_type(j.payload_json,'$.attempt')='integer' AND json_extract(j.payload_json,'$.attempt')=?3 ELSE 0 END)";
// Joins through the fork's present dispatch_id, so it finds the old attempt only until kMoveFork
// replaces that id.
constexpr std::string_view kPreviousNative =
    "SELECT m.dispatch_id,m.host_generation FROM machine_attempts m JOIN ensemble_forks f ON "
    "f.dispatch_id=m.dispatch_id WHERE f.run_id=?1 AND f.id=?2 AND f.attempt=?3";
// The WHERE clause makes activation happen at most once per plan: a plan for attempt 3 matches
// only a 'retrying' fork still at attempt 2 in a running run. Everything the old attempt left on
// the row, such as score, summary, end time and terminal identity, is cleared in the same update.
constexpr std::string_view kMoveFork =
    "UPDATE ensemble_forks SET attempt=?3,dispatch_id=?4,tile_id=?5,cwd=?6,status='running',summary_text=NULL,"
    "score=NULL,winner=0,external_thread_id=NULL,last_observed_at=NULL,ended_at=NULL,termination_identity_json=NULL,"
    "tmux_incarnation=NULL,worktree_materialized_at=NULL,pty_creation_started_at=NULL,legacy_pty_identity_unknown=0,"
    "updated_at=?7,state_version=state_version+1 WHERE run_id=?1 AND id=?2 AND attempt=?3-1 AND status='retrying' "
    "AND EXISTS(SELECT 1 FROM ensemble_runs r WHERE r.id=?1 AND r.status='running')";
constexpr std::string_view kSupersedeValidation =
    "UPDATE supervisor_jobs SET status='failed',lease_owner=NULL,lease_until=NULL,updated_at=?3,"
    "error_text='superseded by branch retry' WHERE run_id=?1 AND fork_id=?2 AND kind='validate_branch' AND status IN "
    "('pending','leased')";
// OR IGNORE skips a row that would break a uniqueness constraint and reports no error, so the
// stored job then stays as it was. ?7 also fills available_at, which lets the job be due at once.
constexpr std::string_view kInsertJob =
    "INSERT OR IGNORE INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
    "available_at,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,'pending',0,?7,?7,?7)";

// Reads the first column of the first row. An empty result is an error, which COUNT and EXISTS
// never give but a lookup such as load_run_prompt does for an unknown run.
template <class T, class... Values>
DbResult<T> query_one(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  if constexpr (std::is_same_v<T, bool>)
    return statement.required_bool(0);
  else if constexpr (std::is_same_v<T, std::string>)
    return statement.required_text(0);
  else
    return statement.required_int64(0);
}

// Failure states can be retried by anyone, 'done' only in a run with a dependency graph, and
// 'cancelled', 'running' or 'waiting' only by an automatic rebuild. Thus a manual retry of a
// 'running' branch is refused.
bool retryable(std::string_view status, bool flow, bool automatic) {
  for (auto s : {"stuck", "failed", "timeout", "lost"})
    if (status == s) return true;
  if (flow && status == "done") return true;
  if (automatic)
    for (auto s : {"cancelled", "running", "waiting"})
      if (status == s) return true;
  return false;
}

// Copy of the fork as it was before any write; its status later guards the update to 'retrying',
// and its tile and dispatch ids still name the old attempt.
struct RetryFork {
  std::string status;
  std::string tile_id;
  std::string agent_type;
  std::string source_cwd;
  std::string task_text;
  std::int64_t attempt = 0;
  std::int64_t ordinal = 0;
  std::string dispatch_id;
  std::string policy_json;
};

// dispatch_id is the new attempt's and previous_dispatch_id the one being replaced.
// context_version appears only for runs with a dependency graph.
std::string retry_event_payload(const RetryPlan& plan, bool flow, std::string_view previous_dispatch_id,
                                std::string_view reason) {
  std::string out = "{\"attempt\":" + std::to_string(plan.attempt);
  if (flow) out += ",\"context_version\":1";
  out += ",\"dispatch_id\":";
  vorlith_core::json::append_string(out, plan.dispatch_id);
  out += ",\"previous_dispatch_id\":";
  vorlith_core::json::append_string(out, previous_dispatch_id);
  out += ",\"reason\":";
  vorlith_core::json::append_string(out, reason);
  out += '}';
  return out;
}

}  // namespace

// Absent or non-integer budgets fall back to the default, while a stated integer outside 0 to 5 is
// an error. So {} and {"retry_budget":"3"} both give 2, {"retry_budget":0} gives 0, and 6 or -1
// fails, as does text that does not parse.
DbResult<std::int64_t> parse_retry_budget(std::string_view policy_json) {
  auto policy = vorlith_core::record::from_text<nlohmann::json>(policy_json);
  if (!policy) return std::unexpected(SessionDbError::schema("invalid policy_json: " + policy.error().display()));
  if (!policy->is_object()) return kDefaultRetryBudget;
  auto member = policy->find("retry_budget");
  if (member == policy->end() || !member->is_number_integer()) return kDefaultRetryBudget;
  // Past the signed range counts as not stated, like any other non-integer.
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The test must precede the signed read below: 18446744073709551615 would convert to -1 there
  // and end as a range error instead of the default.
  if (member->is_number_unsigned() && member->get<std::uint64_t>() > kMaxSigned) return kDefaultRetryBudget;
  auto budget = member->get<std::int64_t>();
  if (budget < 0 || budget > kMaxRetryBudget)
    return std::unexpected(SessionDbError::schema("retry budget out of range"));
  return budget;
}

// Automatic rebuilds are recorded by apply_retry_action under another event kind, so they do not
// use up the manual budget.
DbResult<std::int64_t> count_manual_retries(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  return query_one<std::int64_t>(db,
                                 "SELECT COUNT(*) FROM supervisor_events WHERE run_id=?1 AND fork_id=?2 AND "
                                 "kind='branch_retry_requested'",
                                 run_id, fork_id);
}

DbResult<std::string> load_run_prompt(sqlite3* db, std::string_view run_id) {
  return query_one<std::string>(db, "SELECT prompt FROM ensemble_runs WHERE id=?1", run_id);
}

DbResult<std::int64_t> count_dispatched_launches(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                                 std::int64_t attempt) {
  return query_one<std::int64_t>(db, kDispatchedLaunches, run_id, fork_id, attempt);
}

DbResult<bool> machine_attempt_exists(sqlite3* db, std::string_view dispatch_id) {
  return query_one<bool>(db, "SELECT EXISTS(SELECT 1 FROM machine_attempts WHERE dispatch_id=?1)", dispatch_id);
}

// An automatic rebuild skips the budget test and accepts more states, but needs a dependency
// graph. job_id and index go into the id of the cancel job, when one is queued.
DbResult<void> apply_retry_action(sqlite3* db, std::string_view job_id, std::string_view run_id, std::int64_t index,
                                  std::string_view fork_id, std::string_view reason_text, bool automatic,
                                  std::int64_t now) {
  auto reason = bounded_action_text(reason_text);
  if (!reason) return std::unexpected(reason.error());
  RetryFork fork;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kRetryFork, run_id, fork_id); !ok) return ok;
    auto found = read.step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(SessionDbError::schema("action fork does not belong to wake run"));
    Row row(read);
    fork = {row.expect<std::string>(0, "status"),      row.expect<std::string>(1, "tile_id"),
            row.expect<std::string>(2, "agent_type"),  row.expect<std::string>(3, "source_cwd"),
            row.expect<std::string>(4, "task_text"),   row.expect<std::int64_t>(5, "attempt"),
            row.expect<std::int64_t>(6, "ordinal"),    row.expect<std::string>(7, "dispatch_id"),
            row.expect<std::string>(8, "policy_json")};
    // Column errors from the nine reads above are collected by the row and surface here, so
    // nothing in fork may be relied on before this check.
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  }
  auto flow = verify_flow_graph_registration(db, run_id);
  if (!flow) return std::unexpected(flow.error());
  if (automatic && !*flow)
    return std::unexpected(SessionDbError::integrity("automatic rebuild requires a dependency graph"));
  if (!retryable(fork.status, *flow, automatic))
    return std::unexpected(SessionDbError::schema("branch state is not retryable"));

  auto budget = parse_retry_budget(fork.policy_json);
  if (!budget) return std::unexpected(budget.error());
  // Without a graph each retry raises the attempt by one, so attempt 1 means none used and attempt
  // 3 means two used, which exhausts a budget of 2.
  std::int64_t used = fork.attempt - 1;
  // With a graph, automatic rebuilds raise the attempt too, so the recorded manual requests are
  // counted instead: attempt 4 after two rebuilds and one manual retry has used 1, not 3. This
  // action's own event is appended later and is not yet in the count.
  if (*flow) {
    auto manual = count_manual_retries(db, run_id, fork_id);
    if (!manual) return std::unexpected(manual.error());
    used = *manual;
  }
  if (!automatic && *budget <= used) return std::unexpected(SessionDbError::schema("branch retry budget exhausted"));
  // Attempts start at 1, and the largest signed value is refused because adding one below would
  // overflow.
  if (fork.attempt < 1 || fork.attempt == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(SessionDbError::integrity("invalid retry attempt"));

  auto run_prompt = load_run_prompt(db, run_id);
  if (!run_prompt) return std::unexpected(run_prompt.error());
  RetryPlan plan;
  plan.run_id = std::string(run_id);
  plan.fork_id = std::string(fork_id);
  plan.attempt = fork.attempt + 1;
  plan.dispatch_id = retry_dispatch_id(fork_id, plan.attempt);
  plan.tile_id = retry_tile_id(fork_id, plan.attempt);
  plan.agent_type = fork.agent_type;
  plan.cwd = fork.source_cwd;
  plan.ordinal = fork.ordinal;
  // Must join the texts exactly as kLaunchRow does in SQL, with two line feeds between them;
  // otherwise the rebuilt prompt would differ from the queued one and the launch would count as
  // not current.
  plan.prompt = *run_prompt + "\n\n" + fork.task_text;

  // Read before the attempt's open jobs are failed below.
  auto awaiting = query_one<bool>(db, kLaunchAwaitingCompletion, run_id, fork_id, fork.attempt);
  if (!awaiting) return std::unexpected(awaiting.error());
  if (auto ok = fail_open_fork_jobs(db, run_id, fork_id, job_id, now); !ok) return ok;
  if (auto ok = insert_tile_tombstone(db, run_id, fork_id, fork.tile_id, fork.attempt, fork.dispatch_id, *reason, now);
      !ok)
    return ok;
  // The update applies only while the status is still the one judged retryable above.
  if (auto ok = run_statement(db,
                    "UPDATE ensemble_forks SET status='retrying',updated_at=?4,state_version=state_version+1 WHERE "
                    "run_id=?1 AND id=?2 AND status=?3",
                    run_id, fork_id, fork.status, now);
      !ok)
    return ok;
  // SQLite reports the changes of the latest completed write, so this has to come before the event
  // is appended.
  if (sqlite3_changes(db) != 1)
    return std::unexpected(SessionDbError::integrity("retry branch state changed during action"));
  auto kind = automatic ? event_kind::kFlowStageRebuildRequested : event_kind::kBranchRetryRequested;
  if (auto seq = append_supervisor_event(db, run_id, fork_id, kind,
                                         retry_event_payload(plan, *flow, fork.dispatch_id, *reason), now);
      !seq)
    return std::unexpected(seq.error());

  // These two reads may follow the failing of open jobs, because neither looks at job status; the
  // leased test above does, and had to come first.
  auto launched = count_dispatched_launches(db, run_id, fork_id, fork.attempt);
  if (!launched) return std::unexpected(launched.error());
  auto native = machine_attempt_exists(db, fork.dispatch_id);
  if (!native) return std::unexpected(native.error());
  // A launch awaiting its completion may already run the attempt's agent in
  // its terminal: the attempt is stopped like a launched one, and the stop's
  // confirmation ends that terminal or, when there is none, completes at once.
  if (*launched == 0 && !*native && !*awaiting) {
    // Queued while the fork row still names the old attempt and its cwd, both of which activation
    // overwrites.
    if (auto ok = enqueue_retire_worktree(db, run_id, fork_id, now); !ok) return ok;
    auto activated = activate_branch_retry(db, plan, now);
    if (!activated) return std::unexpected(activated.error());
    // A false result, an ordinary answer for other callers, is an error here because this same
    // action has just put the fork into 'retrying'.
    if (!*activated) return std::unexpected(SessionDbError::integrity("pre-dispatch retry activation failed"));
    return {};
  }
  ControlCancelBranch stop;
  stop.run_id = std::string(run_id);
  stop.fork_id = std::string(fork_id);
  // The stop names the old attempt and its ids, while the plan inside it names the new one.
  stop.attempt = fork.attempt;
  stop.dispatch_id = fork.dispatch_id;
  stop.tile_id = fork.tile_id;
  stop.retry_plan = std::move(plan);
  auto job = retry_cancel_job(job_id, index);
  return run_statement(db, kInsertJob, job.id, run_id, fork_id, job_kind::kCancelBranch, job.key,
                       SupervisorControlPayload{std::move(stop)}.serialize(), now);
}

// Expects the fork in 'retrying' at plan.attempt - 1. False means the fork or its run has moved on
// and nothing was written; errors after the move can leave writes for the caller to roll back.
DbResult<bool> activate_branch_retry(sqlite3* db, const RetryPlan& plan, std::int64_t now) {
  {
    Statement previous;
    if (auto ok = prepare_cached_bound(previous, db, kPreviousNative, plan.run_id, plan.fork_id, plan.attempt - 1); !ok)
      return std::unexpected(ok.error());
    auto found = previous.step();
    if (!found) return std::unexpected(found.error());
    // No row means the old attempt has no machine_attempts record, and the stop check does not
    // apply. With one, the new attempt may not begin until that exact execution is shown to have
    // stopped.
    if (*found) {
      auto dispatch_id = previous.required_text(0);
      if (!dispatch_id) return std::unexpected(dispatch_id.error());
      auto generation = previous.required_text(1);
      if (!generation) return std::unexpected(generation.error());
      previous.reset();
      auto attempt = verify_native_launch_current(db, *dispatch_id, *generation);
      if (!attempt) return std::unexpected(attempt.error());
      auto stopped = native_execution_stopped(db, *attempt);
      if (!stopped) return std::unexpected(stopped.error());
      if (!*stopped) return std::unexpected(SessionDbError::integrity("native retry requires exact stopped execution"));
    }
  }
  if (auto ok = run_statement(db, kMoveFork, plan.run_id, plan.fork_id, plan.attempt, plan.dispatch_id, plan.tile_id,
                              plan.cwd, now);
      !ok)
    return std::unexpected(ok.error());
  if (sqlite3_changes(db) == 0) return false;
  // Runs only after the fork has moved, so a refused activation leaves the open validation jobs
  // alone.
  if (auto ok = run_statement(db, kSupersedeValidation, plan.run_id, plan.fork_id, now); !ok)
    return std::unexpected(ok.error());

  auto prompt = load_revision_prompt(db, plan.run_id, plan.fork_id, plan.dispatch_id, plan.prompt);
  if (!prompt) return std::unexpected(prompt.error());
  // The leading 1 is the schema version, and the other fields must equal the fork row just
  // written, since load_launch_branch_job compares them one by one before it calls the launch
  // current.
  vorlith_core::types::LaunchBranchPayload payload{1,           plan.run_id,    plan.fork_id,   plan.dispatch_id,
                                                   plan.attempt, plan.ordinal,   plan.tile_id,   plan.agent_type,
                                                   plan.cwd,     std::move(*prompt)};
  auto job = launch_job(plan.dispatch_id);
  if (auto ok = run_statement(db, kInsertJob, job.id, plan.run_id, plan.fork_id, job_kind::kLaunchBranch, job.key,
                              encode_launch_branch_payload(payload), now);
      !ok)
    return std::unexpected(ok.error());
  // Takes the job id, so the job row is inserted first.
  if (auto ok = freeze_launch_requirements(db, job.id, now, false); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace vorlith_supervisor
