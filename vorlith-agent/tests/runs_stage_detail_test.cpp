// vorlith-tests: one thread
// The branch objects of a run's detail, rendered from run view forks.
#include <gtest/gtest.h>

#include "vorlith_agent/tools/builtin/runs.hpp"
#include "vorlith_core/json.hpp"

namespace {

using vorlith_agent::tools::builtin::runs::render_branch;
using vorlith_agent::tools::builtin::runs::render_stage_detail;
using vorlith_supervisor::FlowStageView;
using vorlith_supervisor::ForkView;
using vorlith_supervisor::StageDependencyView;
using vorlith_supervisor::StageInputView;

// Optional members stay unset here, so each test sets just the ones it checks and the rest show
// how a missing value is rendered. The attempt is 2 so that a rendered count can be told from a
// first attempt.
ForkView fork(const std::string& id) {
  ForkView f;
  f.id = id;
  f.run_id = "r";
  f.tile_id = "t-" + id;
  f.label = "author";
  f.agent_type = "codex";
  f.status = "running";
  f.validator_recipe = "git_integrity";
  f.attempt = 2;
  return f;
}

// The whole text is compared, which pins three things at once: the key set, the sorted key order,
// and that an unset value is written as null and not left out.
TEST(RunStageDetail, ABranchOfARunThatIsNoFlow) {
  auto f = fork("f0");
  f.dispatch_id = "d0";
  // Held as JSON text in the view but rendered as a real array; a quoted string in the output
  // would break the expected text.
  f.changed_files_json = R"(["a","b"])";
  f.apply_eligible = true;
  f.winner_patch_applied = true;
  auto branch = render_branch(f);
  EXPECT_EQ(branch.dump(),
            R"({"agent_type":"codex","apply_eligible":true,"artifact_path":null,"artifact_sha256":null,)"
            R"("attempt":2,"changed_files":["a","b"],"dispatch_id":"d0","fix_request_eligible":false,"flow":null,)"
            R"("fork_id":"f0","patch_applied":true,"role":"author","status":"running","summary":null,)"
            R"("tile_id":"t-f0","validation_evidence_valid":false,"validation_outcome":null,)"
            R"("validator_recipe":"git_integrity"})");
}

TEST(RunStageDetail, SummaryIsCutByCharactersAndBadChangedFilesAreNull) {
  // The euro sign is one character of three bytes. The summary has 3001 characters in 9003 bytes,
  // and 3000 characters in 9000 bytes remain, with no marker added. A cut counted in bytes would
  // keep a third of that.
  auto f = fork("f0");
  std::string summary;
  for (int k = 0; k < 3001; ++k) summary += "\xe2\x82\xac";  // €
  f.summary_text = summary;
  // Text that does not parse costs just this one field: it becomes null and the rest of the branch
  // is still rendered.
  f.changed_files_json = "not json";
  auto branch = render_branch(f);
  EXPECT_EQ(branch["summary"], summary.substr(0, 9000));
  EXPECT_TRUE(branch["changed_files"].is_null());
}

TEST(RunStageDetail, StagesAndTheirDependencies) {
  // The two forks take different paths: the first carries the fixed stage for unreadable flow
  // state, with no key and a blocked phase, the second a stage with real dependencies.
  auto invalid = fork("f0");
  invalid.flow = vorlith_supervisor::invalid_flow_state_stage();
  auto staged = fork("f1");
  FlowStageView stage;
  stage.stage_key = "reviewer";
  stage.is_result = true;
  stage.phase = "queued";
  // The first dependency has an input view and renders it as a nested object; the second has none
  // and must keep the input key with null.
  stage.dependencies = {
      StageDependencyView{"author", "f0", "author", 1, "done", true, StageInputView{1, "d0", "oid", "sha"}},
      StageDependencyView{"notes", "f2", "notes", 3, "done", false, std::nullopt}};
  staged.flow = stage;

  nlohmann::json out;
  render_stage_detail({invalid, staged}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["flow"].dump(),
            R"({"dependencies":[],"is_result":false,"phase":"blocked","reason":"invalid_flow_state",)"
            R"("schema_version":1,"stage_key":null})");
  EXPECT_EQ(out[1]["flow"]["dependencies"].dump(),
            R"([{"attempt":1,"fork_id":"f0","input":{"artifact_sha256":"sha","attempt":1,"dispatch_id":"d0",)"
            R"("snapshot_oid":"oid"},"is_code_input":true,"role":"author","stage_key":"author","status":"done"},)"
            R"({"attempt":3,"fork_id":"f2","input":null,"is_code_input":false,"role":"notes","stage_key":"notes",)"
            R"("status":"done"}])");
  EXPECT_EQ(out[1]["flow"]["reason"], nullptr);
}

}  // namespace

