// vorlith-tests: one thread
// The critic snapshot, its version, stored verdicts and the overlay the
// run view shows them through.
#include "vorlith_build/seams.hpp"
#include <cstdlib>
#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_supervisor/runs/ensemble_critic.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace supervisor_test;
using namespace vorlith_supervisor;
using namespace vorlith_persistence::session_db;
using Rows = std::vector<std::string>;

// A sixth fork "f5" of run "r", beside the five run creation allows.
void add_sixth_fork(const SessionDb& db) {
  // Plain SQL goes around create_supervised_run and its limit of five. The id f5 is what the
  // snapshot test later deletes to get back to five forks.
  exec(db,
       "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,ordinal,cwd,"
       "dispatch_id,attempt) VALUES('f5','r','t5','label 5','codex','task 5','running',1000,5,'/src','d5',1)");
}

// Every helper works on the one run "r". The tests change its rows with SQL and then watch how the
// snapshot, its version or the run view responds.
class Critic : public SessionDbTest {
 protected:
  Critic() : SessionDbTest("vorlith-critic") {}

  // The base SetUp has to run first, because the seed is executed on the database it opens. The
  // parent rows must be there before create() adds a run.
  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
  }

  // An ASSERT in a helper only returns from that helper. The failure is recorded, but the calling
  // test goes on to its next line.
  void create(std::size_t forks) {
    auto created = create_supervised_run(*db, supervised_run_request("r", forks), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  // The connection lock lasts only for the build and is released on return, so a test can pass the
  // snapshot to store_critic_scores without still holding the lock.
  DbResult<CriticSnapshot> snapshot() {
    auto locked = db->lock_connection();
    return build_critic_snapshot(locked.db(), "r");
  }
  // A failed build records a failure and gives an empty string, so callers can compare versions
  // without unpacking a result.
  std::string version() {
    auto s = snapshot();
    EXPECT_TRUE(s) << s.error().display();
    return s ? s->version : "";
  }

  // The next seq is worked out inside the INSERT itself. MAX over no rows is NULL, which COALESCE
  // turns into 0, so the first event of the run gets seq 1. A fork of std::nullopt is for an event
  // of the run as a whole.
  void event(const std::optional<std::string>& fork, const std::string& kind, const std::string& payload) {
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) "
        "SELECT 'r',COALESCE(MAX(seq),0)+1,?1,?2,?3,1 FROM supervisor_events WHERE run_id='r'",
        fork, kind, payload);
  }

  // Job and thread ids are derived from the dispatch: "d0" gives job-d0 and th-d0, with the turn
  // fixed at tu. A response event meant for this attempt has to repeat those values.
  void machine_attempt(const std::string& fork, const std::string& dispatch) {
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
        "payload_json,prompt_sha256,phase,thread_id,turn_id,created_at,updated_at) "
        "VALUES(?2,'job-'||?2,'r',?1,'gen','c','{}',printf('%064d',0),'running','th-'||?2,'tu',1,1)",
        fork, dispatch);
  }

  // A failed load records a failure and returns an empty list. A loop over the result then checks
  // nothing, but the test has already failed.
  std::vector<ForkView> forks() {
    auto view = load_supervised_run(*db, "ws", "r");
    EXPECT_TRUE(view) << view.error().display();
    return view ? view->forks : std::vector<ForkView>{};
  }

  // f1 is left out so that a three-fork run has one unscored fork. 7.5 and 2.25 are exact in
  // binary, so the tests can compare them with plain equality and as literal text.
  static std::vector<EnsembleCriticScore> two_scores() {
    return {{"f0", 7.5, "clean and tested"}, {"f2", 2.25, "misses the edge case"}};
  }
};

TEST_F(Critic, SnapshotNeedsOneToFiveForks) {
  create(5);
  add_sixth_fork(*db);
  auto six = snapshot();
  // The ASSERT has to stop the test here if a snapshot was built, because error() may not be
  // called on a result that holds a value.
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().display(), "schema: ensemble critic: requires 1-5 current forks");
  exec(*db, "DELETE FROM ensemble_forks WHERE id='f5'");
  auto five = snapshot();
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(five->entries.size(), 5u);
  EXPECT_EQ(five->entries.front().fork_id, "f0");
  EXPECT_EQ(five->entries.front().cwd, "/src");
  // f0 has no machine attempt yet. The version test below sees the same flag true once an attempt
  // and its response are stored.
  EXPECT_FALSE(five->entries.front().is_native);
}

