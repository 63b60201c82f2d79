// The chat turn end to end against a scripted loopback provider and the
// process's session database: the durable turn and its notices, retries,
// cancellation, interruption, the stored transcript as history with
// recalled memory, and the memory work after a turn.
#include "vorlith_agent/chat/chat_turn.hpp"
#include "vorlith_agent/chat/run_state.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime_test_support.hpp"
#include "scripted_model.hpp"
#include "test_support.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/types/memory_policies.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace chat = vorlith_agent::chat;
namespace runtime = vorlith_agent::runtime;
using nlohmann::json;
using vorlith_agent::testing::db_rows;
using vorlith_agent::testing::ScriptedAnswer;
using vorlith_agent::testing::ScriptedModel;
using vorlith_core::types::MemoryPolicies;

// The before hook runs on the provider's side while the turn waits for its answer, which lets a
// test act in the middle of a model call.
ScriptedAnswer answer(std::string text, std::function<void(vorlith_testkit::http::Exchange&)> before = {}) {
  ScriptedAnswer a;
  a.text = std::move(text);
  a.before = std::move(before);
  return a;
}

// The session database and the memory policies belong to the process and outlive a test, so tests
// use their own run ids and query by session or run. The model, the project directory and the
// recorded output are new for each test.
class ChatTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlith_agent::testing::process_db();
    // Memory work is switched on only where a test looks at it.
    auto policies = MemoryPolicies::defaults();
    // Otherwise a successful turn would send a second request for extraction, which would use up a
    // scripted answer and change the request counts.
    policies.sync_turn.enabled = false;
    vorlith_core::memory_policy::set_policies(policies);
    std::filesystem::create_directories(project_.path() / "app");
  }
  void TearDown() override {
    // Background work may still be talking to model_, so it has to finish before the members are
    // destroyed and before the policies change under it.
    vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait);
    vorlith_core::memory_policy::set_policies(MemoryPolicies::defaults());
  }

  // A durable request of run `run` in this test's own workspace.
  chat::ChatTurnRequest request(std::string run, std::string text, std::int64_t generation = 0) {
    chat::ChatTurnRequest r;
    r.messages = {{"user", text}};
    // The sinks refer to the fixture and may be called from a thread other than the test's, so
    // they take the lock.
    r.token_sink = [this](std::string token) {
      std::lock_guard lock(mutex_);
      tokens_ += token;
    };
    r.action_sink = [this](std::string action) {
      std::lock_guard lock(mutex_);
      actions_.push_back(json::parse(action));
    };
    r.run_id = run;
    // The id is the same by default, so a second request for the same run and text counts as a
    // resend of the same message.
    r.client_message_id = "c1";
    auto state = chat::validate_run_request(run, static_cast<std::uint64_t>(generation), text);
    // A function that returns a value cannot use ASSERT_TRUE, so the check is an EXPECT.
    EXPECT_TRUE(state);
    r.run_state = *state;
    r.generation = generation;
    r.config = model_.config();
    vorlith_core::types::WorkspaceSnapshot snapshot;
    snapshot.active_project = (project_.path() / "app").string();
    r.workspace = snapshot;
    // The flag is shared: a test can keep its own pointer and set it after the request has been
    // moved into the turn.
    r.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    return r;
  }

  std::vector<json> actions() {
    // Returns a copy made under the lock, so the caller can go through it while more notices
    // arrive.
    std::lock_guard lock(mutex_);
    return actions_;
  }
  std::string session_of(const json& notice) const { return notice["session_id"].get<std::string>(); }
  std::vector<std::string> messages_of(const std::string& session) const {
    // hex() gives capital letters and the notices carry the session id in small ones, hence
    // upper(). The columns of a row come back joined by "|".
    return db_rows("SELECT role, content_json FROM messages WHERE hex(session_id) = upper('" + session +
                   "') ORDER BY seq");
  }
  std::vector<std::string> stop_reasons_of(const std::string& session) const {
    return db_rows("SELECT stop_reason FROM turns WHERE hex(session_id) = upper('" + session + "') ORDER BY turn_seq");
  }

  // Declared before the model, so it is constructed earlier and destroyed later than the server
  // the requests go to.
  vorlith_testkit::http::ProxyEnvironmentCleared proxies_;
  ScriptedModel model_{vorlith_providers::ProviderWireStyle::Anthropic};
  vorlith_testkit::TempDir project_{"vorlith-chat-turn"};
  std::mutex mutex_;
  std::string tokens_;
  std::vector<json> actions_;
};

