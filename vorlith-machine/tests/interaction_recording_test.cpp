// The app-server client's recording of server requests, with the journal
// handed in over a real session database file: the scripted fake
// app-server sends the requests and serves the thread's history, the
// fixture's attempt runs on the fake's thread and turn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "asio_thread.hpp"
#include "machine_support.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_codex/controller/file_changes.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_machine/machine_interaction_recorder.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace machine_test;
namespace app_server = vorlith_codex::app_server;
namespace controller = vorlith_codex::controller;
using app_server::CodexController;
using app_server::ServerRequestState;
using nlohmann::json;
using vorlith_machine::machine_interactions::SessionInteractionJournal;
using vorlith_testkit::FakeAppServer;
using Rows = std::vector<std::string>;

// Once recorded, requests of these three methods appear in the journal's events as the kinds
// "command", "file_change" and "questions".
constexpr std::string_view kCommand = "item/commandExecution/requestApproval";
constexpr std::string_view kFileChange = "item/fileChange/requestApproval";
constexpr std::string_view kQuestions = "item/tool/requestUserInput";
// Used for nothing but the answer of the secret test, so finding it in a database file means the
// answer was written there.
constexpr std::string_view kSecretMarker = "marker-3b8e41d0c97f5a26";
// The id may be any JSON value, so a test can also send ids the recording has to refuse, such as
// 1.5 or an object.
std::string request_text(const json& id, std::string_view method, const json& params) {
  return json{{"id", id}, {"method", method}, {"params", params}}.dump();
}