// ----------------------------------------------------- run and receipts

using vorlith_agent::tools::builtin::runs::find_branch;
using vorlith_agent::tools::builtin::runs::render_control_receipt;
using vorlith_agent::tools::builtin::runs::render_run_detail;

// Without a winner the key is still there with null, and without forks the list is an empty array,
// so a reader of the detail need not test for missing keys.
TEST(RunDetail, ARunWithAndWithoutWinnerOrForks) {
  vorlith_supervisor::SupervisedRunView run;
  run.id = "ens-call_1";
  run.workspace_id = "ws";
  run.prompt = "Make it fast";
  run.status = "running";
  EXPECT_EQ(vorlith_core::json::dump_compact(render_run_detail(run)),
            R"({"forks":[],"objective":"Make it fast","run_id":"ens-call_1","status":"running",)"
            R"("winner_fork_id":null,"workspace_id":"ws"})");
  auto failed = fork("f1");
  failed.status = "failed";
  run.forks = {fork("f0"), failed};
  run.winner_fork_id = "f0";
  const auto detail = render_run_detail(run);
  EXPECT_EQ(detail["winner_fork_id"], "f0");
  ASSERT_EQ(detail["forks"].size(), 2u);
  // A fork inside the run detail must equal what render_branch gives for it alone, so both outputs
  // change together.
  EXPECT_EQ(detail["forks"][0], render_branch(run.forks[0]));
  EXPECT_EQ(detail["forks"][1]["status"], "failed");
}

TEST(RunDetail, AControlReceiptKeepsItsTypes) {
  // The sequence must come out as a number and the replay flag as a boolean, not as text.
  vorlith_supervisor::CommandReceipt receipt{"r", "req-1", "durable_acceptance", 42, true};
  EXPECT_EQ(vorlith_core::json::dump_compact(render_control_receipt(receipt)),
            R"({"completion_scope":"durable_acceptance","event_seq":42,"replayed":true,"request_id":"req-1","run_id":"r"})");
}

TEST(RunDetail, FindBranchMatchesExactlyAndMovesTheCursor) {
  // The first and third forks share an id on purpose, so the test can tell a search that goes on
  // from the cursor from one that starts over.
  const std::vector<ForkView> forks = {fork("ens-a-f0"), fork("ens-a-f1"), fork("ens-a-f0")};
  std::span<const ForkView> list(forks);
  auto cursor = list.begin();
  EXPECT_EQ(find_branch(cursor, list.end(), "ens-a-f0"), &forks[0]);
  // The cursor stops one past the match. The next search for the same id therefore finds the third
  // fork, and the result points into the list itself, which must outlive it.
  EXPECT_EQ(cursor, list.begin() + 1);
  EXPECT_EQ(find_branch(cursor, list.end(), "ens-a-f0"), &forks[2]);
  EXPECT_EQ(cursor, list.end());
  cursor = list.begin();
  // Differing letter case is no match. A miss uses up the list, so the cursor must be reset before
  // another search, as above.
  EXPECT_EQ(find_branch(cursor, list.end(), "ENS-A-F1"), nullptr);
  EXPECT_EQ(cursor, list.end());
}
