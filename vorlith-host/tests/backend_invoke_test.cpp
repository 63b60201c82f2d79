// backend_invoke through the built host after a real handshake: the params
// and allow-list, the inline commands, the workers with their capacity and
// deadline watchdog, and the project-approval exchange.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/commands.hpp"
#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"

namespace {

using backend_invoke_test::invoke;
using backend_invoke_test::send_invoke;
using nlohmann::json;
using namespace std::chrono_literals;

// A response without an `ok` member counts as a failure here, since the default is true and the
// check wants false. The check is not fatal, so the function still returns; a response with no
// `error` gives a null json, which the caller's comparison then rejects.
json error_of(const json& response) {
  EXPECT_FALSE(response.value("ok", true)) << response.dump();
  return response.value("error", json());
}

using backend_invoke_test::result_of;

// Builds the whole error object. Tests compare it with `==`, so an additional member in the
// answer, such as `details`, makes the comparison fail. Errors that carry `details` are therefore
// written out by hand in the tests.
json plain_error(const char* code, const std::string& message, bool retryable = false) {
  return {{"code", code}, {"message", message}, {"retryable", retryable}};
}

// The count covers the entries since the host started, not those held now: the deadline test has
// one hold that ends and four new ones, and asks for 5.
json latch_entered(testkit::ProfileHost& host, unsigned count) {
  return host.call("test_latch_entered", json{{"count", count}});
}

// The command names the front end may send.
const std::vector<std::string> kAllowed = [] {
  // Taken from the host's own command table, so a new row is covered without an edit here. This
  // runs during static initialization, before gtest starts a test.
  std::vector<std::string> names;
  for (const auto& row : vorlith_host::router::backend_commands()) names.emplace_back(row.name);
  return names;
}();

// gtest builds a new fixture for each test, so the latch count, the chat generation and the
// waiting approvals of one test do not reach the next. A failed handshake in SetUp is fatal and
// skips the test body.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.handshaken()); }
  testkit::ProfileHost host;
};

TEST_F(Backend, ParamsAndAllowList) {
  // One error covers four shapes: an unknown third member, a missing `args`, an array with one
  // element, and a bare string.
  const json undecodable = plain_error("invalid_params", "Request parameters do not match the method contract");
  EXPECT_EQ(error_of(host.call("backend_invoke", json{{"command", "cancel_chat"}, {"args", json::object()}, {"x", 1}})),
            undecodable);
  EXPECT_EQ(error_of(host.call("backend_invoke", json{{"command", "cancel_chat"}})), undecodable);
  EXPECT_EQ(error_of(host.call("backend_invoke", json::array({"cancel_chat"}))), undecodable);
  EXPECT_EQ(error_of(host.call("backend_invoke", "cancel_chat")), undecodable);
  // The two-element array form.
  EXPECT_EQ(result_of(host.call("backend_invoke", json::array({"cancel_chat", json::object()}))), nullptr);

  // Names are matched exactly: a capital letter or a trailing space is enough to be denied.
  const json denied = plain_error("backend_command_denied", "Application backend operation is not allowed");
  for (auto name : {"List_personas", "list_personas ", "agent_turn", ""})
    EXPECT_EQ(error_of(invoke(host, name, json::object())), denied) << name;
  // Pins the size of the table, so adding or removing a command has to be matched by a change of
  // this number.
  ASSERT_EQ(kAllowed.size(), 91u);
  // Empty arguments suit some commands and not others, so only the denial code is ruled out. A
  // successful answer has no `error`; the default object then yields an empty code and passes.
  for (const auto& name : kAllowed) {
    auto response = invoke(host, name, json::object());
    EXPECT_NE(response.value("error", json::object()).value("code", ""), "backend_command_denied") << name;
  }
}

