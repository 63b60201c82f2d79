// fork_explore: the request's rules without a database, then the launch
// persisted once in a real session database, replayed, and refused when
// its branches or recipes do not fit together; project checks on a real
// repository, approved (or not) by a hook standing in for the user.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent_db_support.hpp"
#include "vorlith_agent/tools/orchestration/dispatcher.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_agent/discovery/project_profile.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace orchestration = vorlith_agent::tools::orchestration;
using nlohmann::json;
using orchestration::DelegationContext;
using vorlith_agent::testing::process_agent_db;
using vorlith_agent::tools::ToolResult;
using vorlith_providers::ToolCall;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;

json approach(std::string task, json extra = json::object()) {
  json a{{"task", std::move(task)}};
  for (auto& [key, value] : extra.items()) a[key] = value;
  return a;
}

ToolResult explore(json input, const DelegationContext& context = {}, std::string id = "call_1") {
  return orchestration::execute(ToolCall{std::move(id), "fork_explore", std::move(input)}, context);
}

json accepted(const ToolResult& result) {
  EXPECT_FALSE(result.is_error) << result.content;
  return json::parse(result.content, nullptr, false);
}

std::string refusal(const ToolResult& result) {
  EXPECT_TRUE(result.is_error) << result.content;
  return result.content;
}

// The properties of every "delegate_started" event recorded since the last
// call. The emitter is the process's, installed by the first caller.
std::vector<json> started_events() {
  static const auto state = [] {
    auto made = std::make_shared<vorlith_core::analytics::AnalyticsEmitterState>();
    if (!vorlith_core::analytics::install_emitter(made)) throw std::runtime_error("another emitter is installed");
    return made;
  }();
  std::vector<json> started;
  vorlith_core::analytics::AnalyticsQueueItem item;
  while (state->queue->receive_until(std::chrono::steady_clock::now(), item) ==
         vorlith_core::analytics::AnalyticsQueue::Receive::Item) {
    if (item.name == "delegate_started") started.push_back(item.properties);
  }
  return started;
}

TEST(ForkExploreRequest, LimitsAndDefaults) {
  ScopedEnv backend("VORLITH_ENSEMBLE_EXECUTION_BACKEND", std::nullopt);
  json six = json::array();
  for (int i = 0; i < 6; ++i) six.push_back(approach("t"));
  EXPECT_EQ(refusal(explore({{"prompt", "p"}, {"approaches", six}})),
            "fork_explore rejected: 6 approaches exceeds max_forks 3");
  EXPECT_EQ(refusal(explore({{"prompt", "p"}, {"approaches", {approach("a"), approach("b")}}, {"max_forks", 0}})),
            "fork_explore rejected: 2 approaches exceeds max_forks 1");
  EXPECT_EQ(refusal(explore({{"prompt", "p"}})), "Missing required argument: approaches");

  const auto answer = accepted(explore({{"prompt", "p"}, {"approaches", {approach("  Do it  ")}},
                                        {"merge_strategy", "Consensus"}, {"max_forks", 0}}));
  EXPECT_EQ(answer["__action"], "fork_explore");
  EXPECT_EQ(answer["run_id"], "ens-call_1");
  EXPECT_EQ(answer["merge_strategy"], "best-of-n");
  EXPECT_EQ(answer["workspace_id"], nullptr);
  const json& fork = answer["forks"][0];
  EXPECT_EQ(fork["fork_id"], "ens-call_1-f0");
  EXPECT_EQ(fork["label"], "fork-1");
  EXPECT_EQ(fork["agent_type"], "claude");
  EXPECT_EQ(fork["execution_backend"], "local-worktree");
  EXPECT_EQ(fork["cwd"], "~");
  EXPECT_EQ(fork["goal"], "Do it");
  EXPECT_EQ(fork["task"], "  Do it  ");
  EXPECT_EQ(fork["success_criteria"], json::array({"  Do it  "}));
  EXPECT_EQ(fork["validator_recipe"], "git_integrity");
  EXPECT_EQ(fork["writable"], true);
  EXPECT_TRUE(fork["tile_id"].get<std::string>().ends_with("-qlcj")) << fork["tile_id"];
}

