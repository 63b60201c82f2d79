#pragma once
// What the supervisor and flow store benchmarks share: a supervised run of
// five forks, a stage and a five-stage contract of the dependency-graph
// kind, a supervised flow run of that contract created in a session
// database, and the largest project validation report and a patch.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_sqlite.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/fixtures/validation_forks.hpp"
#include "vorlith_supervisor/fixtures/validation_snapshots.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace bench_support {

// Throws with the error's text when a fixture operation fails.
inline void expect_done(const vorlith_persistence::session_db::DbResult<void>& done) {
  if (!done) throw std::runtime_error(done.error().display());
}

// The parent session every benchmark run hangs off.
inline const vorlith_persistence::session_db::RowId kParent = vorlith_testkit::kSupervisedParent;

// Workspace "ws" and the parent session `kParent` in it.
inline void seed_parent(sqlite3* db) {
  if (auto ok = vorlith_testkit::seed_supervised_parent(db); !ok) throw std::runtime_error(ok.error().display());
}

// The machine journal's benchmarks: workspace, parent session and run "r"
// of one codex fork "f0" (tile "t0", dispatch "d0", source "/src") created
// by the store; the launch job "job-d0"'s payload with its cwd moved to the
// fork's worktree "/wt/f0", for the caller to store.
inline vorlith_core::types::LaunchBranchPayload seed_one_fork_machine_run(
    const vorlith_persistence::session_db::SessionDb& sdb) {
  {
    auto locked = sdb.lock_connection();
    seed_parent(locked.db());
  }
  auto run = vorlith_testkit::one_fork_run();
  if (auto ok = vorlith_supervisor::create_supervised_run(sdb, run, 1000); !ok)
    throw std::runtime_error(ok.error().display());
  auto locked = sdb.lock_connection();
  vorlith_persistence::session_db::Statement job;
  bench_support::prepare_bound(job, locked.db(), vorlith_supervisor::statements::kJobPayload, "job-d0");
  if (!bench_support::next_row(job, locked.db(), "job")) throw std::runtime_error("no launch job");
  auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(job.column_text(0));
  if (!launch) throw std::runtime_error("launch payload does not read");
  launch->cwd = "/wt/f0";
  return *launch;
}

// Inside the caller's transaction, after seed_one_fork_machine_run: the
// fork dispatched into its worktree "/wt/f0" apart from "/src", its launch
// job leased to `generation` and carrying `launch`, and attempt "d0" in
// `phase` on `thread_id` and `turn_id`.
inline void seed_dispatched_attempt(sqlite3* db, std::string_view generation,
                                    const vorlith_core::types::LaunchBranchPayload& launch, std::string_view phase,
                                    std::optional<std::string_view> thread_id, std::optional<std::string_view> turn_id) {
  const std::string payload = vorlith_supervisor::encode_launch_branch_payload(launch);
  // In its worktree on a bound base: the store binds and stamps those only
  // against a real checkout.
  const std::string base(40, 'b');
  vorlith_supervisor::fixtures::ForkWorktree worktree;
  worktree.cwd = "/wt/f0";
  worktree.git_common_dir = "/src/.git";
  worktree.base_oid = base;
  worktree.materialized_at = 1500;
  worktree.source_cwd = "/src";
  worktree.running = true;
  expect_done(vorlith_supervisor::fixtures::place_fork_in_worktree(db, "r", "f0", worktree));
  run(db, vorlith_supervisor::statements::kLeaseControlJob, "job-d0", generation,
      vorlith_persistence::session_db::unix_time_ms() + 86'400'000, std::int64_t{1800});
  run(db, vorlith_supervisor::statements::kReplaceJobPayload, "job-d0", payload);
  // Already in `phase` on its thread and turn: the journal records an
  // attempt only as preparing and reaches the rest through a live runtime.
  const std::string prompt_sha256 = vorlith_core::sha256_hex(launch.prompt);
  const vorlith_machine::machine_attempts::NewMachineAttempt attempt{
      "d0", "job-d0", "r", "f0", generation, generation, payload, prompt_sha256, 1, {}};
  expect_done(vorlith_machine::fixtures::seed_machine_attempt(db, attempt, phase, thread_id, turn_id));
}

