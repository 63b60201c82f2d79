// Chat turns through the built host: invoke_chat_agent against a scripted
// model on a loopback server in each wire style, its events on the run's
// chat stream, steering, cancelling and superseding a turn, the deadline,
// the receipts of terminal and workspace actions, list_personas, an answer
// too large for any reply, and a host killed while a shell command runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/scripted_provider.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

using backend_invoke_test::invoke;
using backend_invoke_test::send_invoke;
using nlohmann::json;
using namespace std::chrono_literals;
namespace http = vorlith_testkit::http;
using http::ScriptedAnswer;
using http::WireStyle;

json chat_args(const http::ScriptedProvider& model, std::string run_id, std::uint64_t generation,
               std::string message = "read the notes and say hi") {
  return json{{"messages", json::array()}, {"message", std::move(message)}, {"config", model.config()},
              {"clientMessageId", "client-" + run_id}, {"runId", run_id}, {"generation", generation}};
}

json answer_of(testkit::ProfileHost& host, const std::string& id) {
  auto response = host.p.response_for(id);
  EXPECT_TRUE(response);
  return response ? response->json : json();
}

// The events of a run's chat stream that have arrived, kind and payload.
std::vector<json> chat_events(testkit::ProfileHost& host, const std::string& run_id) {
  std::vector<json> out;
  for (const auto& e : host.p.events())
    if (e.json.value("streamId", "") == "chat:" + run_id) out.push_back(e.json);
  return out;
}

std::vector<json> actions_of(const std::vector<json>& events) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("kind", "") == "chat-action") out.push_back(json::parse(e["payload"]["action"].get<std::string>()));
  return out;
}

// Waits (through host_status round trips, whose answers come after the
// events written before them) until `done` holds for the run's events.
template <class Done>
bool wait_for_events(testkit::ProfileHost& host, const std::string& run_id, Done done) {
  auto deadline = std::chrono::steady_clock::now() + testkit::kLongWait;
  while (!done(chat_events(host, run_id))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    host.call("host_status");
  }
  return true;
}

bool persisted(const std::vector<json>& events, std::string_view role) {
  for (const auto& a : actions_of(events))
    if (a.value("__action", "") == "message_persisted" && a.value("role", "") == role) return true;
  return false;
}

// The small-model calls a turn makes after its answer (memory extraction)
// get an empty answer of their own and never take a scripted one.
void answer_side_calls(http::ScriptedProvider& model) {
  model.answer_aside([](const http::ReceivedRequest& r) { return r.body.find(R"("model":"m")") == std::string::npos; },
                     ScriptedAnswer::saying({R"({"candidates":[]})"}));
}

// A provider answer that waits, sending nothing, until the client closes
// the connection; `closed` is told when it has.
ScriptedAnswer silent(std::shared_ptr<std::promise<bool>> closed) {
  ScriptedAnswer a;
  a.before = [closed](http::Exchange& exchange) {
    closed->set_value(exchange.wait_for_close(testkit::kLongWait));
    return false;
  };
  return a;
}

class ChatTurn : public ::testing::TestWithParam<WireStyle> {
 protected:
  void SetUp() override { ASSERT_TRUE(host.handshaken()); }
  http::ProxyEnvironmentCleared no_proxies;
  testkit::ProfileHost host;
};