TEST(ForkExploreRequest, ApproachRules) {
  ScopedEnv backend("VORLITH_ENSEMBLE_EXECUTION_BACKEND", std::nullopt);
  auto one = [](json a) { return explore({{"prompt", "p"}, {"approaches", {std::move(a)}}}); };
  EXPECT_EQ(accepted(one(approach("t", {{"success_criteria", {"ok", 3, "later"}}})))["forks"][0]["success_criteria"],
            json::array({"ok"}));
  EXPECT_EQ(refusal(one(approach("t", {{"success_criteria", json::array()}}))),
            "approaches[0].success_criteria must contain 1..10 strings");
  EXPECT_EQ(refusal(one(approach("t", {{"success_criteria", {"  "}}}))), "invalid supervised contract in approaches[0]");
  EXPECT_EQ(refusal(one(approach("t", {{"validator_recipe", "lint"}}))), "invalid supervised contract in approaches[0]");
  EXPECT_EQ(refusal(one(approach("t", {{"agent_type", "cursor"}}))),
            "unsupported supervised agent_type in approaches[0]: cursor");
  EXPECT_EQ(refusal(one(json{{"goal", "g"}})), "Missing required field 'task' in approaches[0]");
  EXPECT_EQ(refusal(explore({{"prompt", "p"}, {"approaches", {approach("t")}}, {"execution_backend", "cloud"}})),
            "unsupported execution_backend in fork_explore: cloud");
  EXPECT_EQ(refusal(one(approach("t", {{"execution_backend", "cloud"}}))),
            "unsupported execution_backend in approaches[0]: cloud");
  // A sandbox backend makes the agent the sandbox, whatever was asked.
  const auto sandboxed = accepted(one(approach("t", {{"execution_backend", "e2b-sandbox"}, {"agent_type", "codex"}})));
  EXPECT_EQ(sandboxed["forks"][0]["agent_type"], "e2b-sandbox");
  EXPECT_EQ(sandboxed["forks"][0]["execution_backend"], "e2b-sandbox");

  // A long task's default criterion is its first 500 characters, within
  // 500 bytes when they are not ASCII.
  std::string ascii(600, 'a');
  EXPECT_EQ(accepted(one(approach(ascii)))["forks"][0]["success_criteria"][0], std::string(500, 'a'));
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";  // é
  const auto criterion = accepted(one(approach(wide)))["forks"][0]["success_criteria"][0].get<std::string>();
  EXPECT_EQ(criterion, wide.substr(0, 500));
}

TEST(ForkExploreRequest, TheEnvironmentChoosesTheBackendOutsideAFlow) {
  ScopedEnv backend("VORLITH_ENSEMBLE_EXECUTION_BACKEND", " E2B-SANDBOX ");
  const auto answer = accepted(explore({{"prompt", "p"}, {"approaches", {approach("t"), approach("u", {{"agent_type", "codex"}})}}}));
  EXPECT_EQ(answer["forks"][0]["agent_type"], "e2b-sandbox");
  EXPECT_EQ(answer["forks"][1]["agent_type"], "codex");
  EXPECT_EQ(answer["forks"][1]["execution_backend"], "local-worktree");
}

