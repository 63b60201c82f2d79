// A restart of the machine service in the middle of a turn, through the
// real parts: a first service process runs the dispatch of "d0" on the
// scripted fake app-server (first on PATH as `codex`) inside the attempt's
// own git worktree and is killed once the turn runs; the fake outlives it.
// A new MachineService then takes the attempt over, its recovery pass
// checks the worktree and hands the attempt to the dispatch, which
// re-attaches to the surviving server and follows the same turn to its end
// without sending any input again. The same holds for a first service
// that ends at a seam of a later step: a steer sent or taken, a cancel
// sent, the user's answer taken, a turn's stop journalled; what the next
// service does is read from the fake's transcript and the journal.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native_launch_support.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace native_launch_test;
using Rows = std::vector<std::string>;

// Where the first service's process finds the session database.
constexpr const char* kRestartDb = "VORLITH_TEST_RESTART_DB";
// The secret the first service's user gives as the answer to the first
// question the server asks: it lives only in that process's vault.
constexpr const char* kRestartSecret = "VORLITH_TEST_RESTART_SECRET";
constexpr std::string_view kSecret = "marker-5d0a9c3e71b84f26";

json rule(std::string method, json reply, json then = json::array()) {
  return {{"on", std::move(method)}, {"reply", std::move(reply)}, {"then", std::move(then)}};
}
json turn_of(std::string id, std::string status, json items = json::array()) {
  return {{"id", std::move(id)}, {"status", std::move(status)}, {"items", std::move(items)}};
}
json user(std::string id, std::string client_id, std::string text) {
  return {{"type", "userMessage"},
          {"id", std::move(id)},
          {"clientId", std::move(client_id)},
          {"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
}
json agent(std::string id, std::string text) {
  return {{"type", "agentMessage"}, {"id", std::move(id)}, {"text", std::move(text)}};
}

// The first service: the dispatch of "d0" under the attempt's own
// generation, run until the process is killed.
TEST(RestartChild, DISABLED_RunsTheDispatch) {
  const char* path = std::getenv(kRestartDb);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of a restart test";
  auto db = vorlith_persistence::session_db::SessionDb::open(path);
  if (!db) ::_exit(1);
  auto attempt = vorlith_machine::machine_attempts::load_machine_attempt(*db, "d0");
  if (!attempt) ::_exit(1);
  vorlith_codex_test::AsioThread asio;
  HostStopSignal stop;
  auto pool = std::make_shared<BlockingPool>();
  if (const char* secret = std::getenv(kRestartSecret)) {
    // The user of this service answers the first question that shows.
    std::thread([&db = *db, answer = std::string(secret)] {
      namespace mi = vorlith_machine::machine_interactions;
      for (;;) {
        auto listing = mi::list_machine_interactions(db, std::nullopt);
        if (listing && !listing->empty()) {
          const auto& open = listing->front();
          auto answered = mi::answer_machine_interaction(
              db, open.workspace_id, open.id, open.request_sha256, "n1",
              mi::InteractionAnswer{mi::InteractionAnswer::Questions{{{"q", {answer}}}}});
          if (!answered) ::_exit(3);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }).detach();
  }
  DispatchTask task{std::move(*attempt),
                    std::string(kGeneration),
                    *db,
                    stop.watch(),
                    std::make_shared<const NativeServerLauncher>(NativeServerLauncher{*db}),
                    pool};
  asio.run(run_dispatch(std::move(task)));
  // The turn never ends while this process lives.
  ::_exit(2);
}

// A source checkout "src" and the worktree of attempt 1 of fork "f0" of
// run "r" beside it, where the fork was materialised.
class Restart : public NativeLaunch {
 protected:
  void SetUp() override {
    NativeLaunch::SetUp();
    const fs::path base = fs::canonical(dir.path());
    source = (base / "src").string();
    vorlith_testkit::init_git_repo(source);
    vorlith_testkit::write_file(source + "/a.txt", "a");
    vorlith_testkit::commit_all(source);
    worktree = (base / "wt").string();
    vorlith_testkit::git_in(source, {"worktree", "add", "-q", "-b", "vorlith/ensemble/r/f0/attempt-1", worktree});
    common = fs::canonical(source + "/.git").string();
    relocate(worktree);
    run("UPDATE ensemble_forks SET source_cwd=?1,git_common_dir=?2 WHERE dispatch_id='d0'", source, common);
    run("UPDATE machine_attempts SET client_message_id='cm-1' WHERE dispatch_id='d0'");
  }

  json thread_ack(const std::string& thread_id) const {
    json sandbox = {{"type", "workspaceWrite"},
                    {"networkAccess", false},
                    {"excludeSlashTmp", true},
                    {"excludeTmpdirEnvVar", true},
                    {"writableRoots", {worktree, "{{scratch}}"}}};
    return {{"result",
             {{"thread", {{"id", thread_id}, {"cwd", worktree}, {"turns", json::array()}}},
              {"model", "m"},
              {"modelProvider", "p"},
              {"approvalPolicy", "on-request"},
              {"sandbox", sandbox},
              {"activePermissionProfile", {{"id", "vorlith-branch"}}}}}};
  }

  std::string prompt() {
    return rows(*db, "SELECT json_extract(payload_json,'$.prompt') FROM machine_attempts WHERE dispatch_id='d0'").at(0);
  }
  // phase|turn|turn_status|error_text
  std::string state() {
    return rows(*db,
                "SELECT phase||'|'||COALESCE(turn_id,'-')||'|'||COALESCE(turn_status,'-')||'|'||"
                "COALESCE(error_text,'-') FROM machine_attempts WHERE dispatch_id='d0'")
        .at(0);
  }
  Rows details(std::string_view kind) {
    return rows(*db, "SELECT json(json_extract(payload_json,'$.details')) FROM supervisor_events WHERE kind='" +
                         std::string(kind) + "' ORDER BY seq");
  }
  // The methods of every request the fake received, in order.
  Rows methods() {
    Rows out;
    for (const auto& line : read_lines(transcript())) {
      if (!line.contains("text")) continue;
      auto text = json::parse(line["text"].get<std::string>(), nullptr, false);
      if (text.is_object() && text.contains("method") && text.contains("id"))
        out.push_back(text["method"].get<std::string>());
    }
    return out;
  }
  std::size_t count(const Rows& all, std::string_view method) {
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
  }

  // The first turn runs until the server is resumed by the next service;
  // then the model holds it completed and the server says so.
  void script_running_turn() {
    const json running = turn_of("tu-1", "inProgress", json::array({user("u1", "cm-1", prompt())}));
    const json completed =
        turn_of("tu-1", "completed", json::array({user("u1", "cm-1", prompt()), agent("a1", "all done")}));
    script(json::array(
        {rule("thread/start", thread_ack("th-1")),
         rule("turn/start", {{"result", {{"turn", turn_of("tu-1", "inProgress")}}}}),
         rule("thread/resume", thread_ack("th-1"),
              json::array({{{"sleep_ms", 300}},
                           {{"send",
                             {{"method", "turn/completed"},
                              {"params", {{"threadId", "th-1"}, {"turn", turn_of("tu-1", "completed")}}}}}}})),
         {{"model",
           {{"threads", json::array({{{"id", "th-1"}, {"cwd", worktree}, {"turns", json::array({running})}}})},
            {"mutate", json::array({{{"after", 1},
                                     {"method", "thread/resume"},
                                     {"thread", "th-1"},
                                     {"set", {{"turns", json::array({completed})}}}}})}}}}}));
  }

  // The first service runs the dispatch until its turn runs and is then
  // killed; the server it started, which must outlive it, is returned.
  pid_t kill_first_service_mid_turn() {
    auto child = vorlith_testkit::run_self("RestartChild.DISABLED_RunsTheDispatch",
                                           {std::string(kRestartDb) + "=" + path().string()});
    const bool running = vorlith_testkit::wait_until(
        [&] { return state().starts_with("running|tu-1|") && count(methods(), "turn/start") == 1; });
    // The process alone, by its pid: the server it started shares its group.
    EXPECT_EQ(::kill(child.pid(), SIGKILL), 0);
    EXPECT_EQ(child.wait(), -SIGKILL);
    if (!running) throw std::runtime_error("the first turn never ran: " + state());
    auto started = starts();
    if (started.size() != 1u) throw std::runtime_error("not one server started");
    const pid_t server = started[0]["pid"].get<pid_t>();
    if (gone(server)) throw std::runtime_error("the server did not outlive its service");
    return server;
  }

  // The first service runs the dispatch until it ends at `seam`; once its
  // turn runs, `meanwhile` is done (a control queued for it). The server
  // it started, which must outlive it, is returned.
  pid_t end_first_service_at(std::string_view seam, const std::function<void()>& meanwhile = {},
                             std::vector<std::string> env = {}) {
    env.push_back(std::string(kRestartDb) + "=" + path().string());
    env.push_back("VORLITH_TEST_MACHINE_EXIT_AT=" + std::string(seam));
    auto child = vorlith_testkit::run_self("RestartChild.DISABLED_RunsTheDispatch", env);
    if (meanwhile) {
      if (!vorlith_testkit::wait_until(
              [&] { return state().starts_with("running|tu-1|") && count(methods(), "turn/start") == 1; })) {
        ::kill(child.pid(), SIGKILL);
        (void)child.wait();
        throw std::runtime_error("the first turn never ran: " + state());
      }
      meanwhile();
    }
    const auto status = child.wait_until(std::chrono::steady_clock::now() + vorlith_testkit::kLongWait);
    if (!status) {
      ::kill(child.pid(), SIGKILL);
      (void)child.wait();
    }
    if (status != kMachineSeamExitStatus) throw std::runtime_error("the first service did not end at its seam");
    auto started = starts();
    if (started.size() != 1u) throw std::runtime_error("not one server started");
    const pid_t server = started[0]["pid"].get<pid_t>();
    if (gone(server)) throw std::runtime_error("the server did not outlive its service");
    return server;
  }

  // kind state per control, oldest first.
  Rows controls() {
    return rows(*db, "SELECT kind||' '||state FROM machine_controls WHERE dispatch_id='d0' ORDER BY created_at,id");
  }
  // status per job, by id.
  std::string job_status(std::string_view id) {
    return rows(*db, "SELECT status FROM supervisor_jobs WHERE id='" + std::string(id) + "'").at(0);
  }

  std::optional<MachineService> start_next_service() {
    auto service = MachineService::start(*db, std::make_shared<const NativeServerLauncher>(NativeServerLauncher{*db}));
    EXPECT_TRUE(service) << service.error();
    if (!service) return std::nullopt;
    return std::move(*service);
  }

  std::string source;
  std::string worktree;
  std::string common;
};

TEST_F(Restart, ATurnRunningWhenItsServiceIsKilledIsFollowedToItsEndByTheNextServiceOnTheSameServer) {
  script_running_turn();
  kill_first_service_mid_turn();

  // The next service takes the attempt over; its sweep recovers it.
  auto service = start_next_service();
  ASSERT_TRUE(service);
  const std::string next = service->host_generation();
  const Rows required = details("machine_recovery_required");
  ASSERT_EQ(required.size(), 1u);
  EXPECT_EQ(json::parse(required[0]).value("previous_phase", ""), "running") << required[0];
  EXPECT_EQ(json::parse(required[0]).value("previous_host_generation", ""), kGeneration) << required[0];
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return state().starts_with("terminal|"); })) << state();
  service->release();

  EXPECT_EQ(state(), "terminal|tu-1|completed|-");
  EXPECT_EQ(rows(*db, "SELECT host_generation FROM machine_attempts WHERE dispatch_id='d0'"), Rows{next});
  // The same server, re-attached and found running.
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(details("machine_socket_attached").size(), 1u);
  const Rows reconciled = details("machine_connection_reconciled");
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(json::parse(reconciled[0]).value("phase", ""), "running") << reconciled[0];
  EXPECT_TRUE(details("machine_reconciliation_required").empty());
  // Nothing that carries input was sent twice.
  const Rows all = methods();
  EXPECT_EQ(count(all, "thread/start"), 1u);
  EXPECT_EQ(count(all, "turn/start"), 1u);
  EXPECT_EQ(count(all, "turn/steer"), 0u);
  EXPECT_EQ(count(all, "thread/resume"), 1u);
}

TEST_F(Restart, AWorktreeThatNoLongerProvesTheForkKeepsTheAttemptUncertainAndTheServerUntouched) {
  script_running_turn();
  kill_first_service_mid_turn();
  const std::size_t before = read_lines(transcript()).size();
  // The fork's worktree is gone while no service ran.
  vorlith_testkit::git_in(source, {"worktree", "remove", "--force", worktree});

  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return !details("machine_reconciliation_required").empty(); }));
  // Five sweeps later the failed check has not been retried: it cools down.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(details("machine_reconciliation_required").size(), 1u);
  service->release();

  // The check's own reason replaces the takeover's.
  EXPECT_EQ(state(), "uncertain|tu-1|-|invalid validation cwd: No such file or directory");
  // The check failed before anything reached the server.
  EXPECT_EQ(read_lines(transcript()).size(), before);
  EXPECT_TRUE(details("machine_socket_attached").empty());
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
}

