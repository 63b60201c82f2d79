// vorlith-tests: one thread
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/observational_memory.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Claims and selections get this time as an argument, so lease ends can be compared to the
// millisecond without reading a clock.
constexpr std::int64_t kNow = 1'800'000'000'000;
// Expected after the cut text and a newline when a message is shortened; it is 52 bytes long, its
// own newline included.
constexpr std::string_view kNote = "[source message truncated; original remains stored]\n";

// Serves both to put ids into SQL as x'..' literals and to make failed id comparisons readable.
std::string hex(const RowId& id) { return vorlith_core::hex_lower(id); }

// One row to insert through turn(). An absent text and a blank text are different cases: the first
// yields content with no text member, the second a text member holding whitespace.
struct Message {
  std::string role;
  std::optional<std::string> text;  // none: content without a text member
  std::int64_t created_at = 1;
};

// Opens a new database in its own temporary tree for each test. The helpers write sessions, turns
// and messages straight into the tables, so a test controls sequence numbers, stop reasons and
// times, and then calls claim() or next() on the result.
class Observations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    // Sessions inserted later name one of these two workspaces; 'w' is the default and 'v' is
    // there to check that workspaces are kept apart.
    exec("INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/w', 1, 1), ('v', 'v', NULL, NULL, '/v', 1, 1);");
  }
  void exec(const std::string& sql) {
    auto locked = db->lock_connection();
    auto ok = execute_batch(locked.db(), sql);
    // A fatal assertion here leaves this helper only. The calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Gives one string for each row, with the columns joined by '|', as in "7|observer-1|...".
  std::vector<std::string> rows(const std::string& sql) {
    auto locked = db->lock_connection();
    return sqlite_rows(locked.db(), sql);
  }
  void session(std::uint8_t id, std::string_view agent = "vorlithagent", std::string_view workspace = "w") {
    exec(fmt::format("INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, "
                     "device_id) VALUES (x'{}', '{}', '{}', 'p', 'm', 'active', 1, 'd')",
                     hex(id_of(id)), workspace, agent));
  }
  // One turn of the session with its messages, numbered after the
  // session's last message.
  void turn(std::uint8_t session_id, std::optional<std::string> stop_reason, const std::vector<Message>& messages) {
    const std::string session = hex(id_of(session_id));
    // The turn number is the count of stored turns plus one, so turns must be added in the order
    // the test wants them numbered.
    const auto turn_seq = std::stoll(rows("SELECT count(*) + 1 FROM turns WHERE session_id = x'" + session + "'")[0]);
    // 28 fixed digits, two for the session and two for the turn make the 32 hex digits of a
    // 16-byte id. Turn 41 of session 1 ends in 0129. A turn number above 255 would need a third
    // digit and make the id too long.
    const std::string turn_id = fmt::format("{}{:02x}{:02x}", std::string(28, 'a'), session_id, turn_seq);
    // A missing stop reason has to become a bare NULL, which marks a turn still running; in quotes
    // it would be stored as a word.
    exec(fmt::format("INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, stop_reason) "
                     "VALUES (x'{}', x'{}', {}, 1, 1, {})",
                     turn_id, session, turn_seq, stop_reason ? "'" + *stop_reason + "'" : "NULL"));
    // Taken only now because rows() and exec() above each lock the connection themselves. It is
    // then held for all the messages of the turn.
    auto locked = db->lock_connection();
    for (const auto& m : messages) {
      std::string content;
      if (m.text) {
        content = "{\"text\":";
        // The helper writes the quotes and escapes, so text with newlines or tabs still gives
        // valid JSON.
        vorlith_core::json::append_string(content, *m.text);
        content += "}";
      } else {
        content = "{\"parts\":[]}";
      }
      sqlite3_stmt* statement = nullptr;
      // max() over no rows still yields one row holding NULL, so the first message of a session
      // gets 0 + 1 = 1. The number runs through the whole session and does not restart with a
      // turn.
      ASSERT_EQ(sqlite3_prepare_v2(locked.db(),
                                   "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at)"
                                   " SELECT randomblob(16), ?1, ?2, COALESCE(max(seq), 0) + 1, ?3, ?4, ?5"
                                   " FROM messages WHERE session_id = ?1",
                                   -1, &statement, nullptr),
                SQLITE_OK);
      const auto session_bytes = id_of(session_id);
      // The id exists as hex text for the SQL above, but a bound blob needs the raw bytes, so each
      // pair of digits is turned back into one byte.
      std::string turn_bytes(16, '\0');
      for (int i = 0; i < 16; ++i) turn_bytes[static_cast<std::size_t>(i)] =
          static_cast<char>(std::stoi(turn_id.substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16));
      sqlite3_bind_blob(statement, 1, session_bytes.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_blob(statement, 2, turn_bytes.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 3, m.role.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 4, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(statement, 5, m.created_at);
      // A non-fatal check, so that the statement is still finalized after a failed insert.
      EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(locked.db());
      sqlite3_finalize(statement);
    }
  }
  // A completed exchange carrying `chars` characters of text in all.
  void exchange(std::uint8_t session_id, std::size_t chars, std::int64_t created_at = 1) {
    // The assistant's part takes the remainder of an odd count: 1,999 splits into 999 and 1,000.
    // Having both roles and a finished turn makes the exchange eligible for observation.
    turn(session_id, "end_turn",
         {{"user", std::string(chars / 2, 'q'), created_at}, {"assistant", std::string(chars - chars / 2, 'r'),
                                                              created_at}});
  }
  DbResult<std::optional<ObservationWindow>> claim(std::uint8_t session_id, std::string_view owner = "observer-1",
                                                   std::int64_t now = kNow) {
    return claim_observation_window_at(*db, id_of(session_id), owner, now);
  }
  // The default 0xff is an id that no test here gives to a session, so by default nothing is
  // skipped.
  DbResult<std::optional<RowId>> next(std::uint8_t skip = 0xff, std::int64_t now = kNow,
                                      std::string_view workspace = "w") {
    return list_sessions_needing_observation_at(*db, workspace, id_of(skip), now);
  }

  // Declared before the database, so it is destroyed after it and the files outlast the open
  // connection.
  TempTree tree;
  // Empty until SetUp has opened the database, since opening can fail and has to be checked first.
  std::optional<SessionDb> db;
};

TEST_F(Observations, WindowIsCutAtTheByteBudgetWithItsNote) {
  session(1);
  // The turn counts as answered, yet the first message alone uses up the budget, so the answer
  // stays outside the window and to_seq is 1.
  turn(1, "end_turn", {{"user", std::string(30'000, 'a')}, {"assistant", "short answer"}});
  auto window = claim(1);
  ASSERT_TRUE(window) << window.error().display();
  ASSERT_TRUE(*window);
  EXPECT_EQ((*window)->session_id, id_of(1));
  EXPECT_EQ((*window)->workspace_id, "w");
  EXPECT_EQ((*window)->from_seq, 1);
  EXPECT_EQ((*window)->to_seq, 1);
  // The copied text is 24,000 - 32 = 23,968 bytes. Header, newline and note come on top: 14 +
  // 23,968 + 1 + 52 = 24,035 bytes in all.
  EXPECT_EQ((*window)->transcript, "\n[user seq=1]\n" + std::string(23'968, 'a') + "\n" + std::string(kNote));
}

TEST_F(Observations, WindowKeepsWholeCharactersAndSkipsEmptyText) {
  session(1);
  // Two-byte characters: a cut never splits one.
  const std::string long_text = [] {
    std::string s;
    for (int i = 0; i < 13'000; ++i) s += "\xC3\xA9";
    return s;
  }();
  // The blank message and the one without text take numbers 1 and 2 but add nothing, so the window
  // starts at 3. The long message fills it at 4, which leaves 5 for later.
  turn(1, "end_turn", {{"user", " \n\t"}, {"user", std::nullopt}, {"user", "first"}, {"assistant", long_text},
                        {"user", "never reached"}});
  auto window = claim(1);
  ASSERT_TRUE(window && *window);
  const std::string head = "\n[user seq=3]\nfirst\n\n[assistant seq=4]\n";
  // The first block, with its header and closing newline, takes 20 bytes, which leaves 23,980.
  const std::size_t room = 24'000 - std::string_view("\n[user seq=3]\nfirst\n").size();
  // 23,980 - 32 = 23,948 bytes, which is 11,974 two-byte characters of the 13,000. The division
  // and multiplication by 2 round down to a whole character.
  const std::size_t copied = (room - 32) / 2 * 2;
  EXPECT_EQ((*window)->transcript, head + long_text.substr(0, copied) + "\n" + std::string(kNote));
  EXPECT_EQ((*window)->from_seq, 3);
  EXPECT_EQ((*window)->to_seq, 4);
}

TEST_F(Observations, OnlyAnsweredCompletedTurnsAfterTheObservedPartEnterAWindow) {
  session(1);
  // The five turns get the numbers 1-2, 3, 4-5, 6-7 and 8-10. Each of the first four is left out
  // for its own reason: interrupted, unanswered, still running, already observed.
  turn(1, "interrupted", {{"user", "INTERRUPTED " + std::string(3'000, 'i')}, {"assistant", "cut"}});
  turn(1, "end_turn", {{"user", "UNANSWERED " + std::string(3'000, 'u')}});
  turn(1, std::nullopt, {{"user", "RUNNING"}, {"assistant", "..."}});
  turn(1, "end_turn", {{"user", "OLD observed already"}, {"assistant", "OLD reply"}});
  turn(1, "end_turn", {{"user", "NEW question " + std::string(1'000, 'n')}, {"system", "SYSTEM note"},
                        {"assistant", "NEW answer " + std::string(1'000, 'm')}});
  // This row holds progress without a lease, so the claim has to start after 7 and fill in the
  // lease on an existing row.
  exec("INSERT INTO om_observation_state (session_id, last_seq) VALUES (x'" + hex(id_of(1)) + "', 7)");
  auto window = claim(1);
  ASSERT_TRUE(window && *window);
  EXPECT_EQ((*window)->from_seq, 8);
  // The range runs over the system message at 9, although its text is left out of the transcript.
  // The two NEW messages carry 1,013 + 1,011 = 2,024 characters, enough for a claim.
  EXPECT_EQ((*window)->to_seq, 10);
  for (const char* absent : {"INTERRUPTED", "UNANSWERED", "RUNNING", "OLD", "SYSTEM"})
    EXPECT_EQ((*window)->transcript.find(absent), std::string::npos) << absent;
  EXPECT_NE((*window)->transcript.find("\n[assistant seq=10]\nNEW answer"), std::string::npos);
  // The claim leases; it does not move what is observed.
  EXPECT_EQ(rows("SELECT last_seq, lease_owner, lease_until FROM om_observation_state"),
            std::vector<std::string>{"7|observer-1|" + std::to_string(kNow + kObservationLeaseMs)});
}

TEST_F(Observations, OnlyEightyMessagesAreReadPerClaim) {
  session(1);
  // These 80 messages hold 40 * 48 = 1,920 characters of text. The claim succeeds all the same
  // because the headers count too.
  for (int i = 0; i < 40; ++i) turn(1, "end_turn", {{"user", std::string(40, 'u')}, {"assistant", "ok ok ok"}});
  turn(1, "end_turn", {{"user", "LATE " + std::string(100, 'l')}, {"assistant", "fine"}});
  auto window = claim(1);
  ASSERT_TRUE(window && *window);
  // The late turn starts at 81, just past the read limit, so it has to wait for a later claim
  // although the byte budget has room for it.
  EXPECT_EQ((*window)->to_seq, 80);
  EXPECT_EQ((*window)->transcript.find("LATE"), std::string::npos);
}

TEST_F(Observations, ClaimsAreRefusedOrEmptyAsTheCasesSay) {
  session(1);
  exchange(1, 5'000);
  session(2);
  exchange(2, 1'000);
  // A claim can fail in two ways: an invalid owner is an error, while having nothing to observe is
  // a success that holds no window.
  struct Case {
    std::string name;
    std::uint8_t session;
    std::string owner;
    std::string error;  // empty: the claim returns none
  };
  const Case cases[] = {
      {"empty owner", 1, "", "schema: invalid observation owner"},
      {"owner of 129 bytes", 1, std::string(129, 'o'), "schema: invalid observation owner"},
      {"no such session", 9, "o", ""},
      {"too little text", 2, "o", ""},
  };
  for (const auto& c : cases) {
    auto outcome = claim(c.session, c.owner);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().display();
      EXPECT_FALSE(*outcome) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().display(), c.error) << c.name;
    }
  }
  // None of the four attempts may leave a state row behind; a stray lease would also block the
  // claim that follows.
  EXPECT_EQ(rows("SELECT count(*) FROM om_observation_state"), std::vector<std::string>{"0"});
  auto longest = claim(1, std::string(128, 'o'));
  ASSERT_TRUE(longest && *longest);
}

TEST_F(Observations, ALeaseHoldsForTenMinutesAgainstEveryone) {
  session(1);
  exchange(1, 5'000);
  ASSERT_TRUE(claim(1, "a").value());
  // The first claim runs until kNow + kObservationLeaseMs. The last millisecond before that is
  // still refused, and so is the holder itself: claiming again does not renew a lease.
  const std::vector<std::pair<std::string, std::int64_t>> attempts = {
      {"a", kNow}, {"a", kNow + kObservationLeaseMs - 1}, {"b", kNow + 1}};
  for (const auto& [owner, now] : attempts) {
    auto again = claim(1, owner, now);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << owner << " at " << now;
  }
  // The refused attempts must not have moved the end of the lease or changed its owner.
  EXPECT_EQ(rows("SELECT lease_owner, lease_until FROM om_observation_state"),
            std::vector<std::string>{"a|" + std::to_string(kNow + kObservationLeaseMs)});
  // The end is exclusive: at exactly lease_until the session is free again. The new lease counts
  // from this later time, hence the factor 2 below, and last_seq stays at 0.
  auto taken_over = claim(1, "b", kNow + kObservationLeaseMs);
  ASSERT_TRUE(taken_over);
  ASSERT_TRUE(*taken_over);
  EXPECT_EQ(rows("SELECT last_seq, lease_owner, lease_until FROM om_observation_state"),
            std::vector<std::string>{"0|b|" + std::to_string(kNow + 2 * kObservationLeaseMs)});
}

TEST_F(Observations, HeadersCountTowardsAClaimButNotTheSelection) {
  session(1);
  // One character short of the 2,000 with which a session is selected in the next test. The
  // selection counts text alone, whereas the claim adds the headers and so passes.
  exchange(1, 1'999);
  auto selected = next();
  ASSERT_TRUE(selected);
  EXPECT_FALSE(*selected);
  auto window = claim(1);
  ASSERT_TRUE(window);
  EXPECT_TRUE(*window);
}

TEST_F(Observations, SelectionPicksTheNewestUnleasedSessionWithEnoughText) {
  session(1);
  exchange(1, 2'000, 100);
  session(2);
  exchange(2, 2'500, 300);  // newest, but leased below
  session(3, "codex");
  exchange(3, 2'000, 200);
  session(4, "chat");  // an agent whose chats are not observed
  exchange(4, 9'000, 900);
  session(5, "vorlithagent", "v");  // another workspace
  exchange(5, 9'000, 900);
  session(6);
  turn(6, "end_turn", {{"user", std::string(3'000, 'x'), 800}});  // never answered
  session(7);
  exchange(7, 2'000, 50);
  exchange(7, 1'500, 700);  // newest, but too little of it is unobserved
  // The lease of session 2 ends one millisecond after kNow, which lets one case see it held and
  // another see it expired. Session 7 has its first two messages observed, which leaves 1,500
  // characters.
  exec("INSERT INTO om_observation_state (session_id, last_seq, lease_owner, lease_until) VALUES "
       "(x'" + hex(id_of(2)) + "', 0, 'someone', " + std::to_string(kNow + 1) + "),"
       "(x'" + hex(id_of(7)) + "', 2, NULL, 0)");

  struct Case {
    std::string name;
    std::uint8_t skip;
    std::int64_t now;
    std::optional<std::uint8_t> expected;
  };
  // With 2 leased and 4 to 7 ruled out, session 3 (time 200) beats session 1 (time 100). Skipping
  // 3 leaves 1. At kNow + 1 the lease on 2 has ended and its time of 300 wins.
  const Case cases[] = {
      {"newest qualifying", 0xff, kNow, 3},
      {"skipped session", 3, kNow, 1},
      {"lease expired", 0xff, kNow + 1, 2},
  };
  for (const auto& c : cases) {
    auto selected = next(c.skip, c.now);
    ASSERT_TRUE(selected) << c.name << ": " << selected.error().display();
    if (c.expected) {
      ASSERT_TRUE(*selected) << c.name;
      EXPECT_EQ(hex(**selected), hex(id_of(*c.expected))) << c.name;
    } else {
      EXPECT_FALSE(*selected) << c.name;
    }
  }
  // Once the rest of session 7 holds enough text, it is the newest.
  turn(7, "end_turn", {{"user", std::string(1'000, 'a'), 750}, {"assistant", "b", 750}});
  // The unobserved part is now 1,500 + 1,001 = 2,501 characters, and its time of 750 is later than
  // that of any other eligible session.
  auto seven = next();
  ASSERT_TRUE(seven && *seven);
  EXPECT_EQ(hex(**seven), hex(id_of(7)));
}

TEST_F(Observations, SelectionRefusesAStoredIdOfTheWrongLength) {
  // Written by hand because the helpers produce 16-byte ids only. The 2,500 characters and the
  // answer make the session eligible; otherwise the selection would return none and not get as far
  // as the bad id.
  exec("PRAGMA foreign_keys = OFF;"
       "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) "
       "VALUES (x'0102', 'w', 'codex', 'p', 'm', 'active', 1, 'd');"
       "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, stop_reason) "
       "VALUES (x'aa', x'0102', 1, 1, 1, 'end_turn');"
       "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at) VALUES "
       "(x'01', x'0102', x'aa', 1, 'user', json_object('text', printf('%.2500c', 'z')), 1),"
       "(x'02', x'0102', x'aa', 2, 'assistant', '{\"text\":\"ok\"}', 1);"
       "PRAGMA foreign_keys = ON;");
  auto selected = next();
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().display(), "integrity: invalid observation session identity");
}

TEST_F(Observations, SearchFindsCurrentObservationsOfTheWorkspace) {
  session(1);
  session(2, "codex", "v");
  // Rows 1 and 2 share the same text, so they tie in rank and the time decides. Row 3 is retired,
  // row 4 belongs to the other workspace and row 5 lacks the phrase.
  exec("INSERT INTO om_observations (id, workspace_id, session_id, from_seq, to_seq, content, model, provider, "
       "created_at, retired_at, kind) VALUES "
       "(x'" + hex(id_of(1)) + "', 'w', x'" + hex(id_of(1)) + "', 1, 4, 'the user prefers tabs', 'm', 'p', 10, NULL, "
       "'observation'),"
       "(x'" + hex(id_of(2)) + "', 'w', x'" + hex(id_of(1)) + "', 0, 0, 'the user prefers tabs', 'm', 'p', 20, NULL, "
       "'reflection'),"
       "(x'" + hex(id_of(3)) + "', 'w', x'" + hex(id_of(1)) + "', 5, 9, 'prefers tabs, retired', 'm', 'p', 30, 40, "
       "'observation'),"
       "(x'" + hex(id_of(4)) + "', 'v', x'" + hex(id_of(2)) + "', 1, 2, 'prefers tabs elsewhere', 'm', 'p', 50, NULL, "
       "'observation'),"
       "(x'" + hex(id_of(5)) + "', 'w', x'" + hex(id_of(1)) + "', 10, 12, 'builds with ninja', 'm', 'p', 60, NULL, "
       "'observation');");
  auto hits = search_observations(*db, "\"prefers tabs\"", "w", 10);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 2u);
  // Equal rank: the newer first.
  EXPECT_EQ((*hits)[0].id, hex(id_of(2)));
  EXPECT_EQ((*hits)[0].kind, "reflection");
  EXPECT_EQ((*hits)[0].created_at, 20);
  EXPECT_EQ((*hits)[1].id, hex(id_of(1)));
  EXPECT_EQ((*hits)[1].content, "the user prefers tabs");
  EXPECT_EQ((*hits)[1].session_id, id_of(1));
  EXPECT_EQ((*hits)[1].from_seq, 1);
  EXPECT_EQ((*hits)[1].to_seq, 4);
  EXPECT_EQ((*hits)[1].kind, "observation");
  auto limited = search_observations(*db, "\"prefers tabs\"", "w", 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  // Emptied content never matches.
  exec("UPDATE om_observations SET content = '' WHERE id = x'" + hex(id_of(5)) + "'");
  // Row 5 was the only one with this word, so a hit would mean that the search still used the old
  // text.
  auto emptied = search_observations(*db, "\"ninja\"", "w", 10);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->empty());

  // A reflection's sources read back through the row reader.
  exec("INSERT INTO om_observation_links VALUES (x'" + hex(id_of(2)) + "', x'" + hex(id_of(1)) + "')");
  // Held to the end of the test, so the calls that lock the connection for themselves all come
  // before this line.
  auto locked = db->lock_connection();
  sqlite3_stmt* statement = nullptr;
  // The reader takes the columns by position, so this order has to match it. In the link row the
  // reflection comes first and its source, the parent, second.
  ASSERT_EQ(sqlite3_prepare_v2(locked.db(),
                               "SELECT lower(hex(o.id)), o.kind, o.content, o.session_id, o.from_seq, o.to_seq "
                               "FROM om_observation_links l JOIN om_observations o ON o.id = l.parent_id",
                               -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // Reads the row the statement stands on, so it belongs after the step and before the finalize.
  const ObservationSourceRecord source = read_observation_source_record(statement);
  sqlite3_finalize(statement);
  EXPECT_EQ(source.id, hex(id_of(1)));
  EXPECT_EQ(source.kind, "observation");
  EXPECT_EQ(source.content, "the user prefers tabs");
  // The session id comes back as 16 raw bytes, unlike the observation id, which the query has
  // turned into hex. The explicit length keeps zero bytes from ending the string.
  EXPECT_EQ(source.session_id, std::string(reinterpret_cast<const char*>(id_of(1).data()), 16));
  EXPECT_EQ(source.from_seq, 1);
  EXPECT_EQ(source.to_seq, 4);
}

TEST_F(Observations, SessionWorkspaceOnAHeldConnection) {
  session(1, "codex", "v");
  auto locked = db->lock_connection();
  // Works on the connection the caller has already locked, so it can be used in the middle of
  // other work under that lock.
  auto found = session_workspace_id(locked.connection(), id_of(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "v");
  auto missing = session_workspace_id(locked.connection(), id_of(2));
  // An unknown session is an error here, not an empty result.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sqlite: Query returned no rows");
}

}  // namespace
