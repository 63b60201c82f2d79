// vorlith-tests: one thread
// The native history on a real session database: ingesting assistant
// items, recording accepted inputs, paging a tile's history with its
// visibility rules, and listing the native tiles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "machine_support.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_history;
using vorlith_machine::machine_attempts::run_journal_transaction;
using vorlith_persistence::session_db::TransactionEnd;

// Refusals are compared as whole strings, this prefix plus the exact wording, so a reworded
// message in the history code breaks these tests. Successful calls read "ok".
const std::string kPrefix = "integrity: machine dispatch: ";

// Each test starts with dispatch "d0" running turn "tu" on thread "th-d0". The helpers default to
// that execution, so a test names only the one value it wants to get wrong.
class History : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    start_turn();
  }

  // Turns the result into a string, "ok" or the refusal, so success and failure are checked with
  // the same comparison.
  std::string ingest(std::string_view item, std::string_view text, std::string_view thread = "th-d0",
                     std::string_view turn = "tu", std::string_view generation = kGeneration) {
    return outcome(ingest_native_history_message(*db, "d0", generation, thread, turn, item, text));
  }
  // Returns the stored JSON as raw text in seq order. Tests can therefore compare exact bytes, and
  // back() is the event written last.
  std::vector<std::string> history_events() {
    return rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='machine_history_message' ORDER BY seq");
  }
  // Needs at least one stored event, because back() on an empty vector is undefined. The return by
  // value copies the details out before the parsed temporary goes away.
  nlohmann::json last_details() { return nlohmann::json::parse(history_events().back())["details"]; }

  sdb::DbResult<std::optional<NativeHistoryPage>> page(std::int64_t limit, std::optional<std::int64_t> before = {},
                                                       NativeHistoryScope scope = {}, std::string_view tile = "t0",
                                                       std::optional<std::string_view> expected = {}) {
    // A scope with no field set becomes the owning session's scope, so tests that don't care about
    // visibility can pass {}. It also means a wholly empty scope can't be tested through this
    // helper.
    if (!scope.workspace_id && !scope.cwd && !scope.parent_session_id) scope.parent_session_id = kParentSession;
    return native_history_page(*db, tile, expected, scope, before, limit);
  }
  // Unwraps both layers of the result: the outer one fails on a refusal, the inner one is empty
  // for an unknown tile. After a failure it returns a blank page, so the test goes on and reports
  // its other checks too.
  NativeHistoryPage page_ok(std::int64_t limit, std::optional<std::int64_t> before = {}) {
    auto p = page(limit, before);
    EXPECT_TRUE(p) << p.error().display();
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : NativeHistoryPage{};
  }
};

TEST_F(History, AnItemIsWrittenOnceAndNeverChanged) {
  EXPECT_EQ(ingest("i1", "hello"), "ok");
  EXPECT_EQ(ingest("i1", "hello"), "ok");
  ASSERT_EQ(history_events().size(), 1u);
  // The keys stand in alphabetical order, as nlohmann::json writes them by default. The item id is
  // stored with "item:" before it, which keeps it apart from ids such as "input:m1".
  EXPECT_EQ(history_events()[0],
            R"({"details":{"message_id":"item:i1","role":"assistant","sha256":")" + vorlith_core::sha256_hex("hello") +
                R"(","source":"native_item","text":"hello","truncated":false},"dispatch_id":"d0","thread_id":"th-d0","turn_id":"tu"})");
  // The id alone decides which message is meant. Known id with other text is an error and not an
  // update, and the first text stays stored.
  EXPECT_EQ(ingest("i1", "hello!"), kPrefix + "native history message changed after observation");
  EXPECT_EQ(history_events().size(), 1u);
  // A repeat changes nothing, so it leaves no transaction behind either.
  auto locked = db->lock_connection();
  // SQLite reports a nonzero autocommit flag when no transaction is open on the connection.
  EXPECT_NE(sqlite3_get_autocommit(locked.db()), 0);
}