TEST_F(Restart, ATurnPausedByItsServicesStopIsContinuedByTheNextService) {
  const json first = json::array({user("u1", "cm-1", prompt())});
  script(json::array(
      {rule("thread/start", thread_ack("th-1")),
       rule("turn/start", {{"result", {{"turn", turn_of("tu-1", "inProgress")}}}}),
       {{"model",
         {{"threads", json::array({{{"id", "th-1"},
                                    {"cwd", worktree},
                                    {"turns", json::array({turn_of("tu-1", "inProgress", first)})}}})}}}}}));

  // The first service stops while its turn runs: the turn is interrupted,
  // the attempt paused and its idle server ended.
  {
    HostStopSignal stop;
    DispatchTask task{attempt("d0"),
                      std::string(kGeneration),
                      *db,
                      stop.watch(),
                      std::make_shared<const NativeServerLauncher>(NativeServerLauncher{*db}),
                      std::make_shared<BlockingPool>()};
    auto done = asio.start(run_dispatch(std::move(task)));
    ASSERT_TRUE(vorlith_testkit::wait_until([&] {
      return state().starts_with("running|tu-1|") && count(methods(), "turn/start") == 1;
    })) << state();
    stop.set(true);
    ASSERT_EQ(done.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
    done.get();
  }
  EXPECT_TRUE(state().starts_with("paused|tu-1|interrupted|")) << state();
  EXPECT_EQ(count(methods(), "turn/interrupt"), 1u);
  EXPECT_EQ(details("machine_connection_leader_exited").size(), 1u);

  // The next server finds the thread with the interrupted turn and runs
  // the continuation.
  const json continued = turn_of("tu-2", "completed", json::array({agent("a2", "continued")}));
  const json interrupted = turn_of("tu-1", "interrupted", first);
  const json thread = {{"id", "th-1"}, {"cwd", worktree}, {"turns", json::array({interrupted})}};
  const json mutate = {{"after", 1},
                       {"method", "turn/start"},
                       {"thread", "th-1"},
                       {"set", {{"turns", json::array({interrupted, continued})}}}};
  const json completion = {
      {"send",
       {{"method", "turn/completed"}, {"params", {{"threadId", "th-1"}, {"turn", turn_of("tu-2", "completed")}}}}}};
  script(json::array(
      {rule("thread/resume", thread_ack("th-1")),
       rule("turn/start", {{"result", {{"turn", turn_of("tu-2", "inProgress")}}}}, json::array({completion})),
       {{"model", {{"threads", json::array({thread})}, {"mutate", json::array({mutate})}}}}}));
  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return state().starts_with("terminal|"); })) << state();
  service->release();

  EXPECT_EQ(state(), "terminal|tu-2|completed|-");
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(details("machine_recovery_inspecting").size(), 1u);
  const Rows all = methods();
  EXPECT_EQ(count(all, "thread/start"), 1u);
  EXPECT_EQ(count(all, "thread/resume"), 1u);
  ASSERT_EQ(count(all, "turn/start"), 2u);
  std::vector<json> inputs;
  for (const auto& line : read_lines(transcript())) {
    if (!line.contains("text")) continue;
    auto text = json::parse(line["text"].get<std::string>(), nullptr, false);
    if (text.is_object() && text.value("method", "") == "turn/start") inputs.push_back(text["params"]);
  }
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1]["input"][0]["text"].get<std::string>().rfind("Continue the same task", 0), 0u)
      << inputs[1].dump();
}