TEST_F(ChatTurn, ADurableTurnStoresAndAnnouncesBothMessages) {
  model_.push(answer("Hello there"));
  EXPECT_EQ(chat::run_chat_blocking(request("r1", "hi")), chat::ChatResult("Hello there"));
  EXPECT_EQ(tokens_, "Hello there");
  auto notices = actions();
  ASSERT_EQ(notices.size(), 2u);
  const std::string session = session_of(notices[0]);
  // The first message of a new session gets seq 1, and inserted tells that this call stored it.
  EXPECT_EQ(notices[0], json({{"__action", "message_persisted"}, {"client_message_id", "c1"}, {"inserted", true},
                              {"role", "user"}, {"seq", 1}, {"session_id", session}}));
  EXPECT_EQ(notices[1]["role"], "assistant");
  EXPECT_EQ(notices[1]["seq"], 2);
  EXPECT_EQ(messages_of(session), (std::vector<std::string>{R"(user|{"text":"hi","type":"User"})",
                                                           R"(assistant|{"text":"Hello there","type":"Assistant"})"}));
  EXPECT_EQ(stop_reasons_of(session), std::vector<std::string>{"end_turn"});

  // The same run, message and generation again: the same turn, the user
  // message found stored, a second answer.
  actions_.clear();
  model_.push(answer("Again"));
  EXPECT_EQ(chat::run_chat_blocking(request("r1", "hi")), chat::ChatResult("Again"));
  notices = actions();
  ASSERT_EQ(notices.size(), 2u);
  // The resent message is reported again with its old seq, but as not inserted. The session then
  // holds three rows: the question and two answers.
  EXPECT_EQ(notices[0]["inserted"], false);
  EXPECT_EQ(notices[0]["seq"], 1);
  EXPECT_EQ(messages_of(session).size(), 3u);
  EXPECT_EQ(db_rows("SELECT count(*) FROM messages WHERE role = 'user' AND hex(session_id) = upper('" + session + "')"),
            std::vector<std::string>{"1"});
  // The model saw the stored transcript, not a second copy of the message.
  EXPECT_EQ(model_.messages(1).size(), 2u);

  // Another generation of the run cannot bind the run's turn.
  EXPECT_EQ(chat::run_chat_blocking(request("r1", "hi", 1)),
            chat::ChatResult(std::unexpected("failed to bind the requested durable chat session")));
  // The refused generation fails while binding, before any model call, so the count stays at the
  // two answered requests.
  EXPECT_EQ(model_.request_count(), 2u);
}

TEST_F(ChatTurn, AFailingModelStoresTheErrorAndEndsTheTurnAsError) {
  model_.server();  // exhausted script: every request answers 500
  auto result = chat::run_chat_blocking(request("r-error", "hi"));
  ASSERT_FALSE(result);
  const auto notices = actions();
  // The error is announced like an answer: one notice for the user message and one for the stored
  // failure.
  ASSERT_EQ(notices.size(), 2u);
  const std::string session = session_of(notices[0]);
  const auto rows = messages_of(session);
  ASSERT_EQ(rows.size(), 2u);
  // The stored text is the same error the caller receives, and is_error sets it apart from a
  // normal answer.
  EXPECT_EQ(rows[1], "assistant|" + vorlith_core::json::dump_compact(
                                        json{{"is_error", true}, {"text", result.error()}, {"type", "Assistant"}}));
  EXPECT_EQ(stop_reasons_of(session), std::vector<std::string>{"error"});
}

