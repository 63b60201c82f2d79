// vorlith-tests: one thread
// The history object of a natively dispatched tile, from journal pages the
// tests build: what the history tool shows, what it shows when the
// journal cannot be read, and when it has to look elsewhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlith_agent/tools/builtin/history/native_dispatch.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace {

namespace history = vorlith_agent::tools::builtin::history;
namespace sdb = vorlith_persistence::session_db;
using Phase = sdb::MachineAttemptPhase;

// The title holds double quotes, so a serialized tile also shows the JSON escaping. The state here
// is "running" whatever the journal says, which lets the tests tell the tile's own state from the
// one taken from the page. Passing std::nullopt as cwd gives a tile whose "cwd" key comes out as
// null.
vorlith_core::types::TileInfo tile(std::optional<std::string> cwd = "/work/repo") {
  vorlith_core::types::TileInfo t;
  t.id = "tile-7";
  t.title = "Worker \"A\"";
  t.agent_type = "codex";
  t.state = "running";
  t.cwd = std::move(cwd);
  return t;
}

// Sets each value that the full expected object prints, and gives the three counters different
// numbers (1, 2 and 3), so that two swapped keys would change the text. The other tests take a new
// page from here and overwrite just the messages or the phase.
sdb::NativeHistoryPage running_page() {
  sdb::NativeHistoryPage page;
  page.messages = {{"user", "fix the build"}, {"assistant", "Done: the build passes."}};
  page.branch_status = "running";
  page.workspace_id = "ws-1";
  page.run_id = "run-1";
  page.fork_id = "fork-2";
  page.dispatch_id = "dispatch-3";
  page.thread_id = "thread-4";
  page.turn_id = "turn-5";
  page.phase = Phase::running;
  page.processes_stopped = true;
  page.pending_controls = 1;
  page.unresolved_controls = 2;
  page.pending_interactions = 3;
  page.observed_through_seq = 42;
  page.error = "turn interrupted";
  return page;
}

// Keeps the two outcomes apart: std::nullopt means the dispatch history declined to answer, while
// an object is turned into compact text. The comparison is therefore exact, down to key order,
// null values and escapes. The keys come out sorted by name.
std::optional<std::string> view(const history::NativeHistoryRead& read, std::optional<std::string> cwd = "/work/repo") {
  auto object = history::native_dispatch_history(tile(std::move(cwd)), read);
  if (!object) return std::nullopt;
  return vorlith_core::json::dump_compact(*object);
}

TEST(NativeDispatchHistory, ObjectForEachJournalRead) {
  sdb::NativeHistoryPage preparing;
  preparing.branch_status = "queued";
  preparing.workspace_id = "ws-1";
  preparing.run_id = "run-1";
  preparing.fork_id = "fork-1";
  preparing.dispatch_id = "dispatch-1";
  preparing.phase = Phase::preparing;

  // The read holds one of three things: an empty optional (the journal has no page for the tile),
  // a page, or a database error. Only the first gives no object.
  struct Case {
    std::string name;
    history::NativeHistoryRead read;
    std::optional<std::string> cwd;
    std::optional<std::string> text;  // none: the tool looks elsewhere
  };
  // A page gives the full set of keys even when little is known: the preparing page has no thread,
  // turn or messages, so those keys are null and its counters 0, and its state is "preparing"
  // although the tile says "running". A failed read gives five keys only, with the state "unknown"
  // and the error as text. The cwd and agent type are left out then, although the tile has them,
  // and the two sqlite codes do not appear.
  const std::vector<Case> cases{
      {"never dispatched natively", std::optional<sdb::NativeHistoryPage>{}, "/work/repo", std::nullopt},
      {"every key of a running dispatch",
       std::optional(running_page()),
       "/work/repo",
       R"({"agent_type":"codex","branch_status":"running","cwd":"/work/repo","dispatch_id":"dispatch-3",)"
       R"("error":"turn interrupted","fork_id":"fork-2","id":"tile-7","observed_through_seq":42,)"
       R"("pending_controls":1,"pending_interactions":3,"processes_stopped":true,)"
       R"("recent_output":"Done: the build passes.","run_id":"run-1","source":"host_journal","state":"running",)"
       R"("thread_id":"thread-4","title":"Worker \"A\"","turn_id":"turn-5","unresolved_controls":2,)"
       R"("workspace_id":"ws-1"})"},
      {"still preparing, no thread, turn, messages or cwd",
       std::optional(preparing),
       std::nullopt,
       R"({"agent_type":"codex","branch_status":"queued","cwd":null,"dispatch_id":"dispatch-1","error":null,)"
       R"("fork_id":"fork-1","id":"tile-7","observed_through_seq":0,"pending_controls":0,"pending_interactions":0,)"
       R"("processes_stopped":false,"recent_output":null,"run_id":"run-1","source":"host_journal",)"
       R"("state":"preparing","thread_id":null,"title":"Worker \"A\"","turn_id":null,"unresolved_controls":0,)"
       R"("workspace_id":"ws-1"})"},
      {"locked database",
       std::unexpected(sdb::SessionDbError::sqlite({5, 5, "database is locked"})),
       "/work/repo",
       R"({"error":"sqlite: database is locked","id":"tile-7","source":"host_journal","state":"unknown",)"
       R"("title":"Worker \"A\""})"},
      {"busy database",
       std::unexpected(sdb::SessionDbError::busy()),
       "/work/repo",
       R"({"error":"session database busy","id":"tile-7","source":"host_journal","state":"unknown",)"
       R"("title":"Worker \"A\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(view(c.read, c.cwd), c.text) << c.name;
}