// Each version is compared with the one just before it, not only with the first, so every single
// change has to move the version by itself.
TEST_F(Critic, VersionIsStableUntilWhatTheCriticSawChanges) {
  create(2);
  const std::string first = version();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(version(), first);

  exec(*db, "UPDATE ensemble_forks SET summary_text='new' WHERE id='f1'");
  const std::string summary = version();
  EXPECT_NE(summary, first);

  // The attempt row alone changes the version, before any response has arrived.
  machine_attempt("f0", "d0");
  const std::string native = version();
  EXPECT_NE(native, summary);
  // The dispatch, thread and turn ids repeat what machine_attempt("f0", "d0") wrote. The text
  // under details is what the snapshot returns as native_response.
  event("f0", "machine_response", R"({"details":{"text":"hello"},"dispatch_id":"d0","thread_id":"th-d0","turn_id":"tu"})");
  const std::string response = version();
  EXPECT_NE(response, native);
  auto s = snapshot();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->entries[0].is_native);
  EXPECT_EQ(s->entries[0].native_response, "hello");

  // An event that belongs to no fork, with an empty payload, still moves the version: the critic's
  // view covers the run's events and not just the fork rows.
  event(std::nullopt, "user_command_accepted", "{}");
  EXPECT_NE(version(), response);
}

// Snapshots built one after another from rows that change and change back
// follow every change: none is taken from an earlier build of other rows.
TEST_F(Critic, RebuiltSnapshotFollowsItsRowsBackAndForth) {
  create(2);
  auto first = snapshot();
  ASSERT_TRUE(first) << first.error().display();
  const std::string label = first->entries[0].label;
  run("UPDATE ensemble_forks SET label='renamed' WHERE id='f0'");
  auto renamed = snapshot();
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_NE(renamed->version, first->version);
  EXPECT_EQ(renamed->entries[0].label, "renamed");
  // Putting the old label back must restore the old version too, so the version depends on the
  // content of the rows and not on how often they were written.
  run("UPDATE ensemble_forks SET label=?1 WHERE id='f0'", label);
  // The first pass builds right after a snapshot of different rows, the second right after one of
  // equal rows. Both must give the original result.
  for (int pass = 0; pass < 2; ++pass) {
    auto back = snapshot();
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->version, first->version) << pass;
    EXPECT_EQ(back->entries[0].label, label) << pass;
    EXPECT_EQ(back->entries.size(), 2u) << pass;
    EXPECT_EQ(back->run_id, "r") << pass;
  }
}

TEST_F(Critic, SandboxForkShowsItsSummaryAsNative) {
  create(1);
  // No WHERE is needed, as create(1) left a single fork. There is no machine attempt here: the
  // agent type alone makes the fork native, and its summary is used as the response.
  exec(*db, "UPDATE ensemble_forks SET agent_type='e2b-sandbox',summary_text='done in the sandbox'");
  auto s = snapshot();
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(s->entries[0].is_native);
  EXPECT_EQ(s->entries[0].native_response, "done in the sandbox");
}

TEST(CriticSnapshotRow, AttemptAndRepresentation) {
  // Only attempt is strict. A tile_id that is a number reads as an empty string, an absent
  // dispatch_id as no value, and a null native_phase as not native.
  auto ok = parse_critic_snapshot(R"({"fork_id":"f","attempt":3,"tile_id":7,"native_phase":null})");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->attempt, 3);
  EXPECT_EQ(ok->tile_id, "");
  EXPECT_EQ(ok->dispatch_id, std::nullopt);
  EXPECT_FALSE(ok->is_native);
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. A fraction, a number in
  // quotes and a missing key are refused with the same message.
  for (const char* row : {R"({"attempt":1.5})", R"({"attempt":9223372036854775808})", R"({"attempt":"1"})", "{}"}) {
    auto bad = parse_critic_snapshot(row);
    ASSERT_FALSE(bad) << row;
    EXPECT_EQ(bad.error().display(), "schema: ensemble critic: invalid attempt") << row;
  }
  // A JSON array or string is valid JSON but not an object, so it gets the stored-snapshot error
  // and never reaches the check of attempt.
  for (const char* row : {"not json", "[1]", R"("text")"}) {
    auto bad = parse_critic_snapshot(row);
    ASSERT_FALSE(bad) << row;
    EXPECT_EQ(bad.error().display(), "schema: ensemble critic: invalid stored snapshot") << row;
  }
  // The largest signed 64-bit value must survive exactly. Going through a double would round it up
  // to 9223372036854775808, the value refused above.
  EXPECT_EQ(parse_critic_snapshot(R"({"attempt":9223372036854775807})")->attempt, 9223372036854775807);
}

