// The launch and input checks a flow stage passes before it may start, each
// beside the least work it could do instead.
//
// load_launch_branch_job of the last stage of a five-stage chain, with 256
// accepted steer directions, a revision request and reserved inputs, is
// timed beside the very statements it runs (recorded once from the
// connection's statement trace, with their bound values written in) run
// bare on the same connection, plus the SHA-256 work of the rendering (the
// manifest's fingerprint and the handoff record's digest). The target is at
// most 2x.
//
// resolve_stage_input_bindings of the last stage of a five-stage diamond
// (one stage, three beside each other on it, the last on those three) is
// timed beside its statements bare, recorded the same way: the recursion
// into every upstream's own reservation included. The target is at most
// 3x.
//
// reserve_flow_inputs of the last stage of a five-stage chain (the four
// before it reserved, materialised and done) is timed beside its
// statements bare, recorded the same way, plus the manifest's SHA-256 and
// the rendering of the launch prompt from it. Both sides run inside a
// transaction rolled back after each call, so each reserves anew. The target
// is at most 2x.
//
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/launch/flow_reservation.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using bench_support::flow_contract_of;
using bench_support::flow_stage;
using bench_support::run;

constexpr int kRounds = 41;
constexpr int kCallsPerSample = 20;
const std::string kBase(40, 'a');
const std::string kSnapshot(40, 'b');

using bench_support::fail;

flow_contract::FlowGraphContract chain() {
  return flow_contract_of({flow_stage("plan", {}, std::nullopt), flow_stage("build", {"plan"}, "plan"),
                           flow_stage("test", {"build"}, "build"), flow_stage("review", {"test"}, "test"),
                           flow_stage("ship", {"review"}, "review")});
}

flow_contract::FlowGraphContract diamond() {
  return flow_contract_of({flow_stage("base", {}, std::nullopt), flow_stage("left", {"base"}, "base"),
                           flow_stage("middle", {"base"}, "base"), flow_stage("right", {"base"}, "base"),
                           flow_stage("join", {"left", "middle", "right"}, "middle")});
}

void create_run(const SessionDb& db, const flow_contract::FlowGraphContract& c) {
  bench_support::create_flow_run(db, c);
  auto locked = db.lock_connection();
  if (auto bound = bind_flow_source_identity(locked.db(), "r", "/src", kBase, "/src/.git"); !bound)
    fail(bound.error().display());
}

// The prompt the launch of `dispatch` starts from.
std::string base_prompt(sqlite3* db, const std::string& dispatch) {
  Statement statement;
  bench_support::prepare_bound(statement, db, supervisor_sql::kLaunchJobBasePrompt, "job-" + dispatch);
  if (!bench_support::next_row(statement, db, supervisor_sql::kLaunchJobBasePrompt))
    fail("no launch of " + dispatch);
  return statement.column_text(4);
}

// Reserves `bindings` for the fork's dispatch and rewrites its launch
// payload's prompt from `prompt`, as the input reservation does. The
// manifest text.
std::string reserve(sqlite3* db, const std::string& fork, const std::string& dispatch,
                    std::vector<FlowInputBinding> bindings, const std::string& prompt) {
  auto scope = load_stage_scope(db, "r", fork);
  if (!scope) fail(scope.error().display());
  FlowInputManifest m;
  m.schema_version = 1;
  m.context_version = 2;
  m.worker_scope = *scope;
  m.run_id = "r";
  m.fork_id = fork;
  m.attempt = 1;
  m.dispatch_id = dispatch;
  m.inputs = std::move(bindings);
  const auto text = serialize_flow_input_manifest(m);
  const auto sha256 = vorlith_core::sha256_hex(text);
  auto rendered = render_frozen_input_context(m, sha256, prompt);
  if (!rendered) fail(rendered.error().display());
  run(db, supervisor_sql::kInsertFlowInputs, "r", fork, std::int64_t{1}, dispatch, text, sha256, std::int64_t{1});
  auto stored = load_job_payload_json(db, "job-" + dispatch);
  if (!stored) fail(stored.error().display());
  auto payload = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(*stored);
  if (!payload) fail("launch payload does not read");
  payload->prompt = *rendered;
  run(db, supervisor_sql::kReplaceJobPayload, "job-" + dispatch, encode_launch_branch_payload(*payload));
  return text;
}