TEST(NativeDispatchHistory, RecentOutputIsTheOpeningOfTheLastAssistantMessage) {
  std::string long_reply;
  // Characters of different width make the unit of the cut visible. The 1000 characters take 500 *
  // 3 + 500 * 4 = 3500 bytes, so a limit counted in bytes or in UTF-16 units would end at another
  // place than one counted in characters.
  for (int i = 0; i < 1000; ++i) long_reply += i % 2 == 0 ? "\xE6\x97\xA5" : "\xF0\x9F\x98\x80";  // 3 and 4 bytes
  const std::string first_800(vorlith_core::utf8::first_chars(long_reply, 800));
  // The expected text comes from the project's own helper, so its size is checked by separate
  // arithmetic first: 800 characters are 400 of each width, 1200 + 1600 = 2800 bytes. A wrong
  // prefix stops the test before any case relies on it.
  ASSERT_EQ(first_800.size(), 400u * 3 + 400u * 4);

  using Messages = std::vector<sdb::NativeHistoryMessage>;
  // The expected value is JSON rather than a string because null and "" mean different things
  // here: no assistant message at all, or a last assistant message that is empty.
  struct Case {
    std::string name;
    Messages messages;
    nlohmann::json recent_output;
  };
  // The last message with the role "assistant" wins, wherever it stands. In the first case the
  // user's "thanks" comes later and is passed over, and "earlier" loses to the long reply, which
  // is then cut to 800 characters. An empty last reply does not fall back to "older".
  const std::vector<Case> cases{
      {"1000 characters, then the user again",
       {{"assistant", "earlier"}, {"assistant", long_reply}, {"user", "thanks"}},
       first_800},
      {"exactly 800 characters", {{"assistant", first_800}}, first_800},
      {"only the user", {{"user", "one"}, {"user", "two"}}, nullptr},
      {"no messages", {}, nullptr},
      {"the role must match exactly",
       {{"assistant", "kept"}, {"Assistant", "no"}, {"assistant ", "no"}, {"tool", "no"}},
       "kept"},
      {"an empty reply is still the last one", {{"assistant", "older"}, {"assistant", ""}}, ""},
  };
  for (const auto& c : cases) {
    // The page is moved into the call below, so each case needs a new one.
    auto page = running_page();
    page.messages = c.messages;
    auto object = history::native_dispatch_history(tile(), std::optional(std::move(page)));
    ASSERT_TRUE(object) << c.name;
    EXPECT_EQ(object->at("recent_output"), c.recent_output) << c.name;
  }
}

TEST(NativeDispatchHistory, StateNamesThePhase) {
  const std::vector<std::pair<Phase, std::string>> cases{
      {Phase::preparing, "preparing"},         {Phase::thread_ready, "thread_ready"},
      {Phase::turn_starting, "turn_starting"}, {Phase::running, "running"},
      {Phase::paused, "paused"},               {Phase::uncertain, "uncertain"},
      {Phase::terminal, "terminal"},           {Phase::aborted, "aborted"},
      {Phase::paused_before_start, "paused_before_start"},
  };
  // The tile's state and the page's branch status both stay "running" throughout, so for the other
  // eight phases the expected text can come only from the phase.
  for (const auto& [phase, text] : cases) {
    auto page = running_page();
    page.phase = phase;
    auto object = history::native_dispatch_history(tile(), std::optional(std::move(page)));
    ASSERT_TRUE(object) << text;
    EXPECT_EQ(object->at("state"), text);
  }
}

}  // namespace
