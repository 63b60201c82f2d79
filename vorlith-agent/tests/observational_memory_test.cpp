// Observation tasks against a real session database and a loopback model
// provider: which session a task observes, the observer's and reflector's
// requests, what they store, and what each failure leaves behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "memory_test_support.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/observational_memory.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/types/memory_policies.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace om = vorlith_agent::observational_memory;
using nlohmann::json;
using vorlith_core::types::AgentApiConfig;
using vorlith_core::types::MemoryPolicies;
using vorlith_persistence::session_db::RowId;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// Seeds sessions and exchanges, scripts a streaming provider inside the process, runs an observer
// or reflector pass against it, and compares the requests received with the rows left behind. The
// state tables carry the shared bookkeeping: how far a session has been observed, and which owner
// holds the lease until when. Direct calls finish before they return, so their results can be read
// at once. Tests that change a lease in mid-call run the pass on a second thread and hold the
// provider at a gate, and those that start background work wait for it to go idle first.
std::string hex(const RowId& id) { return vorlith_core::hex_lower(id); }

// Fifteen zero bytes and then the number, so session ids sort in numeric order and are easy to
// write in expected values.
RowId id_of(std::uint8_t last) {
  RowId id{};
  id[15] = last;
  return id;
}

// One streamed Anthropic answer.
std::string anthropic_reply(std::string_view text, std::string_view stop = "end_turn") {
  // Builds one server-sent event. The type stands both in the event line and inside the data, and
  // the blank line at the end closes the event.
  auto event = [](std::string_view type, json data) {
    data["type"] = type;
    return "event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n";
  };
  // The stop reason travels apart from the text, so a test can send a stream that ends properly
  // and still marks its answer as cut off, as "max_tokens" does.
  return event("content_block_delta", {{"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         event("message_delta", {{"delta", {{"stop_reason", stop}}}}) + event("message_stop", json::object());
}

// Opened by the test when the provider may answer.
class Gate {
 public:
  // The flag is set under the mutex so that a waiter cannot test it, miss the notification and
  // then sleep. It stays set, so a wait that begins after open returns at once.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Gives up after kLongWait and returns false, so a test that fails to open the gate does not
  // hold the server thread forever.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, vorlith_testkit::kLongWait, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Observation : public vorlith_agent::testing::SessionDbFixture {
 protected:
  void SetUp() override {
    vorlith_core::memory_policy::set_policies(MemoryPolicies::defaults());
    // The second workspace exists so that a test can show that sessions outside the task's own
    // workspace are left alone.
    exec("INSERT INTO workspaces (id, name, absolute_path, created_at, last_seen_at) VALUES "
         "('w', 'Work', '/w', 1, 1), ('v', 'Other', '/v', 1, 1);");
  }
  void TearDown() override { vorlith_core::memory_policy::set_policies(MemoryPolicies::defaults()); }

  // The provider answers every request with `reply(n)` for the n-th one.
  void serve(std::function<std::string(std::size_t)> reply, std::string stop = "end_turn") {
    // Replaces any earlier server, so requests() starts again from zero. served_ is not reset, so
    // the n given to the reply goes on counting across the servers of one test.
    server_.emplace([this, reply = std::move(reply), stop](Exchange& exchange) {
      std::size_t n;
      {
        // The lock covers just the counter and is released before the hook runs, so a request held
        // at a gate does not block the counting of another.
        std::lock_guard lock(served_mutex_);
        n = served_++;
      }
      // Runs before the first byte goes out, so a gate in the hook holds back the whole answer,
      // headers of the stream included.
      if (on_request_) on_request_(n);
      exchange.start_stream();
      exchange.send_chunk(anthropic_reply(reply(n), stop));
      exchange.end_stream();
    });
  }
  // Needs a running server, so call serve first, even in a test that expects no request.
  AgentApiConfig config() const {
    AgentApiConfig config;
    config.provider = "anthropic";
    config.model = "claude-sonnet-4-6";
    config.api_key = "test-key";
    config.base_url = server_->origin();
    return config;
  }
  json request(std::size_t n) const { return json::parse(server_->requests().at(n).body); }
  std::size_t requests() const { return server_->request_count(); }

  void session(std::uint8_t id, std::string_view agent = "rozozozez", std::string_view workspace = "w") {
    // All sessions start at time 1. What makes one newer than another in these tests is the time
    // given to its messages.
    exec(fmt::format("INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, "
                     "device_id) VALUES (x'{}', '{}', '{}', 'p', 'm', 'active', 1, 'd')",
                     hex(id_of(id)), workspace, agent));
  }
  // One completed exchange of `chars` characters, at time `at`.
  void exchange(std::uint8_t id, std::size_t chars, std::int64_t at = 1) {
    const std::string s = hex(id_of(id));
    // 28 fixed digits, two for the session and two for the turn number make the 32 digits of a
    // 16-byte id: the first turn of session 1 ends in 0101. The counter is raised here and read
    // again below as turn_seq.
    const std::string turn = fmt::format("{}{:02x}{:02x}", std::string(28, 'e'), id, ++turns_[id]);
    // Each message takes the session's highest seq plus one. The aggregate returns a row even when
    // the session has no messages, and COALESCE then makes the first seq 1. printf repeats one
    // character to the wanted length: 2600 characters become 1300 from the user and 1300 from the
    // assistant, an odd one going to the assistant.
    exec(fmt::format(
        "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, stop_reason) "
        "VALUES (x'{0}', x'{1}', {4}, 1, 1, 'end_turn');"
        "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at) "
        "SELECT randomblob(16), x'{1}', x'{0}', COALESCE(max(seq), 0) + 1, 'user', "
        "json_object('text', printf('%.{2}c', 'u')), {3} FROM messages WHERE session_id = x'{1}';"
        "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at) "
        "SELECT randomblob(16), x'{1}', x'{0}', COALESCE(max(seq), 0) + 1, 'assistant', "
        "json_object('text', printf('%.{5}c', 'a')), {3} FROM messages WHERE session_id = x'{1}';",
        turn, s, chars / 2, at, turns_[id], chars - chars / 2));
  }
  // `count` observations of session 1 in workspace w.
  void observations(int count, std::size_t size = 100) {
    // The running number serves as id, sequence range and creation time, so observation 1 is the
    // oldest. A second call needs the table emptied first, as the ids start again at 1.
    for (int i = 1; i <= count; ++i)
      exec(fmt::format("INSERT INTO om_observations (id, workspace_id, session_id, from_seq, to_seq, content, model, "
                       "provider, created_at) VALUES (x'{:032x}', 'w', x'{}', {}, {}, printf('%.{}c', 'o'), 'm', 'p', "
                       "{})",
                       i, hex(id_of(1)), i, i, size, i));
  }
  // Shows progress, owner and whether a lease time is set, as in "2|NULL|0". The time is reduced
  // to 0 or 1 because its exact value depends on the clock. "none" means that the session has no
  // state row.
  std::string state(std::uint8_t id) {
    auto found = rows("SELECT last_seq, lease_owner, lease_until > 0 FROM om_observation_state WHERE session_id = x'" +
                      hex(id_of(id)) + "'");
    return found.empty() ? "none" : found[0];
  }
  // Reading empties the log, so warnings without the [om] prefix are dropped here and cannot be
  // fetched later.
  std::vector<std::string> om_warnings() {
    std::vector<std::string> out;
    for (auto& w : warnings())
      if (w.starts_with("[om]")) out.push_back(w);
    return out;
  }

  vorlith_testkit::http::ProxyEnvironmentCleared proxies_;
  std::optional<LoopbackServer> server_;
  // Read on the server's side without a lock, so tests set it before they start the call that
  // leads to a request.
  std::function<void(std::size_t)> on_request_;
  std::mutex served_mutex_;
  std::size_t served_ = 0;
  std::map<std::uint8_t, int> turns_;
};

TEST_F(Observation, TheObserverAsksTheSmallModelAndStoresItsAnswer) {
  session(1);
  exchange(1, 2'600);
  serve([](std::size_t) { return "  The user prefers pnpm.  "; });
  om::claim_and_backfill(config(), std::string("w"), *db, id_of(1));

  ASSERT_EQ(requests(), 1u);
  const json body = request(0);
  // The configuration names a different, larger model. The observer replaces it with this one but
  // keeps the provider and address.
  EXPECT_EQ(body["model"], "claude-haiku-4-5-20251001");
  EXPECT_EQ(body["max_tokens"], 1100);
  EXPECT_EQ(body["system"], std::string(om::kObserverPrompt));
  // The length pins the prompt, so an unintended edit to it shows up here.
  EXPECT_EQ(om::kObserverPrompt.size(), 714u);
  EXPECT_TRUE(body["tools"].is_null());
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const std::string content = body["messages"][0]["content"];
  // One exchange is two messages, hence the range 1..2. Only the head is compared, as the filler
  // text after it carries no meaning.
  const std::string head = "Source session: " + hex(id_of(1)) +
                           ". Source sequence: 1..2. Summarize this transcript as historical evidence:\n\n[user seq=1]\n";
  EXPECT_EQ(content.substr(0, head.size()), head);

  // The blanks around the answer are gone in the stored row, and the model recorded is the one
  // actually asked.
  EXPECT_EQ(rows("SELECT workspace_id, from_seq, to_seq, content, model, provider, kind FROM om_observations"),
            std::vector<std::string>{"w|1|2|The user prefers pnpm.|claude-haiku-4-5-20251001|anthropic|observation"});
  // Progress moves to the last sequence observed and the lease is given up in the end.
  EXPECT_EQ(state(1), "2|NULL|0");
  EXPECT_EQ(om_warnings(), std::vector<std::string>{});
}

TEST_F(Observation, ATaskObservesItsOwnSessionOrElseTheNewestOtherOne) {
  struct Case {
    std::string name;
    std::size_t own_chars;
    std::optional<std::string> workspace;
    std::vector<std::uint8_t> observed;  // sessions with an observation afterwards
  };
  // In the second case session 3 wins: session 4 is newer but of type chat, session 5 belongs to
  // workspace v, and session 2 is older. The third case has the same sessions, yet without a
  // workspace there is nowhere to look for another one.
  const Case cases[] = {
      {"own session long enough", 2'000, "w", {1}},
      {"own too short: newest other, a chat session", 1'000, "w", {3}},
      {"no workspace: own only", 1'000, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The cases reuse the same session ids, so all rows go, dependent tables before the sessions
    // they refer to. Clearing turns_ makes the turn numbers start again at 1.
    exec("DELETE FROM om_observations; DELETE FROM om_observation_state; DELETE FROM messages; DELETE FROM turns;"
         "DELETE FROM sessions;");
    turns_.clear();
    session(1);
    exchange(1, c.own_chars, 500);
    session(2, "codex");
    exchange(2, 3'000, 100);
    session(3, "rozozozez");
    exchange(3, 3'000, 300);
    session(4, "chat");
    exchange(4, 3'000, 900);
    session(5, "rozozozez", "v");
    exchange(5, 3'000, 900);
    // A new server for each case lets the request count below speak for that case alone.
    serve([](std::size_t) { return "observed"; });
    om::claim_and_backfill(config(), c.workspace, *db, id_of(1));
    std::vector<std::string> expected;
    for (auto id : c.observed) expected.push_back(hex(id_of(id)));
    EXPECT_EQ(rows("SELECT lower(hex(session_id)) FROM om_observations ORDER BY session_id"), expected) << c.name;
    EXPECT_EQ(requests(), c.observed.size()) << c.name;
  }
}

TEST_F(Observation, ALiveLeaseMeansNoClaimAndNoRequest) {
  session(1);
  exchange(1, 2'600);
  // The lease runs until a time far in the future, so it counts as live whenever the test is run.
  exec("INSERT INTO om_observation_state VALUES (x'" + hex(id_of(1)) + "', 0, 'someone', 9000000000000)");
  serve([](std::size_t) { return "observed"; });
  om::claim_and_backfill(config(), std::nullopt, *db, id_of(1));
  EXPECT_EQ(requests(), 0u);
  // The foreign lease must stay exactly as it was: same owner, same progress, still set.
  EXPECT_EQ(state(1), "0|someone|1");
}

TEST_F(Observation, ObserverFailuresOnlyLogAndFreeTheLease) {
  struct Case {
    std::string name;
    std::string reply;
    std::string stop;
    std::string warning;
  };
  // The first two replies are rejected before anything is written: one is empty once trimmed, the
  // other reads as complete but its stop reason says otherwise. The third passes that check and is
  // refused on writing for its length, hence the different warning.
  const Case cases[] = {
      {"blank", " \n ", "end_turn", "[om] observer failed, timed out or returned incomplete output"},
      {"cut off", "looks complete.", "max_tokens", "[om] observer failed, timed out or returned incomplete output"},
      {"too long", std::string(4'001, 'x'), "end_turn",
       "[om] observation write failed: schema: invalid observation content"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM om_observation_state; DELETE FROM messages; DELETE FROM turns; DELETE FROM sessions;");
    turns_.clear();
    session(1);
    exchange(1, 2'600);
    serve([&](std::size_t) { return c.reply; }, c.stop);
    om::claim_and_backfill(config(), std::nullopt, *db, id_of(1));
    EXPECT_EQ(om_warnings(), std::vector<std::string>{c.warning}) << c.name;
    // Progress stays at 0, so the same messages can be observed by a later task, and the freed
    // lease does not stand in its way.
    EXPECT_EQ(state(1), "0|NULL|0") << c.name;
    EXPECT_EQ(rows("SELECT count(*) FROM om_observations"), std::vector<std::string>{"0"}) << c.name;
  }
}

TEST_F(Observation, ALeaseRetakenDuringASlowReplyIsLeftToItsNewOwner) {
  session(1);
  exchange(1, 2'600);
  Gate gate;
  // Tells the test that the request has arrived. A promise can be fulfilled once, so the hook
  // relies on the task sending a single request.
  std::promise<void> entered;
  on_request_ = [&](std::size_t) {
    entered.set_value();
    gate.wait();
  };
  serve([](std::size_t) { return "late observation"; });
  // The call blocks until the provider answers, so it needs a thread of its own while the test
  // changes the lease.
  std::thread task([&] { om::claim_and_backfill(config(), std::nullopt, *db, id_of(1)); });
  // By the time the request arrives the task has claimed its lease. Changing the row any earlier
  // would test the claim and not the write.
  ASSERT_EQ(entered.get_future().wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  // The lease lapsed and another task took the session.
  exec("UPDATE om_observation_state SET lease_owner = 'other', lease_until = 9000000000000");
  gate.open();
  task.join();
  EXPECT_EQ(om_warnings(), std::vector<std::string>{
                               "[om] observation write failed: integrity: observation lease or source range changed"});
  // The task must neither store its late answer nor release a lease that now belongs to someone
  // else.
  EXPECT_EQ(state(1), "0|other|1");
  EXPECT_EQ(rows("SELECT count(*) FROM om_observations"), std::vector<std::string>{"0"});
}

TEST_F(Observation, AModelCallIsBoundedByTheTimeout) {
  session(1);
  exchange(1, 2'600);
  Gate gate;
  on_request_ = [&](std::size_t) { gate.wait(); };
  serve([](std::size_t) { return "too late"; });
  // The short limit has to run out while the gate is still closed. It is shared state and is put
  // back right after the call, so that later tests get the normal limit.
  om::set_model_timeout_for_tests(std::chrono::milliseconds(200));
  om::claim_and_backfill(config(), std::nullopt, *db, id_of(1));
  om::set_model_timeout_for_tests(om::kModelTimeout);
  gate.open();
  // The provider's thread may still be inside the gate the call gave up on:
  // it ends before the gate goes.
  server_.reset();
  EXPECT_EQ(om_warnings(), std::vector<std::string>{"[om] observer failed, timed out or returned incomplete output"});
  // A timeout ends like a bad answer: no progress is recorded and the lease is free again.
  EXPECT_EQ(state(1), "0|NULL|0");
}

TEST_F(Observation, TheReflectorCondensesOnlyEnoughObservations) {
  session(1);
  observations(15);
  serve([](std::size_t) { return "condensed"; });
  // Fifteen observations are too few, and the pass stops so early that it does not even create a
  // state row. The next test shows that sixteen are enough.
  om::run_reflector("w", "owner-1", *db, config());
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(rows("SELECT count(*) FROM om_reflection_state"), std::vector<std::string>{"0"});

  exec("DELETE FROM om_observations;");
  observations(40);
  om::run_reflector("w", "owner-1", *db, config());
  ASSERT_EQ(requests(), 1u);
  const json body = request(0);
  EXPECT_EQ(body["max_tokens"], 2200);
  EXPECT_EQ(body["system"], std::string(om::kReflectorPrompt));
  EXPECT_EQ(om::kReflectorPrompt.size(), 532u);
  const std::string input = body["messages"][0]["content"];
  // Each observation is one line of JSON, so 32 newlines mean that 32 of the 40 were taken. The
  // first line holds id 1, the oldest.
  EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), 32);
  EXPECT_TRUE(input.starts_with(fmt::format(R"({{"id":"{:032x}","workspace_id":"w","workspace_name":"Work",)", 1)));
  EXPECT_LE(input.size(), 48'000u);

  // A reflection stands for many ranges, so its own sequence range is 0 to 0.
  EXPECT_EQ(rows("SELECT kind, from_seq, to_seq, content FROM om_observations WHERE kind = 'reflection'"),
            std::vector<std::string>{"reflection|0|0|condensed"});
  // One link for each source, and the same 32 sources are retired. The other 8 observations stay
  // in use for a later pass.
  EXPECT_EQ(rows("SELECT count(*) FROM om_observation_links"), std::vector<std::string>{"32"});
  EXPECT_EQ(rows("SELECT count(*) FROM om_observations WHERE retired_at IS NOT NULL"), std::vector<std::string>{"32"});
  EXPECT_EQ(rows("SELECT lease_owner, lease_until FROM om_reflection_state"), std::vector<std::string>{"NULL|0"});
  EXPECT_EQ(om_warnings(), std::vector<std::string>{});
}

TEST_F(Observation, ReflectorFailuresWriteNothingAndFreeTheLease) {
  session(1);
  observations(16);
  // Sixteen observations of 100 characters make 1600, so a reply of 1600 saves nothing and is
  // refused as non-compressing.
  serve([](std::size_t) { return std::string(1'600, 'r'); });
  om::run_reflector("w", "owner-1", *db, config());
  EXPECT_EQ(om_warnings(),
            std::vector<std::string>{"[om] reflection write rejected: schema: invalid or non-compressing reflection"});

  // A deletion during the call raises the revision.
  Gate gate;
  std::promise<void> entered;
  on_request_ = [&](std::size_t) {
    entered.set_value();
    gate.wait();
  };
  // The refused reflection retired nothing, so the same sixteen observations are available for a
  // second attempt with an acceptable answer.
  serve([](std::size_t) { return "condensed"; });
  std::thread task([&] { om::run_reflector("w", "owner-1", *db, config()); });
  ASSERT_EQ(entered.get_future().wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  // The state row remains from the first attempt. The update has to fall between the claim and the
  // write, which is why it waits for the request and precedes the opening of the gate.
  exec("UPDATE om_reflection_state SET revision = revision + 1, lease_owner = NULL, lease_until = 0");
  gate.open();
  task.join();
  EXPECT_EQ(om_warnings(),
            std::vector<std::string>{"[om] reflection write rejected: integrity: reflection lease changed"});
  EXPECT_EQ(rows("SELECT count(*) FROM om_observations WHERE kind = 'reflection' OR retired_at IS NOT NULL"),
            std::vector<std::string>{"0"});
  // Revision 1 is the test's own increment. The rejected task added nothing to it and did not
  // touch the lease.
  EXPECT_EQ(rows("SELECT revision, lease_owner, lease_until FROM om_reflection_state"),
            std::vector<std::string>{"1|NULL|0"});
}

TEST_F(Observation, TheStartGateNeedsTheSwitchAndADatabase) {
  session(1);
  exchange(1, 2'600);
  serve([](std::size_t) { return "observed"; });
  // Without a database both entry points report false, even though the default policies allow
  // observation.
  EXPECT_FALSE(om::start_claim_and_backfill_with(std::nullopt, config(), std::string("w"), id_of(1)));
  EXPECT_FALSE(om::spawn_after_turn_with(std::nullopt, config(), "w"));
  vorlith_core::memory_policy::set_policies(MemoryPolicies{{false, 2, 0.7}, {false}, {false, 0.6}});
  EXPECT_FALSE(om::start_claim_and_backfill_with(db, config(), std::string("w"), id_of(1)));
  EXPECT_FALSE(om::spawn_after_turn_with(db, config(), "w"));
  // A task started by mistake would send its request in the background, so counting before the
  // queue is idle could miss it.
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  EXPECT_EQ(requests(), 0u);

  vorlith_core::memory_policy::set_policies(MemoryPolicies::defaults());
  // True says that a task was started, not that it has finished, so the state is read after the
  // wait.
  EXPECT_TRUE(om::start_claim_and_backfill_with(db, config(), std::string("w"), id_of(1)));
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  EXPECT_EQ(state(1), "2|NULL|0");
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Observation, AWakeTurnObservesAnImportedOrWaitingSessionThenReflects) {
  session(1);
  exchange(1, 2'600);
  serve([](std::size_t) { return "observed"; });
  // No session is named here, so the task has to find one in the workspace by itself.
  EXPECT_TRUE(om::spawn_after_turn_with(db, config(), "w"));
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  EXPECT_EQ(state(1), "2|NULL|0");
  // The single request is the observer's. One observation is far below what the reflector needs,
  // so the second half of the task ends without asking the model.
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(om_warnings(), std::vector<std::string>{});
}

}  // namespace