// The first turn sent, the service gone before it journalled the
// acknowledgement: the next one acknowledges the turn from its receipt in
// the saved thread and follows it, and the input is not sent again.
TEST_F(Restart, ATurnSentButNotAcknowledgedIsAcknowledgedFromItsReceiptAndFollowed) {
  script_running_turn();
  end_first_service_at("first_turn.before_acknowledgement");
  EXPECT_TRUE(state().starts_with("turn_starting|-|")) << state();

  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_EQ(json::parse(details("machine_recovery_required").at(0)).value("previous_phase", ""), "turn_starting");
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return state().starts_with("terminal|"); })) << state();
  service->release();

  EXPECT_EQ(state(), "terminal|tu-1|completed|-");
  EXPECT_EQ(details("machine_turn_acknowledged").size(), 1u);
  const Rows reconciled = details("machine_connection_reconciled");
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(json::parse(reconciled[0]).value("phase", ""), "turn_starting") << reconciled[0];
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
  EXPECT_EQ(starts().size(), 1u);
}

// The first turn journalled as starting, the service gone before it was
// sent: no receipt can show it arrived, so it is never sent at all.
TEST_F(Restart, ATurnJournalledButNeverSentIsNotReplayed) {
  script(json::array(
      {rule("thread/start", thread_ack("th-1")),
       rule("thread/resume", thread_ack("th-1")),
       {{"model", {{"threads", json::array({{{"id", "th-1"}, {"cwd", worktree}, {"turns", json::array()}}})}}}}}));
  end_first_service_at("first_turn.after_dispatch_commit");
  EXPECT_TRUE(state().starts_with("turn_starting|-|")) << state();

  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return !details("machine_socket_attached").empty(); }));
  EXPECT_TRUE(vorlith_testkit::wait_until([&] {
    return state().find("native input receipt is not yet observable; it must not be replayed") != std::string::npos;
  })) << state();
  service->release();

  EXPECT_TRUE(state().starts_with("uncertain|")) << state();
  EXPECT_EQ(count(methods(), "turn/start"), 0u);
  EXPECT_EQ(starts().size(), 1u);
}