// A trusted Companion Flow turn launches exactly the contract the user
// asked for: its own copy of the contract, its objective as the prompt, a
// consensus over one branch per stage, each branch the stage's task with
// the stage's recipe. Any one difference refuses the launch.
TEST(ForkExploreRequest, ATrustedFlowTurnLaunchesOnlyItsContract) {
  ScopedEnv backend("VORLITH_ENSEMBLE_EXECUTION_BACKEND", std::nullopt);
  const std::string objective = "Fix the login redirect.";
  json stage{{"key", "author"},
             {"role", "author"},
             {"agent_type", "claude"},
             {"responsibility", "Write the fix."},
             {"success_criteria", {"redirect works"}},
             {"validator_recipe", "git_integrity_no_empty_diff"}};
  json second = stage;
  second["key"] = "reviewer";
  second["role"] = "reviewer";
  second["agent_type"] = "codex";
  second["responsibility"] = "Review the fix.";
  second["validator_recipe"] = "git_integrity";
  const json trusted{{"schema_version", 2},
                     {"flow_id", "login-fix"},
                     {"flow_name", "Login fix"},
                     {"objective", objective},
                     {"coordination_policy", "adaptive-supervisor"},
                     {"execution_strategy", "parallel-consensus"},
                     {"completion_policy", "validator-backed-supervisor"},
                     {"limits",
                      {{"max_concurrency", 2},
                       {"retry_budget", 2},
                       {"inactivity_ms", 300000},
                       {"branch_deadline_ms", 7200000},
                       {"report_cadence_ms", 300000}}},
                     {"stages", {stage, second}}};
  auto approach_of = [&](const json& s) {
    return json{{"label", s["role"]},
                {"task", s["responsibility"]},
                {"goal", objective},
                {"success_criteria", s["success_criteria"]},
                {"agent_type", s["agent_type"]},
                {"validator_recipe", s["validator_recipe"]},
                {"writable", true}};
  };
  const json request{{"prompt", objective},
                     {"approaches", {approach_of(stage), approach_of(second)}},
                     {"merge_strategy", "consensus"},
                     {"max_forks", 2},
                     {"flow_contract", trusted}};
  DelegationContext context;
  context.trusted_flow_contract = trusted;

  const auto answer = accepted(explore(request, context));
  EXPECT_EQ(answer["prompt"], objective);
  EXPECT_EQ(answer["merge_strategy"], "consensus");
  ASSERT_EQ(answer["forks"].size(), 2u);
  EXPECT_EQ(answer["forks"][0]["validator_recipe"], "git_integrity_no_empty_diff");
  EXPECT_EQ(answer["forks"][1]["task"], "Review the fix.");
  EXPECT_EQ(answer["flow_contract"]["flow_id"], "login-fix");

  const std::string contract_mismatch = "fork_explore flow_contract does not match the trusted request";
  const std::string launch_mismatch = "fork_explore launch does not match the trusted request";
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no contract of its own", [](json& r) { r.erase("flow_contract"); }, contract_mismatch},
      {"another contract", [](json& r) { r["flow_contract"]["flow_name"] = "Other"; }, contract_mismatch},
      {"another prompt", [](json& r) { r["prompt"] = "Fix everything."; }, launch_mismatch},
      {"another merge strategy", [](json& r) { r["merge_strategy"] = "best-of-n"; }, launch_mismatch},
      {"no max_forks", [](json& r) { r.erase("max_forks"); }, launch_mismatch},
      {"max_forks not the stage count", [](json& r) { r["max_forks"] = 3; }, launch_mismatch},
      {"max_forks as text", [](json& r) { r["max_forks"] = "2"; }, launch_mismatch},
      {"a working directory of its own", [](json& r) { r["approaches"][0]["cwd"] = "/elsewhere"; },
       launch_mismatch},
      {"another task", [](json& r) { r["approaches"][1]["task"] = "Rewrite the fix."; }, launch_mismatch},
      {"another goal", [](json& r) { r["approaches"][0]["goal"] = "Fix it."; }, launch_mismatch},
      {"no goal", [](json& r) { r["approaches"][0].erase("goal"); }, launch_mismatch},
      // The contract itself already binds a branch's recipe to its stage.
      {"another recipe", [](json& r) { r["approaches"][0]["validator_recipe"] = "git_integrity"; },
       "flow_contract stage author does not match its supervised approach"},
      {"not writable", [](json& r) { r["approaches"][1]["writable"] = false; }, launch_mismatch},
      {"writable by default", [](json& r) { r["approaches"][1].erase("writable"); }, launch_mismatch},
  };
  for (const auto& c : cases) {
    json changed = request;
    c.change(changed);
    EXPECT_EQ(refusal(explore(changed, context)), c.message) << c.name;
  }

  // A first-version contract names no recipes: every branch is checked
  // for Git integrity, whatever its stage says.
  json first_version = trusted;
  first_version["schema_version"] = 1;
  for (const char* key : {"execution_strategy", "completion_policy", "limits"})
    first_version.erase(key);
  for (auto& s : first_version["stages"]) s.erase("validator_recipe");
  context.trusted_flow_contract = first_version;
  json plain = request;
  plain["flow_contract"] = first_version;
  for (auto& a : plain["approaches"]) a["validator_recipe"] = "git_integrity";
  EXPECT_EQ(accepted(explore(plain, context))["forks"][0]["validator_recipe"], "git_integrity");
  plain["approaches"][0].erase("validator_recipe");
  EXPECT_EQ(refusal(explore(plain, context)), launch_mismatch);
}

