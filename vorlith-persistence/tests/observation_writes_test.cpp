// vorlith-tests: one thread
// The observer's and reflector's writes: leases re-checked under the write
// transaction, observations and reflections stored, sources linked and
// retired, and releases that only ever free the caller's own lease.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/observational_memory.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

std::string hex(const RowId& id) { return vorlith_core::hex_lower(id); }

// The count is in units, not bytes: a three-byte character repeated 4,000 times gives 12,000
// bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// SetUp seeds workspaces but no sessions, so a test must add its sessions before rows that refer
// to them. Workspace v serves as the place a session is moved to.
class ObservationWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    run("INSERT INTO workspaces VALUES ('w', 'Work', NULL, NULL, '/w', 1, 1), ('v', 'v', NULL, NULL, '/v', 1, 1);");
  }
  void run(const std::string& sql) { exec(*db, sql); }
  std::vector<std::string> select(const std::string& sql) { return rows(*db, sql); }

  // The one-byte id is expanded by id_of, so callers must not use the same number twice in one
  // test.
  void session(std::uint8_t id, std::string_view agent = "rozozozez", std::string_view workspace = "w") {
    run(fmt::format("INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, "
                    "device_id) VALUES (x'{}', '{}', '{}', 'p', 'm', 'active', 1, 'd')",
                    hex(id_of(id)), workspace, agent));
  }
  // A session with one completed exchange of 2,600 characters: seq 1 and 2.
  ObservationWindow claimed_window(std::uint8_t id, std::string_view owner = "me") {
    session(id);
    const std::string s = hex(id_of(id));
    // The stop_reason marks the turn as finished. The precision in printf repeats the character,
    // giving 1,300 for each message. The turn id is thirty b digits plus the session number in two
    // hex digits, so it is 16 bytes long and differs between sessions.
    run(fmt::format("INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, stop_reason) "
                    "VALUES (x'{0}', x'{1}', 1, 1, 1, 'end_turn');"
                    "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at) VALUES "
                    "(randomblob(16), x'{1}', x'{0}', 1, 'user', json_object('text', printf('%.1300c', 'u')), 1),"
                    "(randomblob(16), x'{1}', x'{0}', 2, 'assistant', json_object('text', printf('%.1300c', 'a')), 1);",
                    std::string(30, 'b') + fmt::format("{:02x}", id), s));
    auto window = claim_observation_window(*db, id_of(id), owner);
    EXPECT_TRUE(window && *window);
    // ASSERT macros cannot be used in a function that returns a value, so a failed claim is
    // recorded by the EXPECT above and the caller gets a default window.
    return window && *window ? **window : ObservationWindow{};
  }
  // The lease end depends on the clock, so it is reduced to whether it is set. A fresh claim reads
  // "0|me|1": nothing observed yet, held by me, with an end time. A session without a state row
  // reads "none".
  std::string state(std::uint8_t id) {
    auto found = select("SELECT last_seq, lease_owner, lease_until > 0 FROM om_observation_state WHERE session_id = x'" +
                        hex(id_of(id)) + "'");
    return found.empty() ? "none" : found[0];
  }
  // `count` observations of session 1 in workspace w, the i-th created at
  // i and holding `content(i)`.
  template <class Content>
  void observations(int count, Content content, int first = 1) {
    // The number i serves as id, sequence range and creation time at once, so tests can pick a row
    // by created_at. The content is pasted between single quotes and must not contain one. Passing
    // first continues the numbering without colliding with earlier ids.
    for (int i = first; i < first + count; ++i)
      run(fmt::format("INSERT INTO om_observations (id, workspace_id, session_id, from_seq, to_seq, content, model, "
                      "provider, created_at) VALUES (x'{:032x}', 'w', x'{}', {}, {}, '{}', 'm', 'p', {})",
                      i, hex(id_of(1)), i, i, content(i), i));
  }

  TempTree tree;
  std::optional<SessionDb> db;
};