// The row is SQLite's JSON text of the fork: its strings come back decoded
// exactly, a repeated key keeps its last value, and text that is not one
// whole JSON object is refused.
TEST(CriticSnapshotRow, DecodesStringsAndRefusesMalformedText) {
  auto ok = parse_critic_snapshot(
      R"({"fork_id":"f\"1\"","attempt":2,"label":"caf\u00e9 \ud83d\ude00","native_phase":"terminal",)"
      R"("native_response":"line one\nline\ttwo \\ \/ \u0001 \u00e9","cwd":"/a","cwd":"/b",)"
      "\"tile_id\":\"t\u00e9\"}");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->fork_id, "f\"1\"");
  EXPECT_EQ(ok->label, "caf\u00e9 \U0001F600");
  EXPECT_TRUE(ok->is_native);
  EXPECT_EQ(ok->native_response, std::string("line one\nline\ttwo \\ / \x01 \u00e9"));
  EXPECT_EQ(ok->cwd, "/b");
  EXPECT_EQ(ok->tile_id, "t\u00e9");

  // Every row carries an attempt of 1, so only the syntax can be at fault: trailing text, a
  // trailing comma, a missing brace, a byte that is not UTF-8, a raw line break in a string, a
  // lone surrogate, an unknown escape and single quotes.
  for (const std::string& row :
       {std::string(R"({"attempt":1} {})"), std::string(R"({"attempt":1,})"), std::string(R"({"attempt":1)"),
        std::string("{\"attempt\":1,\"label\":\"\xff\"}"), std::string("{\"attempt\":1,\"label\":\"a\nb\"}"),
        std::string(R"({"attempt":1,"label":"\ud800"})"), std::string(R"({"attempt":1,"label":"\x"})"),
        std::string(R"({'attempt':1})")}) {
    auto bad = parse_critic_snapshot(row);
    ASSERT_FALSE(bad) << row;
    EXPECT_EQ(bad.error().display(), "schema: ensemble critic: invalid stored snapshot") << row;
  }
}

TEST_F(Critic, StoresTheVerdictAsItsExactText) {
  create(3);
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  auto stored = store_critic_scores(*db, *shown, two_scores(), "f0", 5000);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_TRUE(*stored);
  // The whole row is compared as text, which fixes the key order, the way scores are printed and
  // the order of the scores as passed in. The leading 1 says that the event has no fork, and 5000
  // is the time given to the store.
  EXPECT_EQ(rows(*db, "SELECT fork_id IS NULL,payload_json,occurred_at FROM supervisor_events WHERE "
                      "kind='ensemble_critic_result'"),
            Rows{"1|{\"schema_version\":1,\"version\":\"" + shown->version +
                 "\",\"scores\":[{\"fork_id\":\"f0\",\"score\":7.5,\"rationale\":\"clean and tested\"},"
                 "{\"fork_id\":\"f2\",\"score\":2.25,\"rationale\":\"misses the edge case\"}],"
                 "\"recommended_fork_id\":\"f0\"}|5000"});

  // The view shows it: scored forks with their rationale, the unscored one
  // with no score, only the recommended one marked.
  for (const auto& fork : forks()) {
    // The verdict is itself an event of the run, yet the version stays the same after it is
    // stored. If it moved the version, each verdict would make itself stale at once.
    EXPECT_EQ(fork.critic_version, shown->version);
    if (fork.id == "f0") {
      EXPECT_EQ(fork.score, 7.5);
      EXPECT_EQ(fork.critic_rationale, "clean and tested");
      EXPECT_EQ(fork.critic_recommended, true);
    } else if (fork.id == "f2") {
      EXPECT_EQ(fork.score, 2.25);
      EXPECT_EQ(fork.critic_recommended, false);
    } else {
      EXPECT_EQ(fork.score, std::nullopt);
      EXPECT_EQ(fork.critic_rationale, std::nullopt);
      EXPECT_EQ(fork.critic_recommended, false);
    }
  }
}