json command(const std::string& item = "c") { return {{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", item}}; }
// The default item "I" is the id of file_item(). This link leads from a file approval to the
// change it asks about.
json approval(const std::string& item = "I") { return {{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", item}}; }

// The item carries a "cwd" that kContext below does not have: the recorded context keeps only the
// changes, id, status and type.
json file_item(std::string_view status = "inProgress") {
  return {{"id", "I"},
          {"type", "fileChange"},
          {"status", status},
          {"cwd", "/wt/f0"},
          {"changes", json::array({{{"path", "/wt/f0/a.txt"}, {"kind", {{"type", "update"}}}, {"diff", "+x\n"}}})}};
}

// Compared as text, so the sorted keys and the missing spaces count. In the raw string \n stays a
// JSON escape and is not a line break.
const std::string kContext =
    R"({"item":{"changes":[{"diff":"+x\n","kind":{"type":"update"},"path":"/wt/f0/a.txt"}],"id":"I",)"
    R"("status":"inProgress","type":"fileChange"},"threadId":"th-d0","turnId":"tu"})";

// Answers "go" by sending the texts, then its response; a rule per extra
// method name likewise.
json send_rule(std::string_view on, const std::vector<std::string>& texts) {
  // The order is what the tests lean on. The texts go out before the response on the same
  // connection, so once the client has the response it has read them too. go() needs no further
  // wait for the requests to be in the registry.
  json then = json::array();
  for (const auto& text : texts) then.push_back({{"send_raw", text}});
  then.push_back({{"send", {{"id", "{{id}}"}, {"result", "done"}}}});
  return {{"on", on}, {"then", then}};
}

// The journal as the machine runtime hands it in, with a hook that runs
// before the live-turn question is answered.
class HookedJournal final : public controller::InteractionJournal {
 public:
  // The calls go through to the real journal over the same database, so tests with the hook still
  // look at real rows.
  explicit HookedJournal(const sdb::SessionDb& db) : inner(db) {}
  std::expected<bool, std::string> native_turn_live(std::string_view dispatch_id, std::string_view generation,
                                                    std::string_view thread_id, std::string_view turn_id) override {
    // The question is asked in the middle of a recording, which lets a test change the registry at
    // that point. An unset hook is skipped, because calling an empty std::function throws.
    if (before_live) before_live();
    return inner.native_turn_live(dispatch_id, generation, thread_id, turn_id);
  }
  std::expected<void, std::string> record(const controller::PendingInteraction& request) override {
    return inner.record(request);
  }
  std::expected<void, std::string> resolve(std::string_view dispatch_id, std::string_view generation,
                                           const json& request_id) override {
    return inner.resolve(dispatch_id, generation, request_id);
  }
  SessionInteractionJournal inner;
  std::function<void()> before_live;
};

class Recording : public MachineFixture {
 protected:
  // The base set-up comes first, since the following steps write to the database it opens. Tests
  // find the fork "running" until a recorded request turns it to "waiting".
  void SetUp() override {
    MachineFixture::SetUp();
    start_turn();
    run("UPDATE ensemble_runs SET status='running' WHERE id='r'");
  }

  // The fake with `rules` before a history model of thread "th-d0" whose
  // turn "tu" has `turn_status` and holds the file item.
  std::unique_ptr<FakeAppServer> fake_with(std::vector<json> rules, std::string_view turn_status = "inProgress",
                                           std::string_view item_status = "inProgress") {
    json turn = {{"id", "tu"}, {"status", turn_status}, {"items", json::array({file_item(item_status)})}};
    json thread = {{"id", "th-d0"}, {"cwd", "/wt/f0"}, {"turns", json::array({turn})}};
    // The model goes last so that a rule of the test for the same method, such as a delayed
    // thread/read, is met before the model can answer.
    rules.push_back({{"model", {{"threads", json::array({thread})}, {"mutate", json::array()}}}});
    return std::make_unique<FakeAppServer>(json(std::move(rules)));
  }

  // Initializes the connection too, so tests can send requests right away; methods() leaves that
  // call out of its list. Failures throw, as a function with a return value cannot use ASSERT.
  CodexController controller_for(FakeAppServer& fake) {
    auto connection = asio.run(app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) throw std::runtime_error(connection.error());
    auto taken = app_server::take_server_requests(std::move(*connection));
    if (!taken) throw std::runtime_error(taken.error().display());
    auto done = asio.run(taken->initialize());
    if (!done) throw std::runtime_error(done.error().display());
    return std::move(*taken);
  }

  // A failed ASSERT here ends only this helper; the test body goes on and then fails at its own
  // checks.
  void go(CodexController& c, std::string_view method = "go") {
    auto done = asio.run(c.connection().request(std::string(method), nullptr, vorlith_testkit::kLongWait));
    ASSERT_TRUE(done) << done.error();
  }

  // The default identity is the fixture's root thread and turn. A request that names another pair
  // has to prove that it belongs to this execution.
  std::string record(CodexController& c, controller::InteractionJournal& journal,
                     controller::CodexTaskIdentity identity = {"th-d0", "tu"}) {
    auto done = asio.run(c.record_server_requests(journal, "d0", std::string(kGeneration), std::move(identity)));
    return done ? "ok" : done.error();
  }
  std::string record(CodexController& c) {
    // A new journal for each call: whatever a second call knows of the first must come from the
    // database or from the controller.
    SessionInteractionJournal journal(*db);
    return record(c, journal);
  }

  // The registry's entries as "key:state".
  Rows registry(CodexController& c) {
    // If the snapshot fails, its error text becomes the only row, so the comparison shows the
    // reason. The rows are sorted to make the result independent of the table's order.
    Rows out;
    auto snapshot = app_server::server_requests_snapshot(c.connection());
    if (!snapshot) return {snapshot.error().display()};
    for (const auto& entry : *snapshot) {
      const char* state = entry.state == ServerRequestState::Pending    ? "pending"
                          : entry.state == ServerRequestState::Answered ? "answered"
                                                                        : "resolved";
      out.push_back(vorlith_core::json::dump_compact(entry.id) + ":" + state);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The columns are put into the statement as SQL, so a test can ask for one field or join several
  // with '|'. The order is that of the id's JSON text.
  Rows interactions(std::string_view columns = "request_id_json||'|'||state") {
    return rows(*db, "SELECT " + std::string(columns) + " FROM machine_interactions ORDER BY request_id_json");
  }
  std::string fork_status() { return rows(*db, "SELECT status FROM ensemble_forks WHERE dispatch_id='d0'").at(0); }
  Rows requested_kinds() {
    return rows(*db, "SELECT json_extract(payload_json,'$.details.kind') FROM supervisor_events WHERE "
                     "kind='machine_interaction_requested' ORDER BY seq");
  }
  // Keeps the requests the client made: responses have no method and notifications no id, and
  // "initialize" and "go" come from the fixture. An empty list means the recording asked the
  // server nothing.
  static Rows methods(const FakeAppServer& fake) {
    Rows out;
    for (const auto& text : fake.received_texts())
      if (text.contains("method") && text.contains("id") && text["method"] != "initialize" && text["method"] != "go")
        out.push_back(text["method"]);
    return out;
  }
  // A pending interaction inserted as a recording would, of another request.
  void insert_open(const std::string& id, const std::string& params_json) {
    // The fingerprint is computed from the same params, so the row agrees with itself. Its request
    // id is a string such as "old-o0" and cannot meet the numeric ids sent by the fake.
    const json params = json::parse(params_json);
    run("INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
        "params_json,request_sha256,state,created_at,updated_at) "
        "VALUES(?1,'d0',?2,'th-d0','tu',?3,?4,?5,?6,'pending',1,1)",
        id, kGeneration, json("old-" + id).dump(), kCommand, params_json,
        vorlith_machine::machine_interactions::interaction_fingerprint(kCommand, params));
  }
  std::string read_file(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  vorlith_codex_test::AsioThread asio;
};

// ------------------------------------------------------------ file context

TEST_F(Recording, ACachedFileApprovalIsRecordedAtOnceWithItsContext) {
  // The notification shows the client the file item before the approval arrives, so the context is
  // already at hand when the request is recorded.
  json started = {{"method", "item/started"}, {"params", {{"threadId", "th-d0"}, {"turnId", "tu"}, {"item", file_item()}}}};
  auto fake = fake_with({send_rule("go", {started.dump(), request_text(1, kFileChange, approval())})});
  auto c = controller_for(*fake);
  go(c);
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(interactions("request_id_json||'|'||method||'|'||thread_id||'|'||turn_id||'|'||state||'|'||context_json"),
            Rows{"1|item/fileChange/requestApproval|th-d0|tu|pending|" + kContext});
  const auto id = interactions("id").at(0);
  EXPECT_TRUE(id.starts_with("machine-interaction-")) << id;
  EXPECT_EQ(id.size(), std::string("machine-interaction-").size() + 32);
  const json context = json::parse(kContext);
  // The fingerprint covers the context as well as the method and params, so an answer given with
  // it is tied to the exact patch shown.
  EXPECT_EQ(interactions("request_sha256"),
            Rows{vorlith_machine::machine_interactions::interaction_fingerprint(kFileChange, approval(), &context)});
  // No thread/read was sent: the cached item was enough.
  EXPECT_TRUE(methods(*fake).empty());
  EXPECT_EQ(fork_status(), "waiting");
  EXPECT_EQ(requested_kinds(), Rows{"file_change"});
  // The event carries the id of the row, so a reader of the events can find the request it
  // announces.
  EXPECT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details.interaction_id') FROM supervisor_events WHERE "
                      "kind='machine_interaction_requested'"),
            Rows{id});
}

TEST_F(Recording, AnUncachedFileApprovalTakesItsContextFromAnInProgressTurnOfTheHistory) {
  // Without an item/started the client has not seen item "I" and must look it up in the thread's
  // history. The model holds it in turn "tu", which is in progress, and the result is the same
  // context as from the cache.
  auto fake = fake_with({send_rule("go", {request_text(1, kFileChange, approval())})});
  auto c = controller_for(*fake);
  go(c);
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(interactions("context_json"), Rows{kContext});
  auto read = methods(*fake);
  ASSERT_FALSE(read.empty());
  // Only the first request is fixed; the client may need more than one to read the history.
  EXPECT_EQ(read.front(), "thread/read");
  // A second call reads nothing more: the entry has its context now.
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(methods(*fake), read);
  EXPECT_EQ(interactions().size(), 1u);
}

TEST_F(Recording, WithoutAContextOnlyDecliningTheFileApprovalIsPossible) {
  struct Case {
    const char* name;
    std::string turn_status;
    json delay;
  };
  // Two ways to end without a context. In the first the history arrives but the turn has
  // completed, in the second the reply takes 3000 ms, longer than the recording waits for it.
  // Neither is an error: the request is recorded with a NULL context.
  for (const auto& each : {Case{"turn completed", "completed", nullptr}, Case{"history too slow", "inProgress", 3000}}) {
    SCOPED_TRACE(each.name);
    // Both cases send request id 1 over the same database, so the row of the first must go before
    // the second is recorded.
    run("DELETE FROM machine_interactions");
    json rules = json::array({send_rule("go", {request_text(1, kFileChange, approval())})});
    if (!each.delay.is_null())
      // The answer the model would give, only late: in time it would
      // have led to the context.
      rules.push_back({{"on", "thread/read"},
                       {"delay_ms", each.delay},
                       {"times", 1},
                       {"reply",
                        {{"result",
                          {{"thread",
                            {{"id", "th-d0"},
                             {"cwd", "/wt/f0"},
                             {"historyMode", "paginated"},
                             {"status", {{"type", "idle"}}},
                             {"turns", json::array()}}}}}}}});
    auto fake = fake_with(rules, each.turn_status);
    auto c = controller_for(*fake);
    go(c);
    EXPECT_EQ(record(c), "ok");
    EXPECT_EQ(interactions("request_id_json||'|'||COALESCE(context_json,'NULL')"), Rows{"1|NULL"});

    auto listing = vorlith_machine::machine_interactions::list_machine_interactions(*db, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().display();
    ASSERT_EQ(listing->size(), 1u);
    const auto& shown = listing->front();
    std::string decline;
    // The choice is found by its action, so the test does not depend on where declining stands in
    // the list.
    for (const auto& choice : shown.choices)
      if (choice.action == vorlith_machine::machine_interaction::ChoiceAction::Decline) decline = choice.id;
    ASSERT_FALSE(decline.empty());
    using vorlith_machine::machine_interactions::InteractionAnswer;
    // The refused approval does not use up the request: it stays open, and the decline that
    // follows is accepted with the same fingerprint.
    auto approved = vorlith_machine::machine_interactions::answer_machine_interaction(
        *db, "ws", shown.id, shown.request_sha256, "n0", InteractionAnswer{InteractionAnswer::Choice{"0"}});
    EXPECT_EQ(outcome(approved),
              kRefused + "File changes are unavailable; approval requires the exact proposed patch");
    auto declined = vorlith_machine::machine_interactions::answer_machine_interaction(
        *db, "ws", shown.id, shown.request_sha256, "n1", InteractionAnswer{InteractionAnswer::Choice{decline}});
    EXPECT_EQ(outcome(declined), "ok");
    EXPECT_EQ(interactions("response_json"), Rows{R"({"decision":"decline"})"});
  }
}

// -------------------------------------------------------------- identity

TEST_F(Recording, RecordsOnceAndRefusesAReusedRequestIdentity) {
  auto fake = fake_with({send_rule("go", {request_text(1, kCommand, command())})});
  auto c = controller_for(*fake);
  go(c);
  EXPECT_EQ(record(c), "ok");
  // Counts the events of all kinds, so the comparison after the second call shows that it added
  // nothing at all.
  const auto events = rows(*db, "SELECT COUNT(*) FROM supervisor_events").at(0);
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(interactions(), Rows{"1|pending"});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events").at(0), events);
  EXPECT_EQ(requested_kinds(), Rows{"command"});

  // The same id, recorded before, now names other params.
  run("UPDATE machine_interactions SET params_json=?1,request_sha256=?2",
      R"({"itemId":"other","threadId":"th-d0","turnId":"tu"})",
      vorlith_machine::machine_interactions::interaction_fingerprint(
          kCommand, json{{"itemId", "other"}, {"threadId", "th-d0"}, {"turnId", "tu"}}));
  // The update above changed params and fingerprint together, so the row is consistent in itself
  // and differs only from the request in the registry. The same id with other content is refused
  // rather than overwritten, and the entry stays pending.
  EXPECT_EQ(record(c), kRefused + "protocol request identity was reused");
  EXPECT_EQ(registry(c), Rows{"1:pending"});
}

TEST_F(Recording, RefusesRequestsThatDoNotIdentifyThemselvesOrTheirTurn) {
  struct Case {
    json id;
    json params;
    std::string expected;
  };
  // The first group varies the id: 256 characters pass and 257 do not, an empty string, a fraction
  // and an object are refused, a negative integer is accepted. The cases with id 7 get past that
  // check and fail on the thread, the turn or a field of the wrong type.
  const std::vector<Case> cases{
      {"", command(), kRefused + "invalid protocol request identity"},
      {std::string(257, 'x'), command(), kRefused + "invalid protocol request identity"},
      {1.5, command(), kRefused + "invalid protocol request identity"},
      {json{{"k", 1}}, command(), kRefused + "invalid protocol request identity"},
      {-5, command(), "ok"},
      {"a", command(), "ok"},
      {std::string(256, 'y'), command(), "ok"},
      {7, json{{"turnId", "tu"}}, "Interaction has no thread identity"},
      {7, json{{"threadId", 3}, {"turnId", "tu"}}, "Interaction has no thread identity"},
      {7, json{{"threadId", "th-d0"}}, "Interaction has no turn identity"},
      {7, json{{"threadId", "th-d0"}, {"turnId", "elsewhere"}}, "Interaction belongs to another execution"},
      {7, json{{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", "c"}, {"command", 5}}, kRefused + "Invalid interaction field: command"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.id.dump() + " " + each.params.dump());
    run("DELETE FROM machine_interactions");
    // A new fake and controller for each case, because a refused request stays in its registry and
    // would come up again in the next case.
    auto fake = fake_with({send_rule("go", {request_text(each.id, kCommand, each.params)})});
    auto c = controller_for(*fake);
    go(c);
    EXPECT_EQ(record(c), each.expected);
    EXPECT_EQ(interactions().size(), each.expected == "ok" ? 1u : 0u);
    // Refused, it stays for the next call.
    EXPECT_EQ(registry(c), Rows{vorlith_core::json::dump_compact(each.id) + ":pending"});
  }
}

TEST_F(Recording, AnInconsistentRegistryEndsTheCall) {
  // Two requests share id 5 but name different items, so the registry cannot tell which of them an
  // answer would be for.
  auto fake = fake_with({send_rule("go", {request_text(5, kCommand, command("a")), request_text(5, kCommand, command("b"))})});
  auto c = controller_for(*fake);
  // The reader stops on the contradiction, before the answer to "go"; the
  // registry says so for good.
  (void)asio.run(c.connection().request("go", nullptr, vorlith_testkit::kLongWait));
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return !app_server::server_requests_snapshot(c.connection()); }));
  EXPECT_EQ(record(c), "server request identities are inconsistent");
  EXPECT_TRUE(interactions().empty());
}

// ---------------------------------------------------------------- bounds

TEST_F(Recording, AdmitsNoNewRequestBeyondTheOpenBoundsButPassesOneRecordedBefore) {
  auto fake = fake_with({send_rule("go", {request_text(1, kCommand, command())}),
                         send_rule("more", {request_text(2, kCommand, command("d"))})});
  auto c = controller_for(*fake);
  go(c);
  EXPECT_EQ(record(c), "ok");
  // With request 1 this makes 320 open rows, so request 2 would be the 321st. Request 1 is in the
  // registry too and passes, since it already has its row.
  for (int i = 0; i < 319; ++i) insert_open("o" + std::to_string(i), R"({"threadId":"th-d0","turnId":"tu"})");
  go(c, "more");
  EXPECT_EQ(record(c), kRefused + "too many pending interactions");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM machine_interactions").at(0), "320");
  // The refused request is neither dropped nor answered, so a later call can record it once there
  // is room.
  EXPECT_EQ(registry(c), (Rows{"1:pending", "2:pending"}));

  // One fewer open: the count admits it, the bytes decide.
  run("UPDATE machine_interactions SET state='resolved' WHERE id='o0'");
  // The compact dump is the form whose length counts towards the bound, so the sum below can be
  // exact to the byte.
  const std::string params2 = vorlith_core::json::dump_compact(command("d"));
  // o1 grows so that the open texts and the new params come to the bound
  // plus `over` bytes.
  const auto fill = [&](long long over) {
    // Leaves out o1, which is about to be rewritten, and o0, which is no longer open. The texts
    // are ASCII, so length(), which counts characters, gives bytes here.
    const auto others = std::stoll(rows(*db, "SELECT SUM(length(params_json)) FROM machine_interactions WHERE "
                                             "state='pending' AND id<>'o1'").at(0));
    const std::string empty = R"({"pad":"","threadId":"th-d0","turnId":"tu"})";
    // Solved for the padding: others, the o1 text without padding, the padding and params2 add up
    // to 4'194'304 plus `over`.
    const long long pad = 4'194'304 + over - others - static_cast<long long>(params2.size() + empty.size());
    run("UPDATE machine_interactions SET params_json=?1 WHERE id='o1'",
        R"({"pad":")" + std::string(static_cast<std::size_t>(pad), 'p') + R"(","threadId":"th-d0","turnId":"tu"})");
  };
  // One byte over is refused, and exactly at the bound is accepted. The order matters: the second
  // call records request 2, after which its params would be part of the open texts themselves.
  fill(1);
  EXPECT_EQ(record(c), kRefused + "too many pending interactions");
  fill(0);
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM machine_interactions WHERE request_id_json='2'").at(0), "1");
}

// ------------------------------------------------------------ descendants

TEST_F(Recording, RecordsTheRequestOfALiveDescendantTurnUnderItsOwnIdentity) {
  // Thread "sub" is a child of the attempt's own thread. Of its two turns, both under root turn
  // "tu", one is in progress and one has completed.
  run("INSERT INTO machine_native_threads(thread_id,dispatch_id,parent_thread_id,cwd,depth) "
      "VALUES('sub','d0','th-d0','/wt/f0',1)");
  run("INSERT INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status) "
      "VALUES('sub','sub-tu','d0','tu','inProgress'),('sub','sub-done','d0','tu','completed')");
  auto fake = fake_with({send_rule("go", {request_text(1, kCommand, {{"threadId", "sub"}, {"turnId", "sub-tu"}, {"itemId", "c"}})}),
                         send_rule("more", {request_text(2, kCommand, {{"threadId", "sub"}, {"turnId", "sub-done"}, {"itemId", "c"}})})});
  auto c = controller_for(*fake);
  go(c);
  EXPECT_EQ(record(c), "ok");
  // The call was made for "th-d0" and "tu", but the row keeps the pair that asked.
  EXPECT_EQ(interactions("request_id_json||'|'||thread_id||'|'||turn_id"), Rows{"1|sub|sub-tu"});
  go(c, "more");
  // Descent alone is not enough: the completed turn has the same root, yet its request is refused
  // like that of a stranger.
  EXPECT_EQ(record(c), "Interaction belongs to another execution");
  EXPECT_EQ(interactions().size(), 1u);
}

// ------------------------------------------------------------- resolution

TEST_F(Recording, AResolvedRequestLeavesTheRegistryOnlyOnceTheJournalResolvedIt) {
  auto fake = fake_with({send_rule("go", {request_text(1, kCommand, command())}),
                         send_rule("resolve", {R"({"method":"serverRequest/resolved","params":{"threadId":"th-d0","requestId":1}})"})});
  auto c = controller_for(*fake);
  go(c);
  EXPECT_EQ(record(c), "ok");
  go(c, "resolve");
  // The server's notice only marks the entry. It stays in the registry until a recording has
  // brought the journal up to date.
  EXPECT_EQ(registry(c), Rows{"1:resolved"});

  // The journal refuses while another generation owns the attempt.
  run("UPDATE machine_attempts SET host_generation='machine-host-other' WHERE dispatch_id='d0'");
  // The failed call leaves both sides as they were. Had the entry been dropped first, the row
  // would stay pending with nothing left to prompt another try.
  EXPECT_EQ(record(c), kRefused + "Host generation changed");
  EXPECT_EQ(registry(c), Rows{"1:resolved"});
  EXPECT_EQ(interactions(), Rows{"1|pending"});

  run("UPDATE machine_attempts SET host_generation=?1 WHERE dispatch_id='d0'", kGeneration);
  // With the generation restored the same call succeeds: the row is resolved, the entry goes, and
  // the fork, with no open request left, runs again.
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(interactions(), Rows{"1|resolved"});
  EXPECT_TRUE(registry(c).empty());
  EXPECT_EQ(fork_status(), "running");
}

// ------------------------------------------------------------------ races

TEST_F(Recording, AFileApprovalGoneOrReplacedWhileItsContextWasReadIsNotRecorded) {
  // The request comes from a descendant, whose turn has to be looked up in the journal. That
  // lookup is the point where the hook can step in.
  run("INSERT INTO machine_native_threads(thread_id,dispatch_id,parent_thread_id,cwd,depth) "
      "VALUES('sub','d0','th-d0','/wt/f0',1)");
  run("INSERT INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status) "
      "VALUES('sub','sub-tu','d0','tu','inProgress')");
  const json params = {{"threadId", "sub"}, {"turnId", "sub-tu"}, {"itemId", "I"}};
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "gone");
    auto fake = fake_with({send_rule("go", {request_text(1, kFileChange, params)})});
    auto c = controller_for(*fake);
    go(c);
    HookedJournal journal(*db);
    // The reader's side of the race, run between the snapshot and the
    // re-finding of the entry.
    journal.before_live = [&] {
      // The table is shared with the connection's reader, hence the lock. It is released when the
      // hook returns, before the recording looks for its entry again.
      auto table = c.connection().server_requests()->lock();
      if (replaced) {
        // The entry keeps its request id but now asks about item "J". Recording it would join the
        // context of "I" to a different change.
        table->entries.begin()->second.params["itemId"] = "J";
      } else {
        table->entries.clear();
      }
    };
    // The two outcomes have their own texts, and both leave the journal without a row.
    EXPECT_EQ(record(c, journal),
              replaced ? "file approval identity changed" : "file approval is no longer pending");
    EXPECT_TRUE(interactions().empty());
  }
}

// ------------------------------------------------------------------ flood

TEST_F(Recording, AFloodOfApprovalsRecordsWhatTheReaderAdmittedAndDeclinesTheRest) {
  // The 40 requests have ids 0 to 39 and an item each, so none is a repeat of another.
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(request_text(i, kCommand, command("c" + std::to_string(i))));
  auto fake = fake_with({send_rule("go", texts)});
  auto c = controller_for(*fake);
  go(c);
  EXPECT_EQ(record(c), "ok");
  // The recording itself refuses nothing: 32 requests were in the registry and each got a row.
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM machine_interactions").at(0), "32");
  // The answer to "go" says nothing about the client's own replies, so the test waits for the
  // declines: 40 sent less 32 admitted leaves 8.
  ASSERT_TRUE(fake->wait_for_transcript([](const std::vector<json>& lines) {
    std::size_t declines = 0;
    for (const auto& line : lines)
      if (line.contains("text") && line["text"].get<std::string>().find("\"decline\"") != std::string::npos) ++declines;
    return declines == 8;
  }));
  Rows declined;
  // Texts without a method are the client's responses, and their ids show who was turned away: the
  // last eight to arrive, not a random choice. All have two digits, so sorting them as text keeps
  // the numeric order.
  for (const auto& text : fake->received_texts())
    if (!text.contains("method")) declined.push_back(text["id"].dump());
  std::sort(declined.begin(), declined.end());
  EXPECT_EQ(declined, (Rows{"32", "33", "34", "35", "36", "37", "38", "39"}));
  // A declined request leaves no event: only the admitted ones were announced.
  EXPECT_EQ(requested_kinds().size(), 32u);
}

// ----------------------------------------------------------------- secret

TEST_F(Recording, ASecretAnswerTravelsFromTheVaultToTheServerAndNeverToDisk) {
  // "isSecret" is what sets this question apart: its answer goes to the vault and must not be
  // stored with the row.
  const json params = json::parse(
      R"({"threadId":"th-d0","turnId":"tu","itemId":"q","questions":[{"id":"q","header":"h","question":"token?","isSecret":true}]})");
  auto fake = fake_with({send_rule("go", {request_text(9, kQuestions, params)})});
  auto c = controller_for(*fake);
  go(c);
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(requested_kinds(), Rows{"questions"});
  const auto id = interactions("id").at(0);
  using vorlith_machine::machine_interactions::InteractionAnswer;
  auto answered = vorlith_machine::machine_interactions::answer_machine_interaction(
      *db, "ws", id, interactions("request_sha256").at(0), "n1",
      InteractionAnswer{InteractionAnswer::Questions{{{"q", {std::string(kSecretMarker)}}}}});
  ASSERT_EQ(outcome(answered), "ok");

  json response;
  {
    // The vault is keyed by the interaction's id. The block limits the lock to copying the
    // response, so it is not held while the answer is sent.
    auto vault = db->answer_vault()->lock();
    ASSERT_TRUE(vault->contains(id));
    response = vault->at(id);
  }
  // One request was sent, so the first entry is the one the answer belongs to.
  auto entry = app_server::server_requests_snapshot(c.connection())->at(0);
  auto sent = asio.run(app_server::answer_server_request(c, entry, response));
  ASSERT_TRUE(sent) << sent.error().display();
  const std::string expected = R"({"id":9,"result":{"answers":{"q":{"answers":[")" + std::string(kSecretMarker) + R"("]}}}})";
  // The whole message is compared, so the request id 9 and the shape of the answer are checked
  // along with the text itself.
  ASSERT_TRUE(fake->wait_for_transcript([&](const std::vector<json>& lines) {
    for (const auto& line : lines)
      if (line.contains("text") && line["text"] == expected) return true;
    return false;
  }));
  // The write-ahead log is searched as well, because SQLite may keep committed changes there
  // before they reach the main file.
  EXPECT_EQ(read_file(path()).find(kSecretMarker), std::string::npos);
  EXPECT_EQ(read_file(path().string() + "-wal").find(kSecretMarker), std::string::npos);
}

// ------------------------------------------------------------------ crash

[[noreturn]] void end_process() { ::_exit(42); }

// The DISABLED_ prefix keeps this out of normal runs; the crash test starts it by name in a
// process of its own. Its exit codes tell the outcomes apart: 1 if the database did not open, 2 if
// the recording returned, 42 if it was ended at the seam.
TEST(RecordingCrashChild, DISABLED_EndsBetweenInsertAndCommit) {
  const char* path = std::getenv("VORLITH_TEST_RECORDING_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of a crash test";
  auto db = sdb::SessionDb::open(path);
  if (!db) ::_exit(1);
  // The hook ends the process with _exit, which runs no destructors. Nothing gets the chance to
  // commit or roll back, just as in a crash.
  vorlith_machine::machine_interactions::set_interaction_record_seam_for_tests(&end_process);
  (void)vorlith_machine::machine_interactions::record_machine_interaction(*db, "d0", kGeneration, json(1), kCommand,
                                                                          command(), std::nullopt);
  ::_exit(2);
}

TEST_F(Recording, ARecordingCutShortBeforeItsCommitLeavesNoRowAndIsRecordedOnceLater) {
  // The parent closes its database first, so the child works on the file alone.
  db.reset();
  auto child = vorlith_testkit::run_self("RecordingCrashChild.DISABLED_EndsBetweenInsertAndCommit",
                                         {"VORLITH_TEST_RECORDING_DB=" + path().string()});
  // Code 42 proves that the child got as far as the seam; without this check an empty table could
  // also mean that it never tried to insert.
  ASSERT_EQ(child.wait(), 42);
  // Opening the file again lets SQLite discard what the child had not committed.
  open();
  EXPECT_TRUE(interactions().empty());
  // The fork was not left "waiting" for a request that no row describes.
  EXPECT_EQ(fork_status(), "running");

  auto fake = fake_with({send_rule("go", {request_text(1, kCommand, command())})});
  auto c = controller_for(*fake);
  go(c);
  // The request has the id and params the child used, and the cut-off attempt does not stand in
  // its way. Called twice, the recording still gives one row and one event.
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(record(c), "ok");
  EXPECT_EQ(interactions(), Rows{"1|pending"});
  EXPECT_EQ(requested_kinds(), Rows{"command"});
}

}  // namespace