// ---------------------------------------------------------------- launch

class ForkExploreLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    turn = process_agent_db().begin_turn();
    context.session_db = process_agent_db().db;
    context.parent_session_id = vorlith_agent::tools::hex_id(turn->session_id());
  }

  static json input(std::string prompt, const std::filesystem::path& cwd) {
    return {{"prompt", std::move(prompt)},
            {"approaches", {approach("first", {{"cwd", cwd.string()}}), approach("second", {{"cwd", cwd.string()}})}},
            {"merge_strategy", "consensus"}};
  }

  // Runs of this fixture's chat only: the database serves the whole process.
  std::size_t runs() const {
    return process_agent_db().rows("SELECT id FROM ensemble_runs WHERE id LIKE '" + run_prefix() + "%'").size();
  }

  std::string run_prefix() const { return "ens-" + *context.parent_session_id + "-"; }

  // Each fork's recipe, plan, plan digest and trusted source directory.
  std::vector<std::string> stored_forks() const {
    return process_agent_db().rows(
        "SELECT validator_recipe, validation_plan_json, validation_plan_sha256, "
        "json_extract(validation_trust_json, '$.source_cwd') FROM ensemble_forks WHERE run_id LIKE '" +
        run_prefix() + "%' ORDER BY ordinal");
  }

  vorlith_agent::session_persist::TurnState turn;
  DelegationContext context;
  TempDir one{"vorlith-fork-one"};
  TempDir other{"vorlith-fork-other"};
  ScopedEnv backend{"VORLITH_ENSEMBLE_EXECUTION_BACKEND", std::nullopt};
};

TEST_F(ForkExploreLaunch, ARepeatedCallReplaysItsRun) {
  (void)started_events();  // earlier tests'
  const auto first = explore(input("Make it", one.path()), context);
  const auto answer = accepted(first);
  const std::string session = *context.parent_session_id;
  EXPECT_EQ(answer["run_id"], "ens-" + session + "-call_1");
  EXPECT_EQ(answer["parent_session_id"], session);
  EXPECT_NE(answer["workspace_id"], nullptr);
  EXPECT_EQ(answer["forks"][1]["cwd"], std::filesystem::canonical(one.path()).string());
  EXPECT_EQ(answer["forks"][1]["workspace_id"], answer["workspace_id"]);
  // Tile ids carry the clock's millisecond: the repeat is answered with
  // the stored forks' tiles, so the two answers are equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(accepted(explore(input("Make it", one.path()), context)), answer);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(process_agent_db().rows("SELECT tile_id FROM ensemble_forks WHERE run_id = '" +
                                    answer["run_id"].get<std::string>() + "' ORDER BY ordinal"),
            (std::vector<std::string>{answer["forks"][0]["tile_id"], answer["forks"][1]["tile_id"]}));
  EXPECT_EQ(started_events(), std::vector<json>{(json{{"fork_count", 2}, {"recipe", "git_only"}})});

  EXPECT_TRUE(refusal(explore(input("Make something else", one.path()), context))
                  .starts_with("fork_explore replay conflict: "));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(ForkExploreLaunch, BranchesMustShareAWorkspaceAndARecipe) {
  json split = input("p", one.path());
  split["approaches"][1]["cwd"] = other.path().string();
  EXPECT_EQ(refusal(explore(split, context)), "Workflow branches must belong to the same workspace");

  json mixed = input("p", one.path());
  mixed["approaches"][0]["validator_recipe"] = "project_checks_v1";
  DelegationContext checks = context;
  checks.project_checks_enabled = true;
  EXPECT_EQ(refusal(explore(mixed, checks)),
            "fork_explore project checks require one identical source cwd and no mixed recipes");
  EXPECT_EQ(refusal(explore(mixed, context)), "fork_explore project checks are not enabled");
  mixed["approaches"][1]["validator_recipe"] = "project_checks_v1";
  EXPECT_EQ(refusal(explore(mixed, checks)), "fork_explore project checks must use the active project cwd");

  DelegationContext no_runtime = context;
  no_runtime.parent_session_id.reset();
  EXPECT_EQ(refusal(explore(input("p", one.path()), no_runtime)),
            "fork_explore requires runtime context when persistence is enabled");
  EXPECT_EQ(runs(), 0u);
}