// The fork done with a published, verified Git-only validation.
void finish(sqlite3* db, const std::string& fork, const std::string& dispatch) {
  const std::string patch = "+ the change of " + fork + "\n";
  const std::string sha256 = vorlith_core::sha256_hex(patch);
  const std::string path = validation_artifact_path("r", fork, 1, sha256);
  const StoredGitValidationEvidence e{std::string(kSnapshotDiffCheckCommand), true, 0, "", {"src/a.c"}};
  const auto evidence = *json_value_to_text(StoredGitValidationEvidence::to_value(e));
  const auto changed = *changed_files_to_json({"src/a.c"});
  // The fork's end state as a passed Git-only validation leaves it: the
  // store writes it only from a validation run over a real worktree.
  bench_support::expect_done(vorlith_supervisor::fixtures::mark_fork_git_only_validated(
      db, {"r", fork, "/src", "/src/.git", kBase, evidence, path, sha256, changed}));
  bench_support::seed_completed_validation(db, "r", fork, dispatch, kSnapshot, evidence, patch, changed);
  nlohmann::json message = {{"dispatch_id", dispatch},
                            {"details", {{"role", "assistant"}, {"text", std::string(1500, 's')}}}};
  Statement next;
  bench_support::prepare_bound(next, db, supervisor_sql::kNextEventSeq, "r");
  if (!bench_support::next_row(next, db, supervisor_sql::kNextEventSeq)) fail("no next event");
  run(db, supervisor_sql::kInsertEvent, "r", next.column_int64(0), nullptr, "machine_history_message",
      vorlith_core::json::dump_compact(message), std::int64_t{1});
}

double ms_per_call(int calls, auto&& call) {
  return bench_support::timed_ms([&] {
           for (int i = 0; i < calls; ++i) call();
         }) /
         calls;
}

