// Whether a launch job is still current, what a stage's inputs would be
// now, and whether a launch's reserved inputs may still be used.
#include <sqlite3.h>

#include <string>

#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/winner.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Counted in characters, not bytes: a summary of 2000 is kept whole, one of 2001 is cut to 2000
// and marked truncated.
constexpr std::size_t kMaxSummaryChars = 2000;

// A launch claim runs this once per launch it admits. SQLite answers an IN
// list of more than two constants from a temporary b-tree it builds and
// tears down on every execution, so the states are spelled out instead.
constexpr std::string_view kLaunchRow =
    "SELECT j.payload_json,j.run_id,f.id,f.attempt,f.ordinal,f.dispatch_id,f.tile_id,f.agent_type,f.cwd,r.prompt || "
    "char(10) || char(10) || f.task_text FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND "
    "f.id=j.fork_id JOIN ensemble_runs r ON r.id=j.run_id WHERE j.id=?1 AND j.id='job-' || f.dispatch_id AND "
    "j.idempotency_key='launch:' || f.dispatch_id AND f.source_cwd IS NOT NULL AND ((r.status='running' AND "
    "(f.status='running' OR f.status='waiting' OR f.status='stuck' OR f.status='validating')) OR (?2 AND "
    "f.status='done' AND (r.status='running' OR r.status='complete' OR r.status='cancelled')))";
// The row is optional; a launch without one keeps its revision prompt with nothing composed onto
// it.
constexpr std::string_view kRequirements =
    "SELECT run_id,through_seq FROM supervisor_launch_requirements WHERE launch_job_id=?1";

// Ordering by stage key gives the bindings the same order each time they are resolved, whatever
// order the rows are stored in.
constexpr std::string_view kDependencies =
    "SELECT d.source_fork_id,s.stage_key,(target.input_fork_id=d.source_fork_id) FROM supervisor_flow_dependencies d "
    "JOIN supervisor_flow_stages s ON s.run_id=d.run_id AND s.fork_id=d.source_fork_id JOIN supervisor_flow_stages "
    "target ON target.run_id=d.run_id AND target.fork_id=d.fork_id WHERE d.run_id=?1 AND d.fork_id=?2 ORDER BY "
    "s.stage_key";
constexpr std::string_view kUpstreamFork =
    "SELECT status,attempt,dispatch_id,base_oid,git_common_dir,source_cwd FROM ensemble_forks WHERE run_id=?1 AND "
    "id=?2";
// Bound to the attempt and dispatch id as well as the fork, so a snapshot from an earlier attempt
// is never taken for the present output.
constexpr std::string_view kUpstreamSnapshot =
    "SELECT job_id FROM supervisor_validation_snapshots WHERE run_id=?1 AND fork_id=?2 AND attempt=?3 AND "
    "dispatch_id=?4";
constexpr std::string_view kJobComplete = "SELECT status='complete' FROM supervisor_jobs WHERE id=?1";
// An open follow-up or cancel job can still change an upstream that is already 'done', so its
// output is not offered while one is pending or leased.
constexpr std::string_view kOutstandingControl =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs WHERE run_id=?1 AND fork_id=?2 AND kind IN "
    "('branch_followup','cancel_branch') AND status IN ('pending','leased'))";
constexpr std::string_view kPublicSummary =
    "SELECT json_extract(payload_json,'$.details.text') FROM supervisor_events WHERE run_id=?1 AND "
    "kind='machine_history_message' AND json_extract(payload_json,'$.dispatch_id')=?2 AND "
    "json_extract(payload_json,'$.details.role')='assistant' ORDER BY seq DESC LIMIT 1";
// COALESCE turns a comparison with a NULL column into 0, a plain mismatch. A run with no row here
// still ends as the no-row error of step_one.
constexpr std::string_view kSameBaseline =
    "SELECT COALESCE(source_cwd=?2 AND base_oid=?3 AND git_common_dir=?4,0) FROM supervisor_flow_runs WHERE "
    "run_id=?1";

