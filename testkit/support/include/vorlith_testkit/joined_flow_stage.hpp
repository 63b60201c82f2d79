#pragma once
// A Flow stage with three reserved inputs over a real repository, as the
// launch's materialisation leaves it: three first stages "a", "b" and "c"
// (forks f0 to f2) done, each with its validated snapshot tree; the stage
// "join" (fork f3, a native agent) on all three, its code from "a"; its
// inputs reserved, its attempt worktree on the input commit of a's tree,
// every input retained under its anchor with the handoff record, and the
// materialisation recorded. Every launch is leased to `owner`. Every row is
// written and read through the stores: their operations, their statement
// constants, and the supervisor's fixture operations for the states only a
// live launch or validation reaches. Failures throw, so a broken fixture
// never passes for the behaviour. Shared by the machine runtime's tests and
// benchmarks; only targets that link the supervisor, its fixtures and the
// git layer include this header.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/path.hpp"
#include "platform/process.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_git/deterministic_worktree.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/dispatch/launch_materialization.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/fixtures/job_states.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/launch/flow_reservation.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace vorlith_testkit {

struct JoinedFlowStage {
  std::string repo;                  // the source repository, canonical
  std::string base;                  // its committed baseline
  std::string worktree;              // the joined stage's attempt worktree
  std::string git_common_dir;        // the repository's, canonical
  std::string input_commit;          // the worktree's HEAD: a's tree on the baseline
  std::vector<std::string> trees;    // the snapshot trees of a, b and c
  std::vector<std::string> anchors;  // the retained input commits, in that order
};

namespace joined_flow_detail {

inline std::string git_output(const std::string& dir, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git", "-C", dir};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(5);
  auto run = vorlith_platform::run_process(spec, limits);
  if (!run || run->status != 0) throw std::runtime_error("git failed: " + args.front());
  std::string out = run->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("joined Flow stage: " + what);
}

template <typename T>
T take(std::expected<T, std::string> value, const std::string& what) {
  check(value.has_value(), what + ": " + (value ? std::string() : value.error()));
  return std::move(*value);
}

template <typename T>
T take(vorlith_persistence::session_db::DbResult<T> value, const std::string& what) {
  check(value.has_value(), what + ": " + (value ? std::string() : value.error().display()));
  return std::move(*value);
}

inline void take_void(vorlith_persistence::session_db::DbResult<void> value, const std::string& what) {
  check(value.has_value(), what + ": " + (value ? std::string() : value.error().display()));
}

inline void take_void(std::expected<void, std::string> value, const std::string& what) {
  check(value.has_value(), what + ": " + (value ? std::string() : value.error()));
}

// Runs one of the stores' statement constants `sql` with `values` bound, to
// its first row or end, on a connection whose lock the caller holds.
template <typename... Values>
void run_sql(sqlite3* db, std::string_view sql, const Values&... values) {
  vorlith_persistence::session_db::Statement statement;
  take_void(vorlith_persistence::session_db::prepare_bound(statement, db, sql, values...), std::string(sql));
  auto stepped = statement.step();
  check(stepped.has_value(), std::string(sql));
}

template <typename... Values>
void run_sql(const vorlith_persistence::session_db::SessionDb& db, std::string_view sql, const Values&... values) {
  auto locked = db.lock_connection();
  run_sql(locked.db(), sql, values...);
}

// The input manifest reserved for `dispatch`, as the store reads it back.
inline vorlith_supervisor::StoredFlowInputManifest stored_manifest(const vorlith_persistence::session_db::SessionDb& db,
                                                                   const std::string& dispatch) {
  auto locked = db.lock_connection();
  auto stored = take(vorlith_supervisor::load_flow_input_manifest(locked.db(), dispatch), "manifest of " + dispatch);
  check(stored.has_value(), "no reservation of " + dispatch);
  return std::move(*stored);
}

inline std::string manifest_sha256(const vorlith_persistence::session_db::SessionDb& db, const std::string& dispatch) {
  return stored_manifest(db, dispatch).manifest_sha256;
}

// The owner the seeded validation jobs are leased to while their snapshot
// is captured and published, and a lease end those steps never reach.
inline constexpr std::string_view kValidationOwner = "validator";
inline constexpr std::int64_t kFarValidationLease = 4'000'000'000'000;

// The validation job of dispatch `dispatch` (fork `fork` of run "r",
// attempt 1) complete at 1 after its snapshot of `patch` at `snapshot_oid`
// (a passed Git check with `evidence` over `changed`, artifact `path` with
// digest `sha256`) was captured at 10 and published at 20: queued, leased,
// captured, acknowledged and completed with the supervisor store's own
// statements, on a connection whose lock the caller holds.
inline void seed_completed_validation(sqlite3* db, const std::string& fork, const std::string& dispatch,
                                      const std::string& snapshot_oid, const std::string& evidence,
                                      const std::string& patch, const std::string& path, const std::string& sha256,
                                      const std::string& changed) {
  namespace statements = vorlith_supervisor::statements;
  const auto job = vorlith_supervisor::validate_job(dispatch);
  const std::vector<std::uint8_t> patch_blob(patch.begin(), patch.end());
  run_sql(db, statements::kQueueValidationJob, job.id, "r", fork, job.key,
          vorlith_supervisor::validation_job_payload("r", fork, 1, dispatch), std::int64_t{1});
  run_sql(db, statements::kLeasePendingJob, job.id, kFarValidationLease, kValidationOwner, std::int64_t{1});
  run_sql(db, statements::kInsertValidationSnapshot, job.id, "r", fork, std::int64_t{1}, dispatch, snapshot_oid,
          std::int64_t{1}, evidence, patch_blob, path, sha256, changed, std::int64_t{10});
  run_sql(db, statements::kAcknowledgeValidationArtifact, job.id, sha256, kValidationOwner, std::int64_t{20});
  run_sql(db, statements::kCompleteLeasedJob, job.id, std::int64_t{1});
}

inline vorlith_supervisor::flow_contract::FlowGraphStage stage(const std::string& key, std::vector<std::string> after,
                                                               std::optional<std::string> code_from) {
  vorlith_supervisor::flow_contract::FlowGraphStage s;
  s.key = key;
  s.role = key + " owner";
  s.agent_type = "codex";
  s.responsibility = "Own the " + key + " step of the shared objective and hand over its result.";
  s.success_criteria = {"The step is done with evidence."};
  s.validator_recipe = "git_integrity";
  s.depends_on = std::move(after);
  s.input_from = std::move(code_from);
  return s;
}

}  // namespace joined_flow_detail