void launch_check(const fs::path& base) {
  auto opened = SessionDb::open(base / "launch.db");
  if (!opened) fail(opened.error().display());
  create_run(*opened, chain());
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();

  // 256 updates of about 200 bytes each for the whole run, all within the
  // last launch's boundary; a revision request for its dispatch.
  std::int64_t seq = 10;
  for (int i = 0; i < 256; ++i, ++seq) {
    nlohmann::json direction = {{"operation", "steer"},
                                {"instruction", "Update " + std::to_string(i) + ": " + std::string(190, 'u')}};
    run(db, supervisor_sql::kInsertEvent, "r", seq, nullptr, "user_command_accepted",
        vorlith_core::json::dump_compact(nlohmann::json{{"direction", direction}}), std::int64_t{1});
  }
  const std::int64_t through = seq - 1;
  run(db, supervisor_sql::kInsertEvent, "r", seq, "f4", "branch_retry_requested",
      R"({"dispatch_id":"d4","context_version":1,"reason":"Tighten the release notes."})", std::int64_t{1});
  run(db, supervisor_sql::kUpsertLaunchRequirement, "job-d4", "r", through, std::int64_t{1});

  auto revised = load_revision_prompt(db, "r", "f4", "d4", base_prompt(db, "d4"));
  if (!revised) fail(revised.error().display());
  auto composed = compose_effective_launch_prompt(db, "r", "f4", *revised, through);
  if (!composed) fail(composed.error().display());
  FlowInputBinding input;
  input.stage_key = "review";
  input.fork_id = "f3";
  input.attempt = 1;
  input.dispatch_id = "d3";
  input.validation_job_id = "validate-d3";
  input.snapshot_oid = kSnapshot;
  input.artifact_path = "validation-artifacts/r/f3/1-" + std::string(64, 'c') + ".patch";
  input.artifact_sha256 = std::string(64, 'c');
  input.base_oid = kBase;
  input.git_common_dir = "/src/.git";
  input.source_cwd = "/src";
  input.public_summary = std::string(2000, 's');
  input.is_code_input = true;
  const auto manifest_text = reserve(db, "f4", "d4", {input}, *composed);
  auto manifest = vorlith_core::record::from_text<FlowInputManifest>(manifest_text);
  auto handoff = build_flow_handoff(*manifest, vorlith_core::sha256_hex(manifest_text));
  if (!handoff || !*handoff) fail("no handoff");
  const std::string record = (*handoff)->record;

  auto check = [&] {
    auto current = load_launch_branch_job(db, "job-d4", false);
    if (!current || !*current) fail(current ? "launch is not current" : current.error().display());
  };
  const auto statements = bench_support::traced_statements(db, check);
  auto ours = [&] { return ms_per_call(kCallsPerSample, check); };
  auto bare = [&] {
    return ms_per_call(kCallsPerSample, [&] {
      std::size_t sink = bench_support::run_bare(db, statements);
      sink += vorlith_core::sha256_hex(manifest_text).size() + vorlith_core::sha256_hex(record).size();
      if (sink == 0) fail("read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms(
      "load_launch_branch_job", "its statements bare plus the SHA-256 of the manifest and the handoff record", sides,
      2.0,
      "\"stages\":5,\"steers\":256," +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f") +
          bench_support::field("prompt_bytes", static_cast<double>(composed->size()), "%.0f"));
}

void resolution(const fs::path& base) {
  auto opened = SessionDb::open(base / "resolution.db");
  if (!opened) fail(opened.error().display());
  create_run(*opened, diamond());
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();

  auto reserve_current = [&](const std::string& fork, const std::string& dispatch, const std::string& commit) {
    auto bindings = resolve_stage_input_bindings(db, "r", fork);
    if (!bindings || !*bindings) fail(bindings ? fork + " is not ready" : bindings.error().display());
    reserve(db, fork, dispatch, **bindings, base_prompt(db, dispatch));
    run(db, supervisor_sql::kRecordMaterializedCommit, dispatch, commit);
    // Materialised without a leased launch or a worktree, which the store's
    // stamp requires: the reservation reads only that it happened.
    bench_support::expect_done(vorlith_supervisor::fixtures::stamp_worktree_materialized(db, dispatch, 1));
  };
  reserve_current("f0", "d0", kBase);
  finish(db, "f0", "d0");
  for (const char* k : {"1", "2", "3"}) {
    reserve_current(std::string("f") + k, std::string("d") + k, kSnapshot);
    finish(db, std::string("f") + k, std::string("d") + k);
  }

  std::size_t inputs = 0;
  auto resolve = [&] {
    auto bindings = resolve_stage_input_bindings(db, "r", "f4");
    if (!bindings || !*bindings) fail(bindings ? "not ready" : bindings.error().display());
    inputs = (*bindings)->size();
  };
  const auto statements = bench_support::traced_statements(db, resolve);
  auto ours = [&] { return ms_per_call(kCallsPerSample / 4, resolve); };
  auto bare = [&] {
    return ms_per_call(kCallsPerSample / 4, [&] {
      if (bench_support::run_bare(db, statements) == 0) fail("read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms(
      "resolve_stage_input_bindings", "its statements bare, the upstream checks' included", sides, 3.0,
      "\"stages\":5," + bench_support::field("inputs", static_cast<double>(inputs), "%.0f") +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

void reservation(const fs::path& base) {
  auto opened = SessionDb::open(base / "reservation.db");
  if (!opened) fail(opened.error().display());
  create_run(*opened, chain());
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();

  const std::string commits[] = {kBase, kSnapshot, kSnapshot, kSnapshot};
  for (int k = 0; k < 4; ++k) {
    const std::string fork = "f" + std::to_string(k), dispatch = "d" + std::to_string(k);
    auto bindings = resolve_stage_input_bindings(db, "r", fork);
    if (!bindings || !*bindings) fail(bindings ? fork + " is not ready" : bindings.error().display());
    reserve(db, fork, dispatch, **bindings, base_prompt(db, dispatch));
    run(db, supervisor_sql::kRecordMaterializedCommit, dispatch, commits[k]);
    // Materialised without a leased launch or a worktree, which the store's
    // stamp requires: the reservation reads only that it happened.
    bench_support::expect_done(vorlith_supervisor::fixtures::stamp_worktree_materialized(db, dispatch, 1));
    finish(db, fork, dispatch);
  }

  auto reserve_last = [&] {
    auto reserved = reserve_flow_inputs(db, "job-d4", 2000);
    if (!reserved || !*reserved) fail(reserved ? "the last stage is not ready" : reserved.error().display());
  };
  // One call traced, and what the bare side renders: the manifest it
  // stored and the launch prompt it started from.
  auto payload = load_job_payload_json(db, "job-d4");
  if (!payload) fail(payload.error().display());
  const auto prompt = nlohmann::json::parse(*payload).at("prompt").get<std::string>();
  // Each call runs in a transaction rolled back after it, so that each
  // reserves anew.
  auto rolled_back = [&](auto&& body) {
    bench_support::expect_done(run_in_transaction(db, TransactionKind::Deferred, [&]() -> DbResult<TransactionEnd> {
      body();
      return TransactionEnd::Rollback;
    }));
  };
  std::vector<std::string> statements;
  std::string manifest_text;
  rolled_back([&] {
    statements = bench_support::traced_statements(db, reserve_last);
    Statement read;
    bench_support::prepare_bound(read, db, supervisor_sql::kFlowInputManifestRow, "d4");
    if (!bench_support::next_row(read, db, supervisor_sql::kFlowInputManifestRow)) fail("nothing reserved");
    manifest_text = read.column_text(0);
  });
  auto manifest = vorlith_core::record::from_text<FlowInputManifest>(manifest_text);
  if (!manifest) fail(manifest.error().display());

  auto ours = [&] { return ms_per_call(kCallsPerSample, [&] { rolled_back(reserve_last); }); };
  auto bare = [&] {
    return ms_per_call(kCallsPerSample, [&] {
      std::size_t sink = 0;
      rolled_back([&] {
        sink += bench_support::run_bare(db, statements);
        const auto sha256 = vorlith_core::sha256_hex(encode_flow_input_manifest(*manifest));
        auto rendered = render_frozen_input_context(*manifest, sha256, prompt);
        if (!rendered) fail(rendered.error().display());
        sink += rendered->size();
      });
      if (sink == 0) fail("read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms(
      "reserve_flow_inputs", "its statements bare plus the manifest's SHA-256 and the prompt rendering", sides, 2.0,
      "\"stages\":5," + bench_support::field("inputs", static_cast<double>(manifest->inputs.size()), "%.0f") +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch;
  launch_check(scratch.base);
  resolution(scratch.base);
  reservation(scratch.base);
  return 0;
}
