// vorlith-tests: one thread
// The host's side of the ensemble critic on a real SQLite file holding a
// supervised run of three forks: "f0" answered natively, "f1" runs Claude
// Code, whose transcript lies below a test HOME, "f2" has not answered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../vorlith-supervisor/tests/support.hpp"
#include "vorlith_supervised_runs/critic/branch_reply.hpp"
#include "vorlith_supervised_runs/critic/critic_preparation.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_team/claude_projects.hpp"
#include "vorlith_testkit/env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_supervised_runs;
using namespace supervisor_test;
using vorlith_supervised_runs::ensemble_critic::RawCriticResponse;
using vorlith_core::types::CriticForkArgs;
using Rows = std::vector<std::string>;

// dump() escapes line breaks inside the text, so a reply of several lines still takes one line of
// the transcript, as a file with one record per line needs.
std::string claude_reply(std::string_view text) {
  nlohmann::json line = {
      {"type", "assistant"},
      {"message", {{"role", "assistant"}, {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}};
  return line.dump() + "\n";
}

// Each test starts with run "r" and its three forks in a fresh fixture, and changes rows or files
// from there. The tests that gather answers call use_home() first, since SetUp writes the
// transcript below home() but leaves the environment alone.
class CriticPreparation : public SessionDbTest {
 protected:
  CriticPreparation() : SessionDbTest("vorlith-critic-prep") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    // An ASSERT that fails in the base's SetUp returns from that function alone, so without this
    // check the seeding would go on with a database that may not be open.
    if (HasFatalFailure()) return;
    // Reset here and again in TearDown, so that what was read from one test's transcripts cannot
    // answer for another's.
    vorlith_cli_agents::jsonl::reset_transcript_caches_for_tests();
    exec(*db, kParentSeed);
    auto created = vorlith_supervisor::create_supervised_run(*db, supervised_run_request("r", 3), 1000);
    ASSERT_TRUE(created) << created.error().display();
    // The attempt and the event below belong together by their ids: dispatch "d0", thread "th-d0"
    // and turn "tu" stand in both. Change one side and the other must follow, or the text may no
    // longer count as the answer of f0.
    run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
        "payload_json,prompt_sha256,phase,thread_id,turn_id,created_at,updated_at) "
        "VALUES('d0','job-d0','r','f0','gen','c','{}',printf('%064d',0),'running','th-d0','tu',1,1)");
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES('r',1000,'f0',"
        "'machine_response',?1,1)",
        std::string(R"({"details":{"text":"native answer"},"dispatch_id":"d0","thread_id":"th-d0","turn_id":"tu"})"));
    const fs::path answered = dir.path() / "answered";
    // f2 gets a directory that exists but has no transcript, so it stays without an answer while
    // still being a fork of the run.
    const fs::path silent = dir.path() / "silent";
    fs::create_directories(answered);
    fs::create_directories(silent);
    run("UPDATE ensemble_forks SET cwd=?1,agent_type='claude' WHERE id='f1'", answered.string());
    run("UPDATE ensemble_forks SET cwd=?1 WHERE id='f2'", silent.string());
    // The folder's name is derived from the same path that was stored in the cwd column. If the
    // two strings differed, the transcript would lie in a folder nobody looks up for f1.
    const fs::path transcript = project_folder(answered);
    fs::create_directories(transcript);
    std::ofstream(transcript / "s.jsonl") << claude_reply("outside answer");
  }
  void TearDown() override { vorlith_cli_agents::jsonl::reset_transcript_caches_for_tests(); }

  fs::path home() const { return dir.path() / "home"; }
  fs::path project_folder(const fs::path& cwd) const {
    return home() / ".claude" / "projects" / vorlith_team::claude::project_folder_name(cwd.string());
  }

  // The version of the run as it stands now, so a test that updates forks must call this, or
  // request(), after the update. The connection lock ends with the function. If the snapshot
  // fails, its error text comes back in place of a version and shows up in the comparison that
  // follows.
  std::string version() {
    auto locked = db->lock_connection();
    auto snapshot = vorlith_supervisor::build_critic_snapshot(locked.db(), "r");
    return snapshot ? snapshot->version : snapshot.error().display();
  }
  // Builds what the host would send for the run: "f1" gives tile "t1", dispatch "d1" and attempt
  // 1, and the version is read once so that the forks agree on it. The path "/ignored" differs
  // from the stored worktrees on purpose: the tests still expect the answers found through the
  // stored cwd.
  std::vector<CriticForkArgs> request(std::vector<std::string> order = {"f0", "f1", "f2"}) {
    std::vector<CriticForkArgs> forks;
    const auto v = version();
    for (const auto& id : order) {
      const auto n = id.substr(1);
      forks.push_back({id, "t" + n, "/ignored", 4242, 1, "d" + n, v});
    }
    return forks;
  }
  // Success becomes the word "prepared", so that a table of cases can expect success and refusals
  // through one string comparison.
  std::string prepare_error(const std::vector<CriticForkArgs>& forks) {
    auto prepared = prepare_ensemble_critic(*db, "r", forks);
    return prepared ? "prepared" : prepared.error();
  }
  // Counts the stored critic results over the whole database, not for one run. The count comes
  // back as text, hence the comparisons with Rows{"1"}.
  Rows stored() { return rows(*db, "SELECT COUNT(*) FROM supervisor_events WHERE kind='ensemble_critic_result'"); }

  // The outside agents are looked for below `home` only, with a tmux of
  // the test's own that runs no server.
  void use_home(const fs::path& home) {
    // The guards go into a member because they must outlast this call; as locals they would put
    // the old environment back on return. CODEX_HOME has to go as well, since a value set on the
    // developer's machine would lead the Codex lookup away from this home.
    env_.push_back(std::make_unique<vorlith_testkit::ScopedEnv>("HOME", home.string()));
    env_.push_back(std::make_unique<vorlith_testkit::ScopedEnv>("TMUX_TMPDIR", dir.path().string()));
    env_.push_back(std::make_unique<vorlith_testkit::ScopedEnv>("TMUX", std::nullopt));
    env_.push_back(std::make_unique<vorlith_testkit::ScopedEnv>("CODEX_HOME", std::nullopt));
  }
  std::vector<std::unique_ptr<vorlith_testkit::ScopedEnv>> env_;
};