// ?3 says whether the manifest has no inputs. With inputs it is 0 and the commit test is skipped;
// without any it is 1 and the fork's base_oid must equal the materialized commit in ?4. The other
// comparisons hold in both cases.
constexpr std::string_view kMaterializedBaseline =
    "SELECT COALESCE(f.base_oid=g.base_oid AND f.git_common_dir=g.git_common_dir AND f.source_cwd=g.source_cwd AND "
    "f.worktree_materialized_at IS NOT NULL AND (?3=0 OR f.base_oid=?4),0) FROM ensemble_forks f JOIN "
    "supervisor_flow_runs g ON g.run_id=f.run_id WHERE f.run_id=?1 AND f.id=?2";
// The lease must end strictly after now, so one with lease_until 1000 no longer counts at time
// 1000. Once dispatch_started_at is set the launch no longer qualifies, even for the same owner.
constexpr std::string_view kAccessLease =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id "
    "JOIN ensemble_runs r ON r.id=j.run_id WHERE j.id=?1 AND j.kind='launch_branch' AND j.status='leased' AND "
    "j.lease_owner=?2 AND j.lease_until>?3 AND j.dispatch_started_at IS NULL AND r.status='running' AND "
    "f.status='running')";

// Moves a result's value into out and hands back only success or the error, so reads of different
// types can sit in one list. On failure out keeps its earlier value.
template <class T>
DbResult<void> take(DbResult<T> result, T& out) {
  if (!result) return std::unexpected(std::move(result.error()));
  out = std::move(*result);
  return {};
}

// For queries that must give a row; an empty result becomes an error, so the caller can read
// columns straight after.
DbResult<void> step_one(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return {};
}

// The rebuilt launch prompt of the job, held as the prompt with the
// accepted updates and the frozen input parts around it, so the final text
// is compared without being built. Any failure means not current.
struct RebuiltPrompt {
  std::string prompt;
  FrozenInputParts parts;

  // The size test makes the three parts fill the text exactly. With a scope of 10 bytes, a prompt
  // of 100 and a context of 20, the text must have 130, the prompt starts at 10 and the context
  // takes the last 20; without it, extra text before the context would go unnoticed.
  bool equals(std::string_view text) const {
    const auto& scope = parts.scope_text;
    const auto& context = parts.context_text;
    return text.size() == scope.size() + prompt.size() + context.size() && text.starts_with(scope) &&
           text.substr(scope.size(), prompt.size()) == prompt && text.ends_with(context);
  }
};

// A failure of the store itself (its disk, its memory, a lock, a statement
// interrupted by a deadline) says nothing about the launch, and would
// otherwise fail a branch for good over something its next claim does not
// meet: it is the caller's error, which ends (and so retries) its work.
// Every other failure of the rebuild says the launch is not current.
bool store_failure(const SessionDbError& error) {
  switch (error.kind()) {
    case SessionDbError::Kind::Io:
    case SessionDbError::Kind::Busy:
      return true;
    case SessionDbError::Kind::Sqlite: {
      const auto* sqlite = error.sqlite_error();
      if (sqlite == nullptr) return false;
      // The low byte of an extended SQLite code is its primary code: SQLITE_IOERR_READ is 266, and
      // 266 & 0xff gives 10, SQLITE_IOERR.
      switch (sqlite->code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_FULL:
        case SQLITE_INTERRUPT:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
          return true;
        default:
          return false;
      }
    }
    case SessionDbError::Kind::Schema:
    case SessionDbError::Kind::Integrity:
      return false;
  }
  return false;
}