// A steer journalled as sent, the service gone before it reached the
// server: the saved thread holds no receipt of it, so it is not sent again
// and the attempt waits for a person.
TEST_F(Restart, ASteerSentButNeverDeliveredIsNotReplayed) {
  script_running_turn();
  end_first_service_at("steer.before_request", [&] { followup_job("fu", 1000, "also this"); });
  EXPECT_EQ(controls(), Rows{"steer sent"});

  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] {
    return state().find("native control input receipt is not observable; it must not be replayed") != std::string::npos;
  })) << state();
  service->release();

  EXPECT_TRUE(state().starts_with("uncertain|tu-1|")) << state();
  EXPECT_EQ(controls(), Rows{"steer sent"});
  const Rows all = methods();
  EXPECT_EQ(count(all, "turn/steer"), 0u);
  EXPECT_EQ(count(all, "turn/start"), 1u);
  EXPECT_EQ(starts().size(), 1u);
}

// A steer the server took, the service gone before it journalled the
// acknowledgement: the receipt in the saved turn settles it, the turn is
// followed to its end, and the steer went out once.
TEST_F(Restart, ASteerDeliveredButNotJournalledIsSettledByItsReceipt) {
  const json first = user("u1", "cm-1", prompt());
  const json steered = user("u2", "cm-steer", "also this");
  const json running = turn_of("tu-1", "inProgress", json::array({first}));
  const json taken = turn_of("tu-1", "inProgress", json::array({first, steered}));
  const json completed = turn_of("tu-1", "completed", json::array({first, steered, agent("a1", "both done")}));
  const json completion = {
      {"send",
       {{"method", "turn/completed"}, {"params", {{"threadId", "th-1"}, {"turn", turn_of("tu-1", "completed")}}}}}};
  script(json::array(
      {rule("thread/start", thread_ack("th-1")),
       rule("turn/start", {{"result", {{"turn", turn_of("tu-1", "inProgress")}}}}),
       rule("turn/steer", {{"result", {{"turnId", "tu-1"}}}}),
       rule("thread/resume", thread_ack("th-1"), json::array({{{"sleep_ms", 300}}, completion})),
       {{"model",
         {{"threads", json::array({{{"id", "th-1"}, {"cwd", worktree}, {"turns", json::array({running})}}})},
          {"mutate",
           json::array({{{"after", 1}, {"method", "turn/steer"}, {"thread", "th-1"}, {"set", {{"turns", json::array({taken})}}}},
                        {{"after", 1},
                         {"method", "thread/resume"},
                         {"thread", "th-1"},
                         {"set", {{"turns", json::array({completed})}}}}})}}}}}));
  end_first_service_at("steer.after_acknowledgement", [&] { followup_job("fu", 1000, "also this"); });
  EXPECT_EQ(controls(), Rows{"steer sent"});
  ASSERT_EQ(count(methods(), "turn/steer"), 1u);
  // The fake's saved thread cannot echo the id the steer carried: the
  // journal is made to name the one its saved turn holds.
  run("UPDATE machine_controls SET client_message_id='cm-steer' WHERE dispatch_id='d0'");

  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return state().starts_with("terminal|"); })) << state();
  service->release();

  EXPECT_EQ(state(), "terminal|tu-1|completed|-");
  EXPECT_EQ(controls(), Rows{"steer acknowledged"});
  EXPECT_EQ(job_status("fu"), "complete");
  EXPECT_EQ(details("machine_control_receipt_reconciled").size(), 1u);
  const Rows all = methods();
  EXPECT_EQ(count(all, "turn/steer"), 1u);
  EXPECT_EQ(count(all, "turn/start"), 1u);
  EXPECT_EQ(starts().size(), 1u);
}