TEST_P(ChatTurn, ToolsThenAnswerInThreeTokens) {
  http::ScriptedProvider model(GetParam());
  answer_side_calls(model);
  // Outside the profile, which the file tools keep away from.
  const std::string notes = host.profile.tmp.path() + "/work/notes.txt";
  testkit::write_file(notes, "the notes say 42\n");
  model.push(ScriptedAnswer::calling({{"call-read", "read_file", {{"path", notes}}},
                                      {"call-shell", "run_shell_command", {{"command", "echo hi"}}}}));
  model.push(ScriptedAnswer::saying({"Do", "ne", "."}));

  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r1", 1));
  auto response = answer_of(host, id);
  EXPECT_EQ(response["result"], "Done.") << response.dump();

  auto events = chat_events(host, "r1");
  std::vector<std::string> tokens;
  for (const auto& e : events) {
    if (e["kind"] == "chat-token") {
      EXPECT_EQ(e["payload"]["runId"], "r1");
      tokens.push_back(e["payload"]["token"]);
    }
    if (e["kind"] == "chat-action") {
      EXPECT_TRUE(e["payload"]["action"].is_string()) << e.dump();
    }
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"Do", "ne", "."}));
  auto actions = actions_of(events);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front()["__action"], "message_persisted");
  EXPECT_EQ(actions.front()["role"], "user");
  EXPECT_EQ(actions.front()["client_message_id"], "client-r1");
  EXPECT_TRUE(persisted(events, "assistant"));

  ASSERT_GE(model.request_count(), 2u);
  const std::string second = model.messages(1).dump();
  EXPECT_NE(second.find("the notes say 42"), std::string::npos) << second;
  EXPECT_NE(second.find("hi"), std::string::npos);
  EXPECT_NE(second.find("call-shell"), std::string::npos);
}

TEST_P(ChatTurn, ARejectedKeyIsTheCommandsFailure) {
  http::ScriptedProvider model(GetParam());
  ScriptedAnswer refused;
  refused.status = 401;
  refused.error_body = R"({"error":{"message":"bad key test-key"}})";
  model.push(refused);
  auto response = invoke(host, "invoke_chat_agent", chat_args(model, "r-auth", 1));
  ASSERT_FALSE(response.value("ok", true)) << response.dump();
  EXPECT_EQ(response["error"]["code"], "backend_error");
  const std::string message = response["error"]["message"];
  EXPECT_EQ(message.rfind("[AUTH_ERROR] API key invalid or expired.", 0), 0u) << message;
  EXPECT_EQ(message.find("test-key"), std::string::npos) << message;
}

TEST_P(ChatTurn, SteeringArrivesAfterTheToolResults) {
  http::ScriptedProvider model(GetParam());
  answer_side_calls(model);
  auto steered = std::make_shared<std::promise<void>>();
  auto asked = std::make_shared<std::promise<void>>();
  auto first_asked = asked->get_future();
  auto first = ScriptedAnswer::calling({{"call-shell", "run_shell_command", {{"command", "echo hi"}}}});
  first.before = [ready = steered->get_future().share(), asked](http::Exchange&) {
    asked->set_value();
    ready.wait_for(testkit::kLongWait);
    return true;
  };
  model.push(first);
  model.push(ScriptedAnswer::saying({"Done."}));

  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r1", 1));
  ASSERT_TRUE(wait_for_events(host, "r1", [](const std::vector<json>& e) { return persisted(e, "user"); }));
  // A steer taken before the first model call rides in that call; this one
  // must come while the call is out, so it waits for the call to arrive.
  ASSERT_EQ(first_asked.wait_for(testkit::kLongWait), std::future_status::ready);
  auto receipt = invoke(host, "steer_chat", json{{"runId", "r1"}, {"clientMessageId", "steer-1"},
                                                 {"content", "also mention the weather"}});
  steered->set_value();
  ASSERT_TRUE(receipt.value("ok", false)) << receipt.dump();
  const auto& r = receipt["result"];
  EXPECT_EQ(r["accepted"], true);
  EXPECT_EQ(r["runId"], "r1");
  EXPECT_EQ(r["seq"], 2);
  EXPECT_EQ(r["sessionId"].get<std::string>().size(), 32u);
  EXPECT_EQ(r["turnId"].get<std::string>().size(), 32u);
  EXPECT_EQ(std::vector<std::string>({"accepted", "runId", "seq", "sessionId", "turnId"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : r.items()) keys.push_back(k);
              return keys;
            }());

  EXPECT_EQ(answer_of(host, id)["result"], "Done.");
  ASSERT_GE(model.request_count(), 2u);
  const std::string second = model.messages(1).dump();
  auto result_at = second.find("call-shell");
  auto steer_at = second.find("also mention the weather");
  ASSERT_NE(steer_at, std::string::npos) << second;
  EXPECT_LT(result_at, steer_at);
}

