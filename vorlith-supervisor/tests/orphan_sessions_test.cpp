// vorlith-tests: one thread
// Launched supervised tiles and the cleanup of orphan tmux sessions, on a
// real SQLite file and a real tmux server of the test's own: only a
// "tile-" session that no live tile or launched branch owns, and whose
// fork recorded exactly one incarnation, is killed, by that incarnation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_supervisor/recovery/recovery.hpp"
#include "vorlith_terminal/supervision.hpp"
#include "vorlith_testkit/env.hpp"

namespace {

// Writes the low byte as two lower-case hex digits, so 7 gives "07" and 26 gives "1a". The fixed
// width keeps the incarnations built from it at full UUID length.
std::string fmt_two(int n) {
  const char* digits = "0123456789abcdef";
  return {digits[(n >> 4) & 15], digits[n & 15]};
}

using namespace vorlith_persistence::session_db;
using namespace supervisor_test;
using namespace vorlith_supervisor;
using Rows = std::vector<std::string>;

const std::string kIncarnation = "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6b5";
// A second well-formed incarnation, for cases where two records disagree about the same tile.
const std::string kOther = "11111111-2222-4333-8444-555555555555";

// A distinct incarnation per session, as every terminal gets its own.
std::string incarnation(int n) { return "0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6" + fmt_two(n); }

// Fork `id` of run "r" at attempt 1 on `tile`, dispatch "d-{id}", with its
// recorded incarnation (NULL when empty).
std::string fork_row(const std::string& id, const std::string& tile, const std::string& incarnation) {
  // Ends with a semicolon and newline so that rows can be joined with + into one batch. Values are
  // spliced in unescaped, so they must not contain a single quote.
  return "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id,"
         "tmux_incarnation) VALUES('" + id + "','r','" + tile + "','l','codex','task','running',1,'d-" + id + "'," +
         (incarnation.empty() ? "NULL" : "'" + incarnation + "'") + ");\n";
}

// The started flag sets dispatch_started_at to 5 or NULL independently of the status, because a
// launch counts by having begun.
std::string job_row(const std::string& id, const std::string& fork_id, const std::string& kind,
                    const std::string& key, const std::string& status, const std::string& payload, bool started) {
  return "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
         "created_at,updated_at,dispatch_started_at) VALUES('" + id + "','r','" + fork_id + "','" + kind + "','" + key +
         "','" + payload + "','" + status + "',1,1,1," + (started ? "5" : "NULL") + ");\n";
}

// Builds the payload that ties a job to one attempt of one dispatch, for example
// {"attempt":1,"dispatch_id":"d-a"}.
std::string attempt_of(const std::string& dispatch_id, int attempt = 1) {
  return R"({"attempt":)" + std::to_string(attempt) + R"(,"dispatch_id":")" + dispatch_id + R"("})";
}

// The canonical launch job of the fork's current dispatch "d-{fork}".
std::string launch(const std::string& fork_id, bool started = true) {
  // The job ID, key and payload are all derived from the fork ID and so agree. Tests that need a
  // disagreement build the row with job_row instead.
  return job_row("job-d-" + fork_id, fork_id, "launch_branch", "launch:d-" + fork_id, "complete",
                 attempt_of("d-" + fork_id), started);
}

// The key is derived from the cancel's own ID, so one fork can hold several cancels that differ in
// status or payload.
std::string cancel(const std::string& id, const std::string& fork_id, const std::string& status,
                   const std::string& payload) {
  return job_row(id, fork_id, "cancel_branch", "key-" + id, status, payload, false);
}

class LaunchedTiles : public SessionDbTest {
 protected:
  LaunchedTiles() : SessionDbTest("vorlith-orphans") {}
  void SetUp() override {
    SessionDbTest::SetUp();
    // The run is inserted directly, without forks or jobs, so each test decides exactly which rows
    // exist.
    exec(*db, std::string(kParentSeed) +
                  "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
                  "parent_session_id) VALUES('r','ws','p','consensus','running',5,1,"
                  "X'00000000000000000000000000000001');");
  }
  // An error becomes an entry that matches no tile, so a failed listing cannot pass for an empty
  // one.
  Rows launched() {
    auto tiles = list_launched_supervised_tiles(*db);
    EXPECT_TRUE(tiles) << tiles.error().display();
    return tiles ? *tiles : Rows{"<error>"};
  }
};

TEST_F(LaunchedTiles, AStartedLaunchOfTheCurrentDispatchIsListedUntilItsCancelCompletes) {
  exec(*db, fork_row("a", "tile-b", "") + launch("a") +
                // Two forks of one tile are one entry.
                fork_row("a2", "tile-b", "") + launch("a2") +
                fork_row("c", "tile-a", "") + launch("c") +
                // Never begun, or a launch of another attempt or dispatch.
                fork_row("n", "tile-n", "") + launch("n", false) +
                fork_row("o", "tile-o", "") +
                job_row("job-d-o", "o", "launch_branch", "launch:d-o", "complete", attempt_of("d-o", 2), true) +
                fork_row("k", "tile-k", "") +
                job_row("job-d-k", "k", "launch_branch", "other-key", "complete", attempt_of("d-k"), true) +
                fork_row("j", "tile-j", "") +
                job_row("job-d-j", "j", "launch_branch", "launch:d-j", "complete", "not json", true));
  // The list is sorted by tile, though tile-b was inserted first. Each left-out fork misses one
  // condition: a start time, the current attempt, the launch key or a readable payload.
  EXPECT_EQ(launched(), (Rows{"tile-a", "tile-b"}));

  // Only a completed cancel of exactly that attempt and dispatch releases it.
  exec(*db, cancel("c1", "c", "pending", attempt_of("d-c")) + cancel("c2", "c", "complete", attempt_of("d-old")) +
                cancel("c3", "c", "complete", attempt_of("d-c", 2)) + cancel("c4", "c", "failed", attempt_of("d-c")));
  EXPECT_EQ(launched(), (Rows{"tile-a", "tile-b"}));
  // c1 already named attempt 1 of d-c, so completing it is the one missing condition, and tile-a
  // drops out of the list.
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='c1'");
  EXPECT_EQ(launched(), Rows{"tile-b"});
}

// Adds a tmux server of the test's own and the terminal manager that cleanup works through.
// Sessions are created directly in tmux, so the manager has no record of them unless a test adds
// one.
class OrphanSessions : public LaunchedTiles {
 protected:
  void SetUp() override {
    LaunchedTiles::SetUp();
    // Points the tmux commands run by the code under test at the private server. Without it,
    // cleanup would look at the sessions of whoever runs the tests.
    ASSERT_EQ(setenv("TMUX_TMPDIR", tmux.dir().c_str(), 1), 0);
  }
  void TearDown() override { unsetenv("TMUX_TMPDIR"); }

