// The dispatch task run in-process on the service's own launcher, with the
// scripted fake app-server first on PATH as `codex` and a real session
// database: the earlier server's check, the proof that the journal records
// the server it got, the closing of a failure after the first turn, and the
// recovery of a paused attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "native_launch_support.hpp"
#include "native_turns_support.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/event_stream.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/recovery.hpp"

namespace {

using namespace native_launch_test;
using vorlith_machine::machine_attempts::MachineConnection;
using Rows = std::vector<std::string>;

using native_turns_test::on;
using native_turns_test::turn;

json send_completed(const std::string& thread_id, const std::string& turn_id) {
  return {
      {"send",
       {{"method", "turn/completed"}, {"params", {{"threadId", thread_id}, {"turn", turn(turn_id, "completed")}}}}}};
}

class Dispatch : public NativeLaunch {
 protected:
  void SetUp() override {
    NativeLaunch::SetUp();
    relocate(project());
  }

  std::string project() const { return fs::canonical(work()).string(); }

  // A thread/start or thread/resume answer for `thread_id` in the project,
  // acknowledging the project and the server's scratch directory.
  json thread_ack(const std::string& thread_id) const {
    return {{"result",
             native_turns_test::thread_ack(thread_id, project(),
                                           native_turns_test::write_sandbox({project(), "{{scratch}}"}))}};
  }
  // The model's thread `thread_id` in the project with `turns`.
  json model_of(const std::string& thread_id, json turns, json mutate = json::array()) const {
    return {{"model",
             {{"threads", json::array({{{"id", thread_id}, {"cwd", project()}, {"turns", std::move(turns)}}})},
              {"mutate", std::move(mutate)}}}};
  }
  // A fresh start on "th-1" whose first turn "tu-1" starts running and is
  // followed by `after_turn`; the model holds `held` as "tu-1".
  void serve_fresh(json after_turn, json held, json rules = json::array()) {
    rules.push_back(on("thread/start", thread_ack("th-1")));
    rules.push_back(on("turn/start", {{"result", {{"turn", turn("tu-1", "inProgress")}}}}, std::move(after_turn)));
    rules.push_back(model_of("th-1", json::array({std::move(held)})));
    script(rules);
  }

  void run_dispatch_task() {
    DispatchTask task{attempt("d0"),
                      std::string(kGeneration),
                      *db,
                      stop->watch(),
                      std::make_shared<const NativeServerLauncher>(NativeServerLauncher{*db}),
                      pool};
    asio.run(run_dispatch(std::move(task)));
  }

  // phase|error_text|processes_stopped
  std::string state() {
    return rows(*db,
                "SELECT phase||'|'||COALESCE(error_text,'-')||'|'||processes_stopped FROM machine_attempts "
                "WHERE dispatch_id='d0'")
        .at(0);
  }
  Rows kinds() { return rows(*db, "SELECT kind FROM supervisor_events WHERE kind LIKE 'machine_%' ORDER BY seq"); }
  // The params of every request of `method` the fake received.
  std::vector<json> sent(std::string_view method) {
    std::vector<json> out;
    for (const auto& line : read_lines(transcript())) {
      if (!line.contains("text")) continue;
      auto text = json::parse(line["text"].get<std::string>(), nullptr, false);
      if (text.is_object() && text.value("method", "") == method && text.contains("id")) out.push_back(text["params"]);
    }
    return out;
  }

  // This test process as a recorded server: its own start, or another.
  MachineConnection own(std::string id, bool same_start) {
    auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(identity && identity->has_value());
    return MachineConnection{std::move(id), std::string(kGeneration), ::getpid(),
                             same_start ? (*identity)->process_start : "another-start", (*identity)->session_id};
  }