TEST_F(CriticPreparation, AnswersAreGatheredInSnapshotOrderAndScoredByFork) {
  use_home(home());
  // The request names the forks as f2, f0, f1, yet the inputs are expected as f0, f1: the order
  // comes from the snapshot, and f2 drops out because it has no answer.
  auto prepared = prepare_ensemble_critic(*db, "r", request({"f2", "f0", "f1"}));
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->inputs.size(), 2u);
  EXPECT_EQ(prepared->inputs[0].fork_id, "f0");
  EXPECT_EQ(prepared->inputs[0].label, "label 0");
  EXPECT_EQ(prepared->inputs[0].output, "native answer");
  EXPECT_EQ(prepared->inputs[1].fork_id, "f1");
  EXPECT_EQ(prepared->inputs[1].output, "outside answer");

  // The scores come in the order f1, f0, again unlike the snapshot, so a result that merely copied
  // the response's order would fail below.
  RawCriticResponse response{{{"f1", 8.5, "thorough"}, {"f0", 3, "thin"}}, "f1"};
  auto result = parse_critic_scores(*db, *prepared, response);
  ASSERT_TRUE(result) << result.error();
  const std::string v = prepared->snapshot.version;
  // The whole text is compared, so key order and number format count too: the score 3 is written
  // as 3.0. f2 was never shown to the critic but still gets an entry, with null for score and
  // rationale.
  EXPECT_EQ(*result,
            R"({"recommended_fork_id":"f1","results":[)"
            R"({"attempt":1,"dispatch_id":"d0","fork_id":"f0","rationale":"thin","recommended":false,"score":3.0,"tile_id":"t0"},)"
            R"({"attempt":1,"dispatch_id":"d1","fork_id":"f1","rationale":"thorough","recommended":true,"score":8.5,"tile_id":"t1"},)"
            R"({"attempt":1,"dispatch_id":"d2","fork_id":"f2","rationale":null,"recommended":false,"score":null,"tile_id":"t2"}],)"
            R"("run_id":"r","stale":false,"version":")" + v + R"("})");
  EXPECT_EQ(stored(), Rows{"1"});
}