TEST_F(ObservationWrites, ChatSessionsAreOfferedBesideTheAgentsAlreadyObserved) {
  struct Seed {
    std::uint8_t id;
    std::string agent;
    std::int64_t at;
  };
  // Session 4 has the newest messages, at 900, so it would come back first if its agent type were
  // eligible. The expected order is therefore 1 (400), 2 (300), 3 (200).
  for (const Seed& s : {Seed{1, "rozozozez", 400}, Seed{2, "codex", 300}, Seed{3, "vorlithagent", 200},
                        Seed{4, "chat", 900}}) {
    session(s.id, s.agent);
    const std::string turn = std::string(30, 'c') + fmt::format("{:02x}", s.id);
    run(fmt::format("INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, stop_reason) "
                    "VALUES (x'{0}', x'{1}', 1, 1, 1, 'end_turn');"
                    "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at) VALUES "
                    "(randomblob(16), x'{1}', x'{0}', 1, 'user', json_object('text', printf('%.1500c', 'u')), {2}),"
                    "(randomblob(16), x'{1}', x'{0}', 2, 'assistant', json_object('text', printf('%.600c', 'a')), {2});",
                    turn, hex(id_of(s.id)), s.at));
  }
  // Newest first, never the unobserved kind of agent.
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0xff, 1}, {1, 2}};
  // The last argument names a session to pass over. No session has id 0xff, so that case skips
  // nothing and yields 1; skipping 1 yields 2.
  for (const auto& [skip, expected] : cases) {
    auto next = list_sessions_needing_observation(*db, "w", id_of(skip));
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(hex(**next), hex(id_of(expected)));
  }
  // With 1 and 2 turned into chat sessions, 3 is the only candidate left, although its messages
  // are the oldest.
  run("UPDATE sessions SET agent_type = 'chat' WHERE id IN (x'" + hex(id_of(1)) + "', x'" + hex(id_of(2)) + "')");
  auto last = list_sessions_needing_observation(*db, "w", id_of(0xff));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(hex(**last), hex(id_of(3)));
}