  // The incarnation is stored as a tmux user option on the session. In the target, "=" asks for an
  // exact name; otherwise tmux may fall back to a prefix match, which matters with names like
  // "tile-" and "tile-x".
  void session(const std::string& name, const std::string& incarnation) {
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", name, "sleep 1000"})) << tmux.last_error();
    ASSERT_TRUE(tmux.run({"set-option", "-t", "=" + name + ":", "@vorlith_incarnation", incarnation})) << tmux.last_error();
  }
  // A failed listing, as when no server is running, gives an empty list. The loop takes the names
  // that end in a newline, and the last one is added after it: "b\na" becomes "b" and "a", then
  // sorted.
  Rows sessions() const {
    auto listed = tmux.run({"list-sessions", "-F", "#{session_name}"});
    Rows names;
    if (!listed) return names;
    std::string rest = *listed;
    for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) names.push_back(rest.substr(0, at));
    names.push_back(rest);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Gives the number of killed sessions as text, or the error. The error here is already a string,
  // so there is no display() call.
  std::string cleanup(const Rows& live) {
    auto killed = cleanup_orphan_tmux_sessions(*db, branch_terminals, live);
    return killed ? std::to_string(*killed) : killed.error();
  }

  static vorlith_pty::PtyManagerOptions with_tmux(bool available) {
    vorlith_pty::PtyManagerOptions options;
    options.tmux_available = available;
    return options;
  }