// A Claude branch whose conversation the watcher bound to its tile is read
// from that conversation, though a newer one lies in the same folder.
TEST_F(CriticPreparation, AClaudeBranchIsReadFromTheConversationBoundToIt) {
  use_home(home());
  const fs::path folder = project_folder(dir.path() / "answered");
  std::ofstream(folder / "bound-session.jsonl") << claude_reply("bound answer");
  std::ofstream(folder / "later.jsonl") << claude_reply("another conversation");
  // Files written in quick succession may carry the same time, so the times are set by hand.
  // later.jsonl at 3000 is plainly newer than the bound one at 2000, and a reader that just took
  // the newest file would return the wrong answer.
  for (const auto& [name, seconds] : {std::pair{"s.jsonl", 1000}, {"bound-session.jsonl", 2000}, {"later.jsonl", 3000}}) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
  }
  // The bound id is the transcript's file name without ".jsonl". The update comes before
  // request(), which therefore carries the version of the row as changed.
  run("UPDATE ensemble_forks SET external_thread_id='bound-session' WHERE id='f1'");
  auto prepared = prepare_ensemble_critic(*db, "r", request());
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->inputs.size(), 2u);
  EXPECT_EQ(prepared->inputs[1].fork_id, "f1");
  EXPECT_EQ(prepared->inputs[1].output, "bound answer");

  // A bound conversation that is gone leaves the search by folder.
  fs::remove(folder / "bound-session.jsonl");
  // The row still names bound-session, but its file is gone. Of the two left, later.jsonl at 3000
  // wins over s.jsonl at 1000.
  prepared = prepare_ensemble_critic(*db, "r", request());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->inputs[1].output, "another conversation");
}

TEST_F(CriticPreparation, ResultIsWrittenAsTheHostWritesJson) {
  use_home(home());
  auto prepared = prepare_ensemble_critic(*db, "r", request());
  ASSERT_TRUE(prepared) << prepared.error();
  // A tiny score, escapes, a line separator and a byte that is not UTF-8:
  // JSON writers differ on each, and the host sends this text as it stands.
  const std::string rationale = "line\nbreak \"quoted\" \x01 caf\xC3\xA9 \xE2\x80\xA8 bad \xFF end";
  RawCriticResponse response{{{"f0", 1e-7, rationale}, {"f1", 10, "fine"}}, "f1"};
  auto result = parse_critic_scores(*db, *prepared, response);
  ASSERT_TRUE(result) << result.error();
  const auto parsed = nlohmann::json::parse(*result);
  // Parsing the result and writing it again with the host's writer must give the same bytes, which
  // holds only if the result was in that writer's form to begin with.
  EXPECT_EQ(*result, vorlith_core::json::dump_compact(parsed));
  // nlohmann's own dump() would write this score as 1e-07, so this line tells the two writers
  // apart.
  EXPECT_NE(result->find(R"("score":1e-7,)"), std::string::npos) << *result;
  EXPECT_NE(result->find(R"("score":10.0,)"), std::string::npos) << *result;
  // The entry at index 0 is f0. Its byte \xFF comes back as \xEF\xBF\xBD, the UTF-8 form of the
  // replacement character U+FFFD, while the valid characters around it are unchanged.
  EXPECT_EQ(parsed["results"][0]["rationale"],
            "line\nbreak \"quoted\" \x01 caf\xC3\xA9 \xE2\x80\xA8 bad \xEF\xBF\xBD end");
  EXPECT_EQ(stored(), Rows{"1"});
}