INSTANTIATE_TEST_SUITE_P(Styles, ChatTurn,
                         ::testing::Values(WireStyle::Anthropic, WireStyle::Responses, WireStyle::ChatCompletions),
                         [](const auto& info) {
                           switch (info.param) {
                             case WireStyle::Anthropic: return std::string("Anthropic");
                             case WireStyle::Responses: return std::string("Responses");
                             case WireStyle::ChatCompletions: return std::string("ChatCompletions");
                           }
                           return std::string("Unknown");
                         });

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.handshaken());
    answer_side_calls(model);
  }
  http::ProxyEnvironmentCleared no_proxies;
  testkit::ProfileHost host;
  http::ScriptedProvider model{WireStyle::Anthropic};
};

TEST_F(Chat, BadArgumentsEndTheCommandBeforeTheTurn) {
  json args = chat_args(model, "r-bad", 1);
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  auto with = [&](const char* key, json value) {
    json a = args;
    a[key] = std::move(value);
    return a;
  };
  auto without = [&](const char* key) {
    json a = args;
    a.erase(key);
    return a;
  };
  json full_skill = args;
  full_skill["config"]["skill"] = "Full";
  const std::string jpeg = "/9j/2Q==";  // FF D8 FF D9
  const std::vector<Case> cases = {
      {"no messages", without("messages"), "invalid backend arguments: missing field `messages`"},
      {"skill", full_skill,
       "invalid backend arguments: unknown variant `Full`, expected one of `orchestrate`, `devops`, `full`"},
      {"float generation", with("generation", 1.0), ""},
      {"run id", with("runId", std::string(129, 'r')), "runId must be 1..=128 bytes"},
      {"generation", with("generation", std::uint64_t{1} << 63), "generation exceeds the durable i64 range"},
      {"objective", with("message", "  "), "chat objective must not be empty"},
      {"image", with("image", {{"mediaType", "image/jpeg"}, {"data", jpeg + "\n"}}), "invalid chat image"},
      {"image type", with("image", {{"mediaType", "image/png"}, {"data", jpeg}}), "unsupported or oversized chat image"},
  };
  for (const auto& c : cases) {
    auto response = invoke(host, "invoke_chat_agent", c.args);
    ASSERT_FALSE(response.value("ok", true)) << c.name;
    const std::string message = response["error"]["message"];
    if (c.error.empty())
      EXPECT_EQ(message.rfind("invalid backend arguments: invalid type: ", 0), 0u) << c.name << ": " << message;
    else
      EXPECT_EQ(message, c.error) << c.name;
  }
  EXPECT_EQ(model.request_count(), 0u);

  // The key never comes back in a failure, wherever the reader met it.
  json leaky = args;
  leaky["config"]["api_key"] = "sk-very-secret-1234";
  leaky["config"]["skill"] = "sk-very-secret-1234";
  auto response = invoke(host, "invoke_chat_agent", leaky);
  const std::string message = response["error"]["message"];
  EXPECT_EQ(message.find("sk-very-secret"), std::string::npos) << message;
  EXPECT_EQ(host.p.stderr_text().find("sk-very-secret"), std::string::npos);
}