  // The order of these members matters: branch_terminals is built on terminals, so terminals must
  // be constructed first and destroyed last.
  testkit::PrivateTmux tmux;
  vorlith_pty::PtyManager terminals{with_tmux(true)};
  vorlith_terminal::PtyBranchTerminals branch_terminals{terminals};
};

TEST_F(OrphanSessions, KillsOnlyUnownedSessionsWithOneRecordedIncarnation) {
  const std::string upper = "0F4C2A1E-8B9D-4E3F-A2B1-C0D9E8F7A6B5";
  // Gives each session one property that decides its fate: x, the bare "tile-" and the upper-case
  // one can be killed, while the others are live, launched, wrongly named or without an
  // incarnation. tile-y gets no fork row at all.
  exec(*db, fork_row("x", "tile-x", incarnation(1)) + fork_row("e", "tile-", incarnation(2)) +
                fork_row("u", "tile-upper", upper) + fork_row("l", "tile-live", incarnation(4)) +
                fork_row("s", "tile-spared", incarnation(5)) + launch("s") + fork_row("z", "tileZ", incarnation(7)) +
                fork_row("n", "tile-null", ""));
  session("tile-x", incarnation(1));
  session("tile-", incarnation(2));
  session("tile-upper", upper);
  session("tile-live", incarnation(4));
  session("tile-spared", incarnation(5));
  session("tile-y", incarnation(6));
  session("tileZ", incarnation(7));
  session("tile-null", incarnation(8));
  ASSERT_EQ(sessions().size(), 8u);

  // An empty live list asks neither tmux nor the store.
  EXPECT_EQ(cleanup({}), "0");
  EXPECT_EQ(sessions().size(), 8u);

  // The three are tile-x, "tile-" and tile-upper: nothing has to follow the prefix, and an
  // incarnation in capitals is accepted.
  EXPECT_EQ(cleanup({"tile-live"}), "3");
  EXPECT_EQ(sessions(), (Rows{"tile-live", "tile-null", "tile-spared", "tile-y", "tileZ"}));

  // Once the launched branch's stop has completed it is an orphan too.
  exec(*db, cancel("c", "s", "complete", attempt_of("d-s")));
  EXPECT_EQ(cleanup({"tile-live"}), "1");
  EXPECT_EQ(sessions(), (Rows{"tile-live", "tile-null", "tile-y", "tileZ"}));
}

// One way for tile-b's record to be unusable, with the error that cleanup must return for it.
struct StopCase {
  const char* name;
  std::string seed;
  std::string expected;
};

TEST_F(OrphanSessions, AFailureStopsTheCleanupAndKeepsWhatWasKilled) {
  // A session outside the cleanup keeps the server up between the cases.
  session("keep", incarnation(0));
  // tmux lists sessions by name: "tile-a" comes before "tile-b".
  const StopCase cases[] = {
      {"ambiguous_ownership", fork_row("b1", "tile-b", incarnation(2)) + fork_row("b2", "tile-b", kOther),
       "integrity: durable tmux ownership is ambiguous"},
      {"incarnation_without_hyphens", fork_row("b1", "tile-b", "0f4c2a1e8b9d4e3fa2b1c0d9e8f7a6b5"),
       "schema: invalid tmux session incarnation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the bad record between two good ones, so the result shows what happened both before and
    // after the failure.
    exec(*db, "DELETE FROM ensemble_forks;" + fork_row("a", "tile-a", incarnation(1)) + c.seed +
                  fork_row("c", "tile-c", incarnation(3)));
    session("tile-a", incarnation(1));
    session("tile-b", incarnation(2));
    session("tile-c", incarnation(3));
    EXPECT_EQ(cleanup({"tile-live"}), c.expected);
    // tile-a was killed before the error and stays gone, while tile-c was not reached. The caller
    // gets the error and not the count of 1.
    EXPECT_EQ(sessions(), (Rows{"keep", "tile-b", "tile-c"}));
    // Removes the two survivors so that the next case can create sessions with the same names.
    for (const char* name : {"tile-b", "tile-c"}) (void)tmux.run({"kill-session", "-t", std::string("=") + name});
  }
}

TEST_F(OrphanSessions, TheKillsRefusalIsTheAnswerAndTheSessionLives) {
  exec(*db, fork_row("x", "tile-x", kIncarnation));
  session("tile-x", kIncarnation);
  // The host's own record of the tile's terminal names another incarnation.
  terminals.record_tmux_termination("tile-x", vorlith_pty::PendingTmuxTermination{"tile-x", kOther});
  // The fork and the session agree on the incarnation, so cleanup does attempt the kill. The
  // manager's own record then refuses it, and that refusal becomes the answer.
  EXPECT_EQ(cleanup({"tile-live"}), "tmux session incarnation changed before termination");
  EXPECT_EQ(sessions(), Rows{"tile-x"});
}

TEST_F(OrphanSessions, WithoutATmuxServerOrTmuxNothingIsKilled) {
  exec(*db, fork_row("x", "tile-x", kIncarnation));
  // No session has been created yet, so no server is running. That counts as nothing to clean up,
  // not as a failed listing.
  EXPECT_EQ(cleanup({"tile-live"}), "0");
  session("tile-x", kIncarnation);
  // This manager is told that tmux is unavailable. The session is an orphan like those killed
  // above, so its survival comes from that setting alone.
  vorlith_pty::PtyManager without{with_tmux(false)};
  vorlith_terminal::PtyBranchTerminals without_tmux{without};
  auto killed = cleanup_orphan_tmux_sessions(*db, without_tmux, {"tile-live"});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(*killed, 0u);
  EXPECT_EQ(sessions(), Rows{"tile-x"});
}

TEST_F(OrphanSessions, AHungTmuxServerIsAnErrorWithinTheDeadline) {
  // A "tmux" first on the PATH that never answers.
  vorlith_testkit::TempDir bin("vorlith-hung-tmux");
  const auto fake = bin.path() / "tmux";
  // The temporary stream is closed at the end of this statement. A script still open for writing
  // may fail to execute with "text file busy".
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 600\n";
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  const char* path = ::getenv("PATH");
  // The fake directory goes first so that it shadows the real tmux. The old PATH stays behind it
  // because the script still has to find sleep.
  vorlith_testkit::ScopedEnv on_path("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  // Cuts the wait to 200 ms, against a script that sleeps for 600 seconds, so the timeout is
  // reached quickly.
  vorlith_pty::ScopedTmuxCommandDeadlineForTests deadline(std::chrono::milliseconds(200));
  exec(*db, fork_row("x", "tile-x", kIncarnation));
  EXPECT_EQ(cleanup({"tile-live"}), "Failed to list tmux sessions: timed out");
}

}  // namespace
