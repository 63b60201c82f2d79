// The background terminal inventory and the idle proof over the scripted
// fake app-server's thread model, and the agent messages of a turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller_fixture.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/quiescence.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
using app_server::BackgroundTerminal;
using app_server::CodexError;
using nlohmann::json;
using vorlith_codex::controller::CodexTaskIdentity;
using vorlith_codex_test::methods_after_initialize;
using vorlith_codex_test::model;
using vorlith_codex_test::model_thread;
using vorlith_codex_test::model_turn;
using vorlith_codex_test::requests_after_initialize;
using vorlith_testkit::FakeAppServer;

// The discarded value stands for "leave the member out", which null can't do here because a null
// `osPid` is itself an input worth sending.
json terminal(const std::string& item, const std::string& process, json os_pid = json::value_t::discarded) {
  json t = {{"itemId", item}, {"processId", process}};
  if (!os_pid.is_discarded()) t["osPid"] = os_pid;
  return t;
}

// Item and process ids differ for each index, so these lists never trip the check for repeated
// identities.
json terminals_of(int count) {
  json out = json::array();
  for (int i = 0; i < count; ++i) out.push_back(terminal("i" + std::to_string(i), "p" + std::to_string(i)));
  return out;
}

json numbered_cursors(int count) {
  json out = json::array();
  for (int i = 1; i <= count; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

class QuiescenceTest : public vorlith_codex_test::FakeControllerTest {};

TEST_F(QuiescenceTest, ListsBackgroundTerminalsAcrossPagesUntilNoCursor) {
  // A page may be empty and still lead on.
  FakeAppServer fake(model({model_thread(
      "t", {},
      {{"terminals", {terminal("i1", "p1", 7), terminal("i2", "p2", nullptr), terminal("i3", "p3")}},
       {"terminalPageSize", 2},
       {"terminalCursors", {"c1", "c2"}}})}));
  auto controller = controller_for(fake);
  auto listed = asio.run(controller.list_background_terminals("t"));
  ASSERT_TRUE(listed) << listed.error().display();
  // A null pid and an absent one both come back as no pid.
  EXPECT_EQ(*listed, (std::vector<BackgroundTerminal>{{"i1", "p1", 7u}, {"i2", "p2", std::nullopt}, {"i3", "p3", std::nullopt}}));
  auto requests = requests_after_initialize(fake);
  ASSERT_EQ(requests.size(), 3u);
  // The first request sends an explicit null cursor; the later ones send back the cursor of the
  // page before.
  EXPECT_EQ(requests[0],
            json({{"method", "thread/backgroundTerminals/list"},
                  {"params", {{"threadId", "t"}, {"cursor", nullptr}, {"limit", 100}}}}));
  EXPECT_EQ(requests[1]["params"]["cursor"], "c1");
  EXPECT_EQ(requests[2]["params"]["cursor"], "c2");
}

TEST_F(QuiescenceTest, TrustsOnlyABoundedInventoryOfUniqueIdentities) {
  const std::string bound = "background process inventory exceeded its pagination bound";
  struct Case {
    const char* name;
    json thread;
    std::string error;  // empty: 32 terminals; ends in ": ": its start
  };
  // With one terminal per page, the number of terminals is also the number of pages. `extra` is
  // merged last, so a case can override whatever the base thread sets.
  const auto thread = [](std::vector<json> terminals, json extra = json::object()) {
    json t = model_thread("t", {}, {{"terminals", json(std::move(terminals))}, {"terminalPageSize", 1}});
    t.update(extra);
    return t;
  };
  // The bound is 32 pages. Thirty-two terminals whose last page has no cursor are accepted, but a
  // cursor on page 32 would lead to a 33rd and is refused. A cursor seen before gets the same
  // text, as following it could loop forever. Item ids and process ids must each be unique across
  // pages: sharing just `p` or just `i` is enough to fail. An empty id, or one with a control
  // character, is refused as a malformed identity.
  std::vector<Case> cases = {
      {"ends on page 32", thread(terminals_of(32)), ""},
      {"cursor on page 32", thread(terminals_of(32), {{"terminalCursors", numbered_cursors(32)}}), bound},
      {"repeated cursor", thread(terminals_of(3), {{"terminalCursors", {"c", "c"}}}), bound},
      {"empty cursor", thread(terminals_of(2), {{"terminalCursors", {""}}}),
       "background process inventory has an invalid cursor"},
      {"numeric cursor", thread(terminals_of(2), {{"terminalCursors", {3}}}),
       "background process inventory has an invalid cursor"},
      {"one process on two pages", thread({terminal("i1", "p"), terminal("i2", "p")}),
       "background process inventory repeated an identity"},
      {"one item on two pages", thread({terminal("i", "p1"), terminal("i", "p2")}),
       "background process inventory repeated an identity"},
      {"negative pid", thread({terminal("i", "p", -1)}), "invalid process inventory: "},
      {"missing process id", thread({{{"itemId", "i"}}}), "invalid process inventory: missing field `processId`"},
      {"malformed item id", thread({terminal("i\x7f", "p")}), "invalid Codex task identity"},
      {"empty process id", thread({terminal("i", "")}), "invalid Codex task identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and controller, so no cursor or thread state carries over.
    FakeAppServer fake(model({c.thread}));
    auto controller = controller_for(fake);
    auto listed = asio.run(controller.list_background_terminals("t"));
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().display();
      EXPECT_EQ(listed->size(), 32u);
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(listed);
      EXPECT_TRUE(listed.error().display().starts_with(c.error)) << listed.error().display();
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().display(), c.error);
    }
  }
}

TEST_F(QuiescenceTest, ATerminalPageWithoutDataIsAnInvalidInventory) {
  // This script is written by hand to send a page with a cursor but no `data`. Such a page is
  // refused, where one with an empty list would be followed; taking it as empty could hide running
  // processes.
  FakeAppServer fake(json::array({{{"on", "initialize"}, {"reply", {{"result", json::object()}}}},
                                  {{"on", "thread/backgroundTerminals/list"}, {"reply", {{"result", {{"nextCursor", "c"}}}}}}}));
  auto controller = controller_for(fake);
  auto listed = asio.run(controller.list_background_terminals("t"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "invalid process inventory: missing field `data`");
}

// ---------------------------------------------------------------- idle proof

// The saved thread "t" (last turn "u2") and a sub-agent thread "s".
json saved_thread(json extra = json::object()) {
  // The last turn must stay `u2`, and the thread's directory must match `/p`, because both are the
  // defaults that `inspect` passes.
  return model_thread("t", {model_turn("u1", {"a"}), model_turn("u2", {"b"})}, std::move(extra));
}
json sub_agent(json extra = json::object()) {
  return model_thread("s", {model_turn("v1", {"c"})}, std::move(extra));
}

class IdleTest : public vorlith_codex_test::FakeControllerTest {
 protected:
  // The defaults describe a boundary that the plain saved thread meets, so a refusal comes from
  // what the script changes. Both arguments are moved into the call, and the controller outlives
  // it because the run finishes before this returns.
  std::expected<void, CodexError> inspect(FakeAppServer& fake, CodexTaskIdentity boundary = {"t", "u2"},
                                          std::string directory = "/p") {
    auto controller = controller_for(fake);
    return asio.run(controller.inspect_idle(std::move(boundary), std::move(directory)));
  }
};

TEST_F(IdleTest, AQuietServerListsItsThreadsThriceAndReadsEachTwiceInOrder) {
  // Thread `r` is known to the server but not loaded, so it must not be read. The directory is
  // given as `/p/`, and the trailing slash must not count as a difference.
  FakeAppServer fake(model({saved_thread(), sub_agent(), model_thread("r", {}, {{"loaded", false}})}));
  auto idle = inspect(fake, {"t", "u2"}, "/p/");
  ASSERT_TRUE(idle) << idle.error().display();
  std::vector<std::string> loaded_lists;
  std::vector<std::string> reads;
  std::vector<std::string> terminal_lists;
  for (const auto& request : requests_after_initialize(fake)) {
    if (request["method"] == "thread/loaded/list") loaded_lists.push_back("list");
    if (request["method"] == "thread/read") reads.push_back(request["params"]["threadId"]);
    if (request["method"] == "thread/backgroundTerminals/list") terminal_lists.push_back(request["params"]["threadId"]);
  }
  // Three lists frame two passes: list, pass, list, pass, list. Comparing them shows threads that
  // come or go, and comparing the passes shows threads that change.
  EXPECT_EQ(loaded_lists.size(), 3u);
  // Threads are visited in sorted order, `s` before `t`, and each pass asks for the terminals of
  // the same threads in the same order.
  EXPECT_EQ(reads, (std::vector<std::string>{"s", "t", "s", "t"}));
  EXPECT_EQ(terminal_lists, reads);
  auto methods = methods_after_initialize(fake);
  EXPECT_EQ(methods.front(), "thread/loaded/list");
  EXPECT_EQ(methods.back(), "thread/loaded/list");
}

// A turn the model's error ended leaves its thread in the error's status,
// running nothing: the server is as quiet as after a finished turn.
TEST_F(IdleTest, AThreadStoppedByItsLastTurnsErrorIsQuiet) {
  // The failed turn is still the last one and still has the id `u2`, so the boundary holds
  // although the thread's status is an error.
  FakeAppServer fake(model({model_thread(
      "t", {model_turn("u1", {"a"}), model_turn("u2", {}, {{"status", "failed"}, {"error", {{"message", "no model"}}}})},
      {{"status", {{"type", "systemError"}}}})}));
  auto idle = inspect(fake);
  EXPECT_TRUE(idle) << idle.error().display();
}

TEST_F(IdleTest, RefusesAnyServerThatIsNotProvablyQuietAndUnchanged) {
  const std::string boundary = "native server contains a newer or changed task boundary";
  // Work that can't be ruled out counts as active: a status of `notLoaded` is refused with the
  // same text as a thread that is busy or has a turn in progress.
  const std::string active = "native server still has active or unverified thread work";
  const std::string changed = "native server changed during idle inspection";
  struct Case {
    const char* name;
    json script;
    std::string error;
  };
  // After the sub-agent's first terminal listing, that is, between the passes.
  const auto between_passes = [](const char* thread, json set) {
    // `after` counts calls of the method, and `thread` names the thread that changes. With two
    // loaded threads, the second terminal listing is the last of the first pass, so the change
    // shows up in the second.
    return json::array({{{"after", 2}, {"method", "thread/backgroundTerminals/list"}, {"thread", thread}, {"set", std::move(set)}}});
  };
  // The boundary needs `u2` to be the last turn, so a later `u3` is refused even though `u2` is
  // still there. A turn that merely goes from finished to interrupted between passes counts as a
  // change, with its id untouched. Changes to the loaded set are caught by the lists: `r` appears
  // after the first read and is seen by the second list, while `s` goes after the third read, its
  // own second one, and only the last list can show that.
  std::vector<Case> cases = {
      {"saved thread without turns", model({model_thread("t", {})}), boundary},
      {"another last turn", model({model_thread("t", {model_turn("u2", {"a"}), model_turn("u3", {"b"})})}), boundary},
      {"saved thread elsewhere", model({saved_thread({{"cwd", "/q"}})}), boundary},
      {"sub-agent turn in progress",
       model({saved_thread(), model_thread("s", {model_turn("v1", {"c"}, {{"status", "inProgress"}})})}), active},
      {"sub-agent thread busy", model({saved_thread(), sub_agent({{"status", {{"type", "active"}}}})}), active},
      {"sub-agent thread of unknown status",
       model({saved_thread(), sub_agent({{"status", {{"type", "notLoaded"}}}})}), active},
      {"a background command", model({saved_thread(), sub_agent({{"terminals", {{{"itemId", "i"}, {"processId", "p"}}}}})}),
       "native server still has background commands"},
      {"a turn completing between passes",
       model({saved_thread(), sub_agent()},
             between_passes("s", {{"turns", {model_turn("v1", {"c"}), model_turn("v2", {"d"})}}})),
       changed},
      {"a turn's status changing between passes",
       model({saved_thread(), sub_agent()},
             between_passes("s", {{"turns", {model_turn("v1", {"c"}, {{"status", "interrupted"}})}}})),
       changed},
      {"a thread loaded mid-pass",
       model({saved_thread(), sub_agent()},
             {{{"after", 1}, {"method", "thread/read"}, {"thread", "r"}, {"set", {{"cwd", "/p"}, {"turns", json::array()}}}}}),
       changed},
      {"a thread unloaded mid-pass",
       model({saved_thread(), sub_agent()},
             {{{"after", 3}, {"method", "thread/read"}, {"thread", "s"}, {"set", {{"loaded", false}}}}}),
       changed},
      {"saved thread not loaded", model({saved_thread({{"loaded", false}}), sub_agent()}),
       "saved thread is not loaded in the original native server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake(c.script);
    auto idle = inspect(fake);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().display(), c.error);
  }
}

TEST_F(IdleTest, RefusesAMalformedBoundaryAndPassesReadFailuresThrough) {
  {
    FakeAppServer fake(model({saved_thread()}));
    auto idle = inspect(fake, {"t", ""});
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().kind(), CodexError::Kind::InvalidInput);
    // The empty turn id is refused before anything is asked of the server, so no request follows
    // the handshake.
    EXPECT_TRUE(methods_after_initialize(fake).empty());
  }
  {
    FakeAppServer fake(model({saved_thread({{"historyMode", "x"}})}));
    auto idle = inspect(fake);
    ASSERT_FALSE(idle);
    // A failure to read a thread keeps its own text instead of being reported as activity or
    // change.
    EXPECT_EQ(idle.error().display(), "unsupported thread history mode");
  }
}

TEST(AgentMessages, TakesAgentMessagesWithStringIdAndText) {
  using vorlith_codex::controller::agent_messages;
  using vorlith_codex::controller::AgentMessage;
  // Of these six items only `a` qualifies. The others have another type, lack the text or the id,
  // carry a numeric id, or aren't objects at all; they are skipped without an error, so one odd
  // item doesn't cost the turn its messages.
  const std::vector<json> items = {
      {{"id", "u"}, {"type", "userMessage"}, {"text", "hi"}},
      {{"id", "a"}, {"type", "agentMessage"}, {"text", "hello"}},
      {{"id", "b"}, {"type", "agentMessage"}},
      {{"id", 3}, {"type", "agentMessage"}, {"text", "x"}},
      {{"type", "agentMessage"}, {"text", "x"}},
      json::array({"agentMessage"}),
  };
  EXPECT_EQ(agent_messages(items), (std::vector<AgentMessage>{{"a", "hello"}}));
}

}  // namespace