TEST_F(History, LongTextIsCutToFitTheEnvelopeOnACharacterBoundary) {
  const std::string ascii(20'000, 'x');
  EXPECT_EQ(ingest("long", ascii), "ok");
  auto details = last_details();
  EXPECT_EQ(details["text"].get<std::string>(), std::string(8192, 'x'));
  EXPECT_EQ(details["truncated"], true);
  // The hash covers all 20,000 bytes, not the 8192 kept, so the stored event still identifies the
  // full text after the cut.
  EXPECT_EQ(details["sha256"], vorlith_core::sha256_hex(ascii));
  // The envelope bound applies to the whole JSON payload, with keys and ids, and not just to the
  // text in it.
  EXPECT_LE(history_events().back().size(), kMaxEnvelopeBytes);

  // "€" (three bytes) straddles the 8192-byte cut: it goes whole.
  const std::string euro = std::string(8191, 'a') + "\xe2\x82\xac" + std::string(11'000, 'b');
  EXPECT_EQ(ingest("euro", euro), "ok");
  // The euro sign takes bytes 8191 to 8193. A cut at 8192 would keep only its first byte and leave
  // invalid UTF-8, so the text ends at 8191.
  EXPECT_EQ(last_details()["text"].get<std::string>(), std::string(8191, 'a'));

  // A short text stays whole.
  EXPECT_EQ(ingest("short", "t\xc3\xa9l\xc3\xa9"), "ok");
  EXPECT_EQ(last_details()["truncated"], false);

  // Text that is not UTF-8 is refused, nothing written.
  const auto written = history_events().size();
  auto refused = ingest("bad", "a\xff");
  // Only the prefix is checked here, which leaves the wording of the encoding error free to
  // change.
  EXPECT_TRUE(refused.starts_with(kPrefix)) << refused;
  EXPECT_EQ(history_events().size(), written);
}

TEST_F(History, IngestChecksItsIdentitiesAndTheExecution) {
  // The rows walk the edges of each identity: 256 bytes pass and 257 fail, and empty ids and
  // control characters fail, including U+0085, which is two bytes in UTF-8. A malformed item has
  // its own message, a malformed thread or turn another, and a well-formed id of a different
  // execution a third.
  struct Case {
    std::string item, thread, turn, expected;
  } cases[] = {
      {std::string(256, 'i'), "th-d0", "tu", "ok"},
      {std::string(257, 'i'), "th-d0", "tu", kPrefix + "invalid native item identity"},
      {"a\nb", "th-d0", "tu", kPrefix + "invalid native item identity"},
      {"a\xc2\x85" "b", "th-d0", "tu", kPrefix + "invalid native item identity"},
      {"", "th-d0", "tu", kPrefix + "invalid native item identity"},
      {"i", std::string(257, 't'), "tu", kPrefix + "invalid identity"},
      {"i", "th-d0", "", kPrefix + "invalid identity"},
      {"i", "th-d0", "tu2", kPrefix + "native message belongs to another execution"},
      {"i", "th-other", "tu", kPrefix + "native message belongs to another execution"},
  };
  // The item's length labels a failing row, since the ids themselves may be very long or hold
  // control characters.
  for (const auto& c : cases) EXPECT_EQ(ingest(c.item, "x", c.thread, c.turn), c.expected) << c.item.size();
  EXPECT_EQ(ingest("i", "x", "th-d0", "tu", "machine-host-other"), kPrefix + "Host generation changed");

  // An uncertain attempt still accepts messages, while paused and terminal ones refuse them with
  // the same error as a foreign execution.
  set_phase("uncertain");
  EXPECT_EQ(ingest("u", "x"), "ok");
  for (auto phase : {"paused", "terminal"}) {
    set_phase(phase);
    EXPECT_EQ(ingest("p", "x"), kPrefix + "native message belongs to another execution") << phase;
  }
  // The two events are the 256-byte item from the table and "u" from the uncertain phase; none of
  // the refusals left a row.
  EXPECT_EQ(history_events().size(), 2u);
}

TEST_F(History, RecordTakesOnlyTheTwoAttributions) {
  // Calls the recording step directly inside a journal transaction, the way a caller with its own
  // transaction would, so the role and source can be chosen freely. Ingest offers no such choice.
  auto record = [&](std::string_view message_id, std::string_view role, std::string_view source) {
    return outcome(run_journal_transaction(
        *db, "d0", kGeneration, [&](sqlite3* c, const MachineAttempt& attempt) -> sdb::DbResult<TransactionEnd> {
          auto ok = record_history_message(c, attempt, "th-d0", "tu", message_id, role, "the input", source);
          // Returning the error instead of an end state makes the whole transaction fail with it.
          if (!ok) return std::unexpected(ok.error());
          return TransactionEnd::Commit;
        }));
  };
  const std::string identity = kPrefix + "invalid native history message identity";
  // Role and source must match as a pair: "user" goes with "accepted_input" and "assistant" with
  // "native_item". The crossed pairs and the role "system" are refused before anything is stored.
  EXPECT_EQ(record("input:m1", "user", "native_item"), identity);
  EXPECT_EQ(record("input:m1", "assistant", "accepted_input"), identity);
  EXPECT_EQ(record("input:m1", "system", "accepted_input"), identity);
  // Message ids may have 300 bytes, more than the 256 of an item id. The longest item id with its
  // "item:" prefix takes 261 and still fits.
  EXPECT_EQ(record(std::string(301, 'm'), "user", "accepted_input"), identity);
  EXPECT_EQ(record("in\x7fput", "user", "accepted_input"), identity);
  EXPECT_EQ(record(std::string(300, 'm'), "user", "accepted_input"), "ok");
  EXPECT_EQ(record("input:m1", "user", "accepted_input"), "ok");
  // The same id under another role is another message, refused.
  EXPECT_EQ(outcome(run_journal_transaction(*db, "d0", kGeneration,
                                            [&](sqlite3* c, const MachineAttempt& a) -> sdb::DbResult<TransactionEnd> {
                                              // The pair "assistant" and "native_item" is valid
                                              // and the text is the same, so the identity check
                                              // passes. The refusal comes from comparing with the
                                              // stored message.
                                              auto ok = record_history_message(c, a, "th-d0", "tu", "input:m1",
                                                                               "assistant", "the input", "native_item");
                                              if (!ok) return std::unexpected(ok.error());
                                              return TransactionEnd::Commit;
                                            })),
            kPrefix + "native history message changed after observation");
  EXPECT_EQ(history_events().size(), 2u);
}

TEST_F(History, PagesRunNewestFirstAndReturnAscending) {
  // 51 messages are one more than the largest page, so a full page leaves exactly one behind.
  for (int i = 0; i < 51; ++i) ASSERT_EQ(ingest("i" + std::to_string(i), "m" + std::to_string(i)), "ok");
  const auto seqs = rows(*db, "SELECT seq FROM supervisor_events WHERE kind='machine_history_message' ORDER BY seq");
  auto first = page_ok(50);
  ASSERT_EQ(first.messages.size(), 50u);
  EXPECT_EQ(first.messages.front().text, "m1");
  EXPECT_EQ(first.messages.back().text, "m50");
  // The page takes the 50 newest, m1 to m50, and lists them oldest first. Its front is thus the
  // second stored event, seqs[1].
  EXPECT_EQ(std::to_string(first.messages.front().seq), seqs[1]);
  EXPECT_TRUE(first.has_more);
  // The cursor is the seq of the oldest message returned, and it is exclusive: the next page
  // starts below it. Were it inclusive, m1 would show up twice.
  EXPECT_EQ(first.next_before_seq, first.messages.front().seq);
  EXPECT_FALSE(first.latest_response);
  EXPECT_EQ(first.source, "host_journal");
  EXPECT_EQ(first.messages.back(), (HistoryMessage{first.messages.back().seq, "th-d0", "tu", "item:i50", "assistant",
                                                   "m50", "native_item", false}));

  auto rest = page_ok(50, first.next_before_seq);
  ASSERT_EQ(rest.messages.size(), 1u);
  EXPECT_EQ(rest.messages[0].text, "m0");
  // The last page asked for 50 and got one. That nothing older remains is told by has_more and not
  // by a missing cursor.
  EXPECT_FALSE(rest.has_more);

  auto one = page_ok(1);
  ASSERT_EQ(one.messages.size(), 1u);
  EXPECT_EQ(one.messages[0].text, "m50");
  EXPECT_TRUE(one.has_more);
}

TEST_F(History, APageStaysWithinItsByteBudget) {
  // Each text is 20 KiB and is stored cut to 8192 bytes, in a letter of its own from 'a' to 'h',
  // so the page shows which messages it kept.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(ingest("big" + std::to_string(i), std::string(20 * 1024, 'a' + i)), "ok");
  auto p = page_ok(50);
  std::size_t bytes = 0;
  // The 100 bytes added per message are the test's own rough allowance for the other fields. Five
  // messages come to 5 * 8292 = 41,460 bytes.
  for (const auto& m : p.messages) bytes += m.text.size() + 100;
  EXPECT_TRUE(p.has_more);
  // The byte budget ends the page at five messages, well short of the limit of 50, so a short page
  // doesn't mean the history is finished.
  EXPECT_EQ(p.messages.size(), 5u);
  EXPECT_LE(bytes, kMaxPageBytes);
  // 'h' is the newest message. When the budget runs out, the older ones wait for the next page.
  EXPECT_EQ(p.messages.back().text, std::string(8192, 'h'));

  // A stored message over the paged bound (written by an older host) is
  // halved until it fits, and still always returned.
  exec(*db, "DELETE FROM supervisor_events WHERE kind='machine_history_message'");
  // The row is inserted directly because ingest would cut the text first. It has no sha256, which
  // paging doesn't require.
  run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',900,'f0',"
      "'machine_history_message',?1,1)",
      nlohmann::json{{"details",
                      {{"message_id", "item:x"},
                       {"role", "assistant"},
                       {"source", "native_item"},
                       {"text", std::string(60'000, 'z')},
                       {"truncated", false}}},
                     {"dispatch_id", "d0"},
                     {"thread_id", "th-d0"},
                     {"turn_id", "tu"}}
          .dump());
  p = page_ok(50);
  ASSERT_EQ(p.messages.size(), 1u);
  // 60,000 is halved to 30,000, which is still too large, and then to 15,000, which fits.
  EXPECT_EQ(p.messages[0].text.size(), 15'000u);
  // The stored flag says false; the page sets it because it shortened the text itself.
  EXPECT_TRUE(p.messages[0].truncated);
}

TEST_F(History, AFirstPageWithoutMessagesCarriesTheLatestResponse) {
  // Two responses are stored so that the test can tell the newest from merely the first one found.
  for (auto [seq, text] : {std::pair{10, "older"}, std::pair{11, "newest"}})
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',?1,'f0',"
        "'machine_response',?2,1)",
        seq, nlohmann::json{{"details", {{"text", text}}}, {"dispatch_id", "d0"}, {"thread_id", "th-d0"}, {"turn_id", "tu"}}.dump());
  auto first = page_ok(5);
  EXPECT_TRUE(first.messages.empty());
  EXPECT_FALSE(first.has_more);
  EXPECT_EQ(first.latest_response, "newest");
  // The cursor 100 lies above both responses, so they are in range. They are left out because a
  // page with a cursor isn't the first page.
  EXPECT_FALSE(page_ok(5, 100).latest_response);
  ASSERT_EQ(ingest("i", "hi"), "ok");
  // One history message is enough to drop the fallback, even though both responses are still
  // stored.
  EXPECT_FALSE(page_ok(5).latest_response);
}

TEST_F(History, ThePageDescribesTheAttemptAndItsCounts) {
  // Each group mixes rows that count with near misses. Jobs fu1 and fu2 are pending for d0, while
  // fu3 is complete and fu4 names d9. Controls c1 (sent) and c2 (uncertain) are unresolved, c3 is
  // acknowledged. Interactions q1 and q2 are open, q3 is resolved. Each count on the page is
  // therefore 2.
  exec(*db, R"sql(
INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,created_at,updated_at)
  VALUES('fu1','r','f0','branch_followup','fu1','{"dispatch_id":"d0"}','pending',1,1,1),
        ('fu2','r','f0','cancel_branch','fu2','{"dispatch_id":"d0"}','pending',1,1,1),
        ('fu3','r','f0','branch_followup','fu3','{"dispatch_id":"d0"}','complete',1,1,1),
        ('fu4','r','f0','branch_followup','fu4','{"dispatch_id":"d9"}','pending',1,1,1);
INSERT INTO machine_controls(id,job_id,dispatch_id,host_generation,thread_id,expected_turn_id,kind,state,payload_json,created_at,updated_at)
  VALUES('c1','fu1','d0','g','th-d0','tu','steer','sent','{}',1,1),
        ('c2','fu2','d0','g','th-d0','tu','cancel','uncertain','{}',1,1),
        ('c3','fu3','d0','g','th-d0','tu','steer','acknowledged','{}',1,1);
INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,params_json,request_sha256,state,created_at,updated_at)
  VALUES('q1','d0','g','th-d0','tu','1','m','{}',printf('%064d',0),'pending',1,1),
        ('q2','d0','g','th-d0','tu','2','m','{}',printf('%064d',0),'sent',1,1),
        ('q3','d0','g','th-d0','tu','3','m','{}',printf('%064d',0),'resolved',1,1);
)sql");
  ASSERT_EQ(ingest("i", "hi"), "ok");
  run("UPDATE machine_attempts SET error_text='boom'");
  auto p = page_ok(5);
  EXPECT_EQ(p.tile_id, "t0");
  EXPECT_EQ(p.dispatch_id, "d0");
  EXPECT_EQ(p.run_id, "r");
  EXPECT_EQ(p.fork_id, "f0");
  EXPECT_EQ(p.workspace_id, "ws");
  EXPECT_EQ(p.branch_status, "running");
  EXPECT_EQ(p.phase, MachineAttemptPhase::running);
  EXPECT_EQ(p.thread_id, "th-d0");
  EXPECT_EQ(p.turn_id, "tu");
  EXPECT_FALSE(p.processes_stopped);
  EXPECT_EQ(p.attempt, 1);
  EXPECT_EQ(p.error, "boom");
  EXPECT_EQ(p.pending_controls, 2);
  EXPECT_EQ(p.unresolved_controls, 2);
  EXPECT_EQ(p.pending_interactions, 2);
  // The mark is the highest seq among events of every kind, not just the history messages, so it
  // can lie beyond the last message on the page.
  EXPECT_EQ(std::to_string(p.observed_through_seq), rows(*db, "SELECT MAX(seq) FROM supervisor_events").at(0));
}

TEST_F(History, BadRequestsAndBadStoredEventsAreRefused) {
  const std::string request = kPrefix + "invalid native history request";
  // The limit must be from 1 to 50; values outside are refused and not clamped.
  EXPECT_EQ(outcome(page(0)), request);
  EXPECT_EQ(outcome(page(51)), request);
  EXPECT_EQ(outcome(page(5, {}, {}, "")), request);
  EXPECT_EQ(outcome(page(5, {}, {}, std::string(257, 't'))), request);
  // A tile id of 256 bytes is well formed, so the request passes even though no such tile exists.
  // An unknown tile is an empty result, not an error.
  EXPECT_EQ(outcome(page(5, {}, {}, std::string(256, 't'))), "ok");

  ASSERT_EQ(ingest("i", "hi"), "ok");
  const std::string good = history_events().at(0);
  // Overwrites the payload of every history event at once, so the checks below need exactly one
  // such event in the table.
  const auto store = [&](const std::string& payload) {
    run("UPDATE supervisor_events SET payload_json=?1 WHERE kind='machine_history_message'", payload);
  };
  // The JSON is broken off and can't be parsed, which gives the event error. Payloads that parse
  // but have wrong fields give the message error further down.
  store("{\"dispatch_id\":\"d0\",");
  EXPECT_EQ(outcome(page(5)), kPrefix + "invalid native history event");
  // An ingest still works beside it.
  EXPECT_EQ(ingest("i2", "again"), "ok");
  // Removes "i2" again and keeps only the first event. Otherwise the next store would write the
  // same payload into both rows.
  exec(*db, "DELETE FROM supervisor_events WHERE kind='machine_history_message' AND seq<>(SELECT MIN(seq) FROM "
            "supervisor_events WHERE kind='machine_history_message')");
  auto edited = nlohmann::json::parse(good);
  edited["details"].erase("role");
  store(edited.dump());
  EXPECT_EQ(outcome(page(5)), kPrefix + "invalid native history message");
  edited = nlohmann::json::parse(good);
  // A field of the wrong type is treated like a missing one: the page is refused instead of
  // falling back to a default.
  edited["details"]["truncated"] = "no";
  store(edited.dump());
  EXPECT_EQ(outcome(page(5)), kPrefix + "invalid native history message");
  edited = nlohmann::json::parse(good);
  // Each field is valid alone, but an assistant message can't come from an accepted input. Reading
  // enforces the same pairs as recording.
  edited["details"]["source"] = "accepted_input";
  store(edited.dump());
  EXPECT_EQ(outcome(page(5)), kPrefix + "invalid native history attribution");
}

TEST_F(History, OnlyTheOwnerOrTheVisibleTaskMayReadATile) {
  const std::string outside = kPrefix + "native history target is outside the visible task or owning session";
  const auto with = [](std::optional<std::string> workspace, std::optional<std::string> cwd,
                       std::optional<sdb::RowId> parent) { return NativeHistoryScope{workspace, cwd, parent}; };
  // A session that doesn't own the run, so a page it can read must be allowed by another part of
  // the scope.
  const sdb::RowId other_parent{9};
  EXPECT_EQ(outcome(page(5, {}, with("ws", {}, {}))), "ok");
  EXPECT_EQ(outcome(page(5, {}, with("other", {}, {}))), kPrefix + "native history workspace changed");
  // Neither the directory nor the session matches. One match is enough, as the next checks show:
  // "/src" works with the foreign parent, and the fork's own directory works with no parent at
  // all.
  EXPECT_EQ(outcome(page(5, {}, with({}, "/elsewhere", other_parent))), outside);
  EXPECT_EQ(outcome(page(5, {}, with({}, "/src", other_parent))), "ok");
  EXPECT_EQ(outcome(page(5, {}, with({}, "/wt/f0", {}))), "ok");
  EXPECT_EQ(outcome(page(5, {}, with({}, {}, kParentSession))), "ok");
  EXPECT_EQ(outcome(page(5, {}, {}, "t0", "d0")), "ok");
  // A caller may name the dispatch it believes is behind the tile. If the tile now belongs to
  // another, the request is refused instead of showing that one's history.
  EXPECT_EQ(outcome(page(5, {}, {}, "t0", "d7")), kPrefix + "native history dispatch changed; refresh task identity");

  auto unknown = page(5, {}, {}, "t9");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A launch no longer current is refused like any journal step.
  exec(*db, "UPDATE ensemble_forks SET attempt=2");
  // The fork now says attempt 2 while the journal still holds attempt 1. The value is put back
  // afterwards so that the next refusal has only its own cause.
  EXPECT_EQ(outcome(page(5)), kPrefix + "branch attempt or canonical launch changed");
  exec(*db, "UPDATE ensemble_forks SET attempt=1");

  // Two attempts behind one tile.
  add_run("r2", 1);
  // Forks of two runs now share "t0", and both have an attempt once "r2-d0" is dispatched. The
  // page refuses to choose between them.
  exec(*db, "UPDATE ensemble_forks SET tile_id='t0' WHERE id='r2-f0'");
  dispatch("r2-d0");
  EXPECT_EQ(outcome(page(5)), kPrefix + "native tile identity is ambiguous");
}

TEST_F(History, TheTileListHoldsFiftyOneNewestForksOfLiveRuns) {
  // Run "r" has fork f0 (attempt updated at 2000); eleven runs of five
  // more forks each bring 56 forks with attempts.
  for (int r = 0; r < 11; ++r) {
    const std::string run_id = "x" + std::to_string(r);
    add_run(run_id, 5);
    // The remainder by 7 gives 55 attempts only seven different times, 3000 to 3006, so many tie
    // and the tile id must settle their order. For r=2 and k=1 it is 11 % 7 = 4, so 3004.
    for (int k = 0; k < 5; ++k) dispatch(run_id + "-d" + std::to_string(k), 3000 + (r * 5 + k) % 7);
  }
  auto tiles = list_native_fork_tiles(*db, std::nullopt, kParentSession);
  ASSERT_TRUE(tiles) << tiles.error().display();
  ASSERT_EQ(tiles->size(), 51u);
  // The expected order comes straight from the tables: latest update first, then tile id. With 56
  // candidates and 51 places, f0 at 2000 is the oldest and drops out.
  const auto expected = rows(*db, "SELECT f.tile_id||'|'||f.label||'|'||f.cwd FROM machine_attempts m JOIN "
                                  "ensemble_forks f ON f.dispatch_id=m.dispatch_id ORDER BY m.updated_at DESC, "
                                  "f.tile_id LIMIT 51");
  for (std::size_t i = 0; i < tiles->size(); ++i)
    EXPECT_EQ((*tiles)[i].tile_id + "|" + (*tiles)[i].label + "|" + (*tiles)[i].cwd, expected[i]);
  EXPECT_EQ(tiles->front().cwd, "/wt/" + rows(*db, "SELECT id FROM ensemble_forks WHERE tile_id='" +
                                                       tiles->front().tile_id + "'")[0]);

  // Dismissing the eleven added runs brings f0 back as the only tile, so dismissed runs don't use
  // up places in the list.
  exec(*db, "UPDATE ensemble_runs SET dismissed_at=5 WHERE id<>'r'");
  tiles = list_native_fork_tiles(*db, "ws", std::nullopt);
  ASSERT_TRUE(tiles);
  EXPECT_EQ(*tiles, (std::vector<NativeForkTile>{{"t0", "label 0", "/wt/f0"}}));
  // The owning session doesn't make up for a wrong workspace: when both are given, the list is
  // empty.
  tiles = list_native_fork_tiles(*db, "other", kParentSession);
  ASSERT_TRUE(tiles);
  EXPECT_TRUE(tiles->empty());
  tiles = list_native_fork_tiles(*db, std::nullopt, sdb::RowId{7});
  ASSERT_TRUE(tiles);
  EXPECT_TRUE(tiles->empty());
}

// Reads rows through the shared three-column reader without the machine fixture, since a plain
// SELECT supplies the data.
TEST(TextTripleRows, ANullColumnEndsTheRowsWithItsError) {
  vorlith_testkit::TempDir dir("vorlith-machine-rows");
  auto db = sdb::SessionDb::open(dir.path() / "sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock_connection();
  // Declared after the lock, so it is destroyed first and the statement is finalized while the
  // connection is still held.
  sdb::Statement statement;
  ASSERT_TRUE(statement.prepare(locked.db(), "SELECT 'a','b','c' UNION ALL SELECT 'd',NULL,'f'"));
  std::optional<sdb::SessionDbError> error;
  auto first = read_text_triple_row(statement, error);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::array<std::string, 3>{"a", "b", "c"}));
  // An empty result alone doesn't say why reading stopped; the caller has to look at the error as
  // well.
  EXPECT_FALSE(read_text_triple_row(statement, error));
  ASSERT_TRUE(error);
  // 5 is SQLite's type code for NULL, and 1 is the zero-based index of the middle column.
  EXPECT_EQ(error->display(), sdb::column_type_error(5, 1).display());
}