TEST_F(ChatTurn, ACancelledTurnIsStoredAsCancelledAndStartsNoMemoryWork) {
  auto policies = MemoryPolicies::defaults();
  // The default policies have the extraction switched on, so the request count at the end really
  // shows that a cancelled turn does not start it.
  vorlith_core::memory_policy::set_policies(policies);
  auto r = request("r-cancel", "hi");
  // Taken before the request is moved into the call, so that the hook can set the flag while the
  // model call is pending.
  auto cancel = r.cancel_flag;
  std::atomic<bool> closed{false};
  model_.push(answer("late", [cancel, &closed](vorlith_testkit::http::Exchange& exchange) {
    cancel->store(true);
    // Held until the turn has given up on the call and closed it.
    closed = exchange.wait_for_close(vorlith_testkit::kLongWait);
  }));
  // Cancelling is reported as a value and not as an error.
  EXPECT_EQ(chat::run_chat_blocking(std::move(r)), chat::ChatResult("(Cancelled)"));
  // The turn can return while the hook is still finishing. The hook writes to the local flag, so
  // the test must not go on before it is done.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return closed.load(); }));
  const auto notices = actions();
  ASSERT_EQ(notices.size(), 2u);
  const std::string session = session_of(notices[0]);
  EXPECT_EQ(stop_reasons_of(session), std::vector<std::string>{"cancelled"});
  // Extraction would run after the turn has returned, so counting the requests without this wait
  // could miss it.
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  EXPECT_EQ(model_.request_count(), 1u);
}

// Whether a model call's thread still runs in this process.
bool model_call_running() {
  DIR* dir = ::opendir("/proc/self/task");
  // Without a readable task directory no thread can be seen, and the answer is then that no call
  // is running.
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread may end between listing it and opening its file. The name then stays empty and
    // simply does not match.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 characters of a thread name, and this prefix is exactly 15 long, so a
    // longer name would be cut to it.
    found |= name.starts_with("vorlith-model-c");
  }
  ::closedir(dir);
  return found;
}

TEST_F(ChatTurn, ATurnAbandonedDuringTheModelCallIsInterrupted) {
  // The first latch tells the test that the provider has the request; the second holds the answer
  // back until the caller has given up.
  std::latch asked(1);
  std::latch release(1);
  model_.push(answer("never seen", [&](auto&) {
    asked.count_down();
    release.wait();
  }));
  // Held by pointer so that the test can choose when the context, and the suspended turn inside
  // it, is destroyed.
  auto io = std::make_unique<boost::asio::io_context>();
  boost::asio::co_spawn(*io, chat::run_chat(request("r-abandon", "hi")), boost::asio::detached);
  std::thread runner([&] { io->run(); });
  // From here on the turn is known to be inside the model call, so stopping the context abandons
  // it at that point.
  asked.wait();
  // The caller gives up: its context stops and goes with the turn in it.
  io->stop();
  // After the join no thread runs the context, so the turn cannot continue past the call.
  runner.join();
  release.count_down();
  // The thread of the model call outlives the stopped context for a while. It has to end before
  // the context is destroyed.
  ASSERT_TRUE(vorlith_testkit::wait_until([] { return !model_call_running(); }, vorlith_testkit::kLongWait));
  // Destroying the context destroys the unfinished turn with it, and the checks below look at what
  // that leaves in the database.
  io.reset();

  const auto notices = actions();
  // The interruption is stored but not announced, so the user message is the one notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["role"], "user");
  const std::string session = session_of(notices[0]);
  EXPECT_EQ(messages_of(session),
            (std::vector<std::string>{
                R"(user|{"text":"hi","type":"User"})",
                R"(assistant|{"type":"Assistant","text":"Agent turn interrupted before completion.","is_error":true})"}));
  EXPECT_EQ(stop_reasons_of(session), std::vector<std::string>{"interrupted"});
}