TEST_F(Chat, OnlyTheMatchingGenerationCancelsAndTheTurnAnswersCancelled) {
  auto closed = std::make_shared<std::promise<bool>>();
  auto connection_closed = closed->get_future();
  model.push(silent(closed));
  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-cancel", 5));
  ASSERT_TRUE(model.server().wait_for_requests(1, testkit::kLongWait));
  // A worker task the turn has dispatched, waiting to continue it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(host.file("sessions.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 60'000);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO worker_tasks(tile_id, workspace_id, parent_session_id, turn_id, source_cwd, "
                         "spec_sha256, receipt_nonce, created_at, updated_at) SELECT 't-cancel', s.workspace_id, "
                         "t.session_id, t.id, '/', 'x', 'n-cancel', 1, 1 FROM turns t JOIN sessions s ON "
                         "s.id = t.session_id WHERE t.runtime_run_id = 'r-cancel'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_changes(db), 1);
  for (const json& generation : {json(4), json(-1), json(5.0), json("5"), json(nullptr)})
    EXPECT_EQ(invoke(host, "cancel_chat", json{{"generation", generation}})["result"], nullptr) << generation;
  EXPECT_EQ(connection_closed.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(invoke(host, "cancel_chat", json{{"generation", 5}})["result"], nullptr);
  EXPECT_EQ(answer_of(host, id)["result"], "(Cancelled)");
  ASSERT_EQ(connection_closed.wait_for(testkit::kLongWait), std::future_status::ready);
  EXPECT_TRUE(connection_closed.get());
  EXPECT_EQ(vorlith_testkit::sqlite_rows(db, "SELECT continuation_status FROM worker_tasks WHERE tile_id = 't-cancel'"),
            std::vector<std::string>{"cancelled"});
  EXPECT_EQ(vorlith_testkit::sqlite_rows(db, "SELECT stop_reason FROM turns WHERE runtime_run_id = 'r-cancel'"),
            std::vector<std::string>{"cancelled"});
  sqlite3_close_v2(db);
}

TEST_F(Chat, ANewerChatSupersedesTheOneThatWaits) {
  auto closed = std::make_shared<std::promise<bool>>();
  model.push(silent(closed));
  auto a = send_invoke(host, "invoke_chat_agent", chat_args(model, "run-a", 1));
  ASSERT_TRUE(model.server().wait_for_requests(1, testkit::kLongWait));
  model.push(ScriptedAnswer::saying({"B done."}));
  auto b = send_invoke(host, "invoke_chat_agent", chat_args(model, "run-b", 2));
  auto a_answer = answer_of(host, a);
  EXPECT_EQ(a_answer["result"], "(Cancelled)") << a_answer.dump();
  auto steer = invoke(host, "steer_chat", json{{"runId", "run-a"}, {"clientMessageId", "s"}, {"content", "x"}});
  EXPECT_EQ(steer["error"]["message"], "chat run run-a is not active");
  auto b_answer = answer_of(host, b);
  EXPECT_EQ(b_answer["result"], "B done.") << b_answer.dump();
}

TEST_F(Chat, PrepareShutdownMidTurnSucceeds) {
  auto closed = std::make_shared<std::promise<bool>>();
  model.push(silent(closed));
  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-stop", 1));
  ASSERT_TRUE(model.server().wait_for_requests(1, testkit::kLongWait));
  // A turn that takes longer than the host's quarter second to wind down is
  // answered "still stopping", retryable; the front end then asks again.
  auto prepared = host.call("prepare_shutdown");
  for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
       !prepared["ok"].get<bool>() &&
       (prepared["error"]["code"] == "backend_shutdown_pending" ||
        prepared["error"]["code"] == "machine_shutdown_pending") &&
       std::chrono::steady_clock::now() < until;)
    prepared = host.call("prepare_shutdown");
  EXPECT_EQ(prepared["result"], (json{{"prepared", true}})) << prepared.dump();
  EXPECT_EQ(answer_of(host, id)["result"], "(Cancelled)");
}

// Whether some process still holds open a TCP connection to `port` on this
// machine. The kernel's table changes when the client closes its socket, with
// no wait for the server's thread to notice: a closed client socket is
// orphaned (its inode reads 0) while it finishes its close.
bool a_client_holds_a_connection_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && inode != "0") return true;
  }
  return false;
}