TEST_F(Backend, InlineCommandsCheckTheirArgumentsFirst) {
  // One refused request: `args` is sent as it stands, and `error` is the complete error object
  // expected back.
  struct Case {
    const char* command;
    json args;
    json error;
  };
  // The nested braces follow nlohmann's rule: a list made up of pairs that start with a string
  // becomes an object, anything else an array. So `{{"activeTileIds", {"a", 5}}}` is an object
  // whose value is the array ["a",5]. The two `supervisor_confirm_cancel_job` rows show the order
  // of checks: without `lease_owner` the shape is refused, with it the call gets as far as the
  // database and finds no row.
  const std::vector<Case> cases = {
      {"supervisor_prepare_shutdown", {{"x", 1}}, plain_error("invalid_params", "Expected empty shutdown parameters")},
      {"supervisor_prepare_shutdown", nullptr, plain_error("invalid_params", "Expected empty shutdown parameters")},
      {"supervisor_resume_after_shutdown", json::array({1}),
       plain_error("invalid_params", "Expected empty recovery parameters")},
      {"supervisor_confirm_cancel_job", {{"job_id", "j"}},
       plain_error("invalid_params", "Supervisor job identity is invalid")},
      {"supervisor_confirm_cancel_job", {{"job_id", "j"}, {"lease_owner", "o"}},
       plain_error("backend_error", "sqlite: Query returned no rows")},
      {"supervisor_complete_launch_job", {{"job_id", 1}, {"lease_owner", "o"}},
       plain_error("invalid_params", "Supervisor job identity is invalid")},
      {"recovery_cleanup_orphan_sessions", {{"activeTileIds", {"a", 5}}},
       plain_error("invalid_params", "Active terminal identities are invalid")},
      {"recovery_cleanup_orphan_sessions", {{"activeTileIds", nullptr}},
       plain_error("invalid_params", "Active terminal identities are invalid")},
      {"complete_terminal_action", {{"action_id", "a"}, {"status", "s"}, {"delivery", "d"}, {"postcondition", "p"}},
       plain_error("invalid_params", "Terminal action receipt is invalid: missing field `observed_at_ms`")},
      {"complete_project_validation",
       {{"request_id", "r"}, {"run_id", "x"}, {"generation", 1}, {"approved", "true"}},
       plain_error("invalid_params", "Expected a project validation decision")},
      {"complete_project_validation",
       {{"request_id", "r"}, {"run_id", "x"}, {"generation", 1}, {"approved", true}, {"extra", 1}},
       plain_error("invalid_params", "Expected a project validation decision")},
      {"resolve_workspace_action", {{"action", "a"}}, plain_error("invalid_params", "Expected an action id")},
      {"resolve_workspace_action", {{"action_id", "terminal-action-none-1"}},
       plain_error("workspace_action_denied", "Workspace action is not pending or was already resolved")},
      {"workspace_file_aliases", {{"path", "/tmp/x"}},
       {{"code", "invalid_params"},
        {"message", "Workspace parameters are invalid"},
        {"retryable", false},
        {"details", {{"operation", "file_aliases"}}}}},
  };
  // The rows share one assertion, so the command and its arguments are printed to tell which row
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(invoke(host, c.command, c.args)), c.error) << c.command << " " << c.args.dump();
  // Empty arguments in either form, wrapped or not: nothing is open.
  for (const json& args : {json::array(), json{{"args", json::object()}}})
    EXPECT_EQ(result_of(invoke(host, "supervisor_prepare_shutdown", args)), true) << args.dump();

  // Receipts nobody waits for, and decisions nobody asked for, are not taken.
  json receipt = {{"action_id", "terminal-action-none-2"}, {"status", "completed"}, {"delivery", "confirmed"},
                  {"postcondition", "satisfied"}, {"observed_at_ms", 1}, {"unknown_member", true}};
  // The receipt has an unknown member and is still read: the answer is false, not an error.
  // `complete_project_validation` is stricter and refuses its `extra` member in the table above.
  EXPECT_EQ(result_of(invoke(host, "complete_terminal_action", receipt)), false);
  // With the arguments wrapped in `args`, a sibling member such as `other` does not get the
  // request refused.
  EXPECT_EQ(result_of(invoke(host, "complete_terminal_action", json{{"args", receipt}, {"other", 1}})), false);
  // The array form goes by position: request id, run id, generation, decision.
  EXPECT_EQ(result_of(invoke(host, "complete_project_validation",
                             json::array({"no-such-request", "run", 1, true}))),
            false);
}