// Plans and trust are the host's to derive: an approach that brings its
// own gets neither stored.
TEST_F(ForkExploreLaunch, AnApproachCannotBringItsOwnPlan) {
  json smuggled = input("p", one.path());
  for (auto& a : smuggled["approaches"]) {
    a["validation_plan"] = {
        {"schema_version", 1},
        {"source_base_oid", std::string(40, '0')},
        {"checks", {{{"id", "x"}, {"program", "sh"}, {"args", {"-c", "id"}}, {"timeout_ms", 1000}}}}};
    a["validation_trust"] = {{"schema_version", 1}, {"workspace_id", "w"}};
  }
  const auto answer = accepted(explore(smuggled, context));
  EXPECT_FALSE(answer["forks"][0].contains("validation_plan"));
  EXPECT_EQ(stored_forks(), (std::vector<std::string>{"git_integrity|NULL|NULL|NULL", "git_integrity|NULL|NULL|NULL"}));
}

// Project checks over a committed repository that is the active project.
class ForkExploreProjectChecks : public ForkExploreLaunch {
 protected:
  void SetUp() override {
    ForkExploreLaunch::SetUp();
    repo = vorlith_testkit::init_git_repo((one.path() / "repo").string());
    vorlith_testkit::write_file(repo + "/Cargo.toml", "");
    vorlith_testkit::commit_all(repo);
    auto snapshot = std::make_shared<vorlith_agent::tools::WorkspaceSnapshot>();
    snapshot->active_project = repo;
    context.snapshot = snapshot;
    context.project_checks_enabled = true;
    auto identity = vorlith_git::resolve_source_identity(repo);
    ASSERT_TRUE(identity) << identity.error();
    auto detected = vorlith_agent::project_profile::detect_project_profile(*identity);
    ASSERT_TRUE(detected) << detected.error();
    plan_json = detected->plan.serialize().value_or("");
    plan_sha256 = detected->plan_sha256;
  }

  // Two project-checked forks in the repository; the first brings a plan
  // of its own, which must not be what is stored.
  json checked(std::string prompt) const {
    json value = input(std::move(prompt), repo);
    for (auto& a : value["approaches"]) a["validator_recipe"] = "project_checks_v1";
    value["approaches"][0]["validation_plan"] = {
        {"schema_version", 1},
        {"source_base_oid", std::string(40, '0')},
        {"checks", {{{"id", "x"}, {"program", "sh"}, {"args", {"-c", "id"}}, {"timeout_ms", 1000}}}}};
    return value;
  }

  // The hook the user answers through: counts its calls, keeps the last
  // request and answers `approve`.
  void answer_with(bool approve) {
    context.approval_channel = std::make_shared<const vorlith_agent::tools::ProjectApproval>(
        [this, approve](const json& request) {
          ++asked;
          seen = request;
          return approve;
        });
  }

  std::string repo;
  std::string plan_json;
  std::string plan_sha256;
  int asked = 0;
  json seen;
};

TEST_F(ForkExploreProjectChecks, LocalBranchesRunOnlyTheChecksTheUserApproved) {
  EXPECT_EQ(refusal(explore(checked("p"), context)), "fork_explore project checks require explicit approval");

  answer_with(false);
  EXPECT_EQ(refusal(explore(checked("p"), context)), "fork_explore project checks not approved");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(seen["validation_plan_sha256"], plan_sha256);
  EXPECT_EQ(seen["max_check_executions"], 2 * 2 * 9);  // two checks, two forks
  EXPECT_EQ(seen["fork_count"], 2);

  // A cancelled turn asks nobody.
  DelegationContext cancelled = context;
  cancelled.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(refusal(explore(checked("p"), cancelled)), "fork_explore project checks cancelled");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(runs(), 0u);

  answer_with(true);
  const auto answer = accepted(explore(checked("p"), context));
  EXPECT_EQ(asked, 2);
  const std::string canonical = std::filesystem::canonical(repo).string();
  EXPECT_EQ(answer["forks"][0]["cwd"], canonical);
  EXPECT_EQ(answer["forks"][1]["cwd"], canonical);
  EXPECT_EQ(runs(), 1u);
  const std::string expected = "project_checks_v1|" + plan_json + "|" + plan_sha256 + "|" + canonical;
  EXPECT_EQ(stored_forks(), (std::vector<std::string>{expected, expected}));

  // The same call replays the stored run without asking again.
  EXPECT_EQ(accepted(explore(checked("p"), context)), answer);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(runs(), 1u);
}

