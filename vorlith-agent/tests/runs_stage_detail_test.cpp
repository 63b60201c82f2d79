// The branch objects of a run's detail, rendered from run view forks.
#include <gtest/gtest.h>

#include "vorlith_agent/tools/builtin/runs.hpp"

namespace {

using vorlith_agent::tools::builtin::runs::render_branch;
using vorlith_agent::tools::builtin::runs::render_stage_detail;
using vorlith_supervisor::FlowStageView;
using vorlith_supervisor::ForkView;
using vorlith_supervisor::StageDependencyView;
using vorlith_supervisor::StageInputView;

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

TEST(RunStageDetail, ABranchOfARunThatIsNoFlow) {
  auto f = fork("f0");
  f.dispatch_id = "d0";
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
  auto f = fork("f0");
  std::string summary;
  for (int k = 0; k < 3001; ++k) summary += "\xe2\x82\xac";  // €
  f.summary_text = summary;
  f.changed_files_json = "not json";
  auto branch = render_branch(f);
  EXPECT_EQ(branch["summary"], summary.substr(0, 9000));
  EXPECT_TRUE(branch["changed_files"].is_null());
}

TEST(RunStageDetail, StagesAndTheirDependencies) {
  auto invalid = fork("f0");
  invalid.flow = vorlith_supervisor::invalid_flow_state_stage();
  auto staged = fork("f1");
  FlowStageView stage;
  stage.stage_key = "reviewer";
  stage.is_result = true;
  stage.phase = "queued";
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