// Fork "f" of run "r" (tile "t", dispatch "d") in worktree `cwd` of "/src"
// on `base_oid`, validated by `recipe` with the plan, its digest and its
// trust given, not yet inserted.
inline vorlith_supervisor::fixtures::WorktreeFork fork_f_off_src(std::string cwd, std::string base_oid,
                                                                 std::string recipe,
                                                                 std::optional<std::string> plan_json,
                                                                 std::optional<std::string> plan_sha256,
                                                                 std::optional<std::string> trust_json) {
  vorlith_supervisor::fixtures::WorktreeFork fork;
  fork.run_id = "r";
  fork.fork_id = "f";
  fork.tile_id = "t";
  fork.dispatch_id = "d";
  fork.cwd = std::move(cwd);
  fork.source_cwd = "/src";
  fork.git_common_dir = "/src/.git";
  fork.base_oid = std::move(base_oid);
  fork.validator_recipe = std::move(recipe);
  fork.validation_plan_json = std::move(plan_json);
  fork.validation_plan_sha256 = std::move(plan_sha256);
  fork.validation_trust_json = std::move(trust_json);
  return fork;
}

// The owner every seeded validation lease is held by, and a lease end it
// never reaches.
inline constexpr std::string_view kValidationOwner = "o";
inline constexpr std::int64_t kFarValidationLease = 4'000'000'000'000;

// Inside the caller's transaction: pending job `id` leased to
// `kValidationOwner` at 1, as the store's claims do.
inline void lease_pending_job(sqlite3* db, std::string_view id) {
  run(db, vorlith_supervisor::statements::kLeasePendingJob, id, kFarValidationLease, kValidationOwner,
      std::int64_t{1});
}

// Inside the caller's transaction: pending job `id` leased (see
// lease_pending_job) and then complete at 1.
inline void complete_pending_job(sqlite3* db, std::string_view id) {
  lease_pending_job(db, id);
  run(db, vorlith_supervisor::statements::kCompleteLeasedJob, id, std::int64_t{1});
}

// Inside the caller's transaction: pending job `id` leased and then failed
// with `error`, at 1.
inline void fail_pending_job(sqlite3* db, std::string_view id, std::string_view error) {
  lease_pending_job(db, id);
  run(db, vorlith_supervisor::statements::kFailControlJob, id, error, std::int64_t{1});
}

// Inside the caller's transaction: the validation job of fork `fork` of run
// `run_id` (attempt 1, dispatch `dispatch`) queued and leased to
// `kValidationOwner` as the supervisor's store does, at 1.
inline void seed_leased_validation(sqlite3* db, std::string_view run_id, std::string_view fork,
                                   std::string_view dispatch) {
  const auto job = vorlith_supervisor::validate_job(dispatch);
  run(db, vorlith_supervisor::statements::kQueueValidationJob, job.id, run_id, fork, job.key,
      vorlith_supervisor::validation_job_payload(run_id, fork, 1, dispatch), std::int64_t{1});
  lease_pending_job(db, job.id);
}

// Inside the caller's transaction, after seed_leased_validation: the job's
// snapshot of `patch` at `snapshot_oid` (a passed Git check with `evidence`
// over `changed_files_json`) captured at 10, its artifact published at 20.
inline void seed_published_snapshot(sqlite3* db, std::string_view run_id, std::string_view fork,
                                    std::string_view dispatch, std::string_view snapshot_oid,
                                    std::string_view evidence, std::string_view patch,
                                    std::string_view changed_files_json) {
  const auto job = vorlith_supervisor::validate_job(dispatch);
  const std::string sha256 = vorlith_core::sha256_hex(patch);
  const std::vector<std::uint8_t> patch_blob(patch.begin(), patch.end());
  run(db, vorlith_supervisor::statements::kInsertValidationSnapshot, job.id, run_id, fork, std::int64_t{1},
      dispatch, snapshot_oid, std::int64_t{1}, evidence, patch_blob,
      vorlith_supervisor::validation_artifact_path(run_id, fork, 1, sha256), sha256, changed_files_json,
      std::int64_t{10});
  run(db, vorlith_supervisor::statements::kAcknowledgeValidationArtifact, job.id, sha256, kValidationOwner,
      std::int64_t{20});
}

// Inside the caller's transaction: the validation of dispatch `dispatch`
// complete after publishing its snapshot (see seed_published_snapshot).
inline void seed_completed_validation(sqlite3* db, std::string_view run_id, std::string_view fork,
                                      std::string_view dispatch, std::string_view snapshot_oid,
                                      std::string_view evidence, std::string_view patch,
                                      std::string_view changed_files_json) {
  seed_leased_validation(db, run_id, fork, dispatch);
  seed_published_snapshot(db, run_id, fork, dispatch, snapshot_oid, evidence, patch, changed_files_json);
  run(db, vorlith_supervisor::statements::kCompleteLeasedJob, vorlith_supervisor::validate_job(dispatch).id,
      std::int64_t{20});
}