  // Paused after turn "tu" of "th-d0", interrupted, its processes stopped.
  void paused_after_turn() {
    run("UPDATE machine_attempts SET phase='paused',thread_id='th-d0',turn_id='tu',processes_stopped=1,"
        "turn_status='interrupted' WHERE dispatch_id='d0'");
    run("INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,status,processes_stopped,created_at,ended_at) "
        "VALUES('d0','th-d0','tu','interrupted',1,1,1)");
    run("UPDATE ensemble_forks SET status='waiting' WHERE id='f0'");
    // Its launch was acknowledged when the first turn started.
    run("UPDATE supervisor_jobs SET status='complete' WHERE id='job-d0'");
  }

  std::optional<HostStopSignal> stop{std::in_place};
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();
};

// ------------------------------------------------------------ earlier server

TEST_F(Dispatch, AnEarlierServerAliveWithoutItsSocketEndsTheTaskBeforeAnyStart) {
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(
                *db, "d0", kGeneration, own("machine-connection-old", true), std::nullopt)),
            "ok");
  run_dispatch_task();
  EXPECT_EQ(state(), "uncertain|" + std::string(kPreviousConnectionAliveText) + "|0");
  EXPECT_TRUE(starts().empty());

  // A paused attempt waits for recovery instead, still paused.
  paused_after_turn();
  run_dispatch_task();
  EXPECT_EQ(state(), "paused|" + std::string(kPreviousConnectionAliveText) + "|1");
  EXPECT_EQ(kinds().back(), "machine_recovery_waiting");
  EXPECT_TRUE(starts().empty());
}

TEST_F(Dispatch, AnEarlierServerWhosePidIsAnotherProcessIsRecordedGoneAndTheDispatchRuns) {
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(
                *db, "d0", kGeneration, own("machine-connection-old", false), std::string_view("/tmp/old.sock"))),
            "ok");
  serve_fresh(json::array({send_completed("th-1", "tu-1")}), turn("tu-1", "completed"));
  run_dispatch_task();
  EXPECT_EQ(rows(*db,
                 "SELECT json_extract(payload_json,'$.details.source') FROM supervisor_events "
                 "WHERE kind='machine_connection_leader_exited' ORDER BY seq LIMIT 1"),
            Rows{"kernel_absence"});
  EXPECT_EQ(state(), "terminal|-|1");
  EXPECT_EQ(sent("turn/start").size(), 1u);
}

// An uncertain attempt's turn lived on its server alone: with the server
// gone nothing can be reattached and nothing of the turn runs, so the
// attempt fails with the reason, its fork with it, instead of coming back
// uncertain at every recovery.
TEST_F(Dispatch, AnUncertainAttemptWhoseServerIsGoneFailsWithTheReason) {
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(
                *db, "d0", kGeneration, own("machine-connection-old", false), std::string_view("/tmp/old.sock"))),
            "ok");
  run("UPDATE machine_attempts SET phase='uncertain',thread_id='th-d0',turn_id='tu' WHERE dispatch_id='d0'");
  run_dispatch_task();
  EXPECT_EQ(state(), "terminal|" + std::string(native_connection::kNoReplacementText) + "|1");
  EXPECT_EQ(rows(*db, "SELECT a.turn_status||'|'||f.status FROM machine_attempts a JOIN ensemble_forks f ON "
                      "f.dispatch_id=a.dispatch_id WHERE a.dispatch_id='d0'"),
            Rows{"failed|failed"});
  EXPECT_TRUE(starts().empty());
}

// ---------------------------------------------------------------- ownership

TEST_F(Dispatch, AServerTheJournalNoLongerRecordsIsNotUsedAndTheAttemptBecomesUncertain) {
  // The handshake waits while the journal's record of the new server is
  // closed behind the launcher's back.
  json rules = json::array({{{"on", "connect"}, {"delay_ms", 1500}}});
  serve_fresh(json::array(), turn("tu-1", "completed"), rules);
  std::thread closer([&] {
    std::optional<MachineConnection> open;
    vorlith_testkit::wait_until([&] {
      auto loaded = vorlith_machine::machine_attempts::load_native_connection(*db, "d0", kGeneration);
      if (loaded && *loaded) open = **loaded;
      return open.has_value();
    });
    if (open)
      (void)vorlith_machine::machine_attempts::record_native_leader_exit(*db, "d0", kGeneration, *open,
                                                                         "kernel_absence", std::nullopt);
  });
  run_dispatch_task();
  closer.join();
  EXPECT_EQ(state(), "uncertain|" + std::string(kControllerMismatchText) + "|0");
  EXPECT_TRUE(sent("thread/start").empty());
  // Retention: a server on which no turn ran is shut down.
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const pid_t pid = started[0]["pid"].get<pid_t>();
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone(pid); }));
}