// A cancel journalled as sent, the service gone before it stopped
// anything: the next one stops the turn on the same server, settles the
// cancel from the stop, and the attempt ends.
TEST_F(Restart, ACancelSentWhenItsServiceEndedIsSettledByTheNextOnesCleanup) {
  const json running = turn_of("tu-1", "inProgress", json::array({user("u1", "cm-1", prompt())}));
  script(json::array(
      {rule("thread/start", thread_ack("th-1")),
       rule("turn/start", {{"result", {{"turn", turn_of("tu-1", "inProgress")}}}}),
       rule("thread/resume", thread_ack("th-1")),
       {{"model",
         {{"threads", json::array({{{"id", "th-1"}, {"cwd", worktree}, {"turns", json::array({running})}}})}}}}}));
  end_first_service_at("cancel.before_cleanup", [&] { cancel_job("cx"); });
  EXPECT_EQ(controls(), Rows{"cancel sent"});
  EXPECT_EQ(count(methods(), "turn/interrupt"), 0u);

  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return job_status("cx") == "complete"; })) << job_status("cx");
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return state().starts_with("terminal|"); })) << state();
  service->release();

  EXPECT_TRUE(state().starts_with("terminal|tu-1|interrupted|")) << state();
  EXPECT_EQ(controls(), Rows{"cancel acknowledged"});
  EXPECT_EQ(details("machine_control_receipt_reconciled").size(), 1u);
  EXPECT_EQ(rows(*db, "SELECT status||' '||processes_stopped FROM machine_turns WHERE dispatch_id='d0'"),
            Rows{"interrupted 1"});
  const Rows all = methods();
  EXPECT_EQ(count(all, "turn/interrupt"), 1u);
  EXPECT_EQ(count(all, "turn/start"), 1u);
  EXPECT_EQ(count(all, "turn/steer"), 0u);
  EXPECT_EQ(starts().size(), 1u);
}

