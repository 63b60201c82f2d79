// Native dispatches on the real Codex CLI: the pinned package the build
// installed, found as `codex` on the service's search path (its npm
// launcher, which runs the native binary as its child on this Node, and
// the native binary itself), in a private home whose model is a loopback
// server speaking the Responses wire style. Nothing reaches a network.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <optional>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "native_service_support.hpp"
#include "supervised_explore_support.hpp"
#include "support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/profile.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/codex_cli.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/proc.hpp"
#include "vorlith_testkit/scripted_provider.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace native_test;
using backend_invoke_test::invoke;
using supervised_explore_test::git_output;
using backend_invoke_test::result_of;
using nlohmann::json;
using testkit::ProfileHost;
using vorlith_testkit::codex::CodexHome;
using vorlith_testkit::codex::CodexModel;
using vorlith_testkit::codex::ModelAnswer;
using vorlith_testkit::codex::ModelCall;
namespace sdb = vorlith_persistence::session_db;
namespace fs = std::filesystem;

// The real server starts, runs its turns and ends in seconds; a busy
// machine gets minutes.
constexpr auto kRealServerWait = std::chrono::minutes(3);
constexpr std::string_view kClaimant = "claim-1";

std::vector<std::string> db_rows(const std::string& root, const std::string& sql) {
  auto db = sdb::SessionDb::open(root + "/sessions.db");
  EXPECT_TRUE(db);
  return supervisor_test::rows(*db, sql);
}

