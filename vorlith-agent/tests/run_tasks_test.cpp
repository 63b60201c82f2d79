// vorlith-tests: one thread
// The task tools through the executor, on the process's session database
// with supervised runs created by the supervisor store: the order of the
// common checks, listing limits, steering replays and the branch actions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "../../vorlith-supervisor/tests/review_support.hpp"
#include "agent_db_support.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace vorlith_agent::tools {
namespace {

using nlohmann::json;
using testing::process_agent_db;
using vorlith_providers::ToolCall;

constexpr std::string_view kTools[] = {"list_runs",  "inspect_run",      "steer_run",        "cancel_run",
                                       "retry_run_branch", "inspect_run_patch", "request_run_fix"};

class RunTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    context.turn_binding = process_agent_db().begin_turn();
    exec("INSERT OR IGNORE INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES"
         "('ws-other','o','/other',1,1)");
  }

  static void exec(const std::string& sql) {
    auto locked = process_agent_db().db.lock_connection();
    ASSERT_EQ(sqlite3_exec(locked.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // A running supervised run of the test chat with `forks` running forks
  // "{id}-f{k}".
  void make_run(const std::string& id, std::size_t forks, const std::string& workspace = "ws",
                std::int64_t created = 1000) {
    // The parent chat must live in the run's workspace.
    auto parent = workspace == "ws" ? context.turn_binding
                                    : process_agent_db().hook->begin_turn(testing::turn_request(workspace, std::nullopt, 1));
    ASSERT_TRUE(parent);
    auto run = testing::supervised_run_request(id, forks, workspace, parent->session_id());
    auto created_run = vorlith_supervisor::create_supervised_run(process_agent_db().db, run, created);
    ASSERT_TRUE(created_run) << created_run.error().display();
    exec("UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE kind='launch_branch' AND "
         "run_id='" + id + "'");
    exec("UPDATE ensemble_forks SET status='running' WHERE run_id='" + id + "'");
    exec("UPDATE ensemble_runs SET status='running' WHERE id='" + id + "'");
  }

  ToolResult run(std::string_view name, json input, std::string call_id = "call-1") const {
    return execute_tool(ToolCall{std::move(call_id), std::string(name), std::move(input)}, context);
  }

  static json answer(const ToolResult& result) {
    EXPECT_FALSE(result.is_error) << result.content;
    return result.is_error ? json() : json::parse(result.content);
  }

  ToolContext context;
};

TEST_F(RunTasks, CommonChecksComeInOrderForEveryTool) {
  ToolContext undurable;
  ToolContext unbound = context;
  unbound.turn_binding = process_agent_db().hook->begin_turn(testing::turn_request("", std::nullopt, 1));
  ASSERT_TRUE(unbound.turn_binding);
  for (auto name : kTools) {
    SCOPED_TRACE(std::string(name));
    // A database is installed, but a chat without a persisted turn is not
    // durable.
    EXPECT_EQ(execute_tool(ToolCall{"c", std::string(name), json{{"run_id", ""}}}, undurable),
              (ToolResult{"c", "Task tools require a durable desktop conversation", true}));
    EXPECT_EQ(execute_tool(ToolCall{"c", std::string(name), json{{"run_id", ""}}}, unbound),
              (ToolResult{"c", "No active task workspace", true}));
    if (name == "list_runs") continue;
    EXPECT_EQ(run(name, json{{"run_id", "  "}}), (ToolResult{"call-1", "run_id is required", true}));
    EXPECT_EQ(run(name, json{{"run_id", "nope"}}), (ToolResult{"call-1", "schema: task does not belong to this workspace", true}));
  }
}

TEST_F(RunTasks, ListRunsLimitsAndOrder) {
  for (int k = 0; k < 22; ++k) make_run("many-" + std::to_string(k), 1, "ws-many", 1000 + k);
  exec("UPDATE ensemble_runs SET status='complete' WHERE id='many-21'");
  struct Case {
    json limit;
    std::size_t listed;
  };
  for (const auto& c : {Case{0, 1}, Case{500, 20}, Case{-1, 10}, Case{2.5, 10}, Case{"3", 10}, Case{json(), 10},
                        Case{5, 5}}) {
    SCOPED_TRACE(c.limit.dump());
    json input{{"workspace_id", "ws-many"}};
    if (!c.limit.is_null()) input["limit"] = c.limit;
    auto listed = answer(run("list_runs", input));
    ASSERT_EQ(listed["runs"].size(), c.listed);
    // Running runs first, newest first: the newest run is complete.
    EXPECT_EQ(listed["runs"][0]["run_id"], "many-20");
    EXPECT_EQ(listed["runs"][0]["workspace_id"], "ws-many");
  }
  // Compact text, keys in order.
  auto text = run("list_runs", json{{"workspace_id", "ws-many"}, {"limit", 1}}).content;
  EXPECT_EQ(text.rfind("{\"runs\":[{", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(RunTasks, InspectRunAndAnotherWorkspacesRun) {
  make_run("insp", 2);
  auto detail = answer(run("inspect_run", json{{"run_id", "insp"}}));
  EXPECT_EQ(detail["run_id"], "insp");
  EXPECT_EQ(detail["status"], "running");
  EXPECT_EQ(detail["forks"].size(), 2u);
  // An explicit workspace overrides the turn's; the store refuses the run.
  EXPECT_EQ(run("inspect_run", json{{"run_id", "insp"}, {"workspace_id", "ws-other"}}),
            (ToolResult{"call-1", "schema: task does not belong to this workspace", true}));
  EXPECT_EQ(run("cancel_run", json{{"run_id", "insp"}, {"workspace_id", "ws-other"}}),
            (ToolResult{"call-1", "schema: task does not belong to this workspace", true}));
}

TEST_F(RunTasks, SteeringUsesTheTurnAndCallAsRequestIdAndReplays) {
  make_run("steer", 2);
  EXPECT_EQ(run("steer_run", json{{"run_id", "steer"}, {"instruction", " \t "}}),
            (ToolResult{"call-1", "instruction is required", true}));
  auto first = answer(run("steer_run", json{{"run_id", "steer"}, {"instruction", "Add tests"}, {"fork_id", nullptr}},
                          "call-x"));
  const std::string request = tools::hex_id(context.turn_binding->turn_id()) + "63616c6c2d78";  // "call-x"
  EXPECT_EQ(first["__action"], "run_updated");
  EXPECT_EQ(first["run_id"], "steer");
  EXPECT_EQ(first["receipt"]["request_id"], request);
  EXPECT_EQ(first["receipt"]["replayed"], false);
  EXPECT_FALSE(first.contains("__receipt_required"));
  auto again = answer(run("steer_run", json{{"run_id", "steer"}, {"instruction", "Add tests"}}, "call-x"));
  EXPECT_EQ(again["receipt"]["replayed"], true);
  EXPECT_EQ(again["receipt"]["event_seq"], first["receipt"]["event_seq"]);
  auto events = process_agent_db().rows(
      "SELECT COUNT(*) FROM supervisor_events WHERE run_id='steer' AND kind='user_command_accepted'");
  EXPECT_EQ(events, std::vector<std::string>{"1"});

  // The fork id is checked before the reason.
  EXPECT_EQ(run("retry_run_branch", json{{"run_id", "steer"}}), (ToolResult{"call-1", "fork_id is required", true}));
  EXPECT_EQ(run("retry_run_branch", json{{"run_id", "steer"}, {"fork_id", "steer-f0"}}),
            (ToolResult{"call-1", "reason is required", true}));

  // A call id long enough to push the request id past the store's limit.
  auto refused = run("cancel_run", json{{"run_id", "steer"}}, std::string(90, 'c'));
  EXPECT_EQ(refused, (ToolResult{std::string(90, 'c'), "schema: invalid task command identity", true}));
  auto cancelled = answer(run("cancel_run", json{{"run_id", "steer"}}, "call-c"));
  EXPECT_EQ(cancelled["receipt"]["replayed"], false);
}

TEST_F(RunTasks, BranchActionsNeedTheBranchEligibilityAndAPatch) {
  make_run("patch", 2);
  exec("UPDATE ensemble_forks SET artifact_sha256='" + std::string(64, 'b') + "' WHERE id='patch-f1'");
  struct Case {
    std::string tool;
    json input;
    std::string error;
  };
  const Case cases[] = {
      {"inspect_run_patch", {{"run_id", "patch"}}, "fork_id is required"},
      {"inspect_run_patch", {{"run_id", "patch"}, {"fork_id", "PATCH-F0"}}, "Branch does not belong to this task"},
      {"inspect_run_patch", {{"run_id", "patch"}, {"fork_id", "patch-f0"}}, "Branch has no validated patch to review"},
      {"request_run_fix",
       {{"run_id", "patch"}, {"fork_id", "patch-f1"}},
       "This branch is not eligible for validation repair; inspect its state before choosing a follow-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    EXPECT_EQ(run(c.tool, c.input), (ToolResult{"call-1", c.error, true}));
  }
  // The store shows a patch only with its validation evidence; a bare
  // digest on the row is no reviewable patch.
  EXPECT_EQ(run("inspect_run_patch", json{{"run_id", "patch"}, {"fork_id", "patch-f1"}}),
            (ToolResult{"call-1", "Branch has no validated patch to review", true}));
}

// A running run "r" of the test chat whose branches finished validation as
// the validation store leaves them (the review tests' seed on the process's
// database): "g" passed Git checks and is done, "x" failed its validation
// with retry budget left.
class RunTaskPatches : public supervisor_test::ReviewFixture<> {
 protected:
  RunTaskPatches() : ReviewFixture("vorlith-run-task-patches") {}

  void SetUp() override {
    db = process_agent_db().db;
    context.turn_binding = process_agent_db().begin_turn();
    ASSERT_TRUE(context.turn_binding);
    if (supervisor_test::rows(*db, "SELECT COUNT(*) FROM ensemble_runs WHERE id='r'") == supervisor_test::Rows{"0"}) {
      run("INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
          "parent_session_id,policy_json) VALUES('r','ws','p','consensus','running',2,1,?1,'{\"retry_budget\":2}')",
          context.turn_binding->session_id());
      seed_fork("g", "git_integrity", "done", "git_only");
      seed_fork("x", "git_integrity", "failed", "failed");
    }
  }

  ToolResult call(std::string_view name, const std::string& fork) const {
    return execute_tool(ToolCall{"call-p", std::string(name), json{{"run_id", "r"}, {"fork_id", fork}}}, context);
  }

  static std::string action(std::string_view name, const std::string& fork) {
    return R"({"__action":")" + std::string(name) + R"(","__receipt_required":true,"artifact_sha256":")" +
           patch_sha256() + R"(","fork_id":")" + fork + R"(","run_id":"r"})";
  }

  ToolContext context;
};

TEST_F(RunTaskPatches, ValidatedPatchesGoToTheFrontEndForReview) {
  // Both branches carry a validated patch; only the failed one, with retry
  // budget left, may ask for a validation repair.
  EXPECT_EQ(call("inspect_run_patch", "g"), (ToolResult{"call-p", action("inspect_run_patch", "g"), false}));
  EXPECT_EQ(call("inspect_run_patch", "x"), (ToolResult{"call-p", action("inspect_run_patch", "x"), false}));
  EXPECT_EQ(call("request_run_fix", "x"), (ToolResult{"call-p", action("request_run_fix", "x"), false}));
  EXPECT_EQ(call("request_run_fix", "g"),
            (ToolResult{"call-p",
                        "This branch is not eligible for validation repair; inspect its state before choosing a "
                        "follow-up",
                        true}));

  // The tools only hand the patch over: nothing is recorded as reviewed.
  EXPECT_EQ(supervisor_test::rows(*db, "SELECT COUNT(*) FROM supervisor_patch_review_decisions WHERE run_id='r'"),
            supervisor_test::Rows{"0"});

  // A run without budget left for another attempt takes no fix request.
  run("UPDATE ensemble_runs SET policy_json='{\"retry_budget\":0}' WHERE id='r'");
  EXPECT_TRUE(call("request_run_fix", "x").is_error);
  run("UPDATE ensemble_runs SET policy_json='{\"retry_budget\":2}' WHERE id='r'");
}

}  // namespace
}  // namespace vorlith_agent::tools