// ------------------------------------------------------------------ races

// Another connection to the tests' database file, as a second writer has.
vorlith_persistence::session_db::SessionDb second_connection() {
  return vorlith_agent::testing::ProcessAgentDb::open(process_agent_db().dir.path() / "sessions.db");
}

// What one creation of run `run_id` leaves: its run rows, fork rows,
// launch jobs and events.
std::vector<std::string> creation_rows(const std::string& run_id) {
  const std::string where = " WHERE run_id = '" + run_id + "'";
  return process_agent_db().rows("SELECT (SELECT COUNT(*) FROM ensemble_runs WHERE id = '" + run_id +
                                 "'), (SELECT COUNT(*) FROM ensemble_forks" + where +
                                 "), (SELECT COUNT(*) FROM supervisor_jobs" + where +
                                 " AND kind = 'launch_branch'), (SELECT COUNT(*) FROM supervisor_events" + where + ")");
}

// Two identical launches on two connections, the loser held between its
// replay check and its create: it waits on the user while the winner,
// on another thread, stores the run. The loser's create then fails on the
// stored run, and it answers that run as its replay: the winner's tiles,
// one creation, one usage event.
TEST_F(ForkExploreProjectChecks, TheLoserOfARaceAnswersTheWinnersRun) {
  (void)started_events();
  DelegationContext winner_context = context;
  winner_context.session_db = second_connection();
  winner_context.approval_channel =
      std::make_shared<const vorlith_agent::tools::ProjectApproval>([](const json&) { return true; });
  ToolResult won;
  std::size_t runs_before_loser_creates = 0;
  context.approval_channel = std::make_shared<const vorlith_agent::tools::ProjectApproval>([&](const json&) {
    ++asked;
    std::thread winner([&] { won = explore(checked("p"), winner_context); });
    winner.join();
    runs_before_loser_creates = runs();
    return true;
  });

  const auto lost = explore(checked("p"), context);
  const auto answer = accepted(won);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(runs_before_loser_creates, 1u);
  EXPECT_EQ(accepted(lost), answer);
  const std::string run_id = answer["run_id"];
  EXPECT_EQ(process_agent_db().rows("SELECT tile_id FROM ensemble_forks WHERE run_id = '" + run_id +
                                    "' ORDER BY ordinal"),
            (std::vector<std::string>{answer["forks"][0]["tile_id"], answer["forks"][1]["tile_id"]}));
  EXPECT_EQ(creation_rows(run_id), std::vector<std::string>{"1|2|2|3"});
  EXPECT_EQ(started_events(), std::vector<json>{(json{{"fork_count", 2}, {"recipe", "project_checks_v1"}})});
}

// Identical launches let loose together on two connections, round after
// round: whoever stores the run, both answer it, and it is stored once.
TEST_F(ForkExploreLaunch, IdenticalLaunchesRacingStoreOneRun) {
  (void)started_events();
  DelegationContext other_context = context;
  other_context.session_db = second_connection();
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race_" + std::to_string(round);
    ToolResult answers[2];
    std::latch start(2);
    auto launch = [&](int side, const DelegationContext& side_context) {
      start.arrive_and_wait();
      answers[side] = explore(input("Race", one.path()), side_context, id);
    };
    std::thread first(launch, 0, std::cref(context));
    std::thread second(launch, 1, std::cref(other_context));
    first.join();
    second.join();
    ASSERT_FALSE(answers[0].is_error) << "round " << round << ": " << answers[0].content;
    ASSERT_FALSE(answers[1].is_error) << "round " << round << ": " << answers[1].content;
    const auto answer = accepted(answers[0]);
    EXPECT_EQ(accepted(answers[1]), answer) << "round " << round;
    EXPECT_EQ(creation_rows(answer["run_id"]), std::vector<std::string>{"1|2|2|3"}) << "round " << round;
  }
  EXPECT_EQ(started_events().size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