// The payload of a branch_followup job of fork "f0" for dispatch "d0".
inline std::string followup_payload(std::string_view instruction) {
  vorlith_supervisor::ControlBranchFollowup followup;
  followup.run_id = "r";
  followup.fork_id = "f0";
  followup.attempt = 1;
  followup.dispatch_id = "d0";
  followup.tile_id = "t0";
  followup.agent_type = "codex";
  followup.instruction = std::string(instruction);
  return vorlith_supervisor::SupervisorControlPayload{followup}.serialize();
}

// Run `run_id` of workspace "ws" with five forks "{run_id}-f{k}" of
// `agent_type`, not yet created.
inline vorlith_supervisor::SupervisedRunRequest five_fork_run(const std::string& run_id,
                                                              const std::string& agent_type) {
  vorlith_supervisor::SupervisedRunRequest run;
  run.id = run_id;
  run.workspace_id = "ws";
  run.prompt = "Find the cause of the flaky test and fix it.";
  run.merge_strategy = "best-of-n";
  run.policy_json = R"({"max_concurrency":3,"retry_budget":2,"inactivity_ms":300000})";
  run.parent_session_id = kParent;
  run.max_forks = 5;
  for (int k = 0; k < 5; ++k) {
    auto n = std::to_string(k);
    vorlith_supervisor::SupervisedForkRequest fork;
    fork.id = run_id + "-f" + n;
    fork.run_id = run_id;
    fork.tile_id = run_id + "-t" + n;
    fork.label = "approach " + n;
    fork.agent_type = agent_type;
    fork.task_text = "Try approach " + n + " and keep the change small.";
    fork.cwd = "/work/repo";
    fork.dispatch_id = run_id + "-d" + n;
    fork.goal_text = "The test passes a hundred runs in a row.";
    fork.success_criteria_json = R"(["The test passes","No other test breaks"])";
    fork.validator_recipe = "git_integrity";
    fork.ordinal = k;
    run.forks.push_back(std::move(fork));
  }
  return run;
}

inline vorlith_supervisor::flow_contract::FlowGraphStage flow_stage(const std::string& key,
                                                                    std::vector<std::string> depends_on,
                                                                    std::optional<std::string> input_from) {
  vorlith_supervisor::flow_contract::FlowGraphStage s;
  s.key = key;
  s.role = key + " owner";
  s.agent_type = "claude-code";
  s.responsibility = "Own the " + key + " step of the shared objective and hand over its result.";
  s.success_criteria = {"The step is done with evidence.", "Its handoff names what changed."};
  s.validator_recipe = "git_integrity";
  s.depends_on = std::move(depends_on);
  s.input_from = std::move(input_from);
  return s;
}

// The contract of `stages`, its result the last one; throws when it does
// not validate.
inline vorlith_supervisor::flow_contract::FlowGraphContract flow_contract_of(
    std::vector<vorlith_supervisor::flow_contract::FlowGraphStage> stages) {
  vorlith_supervisor::flow_contract::FlowGraphContract c;
  c.schema_version = 3;
  c.flow_id = "bench-flow";
  c.flow_name = "Flow";
  c.objective = "Carry the change through five hands.";
  c.coordination_policy = "adaptive-supervisor";
  c.execution_strategy = "dependency-graph";
  c.completion_policy = "validator-backed-supervisor";
  c.limits = {3, 2, 300000, 7200000, 300000};
  c.stages = std::move(stages);
  c.result_stage = c.stages.back().key;
  if (auto failure = c.validate()) throw std::runtime_error(*failure);
  return c;
}