TEST_F(Backend, CancelChatTakesOnlyTheCurrentGeneration) {
  // No chat has started: the current generation is 0.
  for (const json& generation : {json(7), json(-1), json(1.0), json("0"), json(nullptr)})
    EXPECT_EQ(result_of(invoke(host, "cancel_chat", json{{"generation", generation}})), nullptr) << generation;
  // The matching generation gets the same null as the mismatched ones, so the answer does not tell
  // whether something was cancelled. The approval tests below see the effect itself.
  EXPECT_EQ(result_of(invoke(host, "cancel_chat", json{{"generation", 0}})), nullptr);
}

TEST_F(Backend, WorkerReadersRefuseBadArguments) {
  // Unlike the inline commands, this one reports unreadable arguments as `backend_error`, with the
  // decoder's message behind a fixed prefix. The array form needs its three elements; two are
  // refused by length.
  EXPECT_EQ(error_of(invoke(host, "steer_chat", json::array({"a", "b"}))),
            plain_error("backend_error",
                        "invalid backend arguments: invalid length 2, expected struct SteerChatArgs with 3 elements"));
  EXPECT_EQ(error_of(invoke(host, "steer_chat", json{{"args", {{"runId", "r"}, {"clientMessageId", "c"}}}})),
            plain_error("backend_error", "invalid backend arguments: missing field `content`"));
  // With the three fields present, decoding succeeds and the refusal comes from looking up the
  // run.
  EXPECT_EQ(error_of(invoke(host, "steer_chat", json{{"runId", "ghost"}, {"clientMessageId", "c"}, {"content", "x"}})),
            plain_error("backend_error", "chat run ghost is not active"));
}

TEST_F(Backend, AThrowingCommandIsAnsweredWithoutDetails) {
  // The message is a fixed sentence; nothing of the exception's own text may show up in it.
  EXPECT_EQ(error_of(invoke(host, "test_throw", json::object())),
            plain_error("backend_error", "Application backend operation failed"));
  // The worker's slot is free again.
  EXPECT_EQ(error_of(invoke(host, "ensemble_cancel_run", json::object())).value("code", ""), "backend_error");
}

TEST_F(Backend, FourWorkersAtMostAndTheBusyAnswerNamesTheCommand) {
  // The holds are sent without waiting, because `test_hold` does not answer until the latch is
  // released; `invoke` would block on the first one.
  std::vector<std::string> holds;
  for (int i = 0; i < 4; ++i) holds.push_back(send_invoke(host, "test_hold", json::object()));
  // Wait until the four holds are inside their workers before sending the fifth command, so that
  // the busy answer really comes from full capacity. The second call, in the failure message, is
  // made only if the check fails.
  ASSERT_EQ(latch_entered(host, 4)["result"]["entered"], true) << latch_entered(host, 4).dump();
  json busy = error_of(invoke(host, "invoke_chat_agent", json{{"generation", 9}}));
  EXPECT_EQ(busy, (json{{"code", "backend_busy"},
                        {"message", "Application backend worker capacity is exhausted"},
                        {"retryable", true},
                        {"details", {{"command", "invoke_chat_agent"}}}}));
  // Inline commands need no worker; the refused chat took no generation.
  EXPECT_EQ(result_of(invoke(host, "cancel_chat", json{{"generation", 9}})), nullptr);
  // Lets the four holds finish. Their answers are then fetched by the ids kept above.
  host.call("test_latch_release");
  for (const auto& id : holds) {
    auto response = host.p.response_for(id);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->json["result"], (json{{"released", true}}));
  }
}