// `dispatch_id` is the payload's, which the caller found equal to the
// fork's.
DbResult<RebuiltPrompt> rebuild_launch_prompt(sqlite3* db, std::string_view job_id, const std::string& run_id,
                                              const std::string& fork_id, std::string_view dispatch_id,
                                              const std::string& base_prompt, FlowRegistrationMemo* memo) {
  // The steps follow the order in which a launch prompt is put together: the revision prompt
  // first, then the accepted updates, then the frozen parts around it. activate_branch_retry
  // starts from the same call when it queues the job.
  auto prompt = load_revision_prompt(db, run_id, fork_id, dispatch_id, base_prompt, memo);
  if (!prompt) return std::unexpected(std::move(prompt.error()));

  Statement requirements;
  if (auto ok = prepare_cached_bound(requirements, db, kRequirements, job_id); !ok) return std::unexpected(ok.error());
  auto found = requirements.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) {
    std::string requirement_run;
    std::int64_t through_seq = 0;
    if (auto ok = take(requirements.required_text(0), requirement_run); !ok) return std::unexpected(ok.error());
    if (auto ok = take(requirements.required_int64(1), through_seq); !ok) return std::unexpected(ok.error());
    if (requirement_run != run_id) return std::unexpected(flow_dependency_error("launch requirements of another run"));
    // The stored through_seq is passed on rather than a newer one, so the rebuild uses the bound
    // recorded for this launch.
    prompt = compose_effective_launch_prompt(db, run_id, fork_id, *prompt, through_seq);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
  }
  // Needs the length of the finished prompt, so it comes after the updates are composed in.
  auto parts = load_frozen_input_parts(db, job_id, prompt->size());
  if (!parts) return std::unexpected(std::move(parts.error()));
  return RebuiltPrompt{std::move(*prompt), std::move(*parts)};
}

}  // namespace

vorlith_core::json::Result<LaunchJobPayload> decode_launch_job_payload(std::string_view text) {
  return vorlith_core::record::from_text<LaunchJobPayload>(text);
}

// True means the stored payload still matches the database and false that the launch is out of
// date; an error means the question could not be answered, so callers must not treat it as false.
// allow_done also admits a 'done' fork in a running, complete or cancelled run.
DbResult<bool> load_launch_branch_job(sqlite3* db, std::string_view job_id, bool allow_done,
                                      FlowRegistrationMemo* memo) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kLaunchRow, job_id, allow_done); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  // Covers more than an unknown id: the query ties the job's id and key to the fork's present
  // dispatch_id, so an old launch stops matching once a retry has moved the fork on.
  if (!*found) return false;
  std::string payload_json, run_id, fork_id, dispatch_id, tile_id, agent_type, cwd, base_prompt;
  std::int64_t attempt = 0, ordinal = 0;
  // All ten reads run, left to right, before the loop looks at the first result; the earliest
  // failing column is the one reported.
  for (auto ok : {take(statement.required_text(0), payload_json), take(statement.required_text(1), run_id),
                  take(statement.required_text(2), fork_id), take(statement.required_int64(3), attempt),
                  take(statement.required_int64(4), ordinal), take(statement.required_text(5), dispatch_id),
                  take(statement.required_text(6), tile_id), take(statement.required_text(7), agent_type),
                  take(statement.required_text(8), cwd), take(statement.required_text(9), base_prompt)})
    if (!ok) return std::unexpected(ok.error());
  // Ends this read before the rebuild runs its own statements on the same connection.
  statement.reset();

  auto payload = decode_launch_job_payload(payload_json);
  // A payload that cannot be decoded makes the launch not current, and is no error.
  if (!payload) return false;
  // Integers past the signed range can equal no stored column.
  auto same_integer = [](std::uint64_t stored, std::int64_t column) {
    // The sign test comes before the cast, because a column of -1 would otherwise equal a stored
    // 18446744073709551615.
    return column >= 0 && stored == static_cast<std::uint64_t>(column);
  };
  const auto& p = *payload;
  // The identity is compared before the prompt is rebuilt: a launch that
  // differs in it is not current whatever its prompt, and the rebuild only
  // reads.
  if (!(p.schema_version == 1 && p.run_id == run_id && p.fork_id == fork_id && p.dispatch_id == dispatch_id &&
        same_integer(p.attempt, attempt) && same_integer(p.ordinal, ordinal) && p.tile_id == tile_id &&
        p.agent_type == agent_type && p.cwd == cwd))
    return false;
  // The payload text is as large as the prompt; the rebuild can reuse its
  // memory instead of growing the heap once more.
  std::string().swap(payload_json);
  auto prompt = rebuild_launch_prompt(db, job_id, run_id, fork_id, dispatch_id, base_prompt, memo);
  if (!prompt) {
    // Only trouble with the store is passed on. A schema or integrity error from the rebuild
    // becomes false.
    if (store_failure(prompt.error())) return std::unexpected(std::move(prompt.error()));
    return false;
  }
  return prompt->equals(p.prompt);
}