// ------------------------------------------------------------------ crash

void end_process() { ::_exit(42); }

// The other process of the test below: ingests and ends once the event is
// inserted, before the commit.
TEST(HistoryCrash, DISABLED_EndsBeforeTheCommit) {
  // The path comes from the parent test through the environment. Without it there is no database
  // to work on, so a direct run skips.
  const char* path = std::getenv("VORLITH_TEST_MACHINE_HISTORY_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = sdb::SessionDb::open(path);
  // The exit codes tell the parent what happened: 1 if the database didn't open, 2 if ingest
  // returned without reaching the seam, 42 if the seam ended the process.
  if (!db) ::_exit(1);
  set_history_ingest_seam_for_tests(&end_process);
  (void)ingest_native_history_message(*db, "d0", kGeneration, "th-d0", "tu", "i1", "hello");
  ::_exit(2);
}

TEST_F(History, ACrashBeforeTheCommitLeavesNoEventAndTheNextIngestWritesIt) {
  // Closes the parent's own connection before the child starts, so the child works on the database
  // file alone.
  db.reset();
  auto child = vorlith_testkit::run_self("HistoryCrash.DISABLED_EndsBeforeTheCommit",
                                         {std::string("VORLITH_TEST_MACHINE_HISTORY_DB=") + path().string()});
  // Must be 42 exactly. With any other code the child didn't stop between insert and commit, and
  // the empty history below would prove nothing.
  ASSERT_EQ(child.wait(), 42);
  open();
  // The insert was never committed, so SQLite doesn't show it to the reopened connection.
  EXPECT_TRUE(history_events().empty());
  // The same item and text as in the child. The lost attempt leaves no trace that would block it,
  // and the repeat after it again adds no second event.
  EXPECT_EQ(ingest("i1", "hello"), "ok");
  EXPECT_EQ(ingest("i1", "hello"), "ok");
  EXPECT_EQ(history_events().size(), 1u);
}

}  // namespace
