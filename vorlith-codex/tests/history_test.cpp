// Reading a thread's history from the scripted fake app-server: pagination,
// the byte bound, item listings, legacy reads, the not-materialized thread;
// the turn and background terminal records; user message receipts; the
// controller's event wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "controller_fixture.hpp"
#include "vorlith_codex/controller/history.hpp"
#include "vorlith_core/record.hpp"

namespace {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace n = app_server::notification;
using app_server::BackgroundTerminal;
using app_server::CodexError;
using app_server::ThreadSnapshot;
using app_server::TurnSnapshot;
using app_server::TurnStatus;
using nlohmann::json;
using vorlith_codex::controller::CodexTaskIdentity;
using vorlith_codex_test::agent_item;
using vorlith_codex_test::methods_after_initialize;
using vorlith_codex_test::model;
using vorlith_codex_test::model_thread;
using vorlith_codex_test::model_turn;
using vorlith_codex_test::requests_after_initialize;
using vorlith_testkit::FakeAppServer;

// The text is matched exactly: on the first turn page it starts the check for an empty thread,
// while the same text with "!" added counts as another failure. It names thread "t", so the
// scripts that send it must use that id.
const std::string kNotMaterialized =
    "thread t is not materialized yet; thread/turns/list is unavailable before first user message";

// Keeps the snapshot's order, so comparing the result checks the order of the turns as well as
// their presence.
std::vector<std::string> turn_ids(const ThreadSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& turn : snapshot.turns) out.push_back(turn.id);
  return out;
}

// Turn "u0" holds item "i0", turn "u1" holds "i1" and so on. The ids must differ, because a
// repeated turn or item id is itself refused and would hide the failure a test is after.
std::vector<json> turns_of(int count, json extra = json::object()) {
  std::vector<json> out;
  for (int i = 0; i < count; ++i) out.push_back(model_turn("u" + std::to_string(i), {"i" + std::to_string(i)}, extra));
  return out;
}

class HistoryTest : public vorlith_codex_test::FakeControllerTest {
 protected:
  // The controller lives for this one read only. The snapshot or error is returned by value, so
  // tests can look at it, and at the requests the fake recorded, after the controller is gone.
  std::expected<ThreadSnapshot, CodexError> read(FakeAppServer& fake, std::string thread_id = "t") {
    auto controller = controller_for(fake);
    return asio.run(controller.read_history(std::move(thread_id)));
  }
};