// ------------------------------------------------------------------ closing

// The stopped turn's server, proven idle, is ended: no reattachment can
// ever reach the turn again, so the attempt fails with the reason and its
// fork with it, where it would otherwise wait uncertain for good.
TEST_F(Dispatch, AFailureAfterTheFirstTurnInterruptsItReceiptsTheStopAndFailsOnceTheServerIsEnded) {
  // A completion of a turn the dispatch never started fails the stream.
  serve_fresh(json::array({send_completed("th-1", "tu-x")}), turn("tu-1", "inProgress"));
  run_dispatch_task();
  EXPECT_EQ(state(), "terminal|" + std::string(kUnknownTurnText) + "|1");
  EXPECT_EQ(rows(*db, "SELECT a.turn_status||'|'||f.status FROM machine_attempts a JOIN ensemble_forks f ON "
                      "f.dispatch_id=a.dispatch_id WHERE a.dispatch_id='d0'"),
            Rows{"failed|failed"});
  ASSERT_EQ(sent("turn/interrupt").size(), 1u);
  EXPECT_EQ(sent("turn/interrupt")[0]["turnId"], "tu-1");
  const auto all = kinds();
  const auto stopped = std::find(all.begin(), all.end(), "machine_processes_stopped");
  ASSERT_NE(stopped, all.end());
  // The end of the server comes before the turn's.
  const auto exited = std::find(stopped, all.end(), "machine_connection_leader_exited");
  ASSERT_NE(exited, all.end());
  EXPECT_NE(std::find(exited, all.end(), "machine_turn_finished"), all.end());
}

TEST_F(Dispatch, AnInterruptThatFailsSkipsTheStopReceipt) {
  serve_fresh(json::array({send_completed("th-1", "tu-x")}), turn("tu-1", "inProgress"),
              json::array({on("turn/interrupt", {{"error", {{"code", -32000}, {"message", "no"}}}})}));
  run_dispatch_task();
  EXPECT_EQ(state(), "uncertain|" + std::string(kUnknownTurnText) + "|0");
  const auto all = kinds();
  EXPECT_EQ(std::find(all.begin(), all.end(), "machine_processes_stopped"), all.end());
}

// ----------------------------------------------------------------- recovery

TEST_F(Dispatch, APausedAttemptWhoseThreadHasNewerWorkWaitsForRecovery) {
  paused_after_turn();
  script(json::array({on("thread/resume", thread_ack("th-d0")),
                      model_of("th-d0", json::array({turn("tu", "interrupted"), turn("tu-2", "completed")}))}));
  run_dispatch_task();
  EXPECT_EQ(state(), "paused|" + std::string(kNewerWorkText) + "|1");
  EXPECT_TRUE(sent("turn/start").empty());
}

TEST_F(Dispatch, ACleanPausedAttemptIsActivatedAndItsContinuationSent) {
  paused_after_turn();
  json continued = turn("tu-2", "completed");
  script(json::array(
      {on("thread/resume", thread_ack("th-d0")),
       on("turn/start", {{"result", {{"turn", turn("tu-2", "inProgress")}}}},
            json::array({send_completed("th-d0", "tu-2")})),
       model_of("th-d0", json::array({turn("tu", "interrupted")}),
                json::array({{{"after", 1},
                              {"method", "turn/start"},
                              {"thread", "th-d0"},
                              {"set", {{"turns", json::array({turn("tu", "interrupted"), continued})}}}}}))}));
  run_dispatch_task();
  auto jobs = rows(*db, "SELECT job_id FROM machine_resume_jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(std::regex_match(jobs[0], std::regex("machine-resume-[0-9a-f]{64}"))) << jobs[0];
  const auto all = kinds();
  EXPECT_NE(std::find(all.begin(), all.end(), "machine_recovery_activated"), all.end());
  auto turns = sent("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["input"][0]["text"].get<std::string>().rfind(
                "Continue the same task from this conversation and the existing worktree after the app paused.", 0),
            0u)
      << turns[0].dump();
}