// Gives one binding per dependency, and an empty list for a stage that has none. nullopt means an
// upstream is not ready yet and asking again later may succeed; an error means an upstream claims
// to be done but its output cannot be used. memo may be null.
DbResult<std::optional<std::vector<FlowInputBinding>>> resolve_stage_input_bindings(sqlite3* db,
                                                                                     std::string_view run_id,
                                                                                     std::string_view fork_id,
                                                                                     ValidationSnapshotMemo* memo) {
  struct Dependency {
    std::string source_fork_id;
    std::string stage_key;
    bool is_code_input = false;
  };
  Statement dependencies;
  if (auto ok = prepare_cached_bound(dependencies, db, kDependencies, run_id, fork_id); !ok)
    return std::unexpected(ok.error());
  // Every row is read before any upstream is looked at; a NULL code-input
  // flag (a target stage without an input fork) is the column-type error.
  std::vector<Dependency> rows;
  for (;;) {
    auto more = dependencies.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Dependency d;
    for (auto ok : {take(dependencies.required_text(0), d.source_fork_id),
                    take(dependencies.required_text(1), d.stage_key),
                    take(dependencies.required_bool(2), d.is_code_input)})
      if (!ok) return std::unexpected(ok.error());
    rows.push_back(std::move(d));
  }

  std::vector<FlowInputBinding> bindings;
  bindings.reserve(rows.size());
  for (const auto& dependency : rows) {
    const std::string& upstream = dependency.source_fork_id;
    Statement fork;
    if (auto ok = prepare_cached_bound(fork, db, kUpstreamFork, run_id, upstream); !ok) return std::unexpected(ok.error());
    if (auto ok = step_one(fork); !ok) return std::unexpected(ok.error());
    std::string status, dispatch_id, source_cwd;
    std::int64_t attempt = 0;
    std::optional<std::string> base_oid, git_common_dir;
    for (auto ok : {take(fork.required_text(0), status), take(fork.required_int64(1), attempt),
                    take(fork.required_text(2), dispatch_id), take(fork.optional_text(3), base_oid),
                    take(fork.optional_text(4), git_common_dir), take(fork.required_text(5), source_cwd)})
      if (!ok) return std::unexpected(ok.error());
    // One unfinished upstream leaves the whole stage not ready, and bindings already gathered for
    // others are dropped.
    if (status != "done") return std::nullopt;

    // Recurses up the graph, since that check resolves the upstream's own inputs. If C needs B and
    // B needs A, resolving C checks B's launch, which resolves B's inputs and so checks A's;
    // stages without dependencies end it. The memo is handed down, so the levels share loaded
    // snapshots.
    if (auto ok = check_stage_inputs_materialized(db, "job-" + dispatch_id, memo); !ok)
      return std::unexpected(ok.error());
    auto eligible = check_winner_validation(db, run_id, upstream, memo);
    if (!eligible) return std::unexpected(std::move(eligible.error()));
    if (!*eligible) return std::unexpected(flow_dependency_error("upstream validation is not eligible"));

    Statement snapshot_row;
    if (auto ok = prepare_cached_bound(snapshot_row, db, kUpstreamSnapshot, run_id, upstream, attempt, dispatch_id); !ok)
      return std::unexpected(ok.error());
    auto has_snapshot = snapshot_row.step();
    if (!has_snapshot) return std::unexpected(std::move(has_snapshot.error()));
    // From here on the upstream is known to be 'done', so an absent snapshot is an error and not a
    // reason to wait.
    if (!*has_snapshot) return std::unexpected(flow_dependency_error("upstream has no frozen output"));
    std::string validation_job_id;
    if (auto ok = take(snapshot_row.required_text(0), validation_job_id); !ok) return std::unexpected(ok.error());
    // Keeps the snapshot alive for this round when there is no memo. With a memo the pointer
    // refers to the memo's copy and own stays empty.
    std::optional<ValidationSnapshot> own;
    const ValidationSnapshot* snapshot = nullptr;
    if (memo) {
      auto loaded = memo->load(db, validation_job_id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      snapshot = *loaded;
    } else {
      auto loaded = load_validation_snapshot(db, validation_job_id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      own = std::move(*loaded);
      if (own) snapshot = &*own;
    }
    if (!snapshot) return std::unexpected(flow_dependency_error("upstream snapshot is missing"));

    Statement job;
    if (auto ok = prepare_cached_bound(job, db, kJobComplete, validation_job_id); !ok) return std::unexpected(ok.error());
    if (auto ok = step_one(job); !ok) return std::unexpected(ok.error());
    bool job_complete = false;
    if (auto ok = take(job.required_bool(0), job_complete); !ok) return std::unexpected(ok.error());
    // All three are needed: the artifact published, its validation job complete, and the snapshot
    // marked as a git success.
    if (!snapshot->artifact_published_at || !job_complete || !snapshot->git_success)
      return std::unexpected(flow_dependency_error("upstream artifact is not published and verified"));

    Statement control;
    if (auto ok = prepare_cached_bound(control, db, kOutstandingControl, run_id, upstream); !ok)
      return std::unexpected(ok.error());
    if (auto ok = step_one(control); !ok) return std::unexpected(ok.error());
    bool outstanding = false;
    if (auto ok = take(control.required_bool(0), outstanding); !ok) return std::unexpected(ok.error());
    // Not an error: the open job will settle, after which the upstream can be judged again.
    if (outstanding) return std::nullopt;

    Statement summary_row;
    if (auto ok = prepare_cached_bound(summary_row, db, kPublicSummary, run_id, dispatch_id); !ok)
      return std::unexpected(ok.error());
    auto has_summary = summary_row.step();
    if (!has_summary) return std::unexpected(std::move(has_summary.error()));
    // An upstream without an assistant message is accepted, and its binding then carries no
    // summary.
    std::optional<std::string> summary;
    if (*has_summary) {
      std::string text;
      if (auto ok = take(summary_row.required_text(0), text); !ok) return std::unexpected(ok.error());
      summary = std::move(text);
    }

    // Both columns may be NULL in the fork row, so they are tested before the dereferences further
    // down.
    if (!base_oid) return std::unexpected(flow_dependency_error("upstream source base is missing"));
    if (!git_common_dir) return std::unexpected(flow_dependency_error("upstream repository identity is missing"));
    bool truncated = false;
    if (summary && vorlith_core::utf8::count_chars(*summary) > kMaxSummaryChars) {
      summary = std::string(vorlith_core::utf8::first_chars(*summary, kMaxSummaryChars));
      truncated = true;
    }

    Statement baseline;
    if (auto ok = prepare_cached_bound(baseline, db, kSameBaseline, run_id, source_cwd, *base_oid, *git_common_dir); !ok)
      return std::unexpected(ok.error());
    if (auto ok = step_one(baseline); !ok) return std::unexpected(ok.error());
    bool same_baseline = false;
    if (auto ok = take(baseline.required_bool(0), same_baseline); !ok) return std::unexpected(ok.error());
    // All inputs of a stage must come from the source directory, base commit and repository
    // recorded for the run, so outputs built on different bases are never combined.
    if (!same_baseline) return std::unexpected(flow_dependency_error("upstream output belongs to another source baseline"));

    const auto& s = *snapshot;
    // Initialised by position, and many neighbours are strings, so two of them swapped would still
    // compile and bind the wrong values.
    bindings.push_back(FlowInputBinding{dependency.stage_key, upstream, attempt, dispatch_id, validation_job_id,
                                        s.snapshot_oid, s.artifact_path, s.artifact_sha256, *base_oid,
                                        *git_common_dir, source_cwd, std::move(summary), truncated,
                                        dependency.is_code_input});
  }
  return bindings;
}

// Compares the inputs reserved for a launch with what they would be now, and hands back the
// reserved manifest if they agree. nullopt means only that the run has no dependency graph;
// missing, changed or unready inputs are errors.
DbResult<std::optional<StoredFlowInputManifest>> check_launch_stage_inputs(sqlite3* db,
                                                                           std::string_view launch_job_id,
                                                                           ValidationSnapshotMemo* memo) {
  Statement launch;
  if (auto ok = prepare_cached_bound(launch, db, statements::kLaunchJobFork, launch_job_id); !ok)
    return std::unexpected(ok.error());
  if (auto ok = step_one(launch); !ok) return std::unexpected(ok.error());
  std::string run_id, fork_id, dispatch_id;
  std::int64_t attempt = 0;
  for (auto ok : {take(launch.required_text(0), run_id), take(launch.required_text(1), fork_id),
                  take(launch.required_int64(2), attempt), take(launch.required_text(3), dispatch_id)})
    if (!ok) return std::unexpected(ok.error());

  auto registered = verify_flow_graph_registration(db, run_id);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!*registered) return std::nullopt;
  auto reserved = load_flow_input_manifest(db, dispatch_id);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (!*reserved) return std::unexpected(flow_dependency_error("stage inputs were not reserved"));
  auto scope = load_stage_scope(db, run_id, fork_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto bindings = resolve_stage_input_bindings(db, run_id, fork_id, memo);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  // For a stage still waiting this answer is normal, but here inputs were already reserved, so an
  // upstream that is no longer ready has changed since then.
  if (!*bindings) return std::unexpected(flow_dependency_error("upstream is no longer ready"));

  // Built from present rows in the shape of the stored manifest, so that a newer upstream attempt,
  // snapshot or artifact shows up as a difference.
  FlowInputManifest expected;
  expected.schema_version = 1;
  expected.worker_scope = *scope;
  expected.run_id = run_id;
  expected.fork_id = fork_id;
  expected.attempt = attempt;
  expected.dispatch_id = dispatch_id;
  expected.inputs = std::move(**bindings);

  const auto& manifest = (*reserved)->manifest;
  auto stale = [] { return flow_dependency_error("stage input version is stale or launch identity changed"); };
  if (!same_input_manifest(manifest, expected)) return std::unexpected(stale());
  // A stored manifest without a scope passes this test; one that has a scope must match the
  // present one.
  if (manifest.worker_scope && *manifest.worker_scope != *scope) return std::unexpected(stale());
  // Done forks are allowed because this also runs for upstream stages, which have finished by the
  // time their dependants are resolved.
  auto current = load_launch_branch_job(db, launch_job_id, true);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return std::unexpected(stale());
  return std::move(*reserved);
}

// Adds to the check above that the inputs were written out as a commit and that the fork still
// stands on the run's baseline. A run without a dependency graph has nothing to materialize and
// succeeds.
DbResult<void> check_stage_inputs_materialized(sqlite3* db, std::string_view launch_job_id,
                                               ValidationSnapshotMemo* memo) {
  auto reserved = check_launch_stage_inputs(db, launch_job_id, memo);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (!*reserved) return {};
  const auto& stored = **reserved;
  if (!stored.materialized_commit_oid) return std::unexpected(flow_dependency_error("stage inputs were not materialized"));
  Statement statement;
  // The flag for empty inputs is bound as ?3 and decides whether the commit in ?4 is compared with
  // the fork's base.
  if (auto ok = prepare_cached_bound(statement, db, kMaterializedBaseline, stored.manifest.run_id, stored.manifest.fork_id,
                              stored.manifest.inputs.empty(), *stored.materialized_commit_oid);
      !ok)
    return ok;
  if (auto ok = step_one(statement); !ok) return ok;
  bool on_baseline = false;
  if (auto ok = take(statement.required_bool(0), on_baseline); !ok) return ok;
  if (!on_baseline) return std::unexpected(flow_dependency_error("materialized inputs lost their source baseline"));
  return {};
}

// Only reads the lease and does not extend it, so the answer holds for the given moment. Without
// now_ms the current clock is used.
DbResult<void> check_input_access_lease(sqlite3* db, std::string_view launch_job_id, std::string_view lease_owner,
                                        std::optional<std::int64_t> now_ms) {
  std::int64_t now = now_ms.value_or(unix_time_ms());
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kAccessLease, launch_job_id, lease_owner, now); !ok) return ok;
  if (auto ok = step_one(statement); !ok) return ok;
  bool owns = false;
  if (auto ok = take(statement.required_bool(0), owns); !ok) return ok;
  // A missing job, another owner, an expired lease, a dispatch already begun, and a run or fork
  // that is not 'running' all end in this one error.
  if (!owns) return std::unexpected(flow_dependency_error("input access no longer owns an unstarted launch"));
  return {};
}

}  // namespace vorlith_supervisor