TEST_F(CriticPreparation, RequestsNotOfTheCurrentExecutionAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<CriticForkArgs>&)> change;
    std::string expected;
  };
  const std::string old = "critic request refers to an old execution version";
  // Each case spoils one thing in a request that is otherwise valid. "fork twice" keeps the count
  // at three and each entry valid by itself, so neither the count nor a lookup of the fork alone
  // would catch it. The last case shows that attempt, dispatch and version are compared only when
  // given.
  const Case cases[] = {
      {"one fork fewer", [](auto& f) { f.pop_back(); }, "critic request does not match current forks"},
      {"unknown fork", [](auto& f) { f[1].fork_id = "other"; }, "critic fork belongs to another run"},
      {"fork twice", [](auto& f) { f[2] = f[0]; }, old},
      {"another tile", [](auto& f) { f[1].tile_id = "t9"; }, old},
      {"another attempt", [](auto& f) { f[1].attempt = 2; }, old},
      {"another dispatch", [](auto& f) { f[1].dispatch_id = "d9"; }, old},
      {"stale version", [](auto& f) { f[2].version = std::string(64, '0'); }, old},
      {"optional fields left out",
       [](auto& f) {
         for (auto& fork : f) fork.attempt.reset(), fork.dispatch_id.reset(), fork.version.reset();
       },
       "prepared"},
  };
  use_home(home());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change does not carry over into the next.
    auto forks = request();
    c.change(forks);
    EXPECT_EQ(prepare_error(forks), c.expected);
  }
  // Preparing stores nothing, neither when it refuses nor in the last case, where it succeeds.
  EXPECT_EQ(stored(), Rows{"0"});
}

TEST_F(CriticPreparation, NoAnswerAtAllIsRefused) {
  // No transcript below this HOME and no native response.
  use_home(dir.path() / "empty-home");
  // This takes away the answer of f0. That of f1 lies below home(), not below the HOME set here,
  // and f2 never had one.
  run("DELETE FROM supervisor_events WHERE kind='machine_response'");
  EXPECT_EQ(prepare_error(request()), "ensemble_run_critic: no forks had output to score");
}

TEST_F(CriticPreparation, ScoresOnlyForShownForksAreStoredAndAMovedRunIsStale) {
  use_home(home());
  auto prepared = prepare_ensemble_critic(*db, "r", request());
  ASSERT_TRUE(prepared) << prepared.error();
  // In turn: f2 is a fork of the run but had no output to show; f1 was shown but is recommended
  // without a score; f0 is scored twice; and f0 is recommended with no scores at all.
  const RawCriticResponse invalid[] = {
      {{{"f2", 5, "not shown"}}, "f2"},
      {{{"f0", 5, "ok"}}, "f1"},
      {{{"f0", 5, "ok"}, {"f0", 6, "twice"}}, "f0"},
      {{}, "f0"},
  };
  for (const auto& response : invalid) {
    auto result = parse_critic_scores(*db, *prepared, response);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "critic returned invalid fork identities");
  }
  EXPECT_EQ(stored(), Rows{"0"});

  // A retry of f1 between the preparation and the store.
  run("UPDATE ensemble_forks SET attempt=2,dispatch_id='d1-2' WHERE id='f1'");
  auto stale = parse_critic_scores(*db, *prepared, {{{"f0", 5, "ok"}}, "f0"});
  ASSERT_TRUE(stale) << stale.error();
  // A stale run is a success, not an error, so a caller has to look at "stale" itself. The result
  // carries the version that was prepared, and the scores are dropped without being stored.
  EXPECT_EQ(*stale, R"({"recommended_fork_id":null,"results":[],"run_id":"r","stale":true,"version":")" +
                        prepared->snapshot.version + R"("})");
  EXPECT_EQ(stored(), Rows{"0"});
}