TEST_F(HistoryTest, OnePageWithoutCursorIsTheWholeHydratedHistory) {
  FakeAppServer fake(model({model_thread("t", {model_turn("u1", {"a", "b"}), model_turn("u2", {"c"})},
                                         {{"source", "cli"}, {"parentThreadId", "p"}})}));
  auto snapshot = read(fake);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_TRUE(snapshot->fully_hydrated);
  EXPECT_EQ(snapshot->id, "t");
  EXPECT_EQ(snapshot->cwd, "/p");
  EXPECT_EQ(snapshot->source, "cli");
  EXPECT_EQ(snapshot->parentThreadId, "p");
  EXPECT_EQ(turn_ids(*snapshot), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(snapshot->turns[0].items, (std::vector<json>{agent_item("a"), agent_item("b")}));
  // A turn that already arrives with the "full" view needs no item listing, which is why the exact
  // request list below holds no thread/items/list.
  EXPECT_EQ(snapshot->turns[1].itemsView, "full");
  // The thread is first read without its turns, and these then come from the listing. Limit, sort
  // direction and view are compared too, so changing a default in the reader shows up here.
  EXPECT_EQ(requests_after_initialize(fake),
            (std::vector<json>{
                {{"method", "thread/read"}, {"params", {{"threadId", "t"}, {"includeTurns", false}}}},
                {{"method", "thread/turns/list"},
                 {"params",
                  {{"threadId", "t"}, {"cursor", nullptr}, {"limit", 100}, {"sortDirection", "asc"}, {"itemsView", "full"}}}},
            }));
}

TEST_F(HistoryTest, FollowsCursorsAcrossPagesAndListsAbbreviatedTurnsItemsInPageOrder) {
  // Both the turn listing and every turn's item listing use the cursor "a":
  // each listing only refuses its own repeats.
  FakeAppServer fake(model({model_thread(
      "t",
      {model_turn("u1", {"i1", "i2", "i3"}, {{"itemsView", "summary"}}), model_turn("u2", {"j1"}),
       model_turn("u3", {"k1", "k2"}, {{"itemsView", "notLoaded"}})},
      {{"pageSize", 2}, {"cursors", {"a"}}, {"itemPageSize", 2}, {"itemCursors", {"a"}}})}));
  auto snapshot = read(fake);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_TRUE(snapshot->fully_hydrated);
  EXPECT_EQ(turn_ids(*snapshot), (std::vector<std::string>{"u1", "u2", "u3"}));
  // With two items to a page, u1 arrives as [i1, i2] and [i3]. The pages are joined in order and
  // replace the abbreviated list the turn came with.
  EXPECT_EQ(snapshot->turns[0].items, (std::vector<json>{agent_item("i1"), agent_item("i2"), agent_item("i3")}));
  EXPECT_EQ(snapshot->turns[2].items, (std::vector<json>{agent_item("k1"), agent_item("k2")}));
  // u1 was sent as "summary" and u3 as "notLoaded"; once their items are fetched, both are marked
  // "full" like u2.
  for (const auto& turn : snapshot->turns) EXPECT_EQ(turn.itemsView, "full");
  auto requests = requests_after_initialize(fake);
  // Turn pages 0 and 1, two item pages for u1, two for u3 (the second empty).
  ASSERT_EQ(requests.size(), 7u);
  // Request 0 is the thread/read and request 1 the first turn page, so index 2 is the page asked
  // for with the returned cursor.
  EXPECT_EQ(requests[2]["params"]["cursor"], "a");
  // Each turn's item listing starts afresh from a null cursor, after all the turn pages have been
  // read. u2 is skipped because it came in full.
  EXPECT_EQ(requests[3]["params"],
            json({{"threadId", "t"}, {"turnId", "u1"}, {"cursor", nullptr}, {"limit", 100}, {"sortDirection", "asc"}}));
  EXPECT_EQ(requests[4]["params"]["cursor"], "a");
  EXPECT_EQ(requests[5]["params"]["turnId"], "u3");
  EXPECT_EQ(requests[6]["params"]["cursor"], "a");
}

struct FailureCase {
  const char* name;
  json script;
  std::string error;  // the display text, or its start when it ends in ": "
};

// The ASSERT in here returns from this helper only, so a loop over cases goes on to the next case
// after a failure. Errors ending in ": " are compared by their start, which leaves the parser's
// detail after it free to change.
void expect_failure(const std::expected<ThreadSnapshot, CodexError>& read, const FailureCase& c) {
  ASSERT_FALSE(read) << "succeeded";
  if (c.error.ends_with(": "))
    EXPECT_TRUE(read.error().display().starts_with(c.error)) << read.error().display();
  else
    EXPECT_EQ(read.error().display(), c.error);
}

TEST_F(HistoryTest, RefusesHistoriesThatDoNotAdvanceOrBreakTheirIdentities) {
  // Scripts written out by hand below need their own answer to "initialize"; without it the
  // connection would not get as far as the history requests.
  const json init = {{"on", "initialize"}, {"reply", {{"result", json::object()}}}};
  // The rule goes in front of the model's own rules so that it is the one to answer the request it
  // names.
  const auto with_rule = [&](json thread, json rule) {
    json script = model({std::move(thread)});
    script.insert(script.begin(), std::move(rule));
    return script;
  };
  // Answers a single turn listing with a given result, whatever shape that result has, so that
  // malformed pages can be sent.
  const auto page_rule = [](json result) {
    return json{{"on", "thread/turns/list"}, {"times", 1}, {"reply", {{"result", std::move(result)}}}};
  };
  // In the first case three turns at one per page give cursor "a" after page one and "a" again
  // after page two. The repeat is refused, since following it could loop for ever. Empty and
  // numeric cursors get the same error instead of being taken as the end of the listing.
  std::vector<FailureCase> cases = {
      {"repeated turn cursor", model({model_thread("t", turns_of(3), {{"pageSize", 1}, {"cursors", {"a", "a"}}})}),
       "thread history pagination did not advance"},
      {"empty cursor", model({model_thread("t", turns_of(2), {{"pageSize", 1}, {"cursors", {""}}})}),
       "thread history pagination did not advance"},
      {"numeric cursor", model({model_thread("t", turns_of(2), {{"pageSize", 1}, {"cursors", {7}}})}),
       "thread history pagination did not advance"},
      {"repeated item cursor",
       model({model_thread("t", {model_turn("u", {"a", "b", "c"}, {{"itemsView", "summary"}})},
                           {{"itemPageSize", 1}, {"itemCursors", {"x", "x"}}})}),
       "thread history pagination did not advance"},
      {"entry of another turn",
       model({model_thread("t", {model_turn("u", {"a"}, {{"itemsView", "summary"}, {"itemTurnId", "v"}})})}),
       "item history belongs to another turn"},
      {"one item id in two turns", model({model_thread("t", {model_turn("u", {"a"}), model_turn("v", {"a"})})}),
       "item history contains duplicate identity"},
      {"item without id",
       model({model_thread("t", {model_turn("u", {}, {{"items", {{{"type", "agentMessage"}}}}})})}),
       "history item has no identity"},
      {"item with numeric id", model({model_thread("t", {model_turn("u", {}, {{"items", {{{"id", 5}}}}})})}),
       "history item has no identity"},
      {"item id with a control character", model({model_thread("t", {model_turn("u", {"a\tb"})})}),
       "invalid Codex task identity"},
      {"unknown items view", model({model_thread("t", {model_turn("u", {"a"}, {{"itemsView", "x"}})})}),
       "unsupported turn history view"},
      {"repeated turn id", model({model_thread("t", {model_turn("u", {"a"}), model_turn("u", {"b"})})}),
       "turn history contains duplicate identity"},
      {"turn without status", with_rule(model_thread("t", {}), page_rule({{"data", {{{"id", "u"}, {"items", json::array()}}}}})),
       "invalid turn history: missing field `status`"},
      {"turn page without data", with_rule(model_thread("t", {}), page_rule(json::object())),
       "invalid turn history: "},
      {"turn page of a list", with_rule(model_thread("t", {}), page_rule(json::array())), "invalid turn history: "},
      {"item data not a list",
       with_rule(model_thread("t", {model_turn("u", {"a"}, {{"itemsView", "summary"}})}),
                 {{"on", "thread/items/list"}, {"reply", {{"result", {{"data", json::object()}}}}}}),
       "invalid item history"},
      {"unknown history mode", model({model_thread("t", {}, {{"historyMode", "x"}})}),
       "unsupported thread history mode"},
      {"another thread read",
       json::array({init, json::parse(R"({"on":"thread/read","reply":{"result":{"thread":{"id":"o","cwd":"/p","turns":[]}}}})")}),
       "thread/read returned another thread"},
      {"unreadable acknowledgement",
       json::array({init, json::parse(R"({"on":"thread/read","reply":{"result":{"thread":{"id":"t"}}}})")}),
       "invalid thread acknowledgement: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps used-up "times" rules and served pages from carrying over
    // into the next one.
    FakeAppServer fake(c.script);
    expect_failure(read(fake), c);
  }
}

TEST_F(HistoryTest, ANullCursorEndsTheListing) {
  // The second page carries an explicit null cursor although a third turn exists. The reader
  // trusts the cursor: it stops there and still reports success, with u2 absent.
  FakeAppServer fake(model({model_thread("t", turns_of(3), {{"pageSize", 1}, {"cursors", {"a", nullptr}}})}));
  auto snapshot = read(fake);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(turn_ids(*snapshot), (std::vector<std::string>{"u0", "u1"}));
}

TEST_F(HistoryTest, AListingMayEndOnItsHundredthPageButNotGoOn) {
  std::vector<std::string> items;
  // Exactly 100 items, which at one item to a page makes 100 pages; the last block adds one more
  // to go past the bound.
  for (int i = 0; i < 100; ++i) items.push_back("i" + std::to_string(i));
  json cursors = json::array();
  // A hundred different cursors, so the failure they lead to comes from the page bound and not
  // from a repeated cursor.
  for (int i = 1; i <= 100; ++i) cursors.push_back("c" + std::to_string(i));
  {
    // One turn to a page and no cursor after the last one: the hundredth page ends the listing,
    // which is still allowed.
    FakeAppServer fake(model({model_thread("t", turns_of(100), {{"pageSize", 1}})}));
    auto snapshot = read(fake);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(snapshot->turns.size(), 100u);
  }
  {
    // The turns are the same, but now the hundredth page also carries a cursor. A hundred and
    // first page would be needed, and the read fails even though all the turns have arrived.
    FakeAppServer fake(model({model_thread("t", turns_of(100), {{"pageSize", 1}, {"cursors", cursors}})}));
    expect_failure(read(fake), {"", {}, "turn history exceeded its page bound"});
  }
  {
    FakeAppServer fake(model({model_thread("t", {model_turn("u", items, {{"itemsView", "summary"}})},
                                           {{"itemPageSize", 1}})}));
    auto snapshot = read(fake);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(snapshot->turns[0].items.size(), 100u);
  }
  {
    // The 101st item leaves the hundredth item page with more to follow. The error names the item
    // history, so turn and item listings keep their bounds apart.
    items.push_back("i100");
    FakeAppServer fake(model({model_thread("t", {model_turn("u", items, {{"itemsView", "summary"}})},
                                           {{"itemPageSize", 1}})}));
    expect_failure(read(fake), {"", {}, "item history exceeded its page bound"});
  }
}

// Two turn pages whose results, written compactly, come to `total` bytes;
// the first is sent with a run of whitespace the count must not see.
json byte_bound_script(std::size_t total) {
  // An 'x' is written without an escape, so each unit of padding adds one byte. The cursor is part
  // of the counted text, which is why the size of the empty page must be measured with the same
  // value of `more`.
  const auto page = [](const std::string& turn, std::size_t padding, bool more) {
    json item = {{"id", turn + "-item"}, {"text", std::string(padding, 'x')}};
    json result = {{"data", {{{"id", turn}, {"status", "completed"}, {"items", {item}}}}}};
    if (more) result["nextCursor"] = "next";
    return result;
  };
  // The padding adds exactly its length to a page's compact text.
  const std::size_t half = total / 2;
  const json first = page("u1", half - page("u1", 0, true).dump().size(), true);
  // The second page takes total - half, not half again, so an odd total works: 65,537 splits into
  // 32,768 and 32,769.
  const json second = page("u2", total - half - page("u2", 0, false).dump().size(), false);
  std::string spaced = first.dump();
  EXPECT_EQ(spaced.size(), half);
  // JSON allows whitespace after the opening bracket, so the page's meaning stays the same. If the
  // text were counted as received, these 4096 spaces would push the total past the bound and the
  // first case of the test would fail.
  spaced.insert(spaced.find('[') + 1, 4096, ' ');
  json script = model({model_thread("t", {})});
  json later = {{"on", "thread/turns/list"}, {"params", {{"cursor", "next"}}}, {"reply", {{"result", second}}}};
  // The text is sent raw because building the reply from a parsed value would lose the added
  // spaces.
  json spaced_first = {{"on", "thread/turns/list"},
                       {"params", {{"cursor", nullptr}}},
                       {"then", {{{"send_raw", R"({"id":{{id}},"result":)" + spaced + "}"}}}}};
  // Both rules go ahead of the model's own. They are told apart by the cursor they expect, null
  // for the first page and "next" for the second.
  script.insert(script.begin(), std::move(later));
  script.insert(script.begin(), std::move(spaced_first));
  return script;
}

// The byte bound is counted the same at any size: the tests count against a
// small one instead of writing and parsing 16 MiB of pages.
class SmallByteBound {
 public:
  // Small enough to keep the pages short, yet large enough for the 4096 spaces and the 36,000-byte
  // item used below.
  static constexpr std::uint64_t kBound = 65'536;
  // The bound set here outlasts the object that sets it, so the destructor has to put it back. It
  // also runs when an ASSERT leaves the test early, and later tests again read without the small
  // bound.
  SmallByteBound() { vorlith_codex::controller::set_history_byte_bound_for_tests(kBound); }
  ~SmallByteBound() { vorlith_codex::controller::set_history_byte_bound_for_tests(0); }
};

TEST_F(HistoryTest, CountsTheRewrittenPagesAgainstTheByteBound) {
  SmallByteBound bound;
  {
    // A total equal to the bound is accepted; the block after this one adds a single byte and is
    // refused.
    FakeAppServer fake(byte_bound_script(SmallByteBound::kBound));
    auto snapshot = read(fake);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(turn_ids(*snapshot), (std::vector<std::string>{"u1", "u2"}));
  }
  {
    FakeAppServer fake(byte_bound_script(SmallByteBound::kBound + 1));
    expect_failure(read(fake), {"", {}, "thread history exceeded its byte bound"});
  }
}

TEST(HistoryPageCursor, SaturatesTheCountAndTakesOnlyNewNonEmptyTexts) {
  using vorlith_codex::controller::history_page_cursor;
  // The cursors seen and the byte count belong to the caller and are carried from one call to the
  // next; that is how a repeat on a later page is noticed.
  vorlith_codex::controller::HistoryCursors cursors;
  std::uint64_t bytes = 0;
  const json page = {{"nextCursor", "a"}};
  auto first = history_page_cursor(page, cursors, bytes);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");
  EXPECT_EQ(bytes, page.dump().size());
  // The very same page again: its cursor "a" is already in the set, so it is refused.
  EXPECT_EQ(history_page_cursor(page, cursors, bytes).error().display(), "thread history pagination did not advance");
  // A page that is a list, an object with no cursor, or one with a null cursor ends the listing
  // without an error.
  for (const json& ends : {json::array(), json::object(), json{{"nextCursor", nullptr}}})
    EXPECT_EQ(history_page_cursor(ends, cursors, bytes).value(), std::nullopt) << ends;
  // A cursor that is present but is no usable text is an error. Treating it as the end would pass
  // off a cut-off history as complete.
  for (const json& odd : {json{{"nextCursor", true}}, json{{"nextCursor", json::array()}}, json{{"nextCursor", ""}}})
    EXPECT_FALSE(history_page_cursor(odd, cursors, bytes)) << odd;
  // Counted as dump() writes it: escapes, other scripts and numbers as
  // written back, not as received.
  const json written = json::parse(R"({"a":"\u00e9\n\"\u0001\u2028","b":[1.50,-0,1e3,18446744073709551615],"c":{}})");
  bytes = 0;
  ASSERT_TRUE(history_page_cursor(written, cursors, bytes));
  EXPECT_EQ(bytes, written.dump().size());
  // The page {} adds two bytes. Plain addition would wrap from the maximum minus one round to 0
  // and look well under the bound; the count must stop at the maximum and fail instead.
  bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(history_page_cursor(json::object(), cursors, bytes).error().display(),
            "thread history exceeded its byte bound");
  EXPECT_EQ(bytes, std::numeric_limits<std::uint64_t>::max());
}

// ---------------------------------------------------------------- legacy

TEST_F(HistoryTest, ReadsALegacyThreadInlineAndChecksTheSecondRead) {
  const json legacy = {{"historyMode", "legacy"}};
  {
    FakeAppServer fake(model({model_thread("t", {model_turn("u1", {"a"}), model_turn("u2", {"b"}, {{"itemsView", "summary"}})}, legacy)}));
    auto snapshot = read(fake);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_TRUE(snapshot->fully_hydrated);
    EXPECT_EQ(snapshot->historyMode, "legacy");
    EXPECT_EQ(turn_ids(*snapshot), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(snapshot->turns[1].items, std::vector<json>{agent_item("b")});
    // There is no thread/turns/list here: the second thread/read brings the turns inline. Only u2,
    // sent as "summary", needs its items listed.
    EXPECT_EQ(methods_after_initialize(fake),
              (std::vector<std::string>{"thread/read", "thread/read", "thread/items/list"}));
    EXPECT_EQ(requests_after_initialize(fake)[1]["params"], json({{"threadId", "t"}, {"includeTurns", true}}));
  }
  // `set` holds the members that differ in the second read, and `same` says whether the reader
  // should still take it for the same thread.
  struct Change {
    const char* name;
    json set;
    bool same;
  };
  // Directories are compared as paths and not as texts: "/p/" and "//p" still match "/p". A
  // different directory, parent, source or history mode between the two reads makes the whole read
  // fail.
  for (const auto& change : std::vector<Change>{{"trailing separator", {{"cwd", "/p/"}}, true},
                                                {"doubled separator", {{"cwd", "//p"}}, true},
                                                {"other directory", {{"cwd", "/q"}}, false},
                                                {"new parent", {{"parentThreadId", "x"}}, false},
                                                {"other source", {{"source", "x"}}, false},
                                                {"turned paginated", {{"historyMode", "paginated"}}, false}}) {
    SCOPED_TRACE(change.name);
    // The change takes effect after one thread/read, so the first read sees the old thread and the
    // second, with the turns, sees the new one.
    FakeAppServer fake(model({model_thread("t", {model_turn("u", {"a"})}, legacy)},
                             {{{"after", 1}, {"method", "thread/read"}, {"thread", "t"}, {"set", change.set}}}));
    auto snapshot = read(fake);
    if (change.same) {
      ASSERT_TRUE(snapshot) << snapshot.error().display();
      // The snapshot takes its directory from the second read, so it is spelled as sent there, for
      // example "/p/". This line needs each row marked `same` to set "cwd".
      EXPECT_EQ(snapshot->cwd, change.set.at("cwd").get<std::string>());
    } else {
      expect_failure(snapshot, {"", {}, "thread changed while reading history"});
    }
  }
}

TEST_F(HistoryTest, CountsTheLegacyReadAgainstTheByteBound) {
  // Each message is under the bound; only their sum passes it, and only
  // when the inline read is counted.
  SmallByteBound bound;
  // The ids and the JSON around the text add a little more, so the sizes given are lower limits on
  // what is counted.
  const auto big_item = [](const char* id, std::size_t size) { return json{{"id", id}, {"text", std::string(size, 'x')}}; };
  json inline_turn = model_turn("u1", {}, {{"items", {big_item("a", 36'000)}}});
  json fetched_turn = model_turn("u2", {}, {{"items", {big_item("b", 32'000)}}, {"itemsView", "summary"}});
  // 36,000 + 32,000 = 68,000 bytes of text, which is past 65,536, while neither item reaches the
  // bound alone.
  FakeAppServer fake(model({model_thread("t", {inline_turn, fetched_turn}, {{"historyMode", "legacy"}})}));
  expect_failure(read(fake), {"", {}, "thread history exceeded its byte bound"});
}

// ---------------------------------------------------------------- not materialized

TEST_F(HistoryTest, AnUnmaterializedIdleLoadedThreadReadsAsEmptyAfterASecondLook) {
  FakeAppServer fake(model({model_thread("t", {}, {{"materialized", false}, {"source", "cli"}})}));
  auto snapshot = read(fake);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_TRUE(snapshot->fully_hydrated);
  EXPECT_TRUE(snapshot->turns.empty());
  EXPECT_EQ(snapshot->source, "cli");
  // After the refused listing the reader checks that the thread is loaded, reads it again, and
  // asks for the turns once more. Only when the second listing is refused in the same way is the
  // thread reported as empty.
  EXPECT_EQ(methods_after_initialize(fake), (std::vector<std::string>{"thread/read", "thread/turns/list",
                                                                      "thread/loaded/list", "thread/read",
                                                                      "thread/turns/list"}));
}

TEST_F(HistoryTest, AnUnmaterializedThreadMustStayIdleLoadedAndUnchanged) {
  const json unmaterialized = {{"materialized", false}};
  // `extra` replaces top-level members of a thread that would otherwise pass as empty, so each
  // case differs from the accepted one in a single respect.
  const auto thread = [&](json extra = json::object()) {
    json t = model_thread("t", {}, unmaterialized);
    t.update(extra);
    return t;
  };
  // Changes the thread once `method` has been called `count` times. With a count of 1, the first
  // look passes and the second one meets the change.
  const auto after = [](const char* method, long count, json set) {
    return json::array({{{"after", count}, {"method", method}, {"thread", "t"}, {"set", std::move(set)}}});
  };
  // The cases follow the order of the checks: loaded and idle first, then unchanged on the second
  // read, then still refused on the second listing. Each stage has its own error text.
  std::vector<FailureCase> cases = {
      {"not loaded", model({thread({{"loaded", false}})}), "unmaterialized thread is not idle in the owned server"},
      {"not idle", model({thread({{"status", {{"type", "active"}}}})}),
       "unmaterialized thread is not idle in the owned server"},
      {"moved on re-read", model({thread()}, after("thread/read", 1, {{"cwd", "/q"}})),
       "unmaterialized thread changed during inspection"},
      {"busy on re-read", model({thread()}, after("thread/read", 1, {{"status", {{"type", "active"}}}})),
       "unmaterialized thread changed during inspection"},
      {"materialized on the second listing", model({thread()}, after("thread/turns/list", 1, {{"materialized", true}})),
       "thread materialized or changed during empty-history inspection"},
      {"other failure on the second listing",
       [&] {
         // The model would list the (materialized) thread; two rules refuse
         // first with the server's text, then with another.
         json script = model({model_thread("t", {})});
         // Each refusal answers one listing only, so two of them in a row can give the first and
         // second listings different texts.
         const auto refusal = [](std::string message) {
           return json{{"on", "thread/turns/list"},
                       {"times", 1},
                       {"reply", {{"error", {{"code", -32600}, {"message", std::move(message)}}}}}};
         };
         script.insert(script.begin(), refusal(kNotMaterialized + "!"));
         // Inserted last and therefore first in the script: the first listing gets the exact text
         // and starts the empty-thread check, and the second gets the text with "!" and fails it.
         script.insert(script.begin(), refusal(kNotMaterialized));
         return script;
       }(),
       "thread materialized or changed during empty-history inspection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAppServer fake(c.script);
    expect_failure(read(fake), c);
  }
}

TEST_F(HistoryTest, TheNotMaterializedErrorOnALaterPageIsTheServersError) {
  json script = model({model_thread("t", turns_of(2), {{"pageSize", 1}})});
  // The rule matches only the listing that asks for cursor "turns-1", the cursor the fake gives
  // out after the first page. That first page is still served normally.
  json refusal = {{"on", "thread/turns/list"},
                  {"params", {{"cursor", "turns-1"}}},
                  {"reply", {{"error", {{"code", -32600}, {"message", kNotMaterialized}}}}}};
  script.insert(script.begin(), std::move(refusal));
  FakeAppServer fake(script);
  auto snapshot = read(fake);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), CodexError::Kind::JsonRpc);
  EXPECT_EQ(snapshot.error().json_rpc_error()->message, kNotMaterialized);
  // No thread/loaded/list follows. Once a page of turns has arrived the thread cannot be empty, so
  // the refusal is passed on instead of being read as an empty history.
  EXPECT_EQ(methods_after_initialize(fake), (std::vector<std::string>{"thread/read", "thread/turns/list",
                                                                      "thread/turns/list"}));
}

TEST_F(HistoryTest, RefusesAMalformedThreadIdBeforeAsking) {
  FakeAppServer fake(model({}));
  auto snapshot = read(fake, "a\nb");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), CodexError::Kind::InvalidInput);
  // The id is checked before anything is sent: the server sees no request after the connection is
  // set up.
  EXPECT_TRUE(methods_after_initialize(fake).empty());
}

// ---------------------------------------------------------------- records

TEST(TurnSnapshotRecord, DefaultsItsViewAndTakesNullErrorsAndUnitMapStatuses) {
  auto read = [](const char* text) { return app_server::read_record<TurnSnapshot>(json::parse(text)); };
  // The status is an object whose single key names the variant and whose value is null, read the
  // same as the plain text "interrupted". The items are kept as raw JSON, so even a bare number
  // passes at this level.
  auto bare = read(R"({"id":"u","status":{"interrupted":null},"items":[1],"error":null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->itemsView, "full");
  EXPECT_EQ(bare->status, TurnStatus::Interrupted);
  EXPECT_EQ(bare->error, std::nullopt);
  EXPECT_EQ(bare->items, std::vector<json>{1});
  // A record may also be a list, with its fields by position: id, status, items, view, error.
  auto listed = read(R"(["u","failed",[],"summary",{"message":"m"}])");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->itemsView, "summary");
  EXPECT_EQ(listed->error, json({{"message", "m"}}));
  // Two status keys at once are ambiguous and are refused.
  EXPECT_FALSE(read(R"({"id":"u","status":{"completed":null,"failed":null},"items":[]})"));
  // The list form has no defaults here: a missing error at the end is refused, although an object
  // may leave out its view and still be read.
  EXPECT_EQ(read(R"(["u","failed",[],"full"])").error(), "invalid length 4, expected struct TurnSnapshot with 5 elements");
}

TEST(BackgroundTerminalRecord, TakesTwoOrThreeElementsAndAnOptionalUnsigned32BitPid) {
  auto read = [](const char* text) { return app_server::read_record<BackgroundTerminal>(json::parse(text)); };
  // Unlike the turn record, this one may leave out its last list element, which then reads as no
  // pid.
  EXPECT_EQ(read(R"(["i","p"])").value(), (BackgroundTerminal{"i", "p", std::nullopt}));
  // 4294967295 is 2^32 - 1, the largest value that fits; 4294967296 is among the refused inputs
  // below.
  EXPECT_EQ(read(R"(["i","p",4294967295])").value(), (BackgroundTerminal{"i", "p", 4294967295u}));
  // In an object the order of the members does not matter, an unknown member such as "x" is
  // ignored, and a null pid is the same as none.
  EXPECT_EQ(read(R"({"processId":"p","itemId":"i","osPid":null,"x":1})").value(),
            (BackgroundTerminal{"i", "p", std::nullopt}));
  EXPECT_EQ(read(R"(["i"])").error(), "invalid length 1, expected struct BackgroundTerminal with 3 elements");
  EXPECT_EQ(read(R"({"itemId":"i"})").error(), "missing field `processId`");
  for (const char* bad : {R"(["i","p",-1])", R"(["i","p",1.5])", R"(["i","p",4294967296])", R"(["i","p",1,2])"})
    EXPECT_FALSE(read(bad)) << bad;
}

// ---------------------------------------------------------------- receipts

ThreadSnapshot hydrated(std::vector<std::vector<json>> turns) {
  // Turns are numbered from zero, so the second list of items becomes turn "u1"; the expected
  // identities below rely on that.
  ThreadSnapshot snapshot;
  snapshot.id = "t";
  for (std::size_t i = 0; i < turns.size(); ++i)
    snapshot.turns.push_back(TurnSnapshot{"u" + std::to_string(i), TurnStatus::Completed, turns[i], "full", std::nullopt});
  // Receipts are given only for a complete history, so this must be set for the other checks to be
  // reached.
  snapshot.fully_hydrated = true;
  return snapshot;
}

json user_message(const std::string& client_id, json content) {
  // The message is looked up by its clientId, the id its sender chose, and not by the item's own
  // id, which is made different here.
  return {{"id", "m-" + client_id}, {"type", "userMessage"}, {"clientId", client_id}, {"content", std::move(content)}};
}

json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

TEST(UserMessageReceipt, FindsTheOneMessageSentAndRefusesAnyConflict) {
  using vorlith_codex::controller::user_message_receipt;
  const json sent = user_message("c", json::array({text_part("hello")}));
  // The message sits in the second turn, behind an item of another type, so the search must go
  // through all turns and skip what is not a user message.
  auto found = user_message_receipt(hydrated({{agent_item("a")}, {agent_item("b"), sent}}), "c", "hello");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, (CodexTaskIdentity{"t", "u1"}));
  // A client id that is nowhere in the history gives an empty result, not an error: the message is
  // simply not there. A conflict means that it is there but differs.
  EXPECT_EQ(user_message_receipt(hydrated({{sent}}), "d", "hello").value(), std::nullopt);

  ThreadSnapshot acknowledged = hydrated({{sent}});
  // The message is present, yet the answer is an error: from a partial history it could not be
  // said that there is no second copy.
  acknowledged.fully_hydrated = false;
  EXPECT_EQ(user_message_receipt(acknowledged, "c", "hello").error().display(), "thread history is not fully hydrated");
  EXPECT_EQ(user_message_receipt(hydrated({{sent}}), "", "hello").error().kind(), CodexError::Kind::InvalidInput);

  const std::string conflict = "client message receipt conflicts with its frozen request";
  struct Case {
    const char* name;
    std::vector<std::vector<json>> turns;
    std::string error;
  };
  // The content must be exactly one text part equal to the text sent. Even an empty second part or
  // a trailing space is a conflict, and so is a second copy of the right message. Content that is
  // missing or no list has its own error.
  for (const auto& c : std::vector<Case>{
           {"two parts", {{user_message("c", {text_part("hello"), text_part("")})}}, conflict},
           {"other text", {{user_message("c", json::array({text_part("hello ")}))}}, conflict},
           {"image part", {{user_message("c", {{{"type", "image"}, {"text", "hello"}}})}}, conflict},
           {"no parts", {{user_message("c", json::array())}}, conflict},
           {"twice in one turn", {{sent, sent}}, conflict},
           {"twice across turns", {{sent}, {sent}}, conflict},
           {"content not a list", {{user_message("c", text_part("hello"))}}, "invalid user message receipt"},
           {"content missing", {{{{"type", "userMessage"}, {"clientId", "c"}}}}, "invalid user message receipt"},
       }) {
    auto receipt = user_message_receipt(hydrated(c.turns), "c", "hello");
    ASSERT_FALSE(receipt) << c.name;
    EXPECT_EQ(receipt.error().display(), c.error) << c.name;
  }
}

// ---------------------------------------------------------------- next_event

std::string request_text(int id, const std::string& method, const json& params) {
  return json{{"id", id}, {"method", method}, {"params", params}}.dump();
}

// A rule answering "go" after sending `texts`.
json go_rule(const std::vector<std::string>& texts) {
  // The texts go out first and the answer last on the same connection, so a client that has its
  // answer has already been sent all the texts.
  json then = json::array();
  for (const auto& text : texts) then.push_back({{"send_raw", text}});
  then.push_back({{"send", {{"id", "{{id}}"}, {"result", "done"}}}});
  return {{"on", "go"}, {"then", then}};
}

class NextEventTest : public vorlith_codex_test::FakeControllerTest {
 protected:
  // Returns only when the answer to "go" has come. The events sent ahead of it are then there to
  // be taken, and the tests need no sleeps.
  void go(app_server::CodexController& controller) {
    auto done = asio.run(controller.connection().request("go", nullptr, vorlith_testkit::kLongWait));
    ASSERT_TRUE(done && done->result) << (done ? "no result" : done.error());
  }
};

TEST_F(NextEventTest, TakesNotificationsBeforeQueuedRequests) {
  // The request is sent first and the notification second, so the order in which they are taken
  // below cannot come from the order of arrival.
  FakeAppServer fake(json::array({go_rule({request_text(3, "item/commandExecution/requestApproval", {{"threadId", "t"}}),
                                           R"({"method":"tick","params":1})"})}));
  auto controller = controller_for(fake, false);
  go(controller);
  auto first = asio.run(controller.next_event());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(std::get<app_server::CodexNotification>(*first), app_server::CodexNotification(n::Other{"tick", 1}));
  auto second = asio.run(controller.next_event());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(std::get<app_server::ServerRequest>(*second).id, 3);
}

TEST_F(NextEventTest, ReportsHowManyNotificationsItLostThenGoesOn) {
  std::vector<std::string> ticks;
  // The params carry the index, which shows afterwards exactly which notifications were dropped.
  for (int i = 0; i < 300; ++i) ticks.push_back(json{{"method", "tick"}, {"params", i}}.dump());
  FakeAppServer fake(json::array({go_rule(ticks)}));
  auto controller = controller_for(fake, false);
  go(controller);
  auto lost = asio.run(controller.next_event());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), CodexError::Kind::UncertainOutcome);
  // Of 300 notifications 44 are lost, so 256 are kept.
  EXPECT_EQ(lost.error().display(), "lost 44 Codex events; read the saved thread");
  auto next = asio.run(controller.next_event());
  ASSERT_TRUE(next) << next.error().display();
  // The next one has index 44, so the oldest, 0 to 43, were dropped. The loss is reported once,
  // and after that reading goes on with what was kept.
  EXPECT_EQ(std::get<n::Other>(std::get<app_server::CodexNotification>(*next)).params, 44);
}

TEST_F(NextEventTest, AnAbandonedWaitLosesNothingAndAWaitWakesForARequest) {
  using namespace asio::experimental::awaitable_operators;
  FakeAppServer fake(json::array({go_rule({request_text(4, "item/commandExecution/requestApproval", {{"threadId", "t"}}),
                                           R"({"method":"tick","params":2})"}),
                                  {{"on", "ask"},
                                   {"then", {{{"send_raw", request_text(5, "item/tool/requestUserInput", {{"threadId", "t"}, {"turnId", "u"}})}}}}}}));
  auto controller = controller_for(fake, false);
  // Called off while nothing has come.
  auto abandoned = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // The || operator cancels the side that loses. Index 1 means that the timer finished first and
    // the wait for an event was cancelled.
    auto first = co_await (controller.next_event() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  ASSERT_TRUE(asio.run(abandoned()));
  go(controller);
  auto tick = asio.run(controller.next_event());
  ASSERT_TRUE(tick) << tick.error().display();
  // Both events come out after the cancelled wait, again with the notification ahead of the
  // request.
  EXPECT_TRUE(std::holds_alternative<app_server::CodexNotification>(*tick));
  auto request = asio.run(controller.next_event());
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(std::get<app_server::ServerRequest>(*request).id, 4);

  // A wait already pending when a request arrives.
  auto pending = asio.start(controller.next_event());
  // The message has no id and so expects no answer; the only thing that comes back is the server's
  // request with id 5.
  ASSERT_TRUE(asio.run(controller.connection().send_text(R"({"method":"ask"})")));
  // The wait is bounded so that a missed wake-up fails the test here instead of hanging in get().
  ASSERT_EQ(pending.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  auto asked = pending.get();
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_EQ(std::get<app_server::ServerRequest>(*asked).method, "item/tool/requestUserInput");
}

TEST_F(NextEventTest, AReadinessWaitThatLosesARaceTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  FakeAppServer fake(json::array({go_rule({R"({"method":"tick","params":7})"})}));
  auto controller = controller_for(fake, false);
  go(controller);
  // With an event there, race the readiness wait against a timer that is
  // already due, many times over: whichever wins, the event stays.
  auto race = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      // The timer is due at once, so both sides can be ready in the same round. as_tuple hands
      // over the timer's cancellation as a value, where use_awaitable alone would throw.
      asio::steady_timer due(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
      (void)co_await (controller.event_ready() || due.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  };
  asio.run(race());
  // poll_event() does not wait: an empty result means that nothing is queued, and a filled one
  // holds an event or an error. Hence the two checks before the value is used.
  auto tick = controller.poll_event();
  ASSERT_TRUE(tick && *tick);
  EXPECT_EQ(std::get<n::Other>(std::get<app_server::CodexNotification>(**tick)).params, 7);
  // The event was there once and is now taken, so the 200 races neither lost nor doubled it.
  EXPECT_FALSE(controller.poll_event());
}

TEST_F(NextEventTest, AServerThatExitedIsReportedOnEveryLaterCall) {
  FakeAppServer fake(json::array({{{"on", "die"}, {"then", {{{"exit", 0}}}}}}));
  auto controller = controller_for(fake, false);
  // The wait starts before the server is told to exit, so this covers waking a pending call as
  // well as the later calls.
  auto pending = asio.start(controller.next_event());
  ASSERT_TRUE(asio.run(controller.connection().send_text(R"({"method":"die"})")));
  ASSERT_EQ(pending.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  auto gone = pending.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CodexError::Kind::Disconnected);
  EXPECT_EQ(gone.error().display(), "Codex App Server disconnected; reconcile the saved thread");
  // The disconnect is not used up by the first report: each later call returns it again and does
  // not wait for events that can no longer come.
  for (int i = 0; i < 3; ++i) {
    auto again = asio.run(controller.next_event());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CodexError::Kind::Disconnected);
  }
}

}  // namespace