TEST_F(Chat, TheDeadlineAnswersOnceTheTurnHasLetGoOfItsConnection) {
  auto closed = std::make_shared<std::promise<bool>>();
  auto connection_closed = closed->get_future();
  model.push(silent(closed));
  // The deadline is what is tested, so it has to fall while the model holds
  // the turn's request: a host too starved to send it by then is asked
  // again with twice the time.
  auto turn_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : model.server().requests()) n += r.body.find(R"("model":"m")") != std::string::npos;
    return n;
  };
  std::uint64_t deadline_ms = 1500;
  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-late", 1), deadline_ms);
  {
    // The table shows a connection while the client holds it: this test's own.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(model.server().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(a_client_holds_a_connection_to(model.server().port()));
    ::close(fd);
  }
  auto response = answer_of(host, id);
  for (; turn_requests() == 0 && deadline_ms < 60'000; response = answer_of(host, id)) {
    deadline_ms *= 2;
    id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-late-" + std::to_string(deadline_ms), 1),
                     deadline_ms);
  }
  EXPECT_EQ(response["error"]["message"], "backend operation deadline exceeded");
  // The answer waited for the turn: its connection was already closed.
  EXPECT_FALSE(a_client_holds_a_connection_to(model.server().port()));
  ASSERT_EQ(connection_closed.wait_for(testkit::kLongWait), std::future_status::ready);
  EXPECT_TRUE(connection_closed.get());
  std::vector<std::string> holds;
  for (int i = 0; i < 4; ++i) holds.push_back(send_invoke(host, "test_hold", json::object()));
  EXPECT_EQ(host.call("test_latch_entered", json{{"count", 4}})["result"]["entered"], true);
  host.call("test_latch_release");
  for (const auto& h : holds) EXPECT_EQ(answer_of(host, h)["result"], (json{{"released", true}}));
}