// Run `run_id` of workspace "ws" with one fork "{prefix}f{k}" (tile
// "{prefix}t{k}", dispatch "{prefix}d{k}") per stage of `c`.
inline vorlith_supervisor::SupervisedRunRequest flow_run_request(
    const vorlith_supervisor::flow_contract::FlowGraphContract& c, const std::string& run_id,
    const std::string& prefix) {
  using namespace vorlith_supervisor;
  SupervisedRunRequest request;
  request.id = run_id;
  request.workspace_id = "ws";
  request.prompt = c.objective;
  request.merge_strategy = "consensus";
  request.parent_session_id = kParent;
  request.max_forks = c.stages.size();
  nlohmann::json policy = {{"run_kind", "agent-native-flow"},
                           {"max_concurrency", c.limits.max_concurrency},
                           {"retry_budget", c.limits.retry_budget},
                           {"inactivity_ms", c.limits.inactivity_ms},
                           {"branch_deadline_ms", c.limits.branch_deadline_ms},
                           {"report_cadence_ms", c.limits.report_cadence_ms},
                           {"flow_contract", vorlith_core::record::to_value(c)}};
  request.policy_json = vorlith_core::json::dump_compact(policy);
  for (std::size_t k = 0; k < c.stages.size(); ++k) {
    const auto& s = c.stages[k];
    SupervisedForkRequest fork;
    fork.id = prefix + "f" + std::to_string(k);
    fork.run_id = run_id;
    fork.tile_id = prefix + "t" + std::to_string(k);
    fork.label = s.role;
    fork.agent_type = std::string(*flow_contract::SupervisedAgentType::parse(s.agent_type));
    fork.task_text = s.responsibility;
    fork.cwd = "/src";
    fork.dispatch_id = prefix + "d" + std::to_string(k);
    fork.goal_text = c.objective;
    fork.success_criteria_json = vorlith_core::record::to_text(s.success_criteria);
    fork.validator_recipe = s.validator_recipe;
    fork.ordinal = static_cast<std::int64_t>(k);
    request.forks.push_back(std::move(fork));
  }
  return request;
}

// Run "r" of workspace "ws" with one fork "f{k}" (tile "t{k}", dispatch
// "d{k}") per stage of `c`; throws when it cannot be created.
inline void create_flow_run(const vorlith_persistence::session_db::SessionDb& db,
                            const vorlith_supervisor::flow_contract::FlowGraphContract& c) {
  seed_parent(db.lock_connection().db());
  if (auto created = vorlith_supervisor::create_supervised_run(db, flow_run_request(c, "r", ""), 1000); !created)
    throw std::runtime_error(created.error().display());
}

// A project validation plan of three checks (the most a plan holds).
inline vorlith_supervisor::ProjectValidationPlan three_check_plan(const std::string& base_oid) {
  using namespace vorlith_supervisor;
  ProjectValidationPlan p{1, ProjectValidationRecipe::ProjectChecksV1, base_oid, {}};
  for (const char* id : {"lint", "unit", "integration"}) p.checks.push_back({id, "make", {id}, 300000});
  return p;
}

// A passed report of `p` as large as the tail bounds allow: both tails of
// every check full of control characters, written six bytes each (about
// 2.3 MiB of text).
inline vorlith_supervisor::ProjectValidationReport largest_report(const vorlith_supervisor::ProjectValidationPlan& p) {
  using namespace vorlith_supervisor;
  ProjectValidationReport report{1, *encode_validation_plan(p), ValidationOutcome::Passed, 1000, 2000, {}};
  for (const auto& check : p.checks) {
    ValidationCheckResult r;
    r.check_id = check.id;
    r.status = ValidationCheckStatus::Passed;
    r.exit_code = 0;
    r.duration_ms = 1000;
    r.stdout_tail.assign(kMaxValidationOutputTailBytes, '\x01');
    r.stderr_tail.assign(kMaxValidationOutputTailBytes, '\x02');
    r.stdout_truncated = r.stderr_truncated = true;
    report.results.push_back(std::move(r));
  }
  return report;
}

// A patch of `size` bytes that reads like one.
inline std::string patch_of(std::size_t size) {
  std::string patch;
  while (patch.size() < size) patch += "+    return compute(value, " + std::to_string(patch.size()) + ");\n";
  patch.resize(size);
  return patch;
}

// The snapshot row of the validation of fork `fork` of run `run`; throws
// when it has none.
inline std::int64_t validation_snapshot_rowid(sqlite3* db, std::string_view run, std::string_view fork) {
  auto rowid = vorlith_supervisor::fixtures::validation_snapshot_rowid(db, run, fork);
  if (!rowid) throw std::runtime_error("no validation snapshot: " + rowid.error().display());
  return *rowid;
}

// The stored patch of snapshot row `rowid` read whole through a blob
// handle, as the proof of a snapshot reads it outside its statements;
// throws when it cannot.
inline std::string stored_patch_bare(sqlite3* db, std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "supervisor_validation_snapshots", "patch", rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    throw std::runtime_error(sqlite3_errmsg(db));
  }
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  std::string patch;
  patch.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  const int read = size == 0 ? SQLITE_OK : sqlite3_blob_read(blob, patch.data(), static_cast<int>(size), 0);
  sqlite3_blob_close(blob);
  if (read != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  return patch;
}

}  // namespace bench_support