// What the pinned Codex CLI writes when it runs a turn in `cwd`, the lines
// the readers look at as it writes them (the rest of each record cut), in
// the rollout its sessions folder keeps by day; the watcher names the
// conversation by the rollout name's last part.
struct Recorded {
  std::string conversation;
};
Recorded record_codex_turn(const fs::path& home, const fs::path& cwd, const std::string& id, std::string_view reply) {
  using nlohmann::json;
  // The day and time are the same for each rollout, so those of different worktrees differ in id
  // and content alone. The id fills the last group of a UUID, which is why callers pass twelve
  // characters.
  const fs::path rollout =
      home / ".codex/sessions/2026/12/30" / ("rollout-2026-12-30T19-49-23-01a2c880-0706-7f42-a116-" + id + ".jsonl");
  fs::create_directories(rollout.parent_path());
  const std::string thread = "01a2c880-0706-7f42-a116-" + id, turn = "01a2c880-0742-7ed1-b571-" + id;
  // The directory stands only in the session_meta record, so that line is what ties a rollout to
  // its worktree. The reply appears three times, in item_completed, in the assistant's message and
  // in task_complete.
  const json lines[] = {
      {{"timestamp", "2026-12-30T19:49:23.430Z"}, {"ordinal", 0}, {"type", "session_meta"},
       {"payload", {{"session_id", thread}, {"id", thread}, {"cwd", cwd.string()}, {"originator", "codex-tui"},
                    {"cli_version", "0.177.3"}}}},
      {{"timestamp", "2026-12-30T19:49:23.431Z"}, {"ordinal", 1}, {"type", "event_msg"},
       {"payload", {{"type", "task_started"}, {"turn_id", turn}}}},
      {{"timestamp", "2026-12-30T19:49:23.483Z"}, {"ordinal", 7}, {"type", "response_item"},
       {"payload", {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "task"}}}}}}},
      {{"timestamp", "2026-12-30T19:49:23.570Z"}, {"ordinal", 9}, {"type", "event_msg"},
       {"payload", {{"type", "item_completed"}, {"thread_id", thread}, {"turn_id", turn},
                    {"item", {{"type", "AgentMessage"}, {"id", "msg-1"}, {"content", {{{"type", "Text"}, {"text", reply}}}}}}}}},
      {{"timestamp", "2026-12-30T19:49:23.580Z"}, {"ordinal", 10}, {"type", "response_item"},
       {"payload", {{"type", "message"}, {"id", "msg-1"}, {"role", "assistant"},
                    {"content", {{{"type", "output_text"}, {"text", reply}}}}}}},
      {{"timestamp", "2026-12-30T19:49:23.602Z"}, {"ordinal", 13}, {"type", "event_msg"},
       {"payload", {{"type", "task_complete"}, {"turn_id", turn}, {"last_agent_message", reply}}}},
  };
  std::ofstream out(rollout);
  for (const auto& line : lines) out << line.dump() << "\n";
  return {id};
}

// What the pinned Claude Code writes for a turn in `cwd`, in the folder it
// keeps for that directory, under the conversation's id.
Recorded record_claude_turn(const fs::path& home, const fs::path& cwd, const std::string& id, std::string_view reply) {
  using nlohmann::json;
  const fs::path folder = home / ".claude/projects" / vorlith_team::claude::project_folder_name(cwd.string());
  fs::create_directories(folder);
  // Only the assistant record holds the reply, and it is not the last line: a last-prompt record
  // follows it, so a reader cannot simply take the end of the file.
  const json lines[] = {
      {{"type", "api-request-route"}, {"provider", "customEndpoint"}, {"sessionId", id}},
      {{"type", "queue-operation"}, {"operation", "enqueue"}, {"sessionId", id}, {"content", "task"}},
      {{"parentUuid", nullptr}, {"isSidechain", false}, {"type", "user"},
       {"message", {{"role", "user"}, {"content", "task"}}}, {"uuid", "u1"}, {"userType", "external"},
       {"cwd", cwd.string()}, {"sessionId", id}, {"version", "2.1.351"}},
      {{"parentUuid", "u1"}, {"isSidechain", false}, {"type", "assistant"},
       {"message", {{"content", {{{"text", reply}, {"type", "text"}}}}, {"id", "msg_1"}, {"role", "assistant"},
                    {"stop_reason", "end_turn"}, {"type", "message"}}},
       {"uuid", "a1"}, {"cwd", cwd.string()}, {"sessionId", id}, {"version", "2.1.351"}},
      {{"type", "last-prompt"}, {"lastPrompt", "task"}, {"leafUuid", "a1"}, {"sessionId", id}},
  };
  std::ofstream out(folder / (id + ".jsonl"));
  for (const auto& line : lines) out << line.dump() << "\n";
  return {id};
}