// The host's resident memory in KiB, from its status file.
long resident_kib(pid_t pid) {
  std::istringstream status(vorlith_testkit::read_proc(pid, "status").value_or(""));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The text of the result for `call_id` among a request's messages (the
// Anthropic style: tool_result blocks of a user message).
std::string tool_result_text(const json& messages, std::string_view call_id) {
  for (const auto& message : messages) {
    if (!message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& block : message["content"])
      if (block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == call_id)
        return block["content"].is_string() ? block["content"].get<std::string>() : block["content"].dump();
  }
  return {};
}

// The model asks for a name search and a content search, both unbounded,
// of a folder holding forty links to itself and one file; its next answer
// never comes. Each test ends that turn its own way.
class LinkLoopChat : public Chat {
 protected:
  void SetUp() override {
    Chat::SetUp();
    if (HasFatalFailure()) return;
    loop = scratch.path() + "/loop";
    std::filesystem::create_directory(loop);
    testkit::write_file(loop + "/note.txt", "the needle\n");
    for (int i = 0; i < 40; ++i) std::filesystem::create_directory_symlink(".", loop + "/l" + std::to_string(i));
    model.push(ScriptedAnswer::calling(
        {{"call-names", "search_files", {{"path", loop}, {"pattern", ""}, {"max_results", 1'000'000'000}}},
         {"call-lines", "search_content", {{"path", loop}, {"pattern", "needle"}, {"max_results", 1'000'000'000}}}}));
    model.push(silent(closed));
    resident_before = resident_kib(host.p.pid());
    ASSERT_GT(resident_before, 0);
  }

  // The host's memory stayed flat, and the turn left no worker taken: four
  // commands run at once.
  void expect_flat_and_free() {
    // Far below what a walk of the loop's forty to the sixth entries takes,
    // far above what a sanitised host moves by in a turn.
    EXPECT_LT(resident_kib(host.p.pid()) - resident_before, 256 * 1024);
    std::vector<std::string> holds;
    for (int i = 0; i < 4; ++i) holds.push_back(send_invoke(host, "test_hold", json::object()));
    EXPECT_EQ(host.call("test_latch_entered", json{{"count", 4}})["result"]["entered"], true);
    host.call("test_latch_release");
    for (const auto& h : holds) EXPECT_EQ(answer_of(host, h)["result"], (json{{"released", true}}));
  }

  testkit::TempDir scratch;
  std::string loop;
  std::shared_ptr<std::promise<bool>> closed = std::make_shared<std::promise<bool>>();
  long resident_before = 0;
};

TEST_F(LinkLoopChat, TheDeadlineAnswersATurnThatSearchedALinkLoop) {
  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-loop-late", 1), 3000);
  auto response = answer_of(host, id);
  EXPECT_EQ(response["error"]["message"], "backend operation deadline exceeded") << response.dump();
  expect_flat_and_free();
}

TEST_F(LinkLoopChat, CancellingAnswersATurnThatSearchedALinkLoop) {
  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-loop-cancel", 3));
  ASSERT_TRUE(model.server().wait_for_requests(2, testkit::kLongWait));
  // Each search read the folder once: the forty links and the file, and
  // the one line that holds the word.
  auto names = json::parse(tool_result_text(model.messages(1), "call-names"));
  EXPECT_EQ(names.size(), 41u) << names.dump();
  auto lines = json::parse(tool_result_text(model.messages(1), "call-lines"));
  EXPECT_EQ(lines.size(), 1u) << lines.dump();
  EXPECT_EQ(invoke(host, "cancel_chat", json{{"generation", 3}})["result"], nullptr);
  EXPECT_EQ(answer_of(host, id)["result"], "(Cancelled)");
  expect_flat_and_free();
}

TEST_F(Chat, AChatAndThreeHoldsFillTheWorkers) {
  auto closed = std::make_shared<std::promise<bool>>();
  auto release = std::make_shared<std::promise<void>>();
  ScriptedAnswer held = ScriptedAnswer::saying({"chat done"});
  held.before = [ready = release->get_future().share()](http::Exchange&) {
    ready.wait_for(testkit::kLongWait);
    return true;
  };
  model.push(held);
  auto chat = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-full", 1));
  ASSERT_TRUE(model.server().wait_for_requests(1, testkit::kLongWait));
  std::vector<std::string> holds;
  for (int i = 0; i < 3; ++i) holds.push_back(send_invoke(host, "test_hold", json::object()));
  ASSERT_EQ(host.call("test_latch_entered", json{{"count", 3}})["result"]["entered"], true);
  EXPECT_EQ(invoke(host, "invoke_chat_agent", chat_args(model, "r-extra", 2))["error"],
            (json{{"code", "backend_busy"},
                  {"message", "Application backend worker capacity is exhausted"},
                  {"retryable", true},
                  {"details", {{"command", "invoke_chat_agent"}}}}));
  release->set_value();
  EXPECT_EQ(answer_of(host, chat)["result"], "chat done");
  host.call("test_latch_release");
  for (const auto& h : holds) EXPECT_EQ(answer_of(host, h)["result"], (json{{"released", true}}));
}

TEST_F(Chat, AnOpenedFileIsGrantedOnceByResolveWorkspaceAction) {
  testkit::TempDir project;
  const std::string file = std::filesystem::canonical(project.path()).string() + "/opened.txt";
  testkit::write_file(file, "opened by the agent\n");
  model.push(ScriptedAnswer::calling({{"call-open", "open_file", {{"path", file}}}}));
  model.push(ScriptedAnswer::saying({"Opened."}));
  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-open", 1));
  std::string action_id;
  ASSERT_TRUE(wait_for_events(host, "r-open", [&](const std::vector<json>& events) {
    for (const auto& a : actions_of(events))
      if (a.contains("action_id") && a.dump().find("open_file") != std::string::npos) action_id = a["action_id"];
    return !action_id.empty();
  }));
  // Not readable before the front end resolves the action.
  EXPECT_FALSE(host.call("workspace_read_text_file", json{{"path", file}}).value("ok", true));
  auto resolved = invoke(host, "resolve_workspace_action", json{{"action_id", action_id}});
  EXPECT_EQ(resolved["result"], (json{{"isDirectory", false}, {"path", file}})) << host.p.stderr_text();
  EXPECT_TRUE(host.call("workspace_read_text_file", json{{"path", file}}).value("ok", false));
  EXPECT_EQ(invoke(host, "resolve_workspace_action", json{{"action_id", action_id}})["error"]["code"],
            "workspace_action_denied");
  json receipt = {{"action_id", action_id}, {"status", "completed"}, {"delivery", "confirmed"},
                  {"postcondition", "satisfied"}, {"observed_at_ms", 1}};
  EXPECT_EQ(invoke(host, "complete_terminal_action", receipt)["result"], true);
  EXPECT_EQ(invoke(host, "complete_terminal_action", receipt)["result"], false);
  EXPECT_EQ(answer_of(host, id)["result"], "Opened.");
  ASSERT_GE(model.request_count(), 2u);
  EXPECT_NE(model.messages(1).dump().find("completed"), std::string::npos);
}

TEST_F(Chat, ATerminalActionsReceiptIsTakenOnceAndIsTheNextToolResult) {
  model.push(ScriptedAnswer::calling({{"call-keys", "send_keys", {{"tile_id", "tile-1"}, {"keys", {"Enter"}}}}}));
  model.push(ScriptedAnswer::saying({"Sent."}));
  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-keys", 1));
  std::string action_id;
  ASSERT_TRUE(wait_for_events(host, "r-keys", [&](const std::vector<json>& events) {
    for (const auto& a : actions_of(events))
      if (a.value("__action", "") == "send_keys" && a.contains("action_id")) action_id = a["action_id"];
    return !action_id.empty();
  }));
  json receipt = {{"args",
                   {{"action_id", action_id}, {"status", "completed"}, {"delivery", "confirmed"},
                    {"postcondition", "keys-landed-in-tile-1"}, {"tile_id", "tile-1"}, {"observed_at_ms", 7}}}};
  EXPECT_EQ(invoke(host, "complete_terminal_action", receipt)["result"], true);
  EXPECT_EQ(invoke(host, "complete_terminal_action", receipt)["result"], false);
  EXPECT_EQ(answer_of(host, id)["result"], "Sent.");
  ASSERT_GE(model.request_count(), 2u);
  const std::string second = model.messages(1).dump();
  auto call_at = second.find("call-keys", second.find("call-keys") + 1);
  EXPECT_NE(second.find("keys-landed-in-tile-1", call_at == std::string::npos ? 0 : call_at), std::string::npos)
      << second;
}

// The host's peak resident memory so far, in KiB (VmHWM).
std::size_t peak_resident_kib(pid_t pid) {
  std::istringstream status(vorlith_testkit::read_proc(pid, "status").value_or(""));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A model that streams a 50 MiB answer: the host stops it at the limit a
// reply frame can carry, keeps its memory near that, answers the command
// once with an error that says so, and stores the turn as failed with that
// error, small, as its reply.
TEST_F(Chat, AnEndlessAnswerIsStoppedAndTheTurnFailsWithIt) {
  const std::string piece = std::string(64 * 1024 - 1, 'x') + "\n";
  constexpr std::size_t kTotal = 50u << 20;
  auto sent = std::make_shared<std::promise<std::size_t>>();
  ScriptedAnswer endless;
  endless.before = [piece, sent](http::Exchange& exchange) {
    const std::string event = http::render_text_delta(piece, WireStyle::Anthropic);
    std::size_t text = 0;
    if (exchange.start_stream())
      while (text < kTotal && exchange.send_chunk(event)) text += piece.size();
    if (text >= kTotal)
      exchange.send_chunk("event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
                          "\"end_turn\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n") &&
          exchange.end_stream();
    sent->set_value(text);
    return false;
  };
  model.push(endless);
  const std::size_t peak_before = peak_resident_kib(host.p.pid());
  ASSERT_GT(peak_before, 0u);

  auto id = send_invoke(host, "invoke_chat_agent", chat_args(model, "r-endless", 1));
  auto response = answer_of(host, id);
  ASSERT_FALSE(response.value("ok", true)) << response.dump().substr(0, 300);
  EXPECT_EQ(response["error"]["code"], "backend_error");
  const std::string error = "[PARSE_ERROR] Model answer exceeded the size limit of 2093056 bytes and was stopped";
  EXPECT_EQ(response["error"]["message"], error);
  auto server_sent = sent->get_future();
  ASSERT_EQ(server_sent.wait_for(testkit::kLongWait), std::future_status::ready);
  EXPECT_LT(server_sent.get(), kTotal);
  // Generous, for the sanitizers' own memory: the whole answer would be
  // hundreds of MiB.
  const std::size_t grown_kib = peak_resident_kib(host.p.pid()) - peak_before;
  EXPECT_LT(grown_kib, 160u * 1024) << "the host grew by " << grown_kib << " KiB";

  // Answered once: nothing more for that request behind a later answer.
  EXPECT_TRUE(host.call("host_status").value("ok", false));
  EXPECT_FALSE(host.p.response_for(id, 0ms));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(host.file("sessions.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 60'000);
  EXPECT_EQ(vorlith_testkit::sqlite_rows(db, "SELECT stop_reason FROM turns WHERE runtime_run_id = 'r-endless'"),
            std::vector<std::string>{"error"});
  auto replies = vorlith_testkit::sqlite_rows(
      db, "SELECT m.content_json FROM messages m JOIN turns t ON t.id = m.turn_id "
          "WHERE t.runtime_run_id = 'r-endless' AND m.role = 'assistant'");
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_LT(replies[0].size(), 1024u) << "a stored reply of " << replies[0].size() << " bytes";
  EXPECT_EQ(json::parse(replies[0]), (json{{"is_error", true}, {"text", error}, {"type", "Assistant"}}));
  sqlite3_close_v2(db);
}

// The group of a shell command the agent is running: the guard that leads
// it, the shell and its sleep. Zombies count as gone: whoever inherited
// them reaps them in its own time.
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0, pgid = 0;
    fields >> state >> parent >> pgid;
    if (pgid == group && state != "Z") members.push_back(std::stoi(name));
  }
  return members;
}

// A host killed while the agent runs a shell command takes the command's
// whole group with it.
TEST_F(Chat, AKilledHostTakesTheShellCommandsGroupWithIt) {
  testkit::TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  model.push(ScriptedAnswer::calling(
      {{"call-sleep", "run_shell_command",
        {{"command", "echo $$ >'" + pid_file + "'; sleep 600; true"}}}}));
  send_invoke(host, "invoke_chat_agent", chat_args(model, "r-sleep", 1));
  pid_t shell = 0;
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> shell);
  }));
  const std::string text = vorlith_testkit::read_proc(shell, "stat").value_or("");
  ASSERT_NE(text.rfind(')'), std::string::npos) << "the shell is still running";
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  pid_t parent = 0, group = 0;
  fields >> state >> parent >> group;
  ASSERT_GT(group, 1);
  // The shell and its sleep at least; a guard may lead them.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return live_members(group).size() >= 2; }));

  host.p.kill(SIGKILL);
  ASSERT_EQ(host.p.wait_exit(), -SIGKILL);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return live_members(group).empty(); }))
      << live_members(group).size() << " processes of the command's group still run";
  for (pid_t left : live_members(group)) ::kill(left, SIGKILL);
}

TEST_F(Chat, ListPersonasAnswersTheBuiltInsWhateverTheArguments) {
  auto response = invoke(host, "list_personas", 42);
  ASSERT_TRUE(response.value("ok", false)) << response.dump();
  const auto& list = response["result"];
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& p : list) {
    ids.push_back(p["id"]);
    EXPECT_EQ(p["avatar"], nullptr);
    EXPECT_EQ(p["is_default_preset"], true);
    EXPECT_EQ(p.size(), 8u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"orchestrate", "devops", "full"}));
}

}  // namespace