// The flow: "a", "b" and "c" side by side, "join" on all three with a's code.
inline vorlith_supervisor::flow_contract::FlowGraphContract joined_flow_contract() {
  using joined_flow_detail::stage;
  vorlith_supervisor::flow_contract::FlowGraphContract c;
  c.schema_version = 3;
  c.flow_id = "joined-flow";
  c.flow_name = "Joined";
  c.objective = "Bring three changes together.";
  c.coordination_policy = "adaptive-supervisor";
  c.execution_strategy = "dependency-graph";
  c.completion_policy = "validator-backed-supervisor";
  c.limits = {3, 2, 300000, 7200000, 300000};
  c.stages = {stage("a", {}, std::nullopt), stage("b", {}, std::nullopt), stage("c", {}, std::nullopt),
              stage("join", {"a", "b", "c"}, "a")};
  c.result_stage = "join";
  if (auto failure = c.validate()) throw std::runtime_error(*failure);
  return c;
}

// Makes the repository at `repo` (a path whose parent exists), the run in
// `db` (already migrated, nothing seeded) and the joined stage's worktree
// under `root`.
inline JoinedFlowStage prepare_joined_stage(const vorlith_persistence::session_db::SessionDb& db,
                                            const std::string& repo, const std::string& root,
                                            const std::string& owner = "o") {
  using namespace joined_flow_detail;
  namespace sup = vorlith_supervisor;
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  JoinedFlowStage out;
  init_git_repo(repo);
  write_file(repo + "/sub/file.txt", "kept\n");
  commit_all(repo, "base");
  out.repo = *vorlith_platform::canonical_path(repo);
  out.base = git_output(out.repo, {"rev-parse", "HEAD"});
  // Each upstream's work, committed on a side branch of its own so that its
  // tree is stored; the source stays on main at the baseline.
  for (const std::string stage : {"a", "b", "c"}) {
    git_in(out.repo, {"checkout", "-q", "-b", "work-" + stage});
    write_file(out.repo + "/sub/file.txt", "changed by " + stage + "\n");
    write_file(out.repo + "/sub/" + stage + ".txt", stage + "\n");
    commit_all(out.repo, stage);
    out.trees.push_back(git_output(out.repo, {"rev-parse", "HEAD^{tree}"}));
    git_in(out.repo, {"checkout", "-q", "main"});
  }

  {
    auto locked = db.lock_connection();
    take_void(seed_supervised_parent(locked.db()), "seed");
  }
  take_void(sup::create_supervised_run(db, flow_run(joined_flow_contract(), out.repo)), "run");
  auto identity = take(vorlith_git::resolve_source_identity(out.repo), "source identity");
  out.git_common_dir = identity.git_common_dir;
  auto supervision =
      take(vorlith_git::GitSupervision::start([] { return false; }, std::chrono::minutes(5)), "supervision");
  take_void(vorlith_git::reserve_flow_run_base(out.repo, "r", out.base, supervision), "run base");

  // Launch job `job` leased to `owner` for an hour, its attempts as its
  // run's creation left them.
  auto lease = [&](const std::string& job) {
    auto locked = db.lock_connection();
    take_void(vorlith_supervisor::fixtures::lease_job_again(locked.db(), job, owner, now() + 3'600'000),
              "lease " + job);
  };

  // Reserves, binds and records the launch of fork k on `commit`; its cwd.
  auto materialise = [&](int k, const std::string& commit, bool make_worktree) {
    const std::string fork = "f" + std::to_string(k);
    const std::string job = "job-d" + std::to_string(k);
    lease(job);
    {
      auto locked = db.lock_connection();
      check(take(sup::reserve_flow_inputs(locked.db(), job, now()), "reserve " + job), "reserved " + job);
    }
    take_void(sup::bind_launch_source_identity(db, job, owner, identity.source_cwd, identity.head_oid,
                                               identity.git_common_dir),
              "bind " + job);
    auto named = take(vorlith_git::deterministic_worktree(identity.relative_cwd, root, "r", fork, 1), "name");
    take(sup::record_launch_worktree(db, job, owner, named.cwd), "record " + job);
    if (make_worktree) git_in(out.repo, {"worktree", "add", "-q", "-b", named.branch, named.cwd, commit});
    take_void(sup::record_flow_materialization(db, job, owner, manifest_sha256(db, "d" + std::to_string(k)), named.cwd,
                                               commit),
              "materialise " + job);
    return named.cwd;
  };

  // The upstreams: materialised on the baseline (their own checkouts are
  // not looked at again), then done with a published Git-only validation
  // of their snapshot.
  for (int k = 0; k < 3; ++k) {
    const std::string fork = "f" + std::to_string(k);
    const std::string dispatch = "d" + std::to_string(k);
    materialise(k, out.base, false);
    const std::string patch = git_output(out.repo, {"diff", "--binary", out.base, out.trees[k]}) + "\n";
    const std::string sha = vorlith_core::sha256_hex(patch);
    const std::vector<std::string> files = {"sub/file.txt", "sub/" + std::string(1, char('a' + k)) + ".txt"};
    const sup::StoredGitValidationEvidence e{std::string(sup::kSnapshotDiffCheckCommand), true, 0, "", files};
    const std::string evidence =
        take(sup::json_value_to_text(sup::StoredGitValidationEvidence::to_value(e)), "evidence");
    const std::string changed = take(sup::changed_files_to_json(files), "changed files");
    const std::string path = sup::validation_artifact_path("r", fork, 1, sha);
    // The source, git directory and base stay as the launch's bind left
    // them: every fork of the run on the baseline of its source.
    auto locked = db.lock_connection();
    take_void(sup::fixtures::mark_fork_git_only_validated(locked.db(), {"r", fork, identity.source_cwd,
                                                                        identity.git_common_dir, identity.head_oid,
                                                                        evidence, path, sha, changed}),
              "validated " + fork);
    seed_completed_validation(locked.db(), fork, dispatch, out.trees[k], evidence, patch, path, sha, changed);
  }

  // The joined stage: every input's commit on the baseline written and
  // anchored with the handoff record, the worktree on a's.
  for (const auto& tree : out.trees)
    out.anchors.push_back(
        take(vorlith_git::write_flow_input_commit(out.repo, out.base, tree, true, supervision), "input commit"));
  out.input_commit = out.anchors.front();
  lease("job-d3");
  {
    auto locked = db.lock_connection();
    check(take(sup::reserve_flow_inputs(locked.db(), "job-d3", now()), "reserve job-d3"), "reserved job-d3");
  }
  {
    const auto stored = stored_manifest(db, "d3");
    check(stored.manifest.inputs.size() == 3, "the joined stage has three inputs");
    auto handoff = take(sup::build_flow_handoff(stored.manifest, stored.manifest_sha256), "handoff");
    check(handoff.has_value(), "the joined stage has a handoff record");
    take_void(
        vorlith_git::reserve_flow_input_anchors(out.repo, "r", "f3", 1, out.anchors, handoff->record, supervision),
        "anchors");
  }
  out.worktree = materialise(3, out.input_commit, true);
  return out;
}

}  // namespace vorlith_testkit