TEST_F(Backend, TheDeadlineCancelsTheCommandAndAnswersOnceItHasStopped) {
  // Nobody releases the latch at this point, so the 1500 ms deadline is what ends the command.
  EXPECT_EQ(error_of(invoke(host, "test_hold", json::object(), 1500)),
            plain_error("backend_error", "backend operation deadline exceeded"));
  std::vector<std::string> holds;
  for (int i = 0; i < 4; ++i) holds.push_back(send_invoke(host, "test_hold", json::object()));
  // The hold that timed out was the first entry, and four more make 5. That the four get in also
  // shows that the timed-out command gave its worker back.
  ASSERT_EQ(latch_entered(host, 5)["result"]["entered"], true);
  host.call("test_latch_release");
  for (const auto& id : holds) {
    auto response = host.p.response_for(id);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->json["result"], (json{{"released", true}}));
  }
  // With a deadline of 1 ms the command may end in either of two ways, so both messages are
  // accepted. The host's stderr is printed if it is neither.
  auto shortest = error_of(invoke(host, "test_hold", json::object(), 1)).value("message", "");
  EXPECT_TRUE(shortest == "backend operation deadline exceeded" || shortest == "backend operation cancelled")
      << shortest << "\n" << host.p.stderr_text();
}

// ---------------------------------------------------------------- approval

json approval_request(std::int64_t expires_at_ms) {
  // A complete request in which only the expiry varies. The plan has no `recipe`; the host adds
  // that member before it publishes the request, as the byte comparison below shows.
  return {{"workspace_id", "ws"},
          {"source_cwd", "/src"},
          {"repo_root", "/src"},
          {"relative_cwd", ""},
          {"git_common_dir", "/src/.git"},
          {"source_base_oid", "abc"},
          {"validation_plan",
           {{"schema_version", 1},
            {"source_base_oid", "abc"},
            {"checks", {{{"id", "t"}, {"program", "make"}, {"args", {"test"}}, {"timeout_ms", 1000}}}}}},
          {"validation_plan_sha256", "0f"},
          {"fork_count", 2},
          {"max_check_executions", 4},
          {"expires_at_ms", expires_at_ms}};
}

// The expiry is an absolute time, so it is taken from the system clock, while the waiting loops
// use the steady clock. A negative duration gives a moment already past, as `in_ms(-1s)` does.
std::int64_t in_ms(std::chrono::milliseconds later) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + later).time_since_epoch())
      .count();
}

// The chat actions seen on the run's stream so far, read until `count` are there.
std::vector<json> chat_actions(testkit::ProfileHost& host, const std::string& run_id, std::size_t count) {
  // Returns when `count` actions are there or the time is up, so the result can be shorter and
  // callers check its size. With a count of 0 it looks once and sends nothing.
  std::vector<json> out;
  auto collect = [&] {
    // `events()` keeps what it has already returned, so each pass rebuilds the list from the
    // start; without clearing, earlier actions would appear twice.
    out.clear();
    for (const auto& e : host.p.events())
      if (e.json.value("streamId", "") == "chat:" + run_id && e.json.value("kind", "") == "chat-action")
        out.push_back(json::parse(e.json["payload"]["action"].get<std::string>()));
  };
  // The bound keeps a missing action from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + testkit::kLongWait;
  // Each answer comes after the events written before it, which the client
  // keeps aside while it waits.
  for (collect(); out.size() < count && std::chrono::steady_clock::now() < deadline; collect())
    host.call("host_status");
  return out;
}