// Runs mixing native, Codex and Claude Code branches, each worktree ending
// in "attempt-1", their tiles' sessions ended: each branch is scored on
// its own agent's reply, whether the watcher bound its conversation or not.
TEST_F(CriticPreparation, EachBranchOfARunOfMixedAgentsIsReadThroughItsOwnAgent) {
  // Two Codex branches in one run and both orders of Codex and Claude are included, so a reply
  // taken from a sibling or from the wrong agent shows up as a wrong text.
  const std::vector<std::vector<std::string>> mixes = {
      {"codex", "claude"}, {"native", "codex", "claude"}, {"codex", "codex"}, {"claude", "codex"}};
  use_home(home());
  int ordinal = 0;
  for (const auto& mix : mixes) {
    for (const bool bound : {true, false}) {
      // Four mixes, each bound and unbound, make the runs m0 to m7. They share one database and
      // one HOME, so later runs are read with the earlier runs' conversations still in place.
      const std::string run_id = "m" + std::to_string(ordinal++);
      SCOPED_TRACE(run_id + (bound ? " bound" : " unbound"));
      auto created = vorlith_supervisor::create_supervised_run(*db, supervised_run_request(run_id, mix.size()), 1000);
      ASSERT_TRUE(created) << created.error().display();
      std::vector<std::string> expected;
      for (std::size_t k = 0; k < mix.size(); ++k) {
        // These names must match the ids that the created run has, here with the run's id in
        // front, unlike the bare "f0" of run "r". An UPDATE with a wrong fork id would change no
        // row and raise no error.
        const std::string fork = run_id + "-f" + std::to_string(k), dispatch = run_id + "-d" + std::to_string(k);
        const std::string reply = mix[k] + " reply of " + fork;
        expected.push_back(reply);
        if (mix[k] == "native") {
          run("INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,"
              "payload_json,prompt_sha256,phase,thread_id,turn_id,created_at,updated_at) "
              "VALUES(?1,'job-'||?1,?2,?3,'gen','c','{}',printf('%064d',0),'running','th-'||?1,'tu',1,1)",
              dispatch, run_id, fork);
          run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES(?1,1000,?2,"
              "'machine_response',json_object('details',json_object('text',?3),'dispatch_id',?4,'thread_id','th-'||?4,"
              "'turn_id','tu'),1)",
              run_id, fork, reply, dispatch);
          continue;
        }
        const fs::path worktree = dir.path() / "worktrees" / run_id / fork / "attempt-1";
        fs::create_directories(worktree);
        char id[13];
        // The ordinal has already been raised, so run m0 gives 000000000010 for its first branch
        // and 000000000011 for its second, and m1 starts at 000000000020. With fewer than ten
        // branches to a run no id comes up twice. The buffer holds twelve digits and the closing
        // zero.
        std::snprintf(id, sizeof id, "%012d", ordinal * 10 + static_cast<int>(k));
        const Recorded recorded = mix[k] == "codex"
                                      ? record_codex_turn(home(), worktree, id, reply)
                                      : record_claude_turn(home(), worktree, "0fdd39a4-5b22-4ac9-b28d-" + std::string(id), reply);
        // An unbound branch gets NULL here and has to be found through its worktree and agent
        // type.
        run("UPDATE ensemble_forks SET cwd=?1,agent_type=?2,external_thread_id=?3 WHERE id=?4", worktree.string(),
            mix[k], bound ? std::optional<std::string>(recorded.conversation) : std::nullopt, fork);
      }
      std::string v;
      {
        auto locked = db->lock_connection();
        auto snapshot = vorlith_supervisor::build_critic_snapshot(locked.db(), run_id);
        ASSERT_TRUE(snapshot) << snapshot.error().display();
        v = snapshot->version;
      }
      std::vector<CriticForkArgs> forks;
      for (std::size_t k = 0; k < mix.size(); ++k)
        forks.push_back({run_id + "-f" + std::to_string(k), run_id + "-t" + std::to_string(k), "/ignored", std::nullopt,
                         1, run_id + "-d" + std::to_string(k), v});
      auto prepared = prepare_ensemble_critic(*db, run_id, forks);
      ASSERT_TRUE(prepared) << prepared.error();
      std::vector<std::string> shown;
      for (const auto& input : prepared->inputs) shown.push_back(input.output);
      // Comparing the whole list checks the order and the number of the answers as well as their
      // text.
      EXPECT_EQ(shown, expected);
    }
  }
}