TEST_F(Critic, AChangeAfterTheVerdictHidesEveryScore) {
  create(3);
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(store_critic_scores(*db, *shown, two_scores(), "f0", 5000));
  // f1 has no score of its own, but the version covers the whole run, so changing it also hides
  // the scores of f0 and f2.
  exec(*db, "UPDATE ensemble_forks SET summary_text='later' WHERE id='f1'");
  for (const auto& fork : forks()) {
    EXPECT_EQ(fork.score, std::nullopt) << fork.id;
    EXPECT_EQ(fork.critic_recommended, false) << fork.id;
    EXPECT_EQ(fork.critic_rationale, std::nullopt) << fork.id;
  }
}

TEST_F(Critic, AStaleSnapshotStoresNothing) {
  create(2);
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='f0'");
  auto stored = store_critic_scores(*db, *shown, {{"f0", 5, "fine"}}, "f0", 5000);
  ASSERT_TRUE(stored) << stored.error().display();
  // A stale snapshot is a normal outcome and not an error: the call succeeds and returns false. A
  // caller has to check both the result and the value in it.
  EXPECT_FALSE(*stored);
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='ensemble_critic_result'"), Rows{"0"});
}

TEST_F(Critic, InvalidScoresAreRefusedBeforeLocking) {
  create(3);
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  const std::string long_rationale(1001, 'x');
  struct Case {
    const char* name;
    std::vector<EnsembleCriticScore> scores;
    std::string recommended;
  };
  // Each score list breaks a rule of its own. U+3000 is a wide space outside ASCII and counts as
  // blank like the tab. In the unscored case f1 does belong to the run, but the verdict gives it
  // no score, so it cannot be recommended.
  const std::vector<Case> cases = {
      {"foreign fork", {{"other", 5, "r"}}, "other"},
      {"repeated fork", {{"f0", 5, "r"}, {"f0", 6, "r"}}, "f0"},
      {"above 10", {{"f0", 10.5, "r"}}, "f0"},
      {"below 0", {{"f0", -0.1, "r"}}, "f0"},
      {"not finite", {{"f0", std::numeric_limits<double>::quiet_NaN(), "r"}}, "f0"},
      {"blank rationale", {{"f0", 5, " \t\u3000"}}, "f0"},
      {"1001-byte rationale", {{"f0", 5, long_rationale}}, "f0"},
      {"six scores", {{"f0", 1, "r"}, {"f1", 1, "r"}, {"f2", 1, "r"}, {"f3", 1, "r"}, {"f4", 1, "r"}, {"f5", 1, "r"}},
       "f0"},
      {"unscored recommendation", {{"f0", 5, "r"}}, "f1"},
      {"no scores", {}, "f0"},
  };
  for (const auto& c : cases) {
    // The lock lives for one pass of the loop, so it is free again for the store that follows.
    auto locked = db->lock_connection();  // held: the refusal must come before the lock is wanted
    auto stored = store_critic_scores(*db, *shown, c.scores, c.recommended, 5000);
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().display(), "schema: ensemble critic: invalid or foreign scores") << c.name;
  }
  // The bounds themselves pass.
  auto edges = store_critic_scores(*db, *shown, {{"f0", 0, std::string(1000, 'y')}, {"f1", 10, "top"}}, "f1", 5000);
  // 0, 10 and a rationale of 1000 bytes are all accepted. The refused calls wrote nothing, so the
  // snapshot taken at the start is still current and the store returns true.
  ASSERT_TRUE(edges) << edges.error().display();
  EXPECT_TRUE(*edges);
}