TEST_F(Dispatch, AStopWhileAPausedAttemptsServerStartsLeavesItPaused) {
  paused_after_turn();
  script(json::array({{{"start", "silent"}}}));
  auto watcher = stop->watch();
  DispatchTask task{attempt("d0"),
                    std::string(kGeneration),
                    *db,
                    std::move(watcher),
                    std::make_shared<const NativeServerLauncher>(NativeServerLauncher{*db}),
                    pool};
  auto done = asio.start(run_dispatch(std::move(task)));
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return !starts().empty(); }));
  stop->set(true);
  ASSERT_EQ(done.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  done.get();
  EXPECT_EQ(state(), "paused|" + std::string(recovery::kHostStoppedText) + "|1");
}


// ------------------------------------------------------------ failed starts

class FailedStart : public Dispatch {
 protected:
  // The private directory of each start the fake recorded.
  std::vector<std::string> directories() {
    std::vector<std::string> out;
    for (const auto& start : starts()) {
      const std::string listen = start["argv"].back().get<std::string>();
      out.push_back(fs::path(listen.substr(std::string_view("unix://").size())).parent_path().string());
    }
    return out;
  }
  Rows job() { return rows(*db, "SELECT status||'|'||COALESCE(error_text,'-') FROM supervisor_jobs WHERE id='job-d0'"); }
};

TEST_F(FailedStart, AServerThatKeepsExitingIsStartedThreeTimesThenTheAttemptEndsWithTheReason) {
  script(json::array({{{"start", "exit"}}}));
  run_dispatch_task();
  EXPECT_EQ(starts().size(), static_cast<std::size_t>(kServerStarts));
  // It ends at once: seen during its start or just after.
  const std::string reason = rows(*db, "SELECT error_text FROM machine_attempts WHERE dispatch_id='d0'").at(0);
  EXPECT_TRUE(reason == nc::kExitedDuringStartupText || reason == nc::kExitedBeforeConnectionText) << reason;
  EXPECT_EQ(state(), "paused_before_start|" + reason + "|1");
  EXPECT_EQ(job(), Rows{"failed|Host paused before turn dispatch"});
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'"), Rows{"waiting"});
  EXPECT_EQ(rows(*db,
                 "SELECT json_extract(payload_json,'$.details') FROM supervisor_events WHERE "
                 "kind='machine_launch_start_failed'"),
            (Rows{json{{"reason", reason}, {"starts", kServerStarts}}.dump()}));
  for (const auto& directory : directories()) EXPECT_FALSE(fs::exists(directory)) << directory;
}

// A server that never binds its socket is given its connection time on
// each start, then ended with its files.
TEST_F(FailedStart, AServerThatNeverListensIsEndedWithItsFilesAfterEachStart) {
  // The socket never appears, so each start is given up the same way at any
  // length of its connection time.
  nc::set_connect_deadline_for_tests(std::chrono::seconds(1));
  struct Restore {
    ~Restore() { nc::set_connect_deadline_for_tests(std::chrono::milliseconds(0)); }
  } restore;
  script(json::array({{{"start", "silent"}}}));
  run_dispatch_task();
  const auto started = starts();
  ASSERT_EQ(started.size(), static_cast<std::size_t>(kServerStarts));
  for (const auto& start : started) EXPECT_TRUE(gone(start["pid"].get<pid_t>())) << start.dump();
  for (const auto& directory : directories()) EXPECT_FALSE(fs::exists(directory)) << directory;
  EXPECT_EQ(state(), "paused_before_start|native socket unavailable|1");
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='machine_connection_leader_exited'"),
            Rows{std::to_string(kServerStarts)});
}