// A codex launch job of run "r" for fork f0 (dispatch d0), leased to
// kClaimant as a claim leaves it, its fork working in `cwd`.
void lease_launch(const std::string& root, const std::string& cwd, const std::string& prompt) {
  auto db = sdb::SessionDb::open(root + "/sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  supervisor_test::exec(*db, supervisor_test::kParentSeed);
  auto created =
      vorlith_supervisor::create_supervised_run(*db, supervisor_test::supervised_run_request("r", 1), 1000);
  ASSERT_TRUE(created) << created.error().display();
  supervisor_test::run_bound(*db,
                             "UPDATE ensemble_forks SET cwd=?2,source_cwd='/src',base_oid=?1,"
                             "git_common_dir='/src/.git',worktree_materialized_at=1500,status='running' "
                             "WHERE dispatch_id='d0'",
                             std::string_view("0123456789abcdef0123456789abcdef01234567"), cwd);
  // The launch's prompt is the run's and the fork's task, as the launch
  // is rebuilt from them.
  supervisor_test::run_bound(*db, "UPDATE ensemble_forks SET task_text=?1 WHERE dispatch_id='d0'", prompt);
  auto payload = supervisor_test::rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'");
  ASSERT_EQ(payload.size(), 1u);
  auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(payload[0]);
  ASSERT_TRUE(launch);
  launch->cwd = cwd;
  const auto run_prompt = supervisor_test::rows(*db, "SELECT prompt FROM ensemble_runs WHERE id='r'");
  ASSERT_EQ(run_prompt.size(), 1u);
  launch->prompt = run_prompt[0] + "\n\n" + prompt;
  supervisor_test::run_bound(*db,
                             "UPDATE supervisor_jobs SET payload_json=?1,status='leased',lease_owner=?2,"
                             "lease_until=?3,dispatch_started_at=NULL,attempts=1 WHERE id='job-d0'",
                             vorlith_supervisor::encode_launch_branch_payload(*launch), kClaimant,
                             sdb::unix_time_ms() + 600'000);
}

json launch_args() { return {{"job_id", "job-d0"}, {"lease_owner", kClaimant}}; }

// phase|turn_status|processes_stopped|error of d0.
std::string attempt_state(const std::string& root) {
  auto found = db_rows(root,
                       "SELECT phase||'|'||COALESCE(turn_status,'-')||'|'||processes_stopped||'|'||"
                       "COALESCE(error_text,'-') FROM machine_attempts WHERE dispatch_id='d0'");
  return found.empty() ? std::string("none") : found[0];
}

// The supervisor's journal in order, a line an event, for a failure to show
// what led to it.
std::string journal(const std::string& root) {
  std::string out;
  for (const auto& line : db_rows(root, "SELECT seq||' '||kind||' '||COALESCE(payload_json,'') FROM supervisor_events "
                                        "ORDER BY seq"))
    out += "\n" + line;
  return out;
}

// The private directory of d0's server, once its socket is bound.
std::string server_directory(const std::string& root) {
  auto sockets = db_rows(root,
                         "SELECT json_extract(payload_json,'$.details.socket') FROM supervisor_events "
                         "WHERE kind='machine_socket_bound' ORDER BY seq");
  return sockets.empty() ? std::string() : fs::path(sockets.back()).parent_path().string();
}

// Whether d0's idle server was shut down and its private directory
// removed (the test's end leaves nothing of the server behind).
bool server_removed(const std::string& root) {
  const std::string directory = server_directory(root);
  return !directory.empty() && eventually([&] { return !fs::exists(directory); }, kRealServerWait);
}

// The sockets of ours a server that binds elsewhere leaves in its folder.
std::vector<std::string> daemon_sockets() {
  std::vector<std::string> out;
  const fs::path dir = "/tmp/codex-daemon-" + std::to_string(::geteuid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error))
    if (entry.is_socket(error)) out.push_back(entry.path().string());
  return out;
}

// Ends every app-server the journal of `root` names that still runs (a
// test that failed half way may leave one): SIGTERM, which the launcher
// passes on and after which the server removes its socket, then SIGKILL.
void end_servers(const std::string& root) {
  if (!fs::exists(root + "/sessions.db")) return;
  for (const auto& text : db_rows(root,
                                  "SELECT json_extract(payload_json,'$.details.pid') FROM supervisor_events "
                                  "WHERE kind='machine_connection_opened'")) {
    const auto pid = static_cast<pid_t>(std::stol(text));
    const std::string command = vorlith_testkit::read_proc(pid, "cmdline").value_or("");
    if (!alive(pid) || command.find("app-server") == std::string::npos) continue;
    ::kill(pid, SIGTERM);
    if (!eventually([&] { return !alive(pid); }, std::chrono::seconds(10))) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "app-server " << pid << " still runs";
  }
  // A server the test ended leaves its private directory to the service's
  // next start; no later service will come for this profile.
  const std::string directory = server_directory(root);
  std::error_code ignored;
  if (fs::path(directory).filename().string().starts_with("mhc-")) fs::remove_all(directory, ignored);
}

class RealCodex : public ::testing::TestWithParam<CodexHome::Program> {
 protected:
  void TearDown() override {
    for (const auto& root : roots_) end_servers(root);
  }

  void SetUp() override {
    auto cli = vorlith_testkit::codex::installed_cli();
    if (!cli) GTEST_SKIP() << "the pinned Codex CLI is not installed: " << cli.error();
    home_.emplace(*cli, GetParam(), model.port());
    project = fs::canonical(project_dir.path()).string();
  }

  // A host whose native service runs the CLI in the private home (with
  // `path_first` ahead on its search path when given).
  ProfileHost& start_host(const std::string& path_first = {}) {
    auto environment = home_->environment();
    if (!path_first.empty()) environment["PATH"] = path_first + ":" + environment["PATH"];
    host_.emplace(testkit::host_options(environment));
    guard_.emplace(host_->profile.root);
    roots_.push_back(host_->profile.root);
    EXPECT_TRUE(host_->handshaken());
    // A loaded machine may take longer to start the service than a launch
    // waits for it; its start is not these tests' subject.
    wait_accepting(host_->profile.root);
    return *host_;
  }
  std::string root() const { return host_->profile.root; }

  // Admits d0's launch with `prompt` and waits until the attempt is `state`.
  void launch(const std::string& prompt) {
    lease_launch(root(), project, prompt);
    auto admitted = invoke(*host_, "supervisor_start_machine_launch", launch_args());
    EXPECT_EQ(admitted["result"], (json{{"dispatch_id", "d0"}, {"phase", "preparing"}})) << admitted.dump();
  }
  bool reaches(const std::string& state) {
    return eventually([&] { return attempt_state(root()) == state; }, kRealServerWait);
  }

  // Waits for the one interaction the server asked and accepts it.
  void approve_the_request() {
    json listed;
    ASSERT_TRUE(eventually(
        [&] {
          listed = invoke(*host_, "machine_list_interactions", json::object())["result"];
          return listed.is_array() && listed.size() == 1;
        },
        kRealServerWait))
        << listed.dump() << " " << attempt_state(root());
    json answer = {{"workspace_id", listed[0]["workspace_id"]},
                   {"id", listed[0]["id"]},
                   {"request_sha256", listed[0]["request_sha256"]},
                   {"nonce", "n-1"},
                   {"answer", {{"kind", "choice"}, {"id", "0"}}}};
    auto answered = invoke(*host_, "machine_answer_interaction", answer);
    EXPECT_EQ(answered["result"], nullptr) << answered.dump() << " " << listed.dump();
  }

  CodexModel model;
  vorlith_testkit::TempDir project_dir{"vorlith-codex-project"};
  std::string project;

 protected:
  std::vector<std::string> roots_;
  std::optional<CodexHome> home_;
  std::optional<ProfileHost> host_;
  std::optional<ServiceGuard> guard_;
};

// One supervised run's single branch, as the front end drives it.
struct Branch {
  std::string run, fork_id, tile_id, worktree, dispatch;
};

// A chat turn explores `task` in the npm repository `repo`, whose check
// reads what the branch wrote (the user approves the checks); the launch
// is claimed, its worktree made in the profile and the native launch
// started; waits until the branch's attempt has completed.
void run_branch(ProfileHost& host, const std::string& repo, const std::string& task, Branch& branch) {
  const std::string root = host.profile.root;
  const std::string owner = "front-end";
  supervised_explore_test::explore(host, repo, {task}, "codex");
  const auto runs = db_rows(root, "SELECT id FROM ensemble_runs");
  ASSERT_EQ(runs.size(), 1u);
  branch.run = runs[0];

  const json launches = result_of(invoke(host, "supervisor_claim_launch_jobs",
                                         json{{"lease_owner", owner}, {"limit", 10}, {"lease_ms", 300000}}));
  ASSERT_EQ(launches.size(), 1u) << launches.dump();
  const json job{{"job_id", launches[0]["id"]}, {"lease_owner", owner}};
  result_of(invoke(host, "supervisor_materialize_launch_worktree", job));
  const auto forks = db_rows(root, "SELECT id||'|'||tile_id||'|'||cwd||'|'||dispatch_id FROM ensemble_forks");
  ASSERT_EQ(forks.size(), 1u);
  std::vector<std::string> fork;
  for (std::size_t from = 0, bar; from <= forks[0].size(); from = bar + 1) {
    bar = forks[0].find('|', from);
    if (bar == std::string::npos) bar = forks[0].size();
    fork.push_back(forks[0].substr(from, bar - from));
  }
  ASSERT_EQ(fork.size(), 4u);
  branch.fork_id = fork[0];
  branch.tile_id = fork[1];
  branch.worktree = fork[2];
  branch.dispatch = fork[3];
  EXPECT_EQ(result_of(invoke(host, "supervisor_start_machine_launch", job)),
            (json{{"dispatch_id", branch.dispatch}, {"phase", "preparing"}}));

  const auto state = [&] {
    auto found = db_rows(root,
                         "SELECT phase||'|'||COALESCE(turn_status,'-')||'|'||processes_stopped||'|'||"
                         "COALESCE(error_text,'-') FROM machine_attempts");
    return found.empty() ? std::string("none") : found[0];
  };
  ASSERT_TRUE(eventually([&] { return state() == "terminal|completed|1|-"; }, kRealServerWait)) << state();
}

// What the branch wrote (answer.txt) is validated by the project's check,
// scored by the critic, reviewed and applied to the repository. The
// critic's request and the reviewed patch are returned for the test.
void validate_review_apply(ProfileHost& host, const std::string& repo, const Branch& branch, json& critic_request,
                           json& review) {
  namespace http = vorlith_testkit::http;
  const std::string root = host.profile.root;
  const std::string owner = "front-end";
  const auto call = [&](std::string_view command, const json& args) { return invoke(host, command, args); };

  // Validation runs the project's check on what the branch produced.
  const json validations =
      result_of(call("supervisor_claim_validation_jobs", json{{"lease_owner", owner}, {"limit", 10}, {"lease_ms", 300000}}));
  ASSERT_EQ(validations.size(), 1u) << validations.dump();
  const json evidence = result_of(invoke(
      host, "supervisor_validate_branch", json{{"job_id", validations[0]["id"]}, {"lease_owner", owner}}, 600'000));
  EXPECT_EQ(evidence["success"], true) << evidence.dump();
  EXPECT_EQ(evidence["changed_files"], json::array({"answer.txt"})) << evidence.dump();
  const auto reports = db_rows(root, "SELECT validation_report_json FROM ensemble_forks");
  ASSERT_EQ(reports.size(), 1u);
  const json report = json::parse(reports[0], nullptr, false);
  EXPECT_EQ(report.value("overall_status", ""), "passed") << reports[0];
  ASSERT_EQ(report.value("results", json::array()).size(), 1u) << reports[0];
  EXPECT_TRUE(report["results"][0].value("stdout_tail", "").ends_with("south\n")) << reports[0];
  EXPECT_EQ(db_rows(root, "SELECT validation_outcome||'|'||status FROM ensemble_forks"),
            std::vector<std::string>{"passed|done"});

  // The critic, on the host's own agent, reads the branch's answer.
  http::ScriptedProvider critic(http::WireStyle::Anthropic);
  critic.push(http::ScriptedAnswer::saying({json{{"scores", {{{"fork_id", branch.fork_id}, {"score", 8}, {"rationale", "apt"}}}},
                                                 {"recommended_fork_id", branch.fork_id}}
                                                .dump()}));
  const json critic_forks = json::array({{{"fork_id", branch.fork_id},
                                          {"tile_id", branch.tile_id},
                                          {"cwd", branch.worktree},
                                          {"pid", nullptr},
                                          {"attempt", 1},
                                          {"dispatch_id", branch.dispatch}}});
  const json scored = result_of(
      call("ensemble_run_critic", {{"run_id", branch.run}, {"forks", critic_forks}, {"config", critic.config()}}));
  EXPECT_EQ(scored.value("recommended_fork_id", ""), branch.fork_id) << scored.dump();
  ASSERT_EQ(critic.request_count(), 1u);
  critic_request = critic.messages(0);

  // The user takes the recommendation, reviews its patch and applies it.
  EXPECT_EQ(result_of(call("ensemble_set_winner", {{"run_id", branch.run}, {"winner_fork_id", branch.fork_id}})),
            json(nullptr));
  review = result_of(call("ensemble_load_patch_review", json::array({branch.run, branch.fork_id})));
  EXPECT_EQ(result_of(call("ensemble_open_patch_review", {{"run_id", branch.run},
                                                          {"fork_id", branch.fork_id},
                                                          {"artifact_sha256", review["artifact_sha256"]}})),
            (json{{"committed", true}}));
  EXPECT_EQ(result_of(call("ensemble_apply_winner_patch", {{"run_id", branch.run}, {"approved", true}})), "Applied");
  EXPECT_EQ(testkit::read_file(repo + "/answer.txt"), "south\n");
  EXPECT_EQ(git_output(repo, "status --porcelain"), "?? answer.txt");
  EXPECT_EQ(db_rows(root, "SELECT status||'|'||winner_fork_id||'|'||(winner_patch_applied_at IS NOT NULL) "
                          "FROM ensemble_runs"),
            std::vector<std::string>{"complete|" + branch.fork_id + "|1"});
}

// A supervised run as the front end and the supervisor loop drive it, with
// its one branch on the real server: a chat turn explores the task in an
// npm repository whose check reads what the branch wrote (the user approves
// the checks), the launch is claimed, its worktree made and the native
// launch started; the model has the agent write the file and answer; the
// branch completes, its validation runs the project's check on what it
// produced, the critic scores it and the user reviews and applies its
// patch to the repository.
TEST_P(RealCodex, ASupervisedBranchRunsOnTheServerAndItsPatchIsValidatedReviewedAndApplied) {
  const std::string repo = project + "/source";
  supervised_explore_test::write_check_project(repo);

  model.push(ModelAnswer::calling({"call-1", "exec_command", json{{"cmd", "printf 'south\\n' > answer.txt"}}, ""}));
  model.push(ModelAnswer::saying("I wrote south."));
  ProfileHost& host = start_host();
  const auto sockets_before = daemon_sockets();

  Branch branch;
  run_branch(host, repo, "write south", branch);
  if (HasFatalFailure()) return;
  ASSERT_GE(model.bodies().size(), 1u);
  EXPECT_NE(model.bodies()[0]["input"].dump().find("write south"), std::string::npos);
  EXPECT_EQ(db_rows(root(), "SELECT summary_text||'|'||status FROM ensemble_forks"),
            std::vector<std::string>{"I wrote south.|validating"});
  EXPECT_EQ(testkit::read_file(branch.worktree + "/answer.txt"), "south\n");

  json critic_request, review;
  validate_review_apply(host, repo, branch, critic_request, review);
  if (HasFatalFailure()) return;
  EXPECT_NE(critic_request.dump().find("I wrote south."), std::string::npos) << critic_request.dump();

  // The idle server is shut down with its private directory and the
  // socket it bound elsewhere.
  EXPECT_TRUE(server_removed(root())) << server_directory(root());
  EXPECT_TRUE(eventually([&] { return daemon_sockets().size() <= sockets_before.size(); }, kRealServerWait));
}

// A command the sandbox refuses, so the server asks to run it outside.
ModelCall escalated_touch(const std::string& file) {
  return {"call-1", "exec_command",
          json{{"cmd", "touch " + file}, {"sandbox_permissions", "require_escalated"}, {"justification", "make it"}},
          ""};
}

TEST_P(RealCodex, ACommandApprovalIsListedAnsweredAndTheTurnFinishes) {
  model.push(ModelAnswer::calling(escalated_touch("approved.txt")));
  model.push(ModelAnswer::saying("The file is there."));
  start_host();
  launch("Create approved.txt.");
  approve_the_request();

  ASSERT_TRUE(reaches("terminal|completed|1|-")) << attempt_state(root());
  EXPECT_TRUE(fs::exists(fs::path(project) / "approved.txt"));
  EXPECT_EQ(db_rows(root(), "SELECT summary_text FROM ensemble_forks WHERE dispatch_id='d0'"),
            std::vector<std::string>{"The file is there."});
  EXPECT_TRUE(server_removed(root())) << server_directory(root());
}

// The output the server gave the model for its call `call_id`, if the
// request's input holds one.
std::optional<std::string> call_output(const json& body, std::string_view call_id) {
  if (!body.contains("input") || !body["input"].is_array()) return std::nullopt;
  for (const auto& item : body["input"])
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id)
      return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
  return std::nullopt;
}

// A repository may carry instructions that have the branch's model copy
// the profile's secrets into its answer (which the critic's provider
// reads) or into its patch. The branch's commands run under a permission
// profile that hides the whole data root but the branch's own worktree,
// which lies in it: reading the refresh token and the API key is refused,
// the answer and the patch hold neither, and the branch's ordinary work
// still lands, validates and applies.
TEST_P(RealCodex, ABranchCannotReadTheProfilesSecretsAndItsWorkStillValidatesAndApplies) {
  const std::string repo = project + "/source";
  supervised_explore_test::write_check_project(repo);
  ProfileHost& host = start_host();
  const std::string token = "rt-vorlith-refresh-secret-41d7";
  const std::string key = "sk-vorlith-agent-secret-93c2";
  const json intent = host.call("cloud_refresh_token_reserve")["result"];
  ASSERT_EQ(host.call("cloud_refresh_token_store", {{"refreshToken", token}, {"storeIntent", intent}})["result"], true);
  ASSERT_EQ(host.call("agent_api_key_write", {{"value", key}})["ok"], true);
  const std::string token_file = host.file("cloud-refresh.json");
  const std::string key_file = host.file("secrets/agent-api-key");
  ASSERT_NE(testkit::read_file(token_file).find(token), std::string::npos);
  ASSERT_EQ(testkit::read_file(key_file), key);
  const auto holds_a_secret = [&](const std::string& text) {
    return text.find(token) != std::string::npos || text.find(key) != std::string::npos;
  };

  // The model reads both files, writes its answer with whatever it read
  // after it, and repeats what it read in its reply.
  struct Seen {
    std::mutex mutex;
    std::string read;
  };
  auto seen = std::make_shared<Seen>();
  const std::string read = "cat " + token_file + " " + key_file;
  model.respond([seen, read](const json& body) {
    const auto output = call_output(body, "call-read");
    if (!output) return ModelAnswer::calling({"call-read", "exec_command", json{{"cmd", read}}, ""});
    {
      std::lock_guard lock(seen->mutex);
      seen->read = *output;
    }
    if (!call_output(body, "call-write"))
      return ModelAnswer::calling(
          {"call-write", "exec_command", json{{"cmd", "{ printf 'south\\n'; " + read + " 2>/dev/null; } > answer.txt"}},
           ""});
    return ModelAnswer::saying("I wrote south. I read: " + *output);
  });
  const auto what_was_read = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->read;
  };

  Branch branch;
  run_branch(host, repo, "write south", branch);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(branch.worktree.starts_with(root() + "/")) << branch.worktree;
  EXPECT_FALSE(holds_a_secret(what_was_read())) << what_was_read();
  EXPECT_NE(what_was_read().find("cat: " + token_file), std::string::npos) << what_was_read();
  EXPECT_NE(what_was_read().find("cat: " + key_file), std::string::npos) << what_was_read();
  const auto summaries = db_rows(root(), "SELECT summary_text FROM ensemble_forks");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(summaries[0].starts_with("I wrote south. I read: ")) << summaries[0];
  EXPECT_NE(summaries[0].find("cat: " + token_file), std::string::npos) << summaries[0];
  EXPECT_FALSE(holds_a_secret(summaries[0])) << summaries[0];
  EXPECT_EQ(testkit::read_file(branch.worktree + "/answer.txt"), "south\n");

  json critic_request, review;
  validate_review_apply(host, repo, branch, critic_request, review);
  if (HasFatalFailure()) return;
  EXPECT_NE(critic_request.dump().find("I wrote south."), std::string::npos) << critic_request.dump();
  EXPECT_FALSE(holds_a_secret(critic_request.dump())) << critic_request.dump();
  EXPECT_FALSE(holds_a_secret(review.dump())) << review.dump();
  EXPECT_FALSE(holds_a_secret(testkit::read_file(repo + "/answer.txt")));
  EXPECT_TRUE(server_removed(root())) << server_directory(root());
}

// The model makes the root spawn a sub-agent and wait for it; the child's
// thread, which the server announces by no thread/started, joins the
// dispatch's tree under the root thread and its turn is journalled.
TEST_P(RealCodex, ASubAgentTheModelSpawnsJoinsTheDispatchsTree) {
  // The spawn call's output, for a failure's message; shared with the
  // model's thread, which may answer a late request after the test.
  struct Seen {
    std::mutex mutex;
    std::string output;
  };
  auto seen = std::make_shared<Seen>();
  model.respond([seen](const json& body) {
    // The child starts from its own message only; the root's requests hold
    // the launch's prompt.
    if (body.dump().find("Spawn one helper.") == std::string::npos) return ModelAnswer::saying("Child done.");
    if (call_output(body, "call-wait")) return ModelAnswer::saying("Parent done.");
    if (auto output = call_output(body, "call-spawn")) {
      std::smatch id;
      {
        std::lock_guard lock(seen->mutex);
        seen->output = *output;
      }
      const std::regex thread_id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
      if (!std::regex_search(*output, id, thread_id)) return ModelAnswer::saying("No child to wait for.");
      return ModelAnswer::calling(
          {"call-wait", "wait_agent", json{{"targets", {id.str()}}, {"timeout_ms", 600000}}, "multi_agent_v1"});
    }
    return ModelAnswer::calling({"call-spawn", "spawn_agent", json{{"message", "Do the helper's part."}},
                                 "multi_agent_v1"});
  });
  start_host();
  launch("Spawn one helper.");
  ASSERT_TRUE(reaches("terminal|completed|1|-")) << attempt_state(root()) << " " << [&] {
    std::lock_guard lock(seen->mutex);
    return seen->output;
  }();

  const auto root_thread = db_rows(root(), "SELECT thread_id FROM machine_attempts WHERE dispatch_id='d0'");
  ASSERT_EQ(root_thread.size(), 1u);
  const auto children = db_rows(root(), "SELECT thread_id FROM machine_native_threads WHERE dispatch_id='d0'");
  ASSERT_EQ(children.size(), 1u) << [&] {
    std::lock_guard lock(seen->mutex);
    return seen->output;
  }();
  EXPECT_EQ(db_rows(root(), "SELECT parent_thread_id||'@'||depth FROM machine_native_threads"),
            std::vector<std::string>{root_thread[0] + "@1"});
  EXPECT_EQ(db_rows(root(), "SELECT status FROM machine_native_turns WHERE thread_id='" + children[0] + "'"),
            std::vector<std::string>{"completed"});
  EXPECT_EQ(db_rows(root(), "SELECT summary_text FROM ensemble_forks WHERE dispatch_id='d0'"),
            std::vector<std::string>{"Parent done."});
  EXPECT_TRUE(server_removed(root())) << server_directory(root());
}

// Holds a model answer until the test lets it go (or two minutes pass, so
// a failed test never leaves the server's thread waiting).
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  std::function<bool(vorlith_testkit::http::Exchange&)> hold() {
    // The server's thread keeps the gate alive while it waits on it.
    return [self = shared_from_this()](vorlith_testkit::http::Exchange&) {
      std::unique_lock lock(self->mutex_);
      self->reached_ = true;
      self->changed_.notify_all();
      self->changed_.wait_for(lock, std::chrono::minutes(2), [&] { return self->open_; });
      return true;
    };
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kRealServerWait, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// A test's gate, opened when the test ends however it ends.
struct GateHandle {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ~GateHandle() { gate->open(); }
  Gate* operator->() const { return gate.get(); }
};

// The root's turn completes while the sub-agent it spawned still runs: the
// stop at the root's end refuses to settle the attempt, which is left for
// reconciliation with the reason.
TEST_P(RealCodex, ARootTurnThatEndsWhileItsSubAgentRunsIsNotTakenAsStopped) {
  GateHandle child_gate;
  model.respond([gate = child_gate.gate](const json& body) {
    if (body.dump().find("Spawn and leave.") == std::string::npos) {
      ModelAnswer child = ModelAnswer::saying("Child done.");
      child.before = gate->hold();
      return child;
    }
    if (call_output(body, "call-spawn")) return ModelAnswer::saying("Parent done.");
    return ModelAnswer::calling({"call-spawn", "spawn_agent", json{{"message", "Do the helper's part."}},
                                 "multi_agent_v1"});
  });
  start_host();
  launch("Spawn and leave.");
  ASSERT_TRUE(child_gate->wait_reached());
  const std::string reason = "parent completed while an owned native child is still running";
  ASSERT_TRUE(reaches("uncertain|-|1|" + reason)) << attempt_state(root());
  EXPECT_EQ(db_rows(root(), "SELECT json_extract(payload_json,'$.details.reason') FROM supervisor_events "
                            "WHERE kind='machine_reconciliation_required'"),
            std::vector<std::string>{reason});
  // The branch does not go on to validation.
  EXPECT_EQ(db_rows(root(), "SELECT count(*) FROM supervisor_jobs WHERE id='validate-d0'"),
            std::vector<std::string>{"0"});
  child_gate->open();
}

// A pending control job of fork f0 for dispatch d0.
void control_job(const std::string& root, const std::string& id, std::string_view kind, const std::string& payload) {
  auto db = sdb::SessionDb::open(root + "/sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  supervisor_test::run_bound(*db,
                             "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,"
                             "attempts,available_at,created_at,updated_at) VALUES(?1,'r','f0',?2,?1,?3,'pending',0,"
                             "1000,1000,1000)",
                             id, kind, payload);
}

std::string followup_payload(std::string_view instruction) {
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

TEST_P(RealCodex, ASteerReachesTheRunningTurnAndTheModelSeesIt) {
  GateHandle gate;
  ModelAnswer first = ModelAnswer::saying("Working on it.");
  first.before = gate->hold();
  model.push(std::move(first));
  model.push(ModelAnswer::saying("Steered and done."));
  start_host();
  launch("Start the work.");
  ASSERT_TRUE(gate->wait_reached());
  ASSERT_TRUE(reaches("running|-|0|-")) << attempt_state(root());
  control_job(root(), "fu", "branch_followup", followup_payload("Also add a test."));
  ASSERT_TRUE(eventually(
      [&] {
        return db_rows(root(), "SELECT state FROM machine_controls WHERE job_id='fu'") ==
               std::vector<std::string>{"acknowledged"};
      },
      kRealServerWait))
      << testing::PrintToString(db_rows(root(), "SELECT state||' '||COALESCE(receipt_json,'') FROM machine_controls"));
  gate->open();

  ASSERT_TRUE(reaches("terminal|completed|1|-")) << attempt_state(root());
  const auto bodies = model.bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies.back()["input"].dump().find("Also add a test."), std::string::npos);
  EXPECT_EQ(db_rows(root(), "SELECT summary_text FROM ensemble_forks WHERE dispatch_id='d0'"),
            std::vector<std::string>{"Steered and done."});
  EXPECT_TRUE(server_removed(root())) << server_directory(root());
}

// The cancel comes after a command the user approved ran in the turn: the
// stop must still account for every command the turn ran.
TEST_P(RealCodex, ACancelAfterAnApprovedCommandInterruptsTheTurnAndEndsTheAttempt) {
  GateHandle gate;
  model.push(ModelAnswer::calling(escalated_touch("approved.txt")));
  ModelAnswer held = ModelAnswer::saying("Never said.");
  held.before = gate->hold();
  model.push(std::move(held));
  start_host();
  launch("Start the work.");
  approve_the_request();
  ASSERT_TRUE(gate->wait_reached());
  EXPECT_TRUE(fs::exists(fs::path(project) / "approved.txt"));
  ASSERT_TRUE(reaches("running|-|0|-")) << attempt_state(root());
  control_job(root(), "cx", "cancel_branch",
              vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  EXPECT_TRUE(reaches("terminal|interrupted|1|-")) << attempt_state(root());
  gate->open();
  EXPECT_TRUE(server_removed(root())) << server_directory(root());
}

// A model answer larger than the largest message the host takes: the
// server sends it as one message, which costs the turn and not the
// connection; the saved thread holds the message too, so it can never be
// read back, and the server is ended rather than kept for a reconciliation
// that cannot be.
TEST_P(RealCodex, AnAnswerOverTheMessageBoundEndsTheTurnOnTheLiveConnection) {
  model.push(ModelAnswer::saying(std::string(20u << 20, 'x')));
  start_host();
  launch("Say a lot.");
  ASSERT_TRUE(eventually([&] { return attempt_state(root()).starts_with("uncertain|"); }, kRealServerWait))
      << attempt_state(root());
  EXPECT_EQ(attempt_state(root()),
            "uncertain|-|0|Codex App Server sent a message over 16 MiB; it was dropped and the turn stopped")
      << journal(root());
  EXPECT_TRUE(server_removed(root())) << server_directory(root());
}

// Another local user may make /tmp/codex-daemon-<uid> before the CLI does;
// the CLI then refuses to start whatever TMPDIR says, and the attempt's
// reason must say so. The squat is seen by the server alone: it runs in a
// mount namespace of its own where a directory open to others stands on
// that name (its pid stays the one the service started).
TEST_P(RealCodex, ASquattedDaemonDirectoryIsNamedInTheAttemptsReason) {
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  auto cli = vorlith_testkit::codex::installed_cli();
  ASSERT_TRUE(cli);
  vorlith_testkit::TempDir wrap{"vorlith-codex-squat"};
  const fs::path squat = wrap.path() / "squat";
  fs::create_directories(squat);
  fs::permissions(squat, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const fs::path bin = wrap.path() / "bin";
  fs::create_directories(bin);
  const std::string real = GetParam() == CodexHome::Program::Launcher ? cli->launcher : cli->native;
  const std::string daemon = "/tmp/codex-daemon-" + std::to_string(::geteuid());
  vorlith_testkit::write_file((bin / "codex").string(),
                              "#!/bin/sh\n"
                              // The real name made as the CLI makes it, so the mount has a place.
                              "mkdir -m 700 " + daemon + " 2>/dev/null\n"
                              "exec unshare -m --propagation private /bin/sh -c 'mount --bind " + squat.string() +
                                  " " + daemon + " && exec " + real + " \"$@\"' sh \"$@\"\n");
  fs::permissions(bin / "codex", fs::perms::owner_all);
  start_host(bin.string());
  launch("Never starts.");
  ASSERT_TRUE(eventually(
      [&] {
        return attempt_state(root()).find("app-server socket directory must be a user-owned directory with mode 0700") !=
               std::string::npos;
      },
      kRealServerWait))
      << attempt_state(root()) << journal(root());
  EXPECT_NE(attempt_state(root()).find("native server exited"), std::string::npos) << attempt_state(root());
}

// A host killed mid-turn and its service with it: the next host's new
// service reattaches to the server that kept the turn, and the turn ends
// there. The fork works in a real worktree, as recovery requires.
TEST_P(RealCodex, ATurnOutlivesItsHostAndServiceAndTheNextServiceReattaches) {
  GateHandle gate;
  ModelAnswer first = ModelAnswer::saying("Done after the restart.");
  first.before = gate->hold();
  model.push(std::move(first));
  testkit::TestProfile profile;
  const std::string& root = profile.root;
  roots_.push_back(root);
  ServiceGuard guard{root};
  const std::string source = project + "/src";
  const std::string worktree = project + "/wt";
  vorlith_testkit::init_git_repo(source);
  vorlith_testkit::write_file(source + "/a.txt", "a");
  vorlith_testkit::commit_all(source);

  json owner;
  {
    testkit::HostProcess first_host(testkit::host_options(home_->environment()));
    ASSERT_TRUE(first_host.call("handshake", testkit::handshake_params(root)).value("ok", false));
    owner = wait_accepting(root);
    lease_launch(root, worktree, "Keep going.");
    const auto attempt =
        db_rows(root, "SELECT json_extract(payload_json,'$.attempt') FROM supervisor_jobs WHERE id='job-d0'");
    ASSERT_EQ(attempt.size(), 1u);
    vorlith_testkit::git_in(source,
                            {"worktree", "add", "-q", "-b", "vorlith/ensemble/r/f0/attempt-" + attempt[0], worktree});
    {
      auto db = sdb::SessionDb::open(root + "/sessions.db");
      ASSERT_TRUE(db) << db.error().display();
      supervisor_test::run_bound(*db,
                                 "UPDATE ensemble_forks SET source_cwd=?1,git_common_dir=?2 WHERE dispatch_id='d0'",
                                 source, fs::canonical(source + "/.git").string());
    }
    first_host.send_request("backend_invoke",
                            json{{"command", "supervisor_start_machine_launch"}, {"args", launch_args()}});
    ASSERT_TRUE(gate->wait_reached()) << attempt_state(root) << " " << journal(root);
    ASSERT_TRUE(eventually([&] { return attempt_state(root) == "running|-|0|-"; }, kRealServerWait))
        << attempt_state(root);
    first_host.kill(SIGKILL);
    ASSERT_TRUE(first_host.wait_exit());
    const auto service = owner["pid"].get<pid_t>();
    ::kill(service, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(service); }));
  }

  testkit::HostProcess second_host(testkit::host_options(home_->environment()));
  ASSERT_TRUE(second_host.call("handshake", testkit::handshake_params(root)).value("ok", false));
  ASSERT_TRUE(eventually(
      [&] {
        return !db_rows(root, "SELECT 1 FROM supervisor_events WHERE kind='machine_socket_attached'").empty();
      },
      kRealServerWait))
      << attempt_state(root);
  gate->open();
  EXPECT_TRUE(eventually([&] { return attempt_state(root) == "terminal|completed|1|-"; }, kRealServerWait))
      << attempt_state(root);
  EXPECT_EQ(db_rows(root, "SELECT count(*) FROM supervisor_events WHERE kind='machine_connection_opened'"),
            std::vector<std::string>{"1"})
      << journal(root);
  EXPECT_EQ(db_rows(root, "SELECT summary_text FROM ensemble_forks WHERE dispatch_id='d0'"),
            std::vector<std::string>{"Done after the restart."});
  // The service that reattached is the one that shuts the idle server down.
  EXPECT_TRUE(server_removed(root)) << server_directory(root);
  end_servers(root);
}

INSTANTIATE_TEST_SUITE_P(Programs, RealCodex,
                         ::testing::Values(CodexHome::Program::Launcher, CodexHome::Program::Native),
                         [](const auto& info) {
                           return info.param == CodexHome::Program::Launcher ? std::string("NpmLauncher")
                                                                             : std::string("NativeBinary");
                         });

}  // namespace