TEST_F(Backend, ProjectApprovalRequestDecisionAndResolution) {
  // Kept in a variable because the same number must appear in the expected bytes below.
  const std::int64_t expires = in_ms(10min);
  // Sent without waiting: the command answers only after the decision that this test makes further
  // down.
  auto id = send_invoke(host, "test_project_approval",
                        json{{"runId", "run-a"}, {"generation", 3}, {"request", approval_request(expires)}});
  auto actions = chat_actions(host, "run-a", 1);
  ASSERT_EQ(actions.size(), 1u);
  const std::string request_id = actions[0]["request_id"];
  EXPECT_EQ(request_id.size(), 36u);
  // The request's exact bytes, as the front end receives them.
  std::string event_payload;
  for (const auto& e : host.p.events())
    if (e.json.value("streamId", "") == "chat:run-a") event_payload = e.payload;
  // The action's keys are in sorted order, at every level. The text is spelled out, not built from
  // `approval_request`, so a change in what the host adds, drops or reorders is noticed.
  const std::string action_text =
      R"({"__action":"request_project_validation","generation":3,"request":{"expires_at_ms":)" +
      std::to_string(expires) +
      R"(,"fork_count":2,"git_common_dir":"/src/.git","max_check_executions":4,"relative_cwd":"","repo_root":"/src",)"
      R"("source_base_oid":"abc","source_cwd":"/src","validation_plan":{"checks":[{"args":["test"],"id":"t",)"
      R"("program":"make","timeout_ms":1000}],"recipe":"project_checks_v1","schema_version":1,"source_base_oid":"abc"},)"
      R"("validation_plan_sha256":"0f","workspace_id":"ws"},"request_id":")" +
      request_id + R"(","run_id":"run-a"})";
  // The action travels as a string inside the payload, so `json(action_text).dump()` adds the
  // quotes and escapes. The envelope's own members are not sorted, and comparing raw text fixes
  // their order too.
  EXPECT_EQ(event_payload, R"({"v":3,"streamId":"chat:run-a","seq":1,"kind":"chat-action","payload":{"action":)" +
                               json(action_text).dump() + R"(,"runId":"run-a"}})");

  // The decision sent is an approval each time, so a false result means that it was not taken, not
  // that the project was declined.
  auto decide = [&](std::uint64_t generation, const std::string& run) {
    return result_of(invoke(host, "complete_project_validation",
                            json{{"args",
                                  {{"request_id", request_id},
                                   {"run_id", run},
                                   {"generation", generation},
                                   {"approved", true}}}}));
  };
  // A wrong generation or a wrong run is turned away without using up the request: the third call,
  // with both right, is still accepted. The fourth repeats it and finds the request already
  // decided.
  EXPECT_EQ(decide(4, "run-a"), false);
  EXPECT_EQ(decide(3, "run-b"), false);
  EXPECT_EQ(decide(3, "run-a"), true);
  EXPECT_EQ(decide(3, "run-a"), false);
  auto response = host.p.response_for(id);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->json["result"], (json{{"approved", 1}}));
  // The stream now holds the request followed by its resolution, tied together by the request id.
  actions = chat_actions(host, "run-a", 2);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1], (json{{"__action", "project_validation_resolved"}, {"request_id", request_id}}));
}

TEST_F(Backend, ExpiredAndSeventeenthRequestsAreRefusedWithoutAWord) {
  // An expiry one second in the past is answered at once with nothing approved, so a plain
  // `invoke` is enough here.
  EXPECT_EQ(result_of(invoke(host, "test_project_approval",
                             json{{"runId", "run-x"}, {"generation", 0}, {"request", approval_request(in_ms(-1s))}})),
            (json{{"approved", 0}}));
  EXPECT_TRUE(chat_actions(host, "run-x", 0).empty());

  // `count` asks for 17 approvals in one command. Sixteen are published and wait; the one beyond
  // that gets no action on the stream.
  auto id = send_invoke(host, "test_project_approval",
                        json{{"runId", "run-y"}, {"generation", 5}, {"request", approval_request(in_ms(10min))},
                             {"count", 17}});
  auto actions = chat_actions(host, "run-y", 16);
  ASSERT_EQ(actions.size(), 16u);
  for (const auto& a : actions)
    EXPECT_EQ(result_of(invoke(host, "complete_project_validation",
                               json{{"request_id", a["request_id"]}, {"run_id", "run-y"}, {"generation", 5},
                                    {"approved", true}})),
              true);
  auto response = host.p.response_for(id);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->json["result"], (json{{"approved", 16}}));
  // Sixteen requests and sixteen resolutions make 32; the refused one adds neither.
  EXPECT_EQ(chat_actions(host, "run-y", 32).size(), 32u);
}