// The turn ended and cleanup journalled its stop, the service gone before
// it journalled the turn's end: the next one completes the attempt from
// the saved thread, and each message of the turn is in its history once.
TEST_F(Restart, ATurnWhoseStopWasJournalledIsCompletedFromItsHistoryOnce) {
  const json first = user("u1", "cm-1", prompt());
  const json running = turn_of("tu-1", "inProgress", json::array({first}));
  const json completed = turn_of("tu-1", "completed", json::array({first, agent("a1", "all done")}));
  const json completion = {
      {"send",
       {{"method", "turn/completed"}, {"params", {{"threadId", "th-1"}, {"turn", turn_of("tu-1", "completed")}}}}}};
  script(json::array(
      {rule("thread/start", thread_ack("th-1")),
       rule("turn/start", {{"result", {{"turn", turn_of("tu-1", "inProgress")}}}},
            json::array({{{"sleep_ms", 300}}, completion})),
       rule("thread/resume", thread_ack("th-1")),
       {{"model",
         {{"threads", json::array({{{"id", "th-1"}, {"cwd", worktree}, {"turns", json::array({running})}}})},
          {"mutate", json::array({{{"after", 1},
                                   {"method", "turn/start"},
                                   {"thread", "th-1"},
                                   {"set", {{"turns", json::array({completed})}}}}})}}}}}));
  end_first_service_at("cleanup.after_stop_receipt");
  EXPECT_EQ(rows(*db, "SELECT processes_stopped FROM machine_turns WHERE dispatch_id='d0'"), Rows{"1"});
  const Rows before = rows(*db,
                           "SELECT json_extract(payload_json,'$.details.message_id') FROM supervisor_events "
                           "WHERE kind='machine_history_message' ORDER BY seq");

  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return state().starts_with("terminal|"); })) << state();
  service->release();

  EXPECT_EQ(state(), "terminal|tu-1|completed|-");
  const Rows history = rows(*db,
                            "SELECT json_extract(payload_json,'$.details.message_id') FROM supervisor_events "
                            "WHERE kind='machine_history_message' ORDER BY seq");
  // The first service journalled the turn's messages with its stop; the
  // next one reads the same turn and adds none of them again.
  EXPECT_EQ(before, (Rows{"input:cm-1", "item:a1"}));
  EXPECT_EQ(history, before);
  EXPECT_EQ(details("machine_response").size(), 1u);
  EXPECT_EQ(details("machine_turn_finished").size(), 1u);
  const Rows all = methods();
  EXPECT_EQ(count(all, "turn/start"), 1u);
  EXPECT_EQ(starts().size(), 1u);
}