TEST_F(Critic, AVerdictOfAnotherSchemaOrShapeIsIgnored) {
  create(2);
  const std::string v = version();
  // The three JSON payloads carry the current version, so staleness cannot be why they are
  // ignored. Each has one thing wrong: schema 2, an unknown key, or a score of 11.
  const std::vector<std::string> payloads = {
      R"({"schema_version":2,"version":")" + v + R"(","scores":[{"fork_id":"f0","score":5,"rationale":"r"}],"recommended_fork_id":"f0"})",
      R"({"schema_version":1,"version":")" + v + R"(","scores":[{"fork_id":"f0","score":5,"rationale":"r"}],"recommended_fork_id":"f0","extra":1})",
      R"({"schema_version":1,"version":")" + v + R"(","scores":[{"fork_id":"f0","score":11,"rationale":"r"}],"recommended_fork_id":"f0"})",
      "not json",
  };
  // The score column of the fork must not show through when no verdict applies. The array form
  // further down is still accepted with the version taken before this update, so the column is not
  // part of the version.
  exec(*db, "UPDATE ensemble_forks SET score=9 WHERE id='f0'");
  for (const auto& payload : payloads) {
    exec(*db, "DELETE FROM supervisor_events WHERE kind='ensemble_critic_result'");
    // The payload is inserted directly, because store_critic_scores writes its own format and
    // could not produce these.
    event(std::nullopt, "ensemble_critic_result", payload);
    for (const auto& fork : forks()) {
      EXPECT_EQ(fork.score, std::nullopt) << payload;
      EXPECT_EQ(fork.critic_recommended, false) << payload;
    }
  }
  // The array form of the same verdict is read like the object form.
  exec(*db, "DELETE FROM supervisor_events WHERE kind='ensemble_critic_result'");
  // The fields go by position: schema version, snapshot version, a list of fork, score and
  // rationale triples, then the recommended fork.
  event(std::nullopt, "ensemble_critic_result", R"([1,")" + v + R"(",[["f0",5,"ok"]],"f0"])");
  auto shown = forks();
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& fork : shown) {
    if (fork.id == "f0") {
      EXPECT_EQ(fork.score, 5.0);
    }
  }
}

// ------------------------------------------------------------------ crash

#if defined(VORLITH_TEST_SEAMS)
TEST(CriticStoreCrash, DISABLED_EndsBeforeTheCommit) {
  // The DISABLED_ prefix keeps this out of ordinary runs, and without the variable it skips even
  // when asked for. The variable carries the path of the parent's database file.
  const char* path = std::getenv("VORLITH_TEST_CRITIC_DB");
  if (!path) GTEST_SKIP() << "runs only as the child of the crash test";
  // _exit runs no destructors or exit handlers, so the process ends as in a crash, with nothing
  // closed or rolled back. The codes tell the parent how far it got: 1 for the open, 2 for the
  // snapshot, 42 for the seam, 3 if the store returned.
  set_critic_store_seam_for_tests([] { ::_exit(42); });
  auto db = SessionDb::open(path);
  if (!db) ::_exit(1);
  CriticSnapshot shown;
  {
    // The inner block releases the lock before the store needs it, which is why the snapshot is
    // copied out to a variable declared outside.
    auto locked = db->lock_connection();
    auto s = build_critic_snapshot(locked.db(), "r");
    if (!s) ::_exit(2);
    shown = *s;
  }
  (void)store_critic_scores(*db, shown, {{"f0", 5, "fine"}}, "f0", 5000);
  ::_exit(3);
}

TEST_F(Critic, AProcessEndedInsideTheStoreLeavesNoEventAndTheRepeatStoresOne) {
  create(2);
  // The parent lets go of its connection first, so the child works on the file alone.
  db.reset();
  auto child = vorlith_testkit::run_self("CriticStoreCrash.DISABLED_EndsBeforeTheCommit",
                                         {std::string("VORLITH_TEST_CRITIC_DB=") + path().string()});
  // Only 42 proves that the child ended inside the store. With any other code the count of zero
  // below would say nothing about the crash.
  ASSERT_EQ(child.wait(), 42);
  open();
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='ensemble_critic_result'"), Rows{"0"});
  // The snapshot is built again from the reopened file. The cut-off store must have left nothing
  // that blocks a repeat, so exactly one event exists afterwards.
  auto shown = snapshot();
  ASSERT_TRUE(shown);
  auto stored = store_critic_scores(*db, *shown, {{"f0", 5, "fine"}}, "f0", 6000);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_TRUE(*stored);
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='ensemble_critic_result'"), Rows{"1"});
}
#endif

}  // namespace