TEST_F(Backend, CancellingTheChatEndsAWaitingApproval) {
  auto id = send_invoke(host, "test_project_approval",
                        json{{"runId", "run-c"}, {"generation", 11}, {"request", approval_request(in_ms(10min))}});
  auto actions = chat_actions(host, "run-c", 1);
  ASSERT_EQ(actions.size(), 1u);
  auto cancelled_at = std::chrono::steady_clock::now();
  // The cancel has to name the generation that the approval was started with, here 11.
  EXPECT_EQ(result_of(invoke(host, "cancel_chat", json{{"generation", 11}})), nullptr);
  auto response = host.p.response_for(id);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->json["result"], (json{{"approved", 0}}));
  // The wait looks at the flag every 100 ms; unless cancelled it would
  // last the request's ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, testkit::kLongWait);
  // A decision that comes after the cancel finds nothing waiting, although its ids and generation
  // are right.
  EXPECT_EQ(result_of(invoke(host, "complete_project_validation",
                             json{{"request_id", actions[0]["request_id"]}, {"run_id", "run-c"}, {"generation", 11},
                                  {"approved", true}})),
            false);
  // A cancelled request is resolved on the stream as well, which makes two actions: the request
  // and its resolution.
  EXPECT_EQ(chat_actions(host, "run-c", 2).size(), 2u);
}

// ---------------------------------------------------------------- workspace

TEST_F(Backend, FileAliasesNameTheSameFileInTheOrderGiven) {
  testkit::TempDir dir;
  // Paths are compared as text below, so a symlink in the temporary directory's own path is
  // resolved first.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  testkit::write_file(real + "/file.txt", "x");
  testkit::write_file(real + "/other.txt", "y");
  ASSERT_EQ(symlink((real + "/file.txt").c_str(), (real + "/link.txt").c_str()), 0);
  ASSERT_TRUE(result_of(host.call("workspace_register_open", json{{"path", real}, {"directory", true}})).is_object());

  // The link and the file itself name the same file and come back in the order of the candidates;
  // `other.txt` is dropped.
  auto aliases = invoke(host, "workspace_file_aliases",
                        json{{"path", real + "/file.txt"},
                             {"candidates", {real + "/link.txt", real + "/other.txt", real + "/file.txt"}}});
  EXPECT_EQ(result_of(aliases), json::array({real + "/link.txt", real + "/file.txt"}));

  // The candidate is one that was accepted above, repeated 129 times, so it is the number that
  // gets the call refused, as a whole.
  std::vector<std::string> many(129, real + "/file.txt");
  EXPECT_EQ(error_of(invoke(host, "workspace_file_aliases", json{{"path", real + "/file.txt"}, {"candidates", many}})),
            (json{{"code", "workspace_error"},
                  {"message", "Workspace operation failed"},
                  {"retryable", false},
                  {"details", {{"operation", "file_aliases"}}}}));
}

}  // namespace

namespace {

// Does without the fixture, because the profile has to be spoiled before the host shakes hands
// with it.
TEST(BackendWithoutDatabase, CancelChatStillCancelsAndSaysTheDatabaseIsMissing) {
  // Declared before the process, so it is destroyed after it and the profile outlives the host.
  testkit::TestProfile profile;
  // A directory in the place of the database file cannot be opened as a database. The handshake
  // below must succeed all the same.
  std::filesystem::create_directory(profile.root + "/sessions.db");
  testkit::HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  auto id = p.send_request(
      "backend_invoke",
      json{{"command", "test_project_approval"},
           {"args", {{"runId", "run-d"}, {"generation", 2}, {"request", approval_request(in_ms(10min))}}}});
  // The request action is out once the approval waits.
  auto deadline = std::chrono::steady_clock::now() + testkit::kLongWait;
  // An event on this run's stream is enough; its kind is not looked at.
  auto waiting = [&] {
    for (const auto& e : p.events())
      if (e.json.value("streamId", "") == "chat:run-d") return true;
    return false;
  };
  while (!waiting() && std::chrono::steady_clock::now() < deadline) p.call("host_status");
  // The loop may also have ended because time ran out, so the condition is checked once more.
  ASSERT_TRUE(waiting());
  // The answer is an error, yet the cancel has worked: the waiting approval below ends with 0
  // approved, long before its ten minutes are over.
  auto answer = p.call("backend_invoke", json{{"command", "cancel_chat"}, {"args", {{"generation", 2}}}});
  EXPECT_EQ(answer["error"], (json{{"code", "pty_supervision_unavailable"},
                                   {"message", "Durable terminal supervision database is unavailable"},
                                   {"retryable", true},
                                   {"details", {{"operation", "cancel_chat"}}}}));
  auto response = p.response_for(id);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->json["result"], (json{{"approved", 0}}));
}

}  // namespace