// The user's secret answer journalled as on its way, the service gone
// before the reply was written: the question goes stale, no reply ever
// reaches the server, and the secret never reached the disk.
TEST_F(Restart, AnAnswerTakenButNeverRepliedGoesStaleAndItsSecretNeverReachesTheDisk) {
  const json running = turn_of("tu-1", "inProgress", json::array({user("u1", "cm-1", prompt())}));
  const json question = {
      {"id", 9},
      {"method", "item/tool/requestUserInput"},
      {"params",
       {{"threadId", "th-1"},
        {"turnId", "tu-1"},
        {"itemId", "q"},
        {"questions", json::array({{{"id", "q"}, {"header", "h"}, {"question", "token?"}, {"isSecret", true}}})}}}};
  script(json::array(
      {rule("thread/start", thread_ack("th-1")),
       rule("turn/start", {{"result", {{"turn", turn_of("tu-1", "inProgress")}}}},
            json::array({{{"sleep_ms", 200}}, {{"send", question}}})),
       rule("thread/resume", thread_ack("th-1")),
       {{"model",
         {{"threads", json::array({{{"id", "th-1"}, {"cwd", worktree}, {"turns", json::array({running})}}})}}}}}));
  end_first_service_at("relay.after_sent_commit", {}, {std::string(kRestartSecret) + "=" + std::string(kSecret)});
  EXPECT_EQ(rows(*db, "SELECT state||' '||contains_secret FROM machine_interactions"), Rows{"sent 1"});

  auto service = start_next_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(vorlith_testkit::wait_until(
      [&] { return rows(*db, "SELECT state FROM machine_interactions") == Rows{"stale"}; }))
      << ::testing::PrintToString(rows(*db, "SELECT state FROM machine_interactions"));
  service->release();

  // Nothing the server got answers its question.
  for (const auto& line : read_lines(transcript())) {
    if (!line.contains("text")) continue;
    const std::string text = line["text"].get<std::string>();
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    auto message = json::parse(text, nullptr, false);
    EXPECT_FALSE(message.is_object() && !message.contains("method") && message.value("id", json()) == json(9)) << text;
  }
  EXPECT_EQ(contents(path()).find(kSecret), std::string::npos);
  EXPECT_EQ(contents(path().string() + "-wal").find(kSecret), std::string::npos);
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
}

}  // namespace