TEST_F(ChatTurn, AFailureAfterBindingIsInterruptedAndOneBeforeLeavesNothing) {
  auto closed = request("r-closed", "hi");
  // Closing the input lets the turn get as far as binding and then refuses it, which gives a
  // failure with a turn already in the database.
  runtime::close_run_input(*closed.run_state);
  EXPECT_EQ(chat::run_chat_blocking(std::move(closed)),
            chat::ChatResult(std::unexpected("chat run is no longer accepting input")));
  EXPECT_TRUE(actions().empty());
  // The join lists the messages of that turn: there is just the interruption, because the user
  // message was not stored before the refusal.
  EXPECT_EQ(db_rows("SELECT t.stop_reason, m.content_json FROM turns t JOIN messages m ON m.turn_id = t.id WHERE "
                    "t.runtime_run_id = 'r-closed'"),
            std::vector<std::string>{
                R"(interrupted|{"type":"Assistant","text":"Agent turn interrupted before completion.","is_error":true})"});

  auto bad = request("r-instructions", "hi");
  bad.config.custom_instructions = "use \x1b colours";
  EXPECT_EQ(chat::run_chat_blocking(std::move(bad)),
            chat::ChatResult(std::unexpected("Global Agent instructions contain unsupported control characters")));
  // The instructions are checked before the turn is bound, so this failure leaves no turn that
  // would need an ending.
  EXPECT_EQ(db_rows("SELECT count(*) FROM turns WHERE runtime_run_id = 'r-instructions'"), std::vector<std::string>{"0"});
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ChatTurn, TheHistoryIsTheSessionsTranscriptWithRecallBeforeTheLastUserMessage) {
  model_.push(answer("First answer"));
  ASSERT_TRUE(chat::run_chat_blocking(request("r-a", "set up the build")));
  const std::string session = session_of(actions().at(0));

  // An approved memory of the Full persona that the next question finds.
  auto db = vorlith_agent::testing::process_db();
  vorlith_persistence::session_db::MemoryCandidateInput memory;
  memory.namespace_ = "persona:full";
  memory.content = "The project builds with pnpm workspaces";
  memory.kind = "fact";
  memory.source_kind = "manual";
  // The hash is derived from the content, so the content has to be set before it.
  memory.dedupe_hash = vorlith_persistence::session_db::memory_dedupe_hash(memory.content);
  memory.confidence = 1;
  auto submitted = vorlith_persistence::session_db::submit_memory_candidate(db, memory);
  ASSERT_TRUE(submitted);
  // Throws if the candidate was not newly inserted, which ends the test here instead of approving
  // something else.
  const auto& inserted = std::get<vorlith_persistence::session_db::CandidateSubmitOutcome::Inserted>(submitted->value);
  vorlith_persistence::session_db::CandidateApproval approval;
  ASSERT_TRUE(
      vorlith_persistence::session_db::approve_memory_candidate(db, vorlith_core::hex_lower(inserted.id), approval));

  model_.push(answer("Second answer"));
  // Shares "pnpm" and "workspaces" with the memory above, so that recall has something to match.
  auto second = request("r-b", "which pnpm workspaces exist?");
  // A new run continues the first run's session. The id "c1" is already stored there, so the new
  // question needs its own.
  second.requested_session_id = session;
  second.client_message_id = "c2";
  auto second_result = chat::run_chat_blocking(std::move(second));
  ASSERT_EQ(second_result, chat::ChatResult("Second answer")) << (second_result ? *second_result : second_result.error());

  const json sent = model_.messages(1);
  // Five messages: two from the first turn, the recall pair, and the new question, which stays
  // last.
  ASSERT_EQ(sent.size(), 5u) << sent.dump();
  EXPECT_EQ(sent[0], json({{"role", "user"}, {"content", "set up the build"}}));
  EXPECT_EQ(sent[1], json({{"role", "assistant"}, {"content", "First answer"}}));
  EXPECT_EQ(sent[2]["role"], "user");
  // The memory is looked for inside the message, so the wording around it is left open.
  EXPECT_NE(sent[2]["content"].get<std::string>().find("The project builds with pnpm workspaces"), std::string::npos);
  EXPECT_EQ(sent[3], json({{"role", "assistant"}, {"content", "Noted."}}));
  EXPECT_EQ(sent[4], json({{"role", "user"}, {"content", "which pnpm workspaces exist?"}}));
}