// The host's and the agent's read of a tile's last reply: a branch's tile
// (or worktree) is read as the critic reads the branch, any other by the
// plain search.
TEST_F(CriticPreparation, AReadOfABranchsTileIsTheBranchsOwnAgentsReply) {
  use_home(home());
  auto created = vorlith_supervisor::create_supervised_run(*db, supervised_run_request("m", 2), 1000);
  ASSERT_TRUE(created) << created.error().display();
  const fs::path codex = dir.path() / "worktrees/m/m-f0/attempt-1", claude = dir.path() / "worktrees/m/m-f1/attempt-1";
  fs::create_directories(codex);
  fs::create_directories(claude);
  record_codex_turn(home(), codex, "00000000c0de", "the codex branch's reply");
  record_claude_turn(home(), claude, "0fdd39a4-5b22-4ac9-b28d-00000000c1a0", "the claude branch's reply");
  // Only the Codex branch is marked as having made its worktree, which the reads without a tile
  // below depend on.
  run("UPDATE ensemble_forks SET cwd=?1,agent_type='codex',worktree_materialized_at=1 WHERE id='m-f0'",
      codex.string());
  run("UPDATE ensemble_forks SET cwd=?1,agent_type='claude' WHERE id='m-f1'", claude.string());

  using Reply = std::expected<std::string, std::string>;
  EXPECT_EQ(read_agent_last_response(&*db, codex.string(), std::nullopt, "m-t0"), Reply("the codex branch's reply"));
  EXPECT_EQ(read_agent_last_response(&*db, claude.string(), std::nullopt, "m-t1"), Reply("the claude branch's reply"));
  // By its worktree when no tile is named; another tile in it is no
  // branch's, nor is a directory no branch has made its worktree.
  EXPECT_EQ(read_agent_last_response(&*db, codex.string(), std::nullopt, std::nullopt),
            Reply("the codex branch's reply"));
  // From here the Codex branch's directory holds conversations of both agents, so the tile named
  // in the call decides which of them is the right reply.
  record_claude_turn(home(), codex, "0fdd39a4-5b22-4ac9-b28d-00000000c1a1", "a plain tile's claude");
  EXPECT_EQ(read_agent_last_response(&*db, codex.string(), std::nullopt, "plain-tile"), Reply("a plain tile's claude"));
  EXPECT_EQ(read_agent_last_response(&*db, claude.string(), std::nullopt, std::nullopt),
            Reply("the claude branch's reply"));
  // The plain tile's conversation has to go first, since the plain search has just preferred it in
  // this directory.
  fs::remove(home() / ".claude/projects" / vorlith_team::claude::project_folder_name(codex.string()) /
             "0fdd39a4-5b22-4ac9-b28d-00000000c1a1.jsonl");
  // Without the database the plain search answers, and it takes no other
  // worktree's conversation for the Codex branch's: it finds the Codex
  // rollout of that directory.
  EXPECT_EQ(read_agent_last_response(nullptr, codex.string(), std::nullopt, "m-t0"), Reply("the codex branch's reply"));
  fs::remove_all(home() / ".codex");
  // The Claude branch's conversation still exists in a worktree that also ends in "attempt-1". The
  // error shows that it is not borrowed, with the database or without it.
  EXPECT_EQ(read_agent_last_response(&*db, codex.string(), std::nullopt, "m-t0"),
            Reply(std::unexpected("No agent response found for cwd: " + codex.string())));
  EXPECT_EQ(read_agent_last_response(nullptr, codex.string(), std::nullopt, "m-t0"),
            Reply(std::unexpected("No agent response found for cwd: " + codex.string())));
}

TEST(CriticOperationId, IsTheRunsDigestOnACopyOfTheConfig) {
  vorlith_core::types::AgentApiConfig config;
  config.model = "m";
  auto first = critic_operation_id("run-1", config);
  EXPECT_EQ(first.operation_id, "critic-" + vorlith_core::sha256_hex("run-1"));
  EXPECT_EQ(first.model, "m");
  EXPECT_FALSE(config.operation_id);
  // A config that already carries an operation id gets the same id again: it depends on the run's
  // id alone, so repeating the call for one run does not make a new operation.
  EXPECT_EQ(critic_operation_id("run-1", first).operation_id, first.operation_id);
}

}  // namespace