TEST_F(ObservationWrites, AnObservationIsStoredTrimmedAndTheSessionAdvances) {
  const ObservationWindow window = claimed_window(1);
  ASSERT_EQ(window.from_seq, 1);
  ASSERT_EQ(window.to_seq, 2);
  // Two spaces, 3,996 letters and two newlines make exactly 4,000 characters. The stored length of
  // 3,996 shows that trimming happens before the row is written.
  const std::string reply = "  " + std::string(3'996, 'x') + "\n\n";  // 4,000 characters as returned
  auto written = write_observation(*db, window, "me", reply, "gpt-4o-mini", "openai");
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(select("SELECT lower(hex(id)), workspace_id, lower(hex(session_id)), from_seq, to_seq, length(content), "
                   "model, provider, kind, retired_at IS NULL FROM om_observations"),
            std::vector<std::string>{fmt::format("{}|w|{}|1|2|3996|gpt-4o-mini|openai|observation|1", hex(*written),
                                                 hex(id_of(1)))});
  // The write moves last_seq to the window's to_seq and clears the lease, so the session can be
  // claimed again without a separate release.
  EXPECT_EQ(state(1), "2|NULL|0");
  // The release after a write matches nothing and changes nothing.
  EXPECT_TRUE(release_observation_lease(*db, id_of(1), "me"));
  EXPECT_EQ(state(1), "2|NULL|0");
}

TEST_F(ObservationWrites, ContentIsCountedInCharacters) {
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> error;
  };
  // The first case is 12,000 bytes long and passes, so the limit is not in bytes. The last would
  // fit once trimmed but is refused, so the length check comes before the trim.
  const Case cases[] = {
      {"4,000 Chinese characters", repeat("观", 4'000), std::nullopt},
      {"4,001 characters", std::string(4'001, 'x'), "schema: invalid observation content"},
      {"4,001 counted before trimming", std::string(4'000, 'x') + " ", "schema: invalid observation content"},
  };
  // Every case claims a session of its own, because claimed_window inserts the session row.
  std::uint8_t id = 1;
  for (const auto& c : cases) {
    const ObservationWindow window = claimed_window(id);
    auto written = write_observation(*db, window, "me", c.reply, "m", "p");
    if (c.error) {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().display(), *c.error) << c.name;
      // A refused write leaves the lease with its owner and last_seq at 0, so the caller still has
      // to release it or try again.
      EXPECT_EQ(state(id), "0|me|1") << c.name;
    } else {
      EXPECT_TRUE(written) << c.name;
      EXPECT_EQ(state(id), "2|NULL|0") << c.name;
    }
    ++id;
  }
  ObservationWindow backwards = claimed_window(id);
  // The window now runs from 2 to 1. A reversed range is refused with the same message as bad
  // content.
  std::swap(backwards.from_seq, backwards.to_seq);
  auto refused = write_observation(*db, backwards, "me", "fine", "m", "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "schema: invalid observation content");
}

TEST_F(ObservationWrites, ALeaseThatChangedHandsOrLapsedWritesNothing) {
  struct Case {
    std::string name;
    std::string change;  // {0}: the session's hex id
    std::string error;
    std::string state_after_release;
  };
  // The last column shows what release does after the refusal. A lapsed lease still names me, so
  // release clears it; one taken over stays with other. In the third case last_seq became 1 while
  // the window starts at 1, so the range no longer follows what was observed.
  const Case cases[] = {
      {"taken over", "UPDATE om_observation_state SET lease_owner = 'other', lease_until = 9000000000000 "
                     "WHERE session_id = x'{0}'",
       "integrity: observation lease or source range changed", "0|other|1"},
      {"lapsed", "UPDATE om_observation_state SET lease_until = 1 WHERE session_id = x'{0}'",
       "integrity: observation lease or source range changed", "0|NULL|0"},
      {"observed meanwhile", "UPDATE om_observation_state SET last_seq = 1 WHERE session_id = x'{0}'",
       "integrity: observation lease or source range changed", "1|NULL|0"},
      {"moved", "UPDATE sessions SET workspace_id = 'v' WHERE id = x'{0}'", "integrity: observation workspace changed",
       "0|NULL|0"},
  };
  std::uint8_t id = 1;
  for (const auto& c : cases) {
    const ObservationWindow window = claimed_window(id);
    // The statement comes from the table at run time, so fmt::runtime is needed to bypass the
    // compile-time format check.
    run(fmt::format(fmt::runtime(c.change), hex(id_of(id))));
    auto written = write_observation(*db, window, "me", "a fine observation", "m", "p");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().display(), c.error) << c.name;
    // Release reports success even when the lease belongs to someone else, so its result does not
    // tell whether anything was freed.
    EXPECT_TRUE(release_observation_lease(*db, id_of(id), "me"));
    EXPECT_EQ(state(id), c.state_after_release) << c.name;
    ++id;
  }
  EXPECT_EQ(select("SELECT count(*) FROM om_observations"), std::vector<std::string>{"0"});
}

TEST_F(ObservationWrites, AReflectionNeedsEnoughSources) {
  session(1);
  observations(15, [](int) { return std::string(100, 'o'); });
  auto few = claim_reflection(*db, "w", "me");
  // The result has two levels: the outer one is an error, the inner one says whether there was
  // something to claim. Fifteen short sources give success with nothing inside, and no state row
  // is created.
  ASSERT_TRUE(few) << few.error().display();
  EXPECT_FALSE(*few);
  EXPECT_EQ(select("SELECT count(*) FROM om_reflection_state"), std::vector<std::string>{"0"});

  // The sixteenth source, numbered on from the first fifteen, is the one that makes the claim
  // possible.
  observations(1, [](int) { return std::string(100, 'o'); }, 16);
  auto enough = claim_reflection(*db, "w", "me");
  ASSERT_TRUE(enough && *enough);
  EXPECT_EQ((*enough)->sources.size(), 16u);
  EXPECT_EQ((*enough)->revision, 0);
  EXPECT_EQ(select("SELECT revision, lease_owner, lease_until > 0 FROM om_reflection_state"),
            std::vector<std::string>{"0|me|1"});
  // Another claim while the lease lives gets nothing.
  auto second = claim_reflection(*db, "w", "you");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // The lease is still held by me here, yet a bad owner gets an error instead of an empty result,
  // so the owner is checked before the lease matters.
  auto no_owner = claim_reflection(*db, "w", "");
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error().display(), "schema: invalid reflection owner");
  auto long_owner = claim_reflection(*db, "w", std::string(129, 'o'));
  ASSERT_FALSE(long_owner);
  EXPECT_EQ(long_owner.error().display(), "schema: invalid reflection owner");
}

TEST_F(ObservationWrites, TheClaimReadsTheOldestAsJsonLinesWithinTheBudget) {
  session(1, "codex");
  // The quotes in the content make JSON escaping visible in the input. Forty rows are offered and
  // 32 are taken, ids 1 to 32, which leaves the eight newest for a later claim.
  observations(40, [](int i) { return fmt::format("note \"{}\"", i); });
  auto claim = claim_reflection(*db, "w", "me");
  ASSERT_TRUE(claim && *claim);
  ASSERT_EQ((*claim)->sources.size(), 32u);
  EXPECT_EQ((*claim)->sources.front().id, fmt::format("{:032x}", 1));
  EXPECT_EQ((*claim)->sources.back().id, fmt::format("{:032x}", 32));
  const std::string first_line = (*claim)->input.substr(0, (*claim)->input.find('\n'));
  // Doubled braces stand for literal ones in the format string. The name Work differs from the id
  // w, so the test can tell the two fields apart, and source_kind repeats the session's agent
  // type.
  EXPECT_EQ(first_line, fmt::format(R"({{"id":"{:032x}","workspace_id":"w","workspace_name":"Work","kind":"observation",)"
                                    R"("content":"note \"1\"","source_session_id":"{}","from_seq":1,"to_seq":1,)"
                                    R"("created_at":1,"source_kind":"codex"}})",
                                    1, hex(id_of(1))));
  // There are as many newlines as sources, so the last line ends with one too.
  EXPECT_EQ(std::count((*claim)->input.begin(), (*claim)->input.end(), '\n'), 32);
}

TEST_F(ObservationWrites, TheFirstSourceThatDoesNotFitEndsTheInput) {
  session(1);
  // Two sources of 20,000 characters fit and the third does not. The short fourth one would still
  // have fitted but is left out, so the input has no gap in its order. Four sources are enough for
  // a claim here, so sixteen is not a fixed minimum: a large volume also qualifies.
  observations(3, [](int) { return std::string(20'000, 'z'); });
  observations(1, [](int) { return std::string("short"); }, 4);
  auto claim = claim_reflection(*db, "w", "me");
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ((*claim)->sources.size(), 2u);
  EXPECT_LE((*claim)->input.size(), kReflectionInputBytes);
}

TEST_F(ObservationWrites, AReflectionReplacesItsSourcesInOneTransaction) {
  session(1);
  observations(16, [](int) { return std::string(100, 'o'); });
  auto claim = claim_reflection(*db, "w", "me");
  ASSERT_TRUE(claim && *claim);

  // The sources hold 16 times 100 characters, so a reflection of 1,600 saves nothing and is
  // refused.
  auto bloated = write_reflection(*db, **claim, "me", std::string(1'600, 'r'), "m", "p");
  ASSERT_FALSE(bloated);
  EXPECT_EQ(bloated.error().display(), "schema: invalid or non-compressing reflection");
  auto blank = write_reflection(*db, **claim, "me", " \n ", "m", "p");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "schema: invalid or non-compressing reflection");

  // The same claim still works after two refusals, so a rejected text neither ends the lease nor
  // touches the sources.
  auto written = write_reflection(*db, **claim, "me", "  condensed  ", "small", "openai");
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(select("SELECT kind, from_seq, to_seq, content, lower(hex(session_id)), model, provider FROM "
                   "om_observations WHERE retired_at IS NULL"),
            std::vector<std::string>{"reflection|0|0|condensed|" + hex(id_of(1)) + "|small|openai"});
  // Counting distinct parents as well shows one link for each source, not sixteen links to fewer
  // of them.
  EXPECT_EQ(select("SELECT count(*), count(DISTINCT parent_id) FROM om_observation_links WHERE child_id = x'" +
                   hex(*written) + "'"),
            std::vector<std::string>{"16|16"});
  // The sources stay in the table with a retirement time; only the new reflection remains active.
  EXPECT_EQ(select("SELECT count(*) FROM om_observations WHERE retired_at IS NOT NULL"), std::vector<std::string>{"16"});
  EXPECT_EQ(select("SELECT lease_owner, lease_until FROM om_reflection_state"), std::vector<std::string>{"NULL|0"});
}

TEST_F(ObservationWrites, ChangesDuringTheCallLeaveNothingWritten) {
  struct Case {
    std::string name;
    std::string change;
    std::string error;
  };
  // Each change runs between the claim and the write. The first three alter the lease row, the
  // last two a single source picked by its created_at, and the two groups give different errors.
  const Case cases[] = {
      {"a deletion raised the revision", "UPDATE om_reflection_state SET revision = revision + 1",
       "integrity: reflection lease changed"},
      {"the lease was taken", "UPDATE om_reflection_state SET lease_owner = 'other'",
       "integrity: reflection lease changed"},
      {"the lease lapsed", "UPDATE om_reflection_state SET lease_until = 1", "integrity: reflection lease changed"},
      {"a source was edited", "UPDATE om_observations SET content = 'edited' WHERE created_at = 5",
       "integrity: reflection source changed"},
      {"a source was retired", "UPDATE om_observations SET retired_at = 1 WHERE created_at = 7",
       "integrity: reflection source changed"},
  };
  session(1);
  for (const auto& c : cases) {
    // A refused write can leave its lease behind, which would block the next claim, and the
    // sources reuse ids 1 to 16. Both tables must therefore be emptied for each case.
    run("DELETE FROM om_observations; DELETE FROM om_reflection_state;");
    observations(16, [](int) { return std::string(100, 'o'); });
    auto claim = claim_reflection(*db, "w", "me");
    ASSERT_TRUE(claim && *claim) << c.name;
    run(c.change);
    auto written = write_reflection(*db, **claim, "me", "condensed", "m", "p");
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().display(), c.error) << c.name;
    // The refusal must leave no partial result: neither a reflection row nor a link to a source.
    EXPECT_EQ(select("SELECT count(*) FROM om_observations WHERE kind = 'reflection'"),
              std::vector<std::string>{"0"}) << c.name;
    EXPECT_EQ(select("SELECT count(*) FROM om_observation_links"), std::vector<std::string>{"0"}) << c.name;
  }
  // A release by an owner who no longer holds the lease frees nothing.
  run("UPDATE om_reflection_state SET lease_owner = 'other', lease_until = 9000000000000");
  // The call succeeds although me holds nothing, and the lease stays with other until that owner
  // releases it.
  EXPECT_TRUE(release_reflection_lease(*db, "w", "me"));
  EXPECT_EQ(select("SELECT lease_owner FROM om_reflection_state"), std::vector<std::string>{"other"});
  EXPECT_TRUE(release_reflection_lease(*db, "w", "other"));
  EXPECT_EQ(select("SELECT lease_owner, lease_until FROM om_reflection_state"), std::vector<std::string>{"NULL|0"});
}

}  // namespace