// The run takes steers once its turn is bound, before the turn has read its
// stored history: a steer stored in that gap is in the history the model
// gets, and the loop must not add it again from the run's queue.
TEST_F(ChatTurn, ASteerStoredBeforeTheHistoryIsReadReachesTheModelOnce) {
  // The second answer is there for a steer that is sent again: an additional round would then
  // succeed and show up in the request count instead of failing for lack of a script.
  model_.push(answer("Done."));
  model_.push(answer("Answered the steer again."));
  auto r = request("r-steer", "hi");
  auto run = r.run_state;
  // The original sink is kept and called from the new one, so notices are still recorded. Both
  // copies are taken before the request is moved away.
  auto record = r.action_sink;
  std::optional<std::expected<chat::SteerReceipt, std::string>> steered;
  r.action_sink = [&steered, run, record](std::string action) {
    // The notice for the stored user message marks the gap: the turn is bound and the history is
    // not read yet. The check of steered keeps the steer to a single one.
    const bool user_stored = !steered && json::parse(action).value("role", "") == "user";
    record(action);
    if (user_stored) steered = chat::steer_chat(*run, "s1", "and the weather");
  };
  EXPECT_EQ(chat::run_chat_blocking(std::move(r)), chat::ChatResult("Done."));
  ASSERT_TRUE(steered && *steered) << (steered ? steered->error() : "no steer");
  EXPECT_EQ(model_.request_count(), 1u);
  // An equal first and last position rules out a second copy, but it also holds when the text is
  // missing, so the next check asks for its presence.
  EXPECT_EQ(model_.messages(0).dump().find("and the weather"), model_.messages(0).dump().rfind("and the weather"));
  EXPECT_NE(model_.messages(0).dump().find("and the weather"), std::string::npos) << model_.messages(0).dump();
}

TEST_F(ChatTurn, ASuccessfulTurnHandsItsExchangeToTheSyncTurnExtraction) {
  vorlith_core::memory_policy::set_policies(MemoryPolicies::defaults());
  model_.push(answer("Done."));
  // The script is used in order: the chat turn takes the first answer, and the extraction that
  // follows it takes this one.
  model_.push(answer(R"({"candidates":[{"content":"Uses pnpm","kind":"fact","confidence":0.9}]})"));
  ASSERT_TRUE(chat::run_chat_blocking(request("r-memory", "we use pnpm")));
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  ASSERT_EQ(model_.request_count(), 2u);
  const json extraction = model_.bodies()[1];
  EXPECT_EQ(extraction["system"], std::string(vorlith_agent::compaction::kExtractorPrompt));
  // Both sides of the exchange go into a single user message, each under a heading with its role.
  EXPECT_EQ(extraction["messages"][0]["content"], "## user\nwe use pnpm\n\n## assistant\nDone.\n\n");
  const std::string session = session_of(actions().at(0));
  // The candidate is stored with a confidence of 0.4 although the model claimed 0.9, so the
  // model's figure is not taken over as it stands.
  EXPECT_EQ(db_rows("SELECT content, confidence, source_kind FROM memory_candidates WHERE hex(source_session_id) = "
                    "upper('" + session + "')"),
            std::vector<std::string>{"Uses pnpm|0.4|sync_turn"});
}

}  // namespace