TEST_F(FailedStart, ACancelWaitingAfterAFailedStartAbortsTheAttemptWithoutAnotherStart) {
  script(json::array({{{"start", "exit"}}}));
  // Counted at the spawn: the cancel may end the server before it has
  // written its own record of the start.
  std::atomic<int> spawned = 0;
  nc::set_after_spawn_for_tests([this, &spawned](pid_t) {
    ++spawned;
    cancel_job();
  });
  run_dispatch_task();
  EXPECT_EQ(spawned.load(), 1);
  EXPECT_LE(starts().size(), 1u);
  EXPECT_EQ(state().substr(0, state().find('|')), "aborted");
}

// ------------------------------------------------------------ launchers

// A `codex` that is a launcher: a shell that runs the fake as its child
// and passes SIGTERM on, as the npm package's launcher does on older Node.
TEST_F(Dispatch, AServerStartedThroughALauncherIsReachedAndRunsTheDispatch) {
  fs::remove(bin() / "codex");
  {
    std::ofstream out(bin() / "codex");
    out << "#!/bin/sh\n"
        << "'" << vorlith_testkit::FakeAppServer::binary() << "' \"$@\" &\n"
        << "child=$!\n"
        << "trap 'kill -TERM $child' TERM\n"
        << "wait $child; wait $child\n";
  }
  fs::permissions(bin() / "codex", fs::perms::owner_all);
  serve_fresh(json::array({send_completed("th-1", "tu-1")}), turn("tu-1", "completed"));
  run_dispatch_task();
  EXPECT_EQ(state(), "terminal|-|1");
  EXPECT_EQ(sent("turn/start").size(), 1u);
}


// ------------------------------------------------------------ sub-agents

// A sub-agent announced as the app-server announces one it spawned: the
// spawn call's completion and the child's turns, no thread/started.
TEST_F(Dispatch, ASubAgentTheModelSpawnsJoinsTheDispatchsTree) {
  auto note = [](std::string method, json params) {
    return json{{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
  };
  json child_turn = turn("tu-c", "inProgress");
  child_turn["rootTurnId"] = "tu-1";
  json child_done = turn("tu-c", "completed");
  child_done["rootTurnId"] = "tu-1";
  json spawn = {{"type", "collabAgentToolCall"}, {"id", "call-1"},           {"tool", "spawnAgent"},
                {"status", "completed"},         {"senderThreadId", "th-1"}, {"receiverThreadIds", {"th-c"}}};
  json after_turn = json::array({note("thread/status/changed", {{"threadId", "th-c"}, {"status", {{"type", "idle"}}}}),
                                 note("item/completed", {{"threadId", "th-1"}, {"turnId", "tu-1"}, {"item", spawn}}),
                                 note("turn/started", {{"threadId", "th-c"}, {"turn", child_turn}}),
                                 note("turn/completed", {{"threadId", "th-c"}, {"turn", child_done}}),
                                 send_completed("th-1", "tu-1")});
  // The server knows both threads when it is asked about them, the child
  // with its parent.
  script(json::array(
      {on("thread/start", thread_ack("th-1")),
       on("turn/start", {{"result", {{"turn", turn("tu-1", "inProgress")}}}}, std::move(after_turn)),
       {{"model",
         {{"threads",
           json::array({{{"id", "th-1"}, {"cwd", project()}, {"turns", json::array({turn("tu-1", "completed")})}},
                        {{"id", "th-c"},
                         {"cwd", project()},
                         {"parentThreadId", "th-1"},
                         {"turns", json::array({child_done})}}})}}}}}));
  run_dispatch_task();
  EXPECT_EQ(state(), "terminal|-|1");
  EXPECT_EQ(rows(*db, "SELECT thread_id||'<'||parent_thread_id||'@'||depth FROM machine_native_threads"),
            Rows{"th-c<th-1@1"});
  EXPECT_EQ(rows(*db, "SELECT root_turn_id||'|'||status FROM machine_native_turns WHERE thread_id='th-c'"),
            Rows{"tu-1|completed"});
}

}  // namespace
