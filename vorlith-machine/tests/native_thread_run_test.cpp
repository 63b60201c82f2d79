// The dispatch's native thread run over a real session database and the
// scripted fake app-server: the thread's start or resume under its stop
// guard, the binding, the first-turn journal step and its worker, the
// first turn with its receipt fallback, the server's finish, and where a
// crash in between leaves the journal and the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "native_turns_support.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/first_turn.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_machine/machine_runtime/reconnect.hpp"
#include "vorlith_machine/machine_runtime/thread_run.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace native_turns_test;
namespace app_server = vorlith_codex::app_server;
namespace ma = vorlith_machine::machine_attempts;

// Where the crash child finds the scratch directory the parent's fake
// acknowledges.
constexpr const char* kCrashScratch = "VORLITH_TEST_CRASH_SCRATCH";

// The acknowledged turn has no items and is still in progress, so a test's end of turn must come
// from a later notification or from the model's history.
json turn_ack(const std::string& id) { return {{"result", {{"turn", turn(id, "inProgress")}}}}; }

// Drives one attempt, "d0", from the preparing phase on. Helpers such as bind, dispatch_first and
// first_turn each run a single step, while run_thread goes through the whole path. They return
// "ok", a turn id or the error text, so one string comparison covers both outcomes, and state()
// shows what the journal kept.
class ThreadRun : public NativeTurns {
 protected:
  void SetUp() override {
    // The base fixture leaves "d0" running turn "tu". The statements below take that back, so they
    // have to come after it.
    NativeTurns::SetUp();
    // The attempt as admission leaves it, working in a real project.
    run("DELETE FROM machine_turns");
    // The client message id must stay "cm-1", because the user items in the scripted histories
    // carry that id as the receipt of the first input. With another value here, no history would
    // match the attempt.
    run("UPDATE machine_attempts SET "
        "phase='preparing',thread_id=NULL,turn_id=NULL,client_message_id='cm-1'"
        " "
        "WHERE dispatch_id='d0'");
    // The run refuses a working directory that does not exist, so the attempt is moved to the
    // temporary project directory.
    relocate(project_);
  }

  // Histories are built with the prompt the attempt really stores, so the user item of a receipt
  // holds the same text the run sends.
  std::string prompt() {
    return rows(*db,
                "SELECT json_extract(payload_json,'$.prompt') FROM "
                "machine_attempts WHERE dispatch_id='d0'")
        .at(0);
  }
  // Reads the row anew on each call, so a caller gets the phase and thread of that moment and not
  // those of SetUp.
  ma::MachineAttempt launch() {
    auto loaded = ma::load_machine_attempt(*db, "d0");
    if (!loaded) throw std::runtime_error(loaded.error().display());
    return *loaded;
  }

  // An initialized controller of a new fake following `script`, its
  // scratch directory bound to `scratch_`.
  CodexController& serve_bound(const json& script) { return serve(script, scratch_); }

  // An empty `roots` means the project and the scratch directory, the two places a run may write.
  // A wider sandbox is made by passing a third root.
  json start_rule(const std::string& thread_id = "th-new", std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = {project_, scratch_};
    return on("thread/start", {{"result", thread_ack(thread_id, project_, write_sandbox(roots))}});
  }

  // Blocks until the run ends. `cwd` replaces only the directory in the dispatch scope; the
  // attempt row keeps the project directory.
  std::string run_thread(std::optional<std::string> cwd = std::nullopt) {
    auto watcher = stop->watch();
    auto done = asio.run(run_native_thread(*db, "d0", std::string(kGeneration), launch(),
                                           dispatch_scope(cwd.value_or(project_)), *controller, watcher, pool));
    return done ? "ok" : done.error();
  }
  // Returns while the run is still going, so a test can act in the middle of it. The caller owns
  // `watcher` and must keep it alive until the future is ready.
  std::future<std::expected<void, std::string>> start_thread_run(HostStopWatcher& watcher) {
    return asio.start(run_native_thread(*db, "d0", std::string(kGeneration), launch(), dispatch_scope(project_),
                                        *controller, watcher, pool));
  }
  // phase|thread|turn
  std::string state() {
    // COALESCE is needed because joining NULL with || gives NULL for the whole text in SQL. An
    // attempt with neither id reads "preparing|-|-".
    return rows(*db,
                "SELECT "
                "phase||'|'||COALESCE(thread_id,'-')||'|'||COALESCE(turn_"
                "id,'-') FROM machine_attempts WHERE "
                "dispatch_id='d0'")
        .at(0);
  }
  // Calls the binding directly, without a server, so a test can set up a bound thread or try one
  // that must be refused.
  std::string bind(const std::string& thread_id, const json& configuration) {
    return outcome(bind_native_thread(*db, "d0", kGeneration, thread_id, configuration));
  }
  // Runs the journal step on the test's own thread. `release_it` sets the shared flag before the
  // call, which makes the step answer that the host stopped.
  std::string dispatch_first(bool release_it = false) {
    auto release = std::make_shared<std::atomic<bool>>(release_it);
    auto watcher = stop->watch();
    auto done = dispatch_first_turn(release, watcher, *db, "d0", kGeneration, std::nullopt);
    return done ? "ok" : done.error();
  }
  // Needs an attempt already in turn_starting, since it skips the journal step. It returns the id
  // of the turn that was acknowledged, or the error text.
  std::string first_turn(const std::string& thread_id = "th-new") {
    auto done = asio.run(start_first_turn(*db, std::string(kGeneration), "d0", *controller, thread_id, launch()));
    return done ? done->id : done.error();
  }
  // A thread ready for its first turn: bound and dispatched.
  void ready(const std::string& thread_id = "th-new") {
    // Changes only the attempt row. No machine_thread_bound event is written and the fork gets no
    // external thread id, so tests that check those use bind() instead. For a dispatched turn,
    // set_phase("turn_starting") has to follow.
    run("UPDATE machine_attempts SET phase='thread_ready',thread_id=?1 WHERE "
        "dispatch_id='d0'",
        thread_id);
  }

  // The two directories are declared before the strings taken from their paths, because members
  // are initialized in the order of declaration.
  vorlith_testkit::TempDir project_dir_{"vorlith-project"};
  vorlith_testkit::TempDir scratch_dir_{"vorlith-scratch"};
  std::string project_ = project_dir_.path().string();
  std::string scratch_ = scratch_dir_.path().string();
  // Optional so that emplace() can replace a signal already set with a new, unset one. This member
  // hides the base's stop(bool) method in this fixture and those derived from it.
  std::optional<HostStopSignal> stop{std::in_place};
  // Declared last and so destroyed first, before the stop signal and before the base's controller,
  // fake server and asio thread.
  BlockingPool pool;
};

// -------------------------------------------------------------- fresh run

TEST_F(ThreadRun, AFreshRunStartsBindsDispatchesAcknowledgesAndFollowsTheTurnToItsEnd) {
  // The model's history already holds "tu-1" as completed, with the receipt "cm-1" and the reply.
  // The answer to turn/start still says inProgress, and the turn/completed notification sent after
  // it reports the end.
  const json reply = agent("a1", "done");
  serve_bound(model(
      json::array({thread("th-new",
                          json::array({turn("tu-1", "completed", json::array({user("u1", "cm-1", prompt()), reply}))}),
                          std::nullopt, project_)}),
      json::array(
          {start_rule(),
           on("turn/start", turn_ack("tu-1"),
              json::array({{{"send",
                             {{"method", "turn/completed"},
                              {"params", {{"threadId", "th-new"}, {"turn", turn("tu-1", "completed")}}}}}}}))})));
  EXPECT_EQ(run_thread(), "ok");

  const auto starts = sent("thread/start");
  // ASSERT rather than EXPECT, because the lines below index element 0 and would read past an
  // empty vector.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["ephemeral"], false);
  EXPECT_EQ(starts[0]["approvalPolicy"], "on-request");
  // The access is asked for through the named permission profile. The next check makes sure that
  // no sandbox mode is sent beside it.
  EXPECT_EQ(starts[0]["permissions"], "vorlith-branch");
  EXPECT_FALSE(starts[0].contains("sandbox"));
  EXPECT_EQ(starts[0]["cwd"], project_);
  EXPECT_FALSE(starts[0].contains("model"));

  const auto turns = sent("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["threadId"], "th-new");
  EXPECT_EQ(turns[0]["clientUserMessageId"], "cm-1");
  // The prompt is searched for in its JSON form, quotes and escapes included, because dump()
  // escapes the text inside the input in the same way.
  EXPECT_EQ(turns[0]["input"].dump().find(json(prompt()).dump()) != std::string::npos, true);

  EXPECT_EQ(rows(*db,
                 "SELECT external_thread_id FROM ensemble_forks WHERE "
                 "dispatch_id='d0'")
                .at(0),
            "th-new");
  // The stored configuration is the server's acknowledgement without its "thread" part. The
  // comparison is between parsed objects, so key order does not matter.
  EXPECT_EQ(json::parse(rows(*db, "SELECT configuration_json FROM machine_attempts").at(0)),
            json({{"model", "m"},
                  {"modelProvider", "p"},
                  {"approvalPolicy", "on-request"},
                  {"sandbox", write_sandbox({project_, scratch_})},
                  {"activePermissionProfile", {{"id", "vorlith-branch"}}}}));
  EXPECT_EQ(events("machine_thread_bound"), Rows{"{}"});
  // The dispatch event records the hash of the prompt and not its text; the hash must equal the
  // one in the attempt.
  EXPECT_EQ(events("machine_turn_dispatch_started"), Rows{json({{"prompt_sha256", launch().prompt_sha256}}).dump()});
  EXPECT_EQ(state(), "terminal|th-new|tu-1");
  EXPECT_EQ(count(methods(), "thread/resume"), 0u);
}

// ---------------------------------------------------------------- binding

TEST_F(ThreadRun, BindingWritesOnceAndRefusesAnotherThreadOrConfiguration) {
  // Binding is idempotent for an equal pair of thread and configuration. Once the attempt is
  // thread_ready, a change in either one is refused, and the event count staying at 1 shows that
  // neither the repeat nor the refusals wrote anything.
  const json config{{"model", "m"}};
  EXPECT_EQ(bind("th-a", config), "ok");
  EXPECT_EQ(state(), "thread_ready|th-a|-");
  EXPECT_EQ(rows(*db,
                 "SELECT external_thread_id FROM ensemble_forks WHERE "
                 "dispatch_id='d0'")
                .at(0),
            "th-a");
  // The same thread and configuration again: nothing written.
  EXPECT_EQ(bind("th-a", config), "ok");
  EXPECT_EQ(events("machine_thread_bound").size(), 1u);
  EXPECT_EQ(bind("th-b", config), kRefused + "operation is not admissible in this phase");
  // Same thread, different configuration: the thread id alone does not make a call count as a
  // repeat.
  EXPECT_EQ(bind("th-a", json{{"model", "other"}}), kRefused + "operation is not admissible in this phase");
  EXPECT_EQ(state(), "thread_ready|th-a|-");
  EXPECT_EQ(events("machine_thread_bound").size(), 1u);
}

// Both limits are tried from each side: 257 bytes of id and 8193 of receipt are refused, 256 and
// 8192 are accepted.
TEST_F(ThreadRun, BindingChecksTheThreadIdentityAndTheReceiptSize) {
  // {"m":"…"} is 8 bytes around its text.
  const auto sized = [](std::size_t bytes) { return json{{"m", std::string(bytes - 8, 'x')}}; };
  // Checks the arithmetic the cases rely on: 8192 - 8 = 8184 letters plus the 8 bytes around them
  // give 8192. `bytes` must be at least 8, or the unsigned subtraction would wrap around.
  ASSERT_EQ(sized(8192).dump().size(), 8192u);
  struct Case {
    const char* name;
    std::string thread_id;
    json configuration;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"257 bytes", std::string(257, 't'), json::object(), kRefused + "invalid identity"},
      {"a tab", "th\tx", json::object(), kRefused + "invalid identity"},
      {"empty", "", json::object(), kRefused + "invalid identity"},
      {"receipt not an object", "th-a", json::array(), kRefused + "invalid configuration receipt"},
      {"receipt of 8193 bytes", "th-a", sized(8193), kRefused + "invalid configuration receipt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bind(c.thread_id, c.configuration), c.expected);
    // Each refusal has to leave the row untouched, since all cases run against the same attempt.
    EXPECT_EQ(state(), "preparing|-|-");
  }
  // Comes last because it succeeds: it binds the attempt, and after that the cases above would be
  // refused for their phase.
  EXPECT_EQ(bind(std::string(256, 't'), sized(8192)), "ok");
}

// ------------------------------------------------------- resume and checks

TEST_F(ThreadRun, AResumedPrestartThreadIsNotBoundAgain) {
  // With a thread already bound, the run must resume "th-old" instead of starting another one.
  ASSERT_EQ(bind("th-old", json{{"model", "m"}}), "ok");
  serve_bound(model(json::array({thread("th-old", json::array(), std::nullopt, project_)}),
                    json::array({on("thread/resume",
                                    {{"result", thread_ack("th-old", project_, write_sandbox({project_, scratch_}))}}),
                                 on("turn/start", rpc_error("turn refused"))})));
  // The error text of turn/start comes back unchanged, since the thread's history is empty and
  // offers no receipt to fall back on.
  EXPECT_EQ(run_thread(), "turn refused");
  EXPECT_EQ(count(methods(), "thread/start"), 0u);
  EXPECT_EQ(count(methods(), "thread/resume"), 1u);
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
  EXPECT_EQ(events("machine_thread_bound").size(), 1u);
  // The start's failure with no receipt leaves the dispatch as it was sent.
  EXPECT_EQ(state(), "turn_starting|th-old|-");
}

// An attempt that has not started its turn expects an empty thread. "t0" stands only in the
// model's history, as the scripted resume reply lists no turns.
TEST_F(ThreadRun, AResumedThreadWithATurnIsRefused) {
  ASSERT_EQ(bind("th-old", json{{"model", "m"}}), "ok");
  serve_bound(model(
      json::array({thread("th-old", json::array({turn("t0", "completed")}), std::nullopt, project_)}),
      json::array(
          {on("thread/resume", {{"result", thread_ack("th-old", project_, write_sandbox({project_, scratch_}))}})})));
  EXPECT_EQ(run_thread(), std::string(kPrestartHistoryText));
  EXPECT_EQ(count(methods(), "turn/start"), 0u);
  // The refusal comes before the journal step, so the attempt is still thread_ready and not
  // turn_starting.
  EXPECT_EQ(state(), "thread_ready|th-old|-");
}

// Two checks at different points are covered. The directory is checked before anything is sent,
// the sandbox only once the server has said what it granted.
TEST_F(ThreadRun, ABadProjectOrAWiderSandboxSendsNoTurn) {
  vorlith_testkit::TempDir elsewhere{"vorlith-elsewhere"};
  serve_bound(
      model(json::array(), json::array({start_rule("th-new", {project_, scratch_, elsewhere.path().string()})})));
  // One path is not absolute, the other is absolute but does not exist. Both get the same text.
  for (const std::string& cwd : std::vector<std::string>{"relative/dir", project_ + "/missing"}) {
    SCOPED_TRACE(cwd);
    EXPECT_EQ(run_thread(cwd), "Codex cwd must be an existing absolute project directory");
  }
  EXPECT_EQ(count(methods(), "thread/start"), 0u);
  // The thread was started, but its acknowledgement lists a third writable root. The run ends
  // before the binding, so no thread id is recorded.
  EXPECT_EQ(run_thread(),
            "Codex sandbox permits writes outside the assigned "
            "checkout and scratch directory");
  EXPECT_EQ(count(methods(), "thread/start"), 1u);
  EXPECT_EQ(count(methods(), "turn/start"), 0u);
  EXPECT_EQ(state(), "preparing|-|-");
}

// A server that answers a thread without the permission profile in force
// (one that took the sandbox mode alone lets the branch read every secret
// of the profile) runs no turn.
TEST_F(ThreadRun, AThreadWithoutThePermissionProfileInForceSendsNoTurn) {
  // Only the profile is changed; directory and sandbox are the ones a normal run accepts. The
  // refusal can therefore come from the profile check alone.
  json ack = thread_ack("th-new", project_, write_sandbox({project_, scratch_}));
  ack["activePermissionProfile"] = {{"id", ":workspace"}, {"extends", nullptr}};
  serve_bound(model(json::array(), json::array({on("thread/start", {{"result", ack}})})));
  EXPECT_EQ(run_thread(), "Codex did not enforce the workspace permission profile");
  EXPECT_EQ(count(methods(), "thread/start"), 1u);
  EXPECT_EQ(count(methods(), "turn/start"), 0u);
  EXPECT_EQ(state(), "preparing|-|-");
}

// ------------------------------------------------------------------ guard

TEST_F(ThreadRun, AStoppingHostSendsNothing) {
  serve_bound(model(json::array(), json::array({start_rule()})));
  // Set before the run creates its watcher, so the stop is already in force at the first guard.
  // Not even thread/start may reach the server.
  stop->set(true);
  EXPECT_EQ(run_thread(), std::string(kStoppedBeforeThreadText));
  EXPECT_TRUE(methods().empty());
  EXPECT_EQ(state(), "preparing|-|-");
}

// Both ways of ending a run that waits for its answer are tried in turn on the same attempt, each
// with its own error text.
TEST_F(ThreadRun, ACancellationOrAStopEndsAHeldThreadStart) {
  for (const bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "stop");
    // The database outlives a pass, so a cancel job left from the first one would end the second
    // as cancelled instead of stopped.
    run("DELETE FROM supervisor_jobs WHERE kind='cancel_branch'");
    stop.emplace();
    // thread/start is never answered in the test's lifetime.
    json held = start_rule();
    // Ten minutes, counted in milliseconds.
    held["delay_ms"] = 600'000;
    serve_bound(model(json::array(), json::array({held})));
    auto watcher = stop->watch();
    auto running = start_thread_run(watcher);
    // The request must have reached the fake before the stop or cancel is raised. An earlier stop
    // would be caught by the guard in front of thread/start, which answers with a different text.
    ASSERT_TRUE(fake->wait_for_transcript([](const std::vector<json>& lines) {
      for (const auto& line : lines)
        if (line.contains("text") && line["text"].dump().find("thread/start") != std::string::npos) return true;
      return false;
    }));
    if (by_cancel)
      cancel_job();
    else
      stop->set(true);
    // A bounded wait, so a run that misses its signal fails the test here; get() alone would block
    // until the held answer came.
    ASSERT_EQ(running.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
    auto done = running.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), by_cancel ? std::string(kCancelledBeforeTurnText) : std::string(kStoppedBeforeTurnText));
    // No answer arrived, so nothing was bound. The second pass also relies on the attempt still
    // being in preparing.
    EXPECT_EQ(state(), "preparing|-|-");
  }
}

// ------------------------------------------------------------- first turn

TEST_F(ThreadRun, AFailedStartWhoseTurnIsInTheHistoryIsAcknowledgedWithIt) {
  // start_first_turn is called on its own here, so the phase the journal step would have left is
  // written by hand.
  ready();
  set_phase("turn_starting");
  serve_bound(model(
      json::array(
          {thread("th-new", json::array({turn("tu-9", "inProgress", json::array({user("u1", "cm-1", prompt())}))}),
                  std::nullopt, project_)}),
      json::array({on("turn/start", rpc_error("connection reset"))})));
  // turn/start reports an error although the server began the turn. The history holds a user item
  // with "cm-1", the attempt's client message id, so its turn "tu-9" is taken as the one started.
  EXPECT_EQ(first_turn(), "tu-9");
  // One request only: a failed start is looked up in the history and not sent a second time.
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
  EXPECT_EQ(state(), "running|th-new|tu-9");
}

TEST_F(ThreadRun, AFailedStartWithoutItsTurnFailsWithTheStartsText) {
  // The counterpart of the test above: the same error, but an empty history. The first error is
  // returned and the attempt stays in turn_starting, since nothing was acknowledged.
  ready();
  set_phase("turn_starting");
  serve_bound(model(json::array({thread("th-new", json::array(), std::nullopt, project_)}),
                    json::array({on("turn/start", rpc_error("connection reset"))})));
  EXPECT_EQ(first_turn(), "connection reset");
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
  EXPECT_EQ(state(), "turn_starting|th-new|-");
}

// ----------------------------------------------------------- journal step

TEST_F(ThreadRun, TheFirstTurnJournalStepRefusesWhatNoLongerMayStart) {
  // The refusals run in sequence on one attempt, and each obstacle is removed before the next is
  // set up, so every text has a single cause. Here the attempt is still in preparing.
  EXPECT_EQ(dispatch_first(), kRefused + "operation is not admissible in this phase");
  ready();
  EXPECT_EQ(dispatch_first(true), std::string(kHostStoppedBeforeFirstTurnText));
  cancel_job();
  EXPECT_EQ(dispatch_first(), kRefused + "task cancelled before first turn dispatch");
  run("DELETE FROM supervisor_jobs WHERE kind='cancel_branch'");
  // Changing the prompt of the run after the attempt was made withdraws the permission to start:
  // the attempt was admitted for the earlier text.
  run("UPDATE ensemble_runs SET prompt=prompt||' and more' WHERE id='r'");
  EXPECT_EQ(dispatch_first(), kRefused + "run no longer authorizes a new turn");
  EXPECT_EQ(state(), "thread_ready|th-new|-");
  // None of the four refusals may leave a dispatch event, as that would claim an input was about
  // to be sent.
  EXPECT_TRUE(events("machine_turn_dispatch_started").empty());
}

TEST_F(ThreadRun, WithoutAFlowCheckoutTheWorkerRunsNoGitAndDispatches) {
  ready();
  vorlith_testkit::TempDir empty{"vorlith-no-git"};
  // Copied into a string before PATH is changed, because setenv may invalidate the pointer getenv
  // returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  auto watcher = stop->watch();
  // PATH now names only an empty directory, so a git looked up by name would not be found and the
  // step could not succeed through it.
  auto done = asio.run(await_flow_verification(pool, *db, "d0", std::string(kGeneration), watcher));
  ::setenv("PATH", old_path.c_str(), 1);
  // Checked only after PATH is restored: a failing ASSERT leaves the test at once, and later tests
  // in this process would otherwise keep the empty PATH.
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->phase, vorlith_persistence::session_db::MachineAttemptPhase::turn_starting);
  EXPECT_EQ(state(), "turn_starting|th-new|-");
  EXPECT_EQ(events("machine_turn_dispatch_started").size(), 1u);
}

// The attempt is still in preparing and has no thread. The worker must refuse it and leave the row
// as it is.
TEST_F(ThreadRun, TheWorkerRefusesALaunchThatIsNotWaitingForItsFirstTurn) {
  auto watcher = stop->watch();
  auto done = asio.run(await_flow_verification(pool, *db, "d0", std::string(kGeneration), watcher));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "integrity: Flow dependencies: Flow file "
            "verification requires an unstarted native turn");
  EXPECT_EQ(state(), "preparing|-|-");
}

// ----------------------------------------------------------------- finish

TEST_F(ThreadRun, TheLeaderExitIsJournalledOnlyForAConnectionThatOwnsAProcess) {
  // The exit event needs both a connection and an exited leader. The first two calls below each
  // lack one of them and must write nothing; the third has both and writes one event.
  const ma::MachineConnection connection{"conn-1", std::string(kGeneration), 4242, "99", 4242};
  ASSERT_EQ(outcome(ma::record_native_connection(*db, "d0", kGeneration, connection, std::nullopt)), "ok");
  // The lambda captures nothing and `exited` is copied into the coroutine frame, so the awaitable
  // stays valid after the call that made it.
  const auto retention = [](bool exited) -> boost::asio::awaitable<native_connection::RetentionResult> {
    co_return native_connection::RetentionResult{exited, false, true};
  };
  asio.run(connections::finish_native_server(*db, "d0", std::string(kGeneration), std::nullopt, retention(true)));
  asio.run(connections::finish_native_server(*db, "d0", std::string(kGeneration), connection, retention(false)));
  EXPECT_TRUE(events("machine_connection_leader_exited").empty());
  asio.run(connections::finish_native_server(*db, "d0", std::string(kGeneration), connection, retention(true)));
  const auto exited = events("machine_connection_leader_exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(json::parse(exited[0]).value("source", ""), "child_wait");
}

// ------------------------------------------------------------ crash cases

// Runs only in the child (without its variables it does nothing).
TEST(NativeThreadCrashChild, DISABLED_RunsTheThread) {
  // A plain TEST, because the child works on the parent's database and must not build a fixture of
  // its own. The DISABLED_ prefix keeps it out of normal runs, and this check covers a run that
  // includes disabled tests.
  if (std::getenv(kCrashDb) == nullptr) GTEST_SKIP();
  vorlith_codex_test::AsioThread asio;
  auto opened = vorlith_persistence::session_db::SessionDb::open(std::getenv(kCrashDb));
  ASSERT_TRUE(opened);
  auto connection = asio.run(app_server::connect_unix(std::getenv(kCrashSocket), std::atoi(std::getenv(kCrashPid))));
  ASSERT_TRUE(connection);
  auto taken = app_server::take_server_requests(std::move(*connection));
  ASSERT_TRUE(taken);
  CodexController controller(std::move(*taken));
  // Must be the scratch directory the fake lists as a writable root, or the run would end at the
  // sandbox check before it reached the seam.
  ASSERT_TRUE(app_server::bind_server_scratch(controller, std::getenv(kCrashScratch)));
  auto launch = ma::load_machine_attempt(*opened, "d0");
  ASSERT_TRUE(launch);
  HostStopSignal stop;
  auto watcher = stop.watch();
  BlockingPool pool;
  auto done = asio.run(run_native_thread(*opened, "d0", std::string(kGeneration), *launch,
                                         dispatch_scope(std::getenv(kCrashProject)), controller, watcher, pool));
  // Reached only when the run returned. The failure gives the child a gtest exit status, which the
  // parent compares with kMachineSeamExitStatus, and the text says how the run ended.
  ADD_FAILURE() << "the seam did not end the process: " << (done ? "ok" : done.error());
}

// The generation that took the attempts over after the crashed one, and
// the socket of the server connection both recorded.
constexpr std::string_view kNextGeneration = "machine-host-00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kThreadRunSocket = "/tmp/vorlith-thread-run-test.sock";

// A crash test has three steps: serve_run() scripts the server, crash_at() lets a child process
// run the thread until a seam ends it, and restart() continues in this process as the next
// generation. The fake belongs to the parent and lives through the crash, so its request counts
// cover both generations.
class ThreadRunCrash : public ThreadRun {
 protected:
  void SetUp() override {
    ThreadRun::SetUp();
    // The crashed generation started the server while it prepared the thread.
    ASSERT_EQ(outcome(ma::record_native_connection(*db, "d0", kGeneration, kConnection, kThreadRunSocket)), "ok");
  }

  int crash_at(const std::string& seam) {
    ::setenv(kCrashScratch, scratch_.c_str(), 1);
    ::setenv(kCrashProject, project_.c_str(), 1);
    // run_crash_child copies this process's environment, so the two variables above have to be set
    // before this call to reach the child.
    return run_crash_child("NativeThreadCrashChild.DISABLED_RunsTheThread", "thread", seam);
  }
  // thread/start makes "th-new" (after a first "th-lost" when
  // `first_lost`); the turn a turn/start begins is in the saved thread,
  // completed with its input's receipt, as soon as it is answered.
  void serve_run(bool first_lost = false) {
    const json done = turn("tu-1", "completed", json::array({user("u1", "cm-1", prompt()), agent("a1", "done")}));
    json threads = json::array({thread("th-new", json::array(), std::nullopt, project_)});
    json rules = json::array();
    if (first_lost) {
      threads.push_back(thread("th-lost", json::array(), std::nullopt, project_));
      rules.push_back(start_rule("th-lost"));
      // Rules are tried in order here: the first thread/start gets "th-lost" and uses this rule
      // up, the second gets "th-new" from the rule added next.
      rules.back()["times"] = 1;
    }
    rules.push_back(start_rule());
    rules.push_back(on("turn/start", turn_ack("tu-1"),
                       json::array({{{"send",
                                      {{"method", "turn/completed"},
                                       {"params", {{"threadId", "th-new"}, {"turn", turn("tu-1", "completed")}}}}}}})));
    rules.push_back(
        on("thread/resume", {{"result", thread_ack("th-new", project_, write_sandbox({project_, scratch_}))}}));
    // Before the first turn/start the thread's history is empty; from then on it holds the
    // completed turn. A restart can thus tell from the history whether the input arrived before
    // the crash.
    const json answered{
        {"after", 1}, {"method", "turn/start"}, {"thread", "th-new"}, {"set", {{"turns", json::array({done})}}}};
    serve_bound(model(threads, rules, json::array({answered})));
  }

  // The service restarts: the next generation takes the attempt over, which
  // leaves it uncertain, re-attaches to the recorded server and reconnects.
  std::string restart() {
    // The steps depend on each other: the takeover gives the attempt to the new generation, which
    // must own it before it records the attached socket and replays. Any failure is returned as
    // text, so the caller's comparison shows which step went wrong.
    auto taken = take_over_unfinished_attempts(*db, kNextGeneration);
    if (!taken) return taken.error().display();
    if (*taken != 1u) return "taken over: " + std::to_string(*taken);
    // "uncertain|" is 10 characters long, so this compares the phase together with its separator.
    if (state().substr(0, 10) != "uncertain|") return "after the takeover: " + state();
    if (auto attached = ma::record_native_socket_attached(*db, "d0", kNextGeneration, kConnection, kThreadRunSocket); !attached)
      return attached.error().display();
    vorlith_machine::machine_runtime::NativeServerLease lease;
    lease.dispatch_id = "d0";
    lease.host_generation = std::string(kNextGeneration);
    lease.connection = kConnection;
    lease.socket = std::string(kThreadRunSocket);
    // The server was not started by this generation; it was already running when the crash
    // happened.
    lease.fresh = false;
    NativeServerHandle handle{std::move(*controller), std::move(lease)};
    auto watcher = stop->watch();
    // launch() is read here, after the takeover, so the replay sees the attempt as uncertain and
    // with the thread the crashed run had bound, if there was one.
    auto done = asio.run(reconnect::replay_controls(*db, std::string(kNextGeneration), launch(),
                                                    NativeLaunchSettings{project_}, handle, watcher, pool));
    // The handle took the controller by move. It is put back whether or not the replay succeeded,
    // so the fixture holds a usable one again.
    controller.emplace(std::move(handle.controller));
    return done ? "ok" : done.error();
  }
};

TEST_F(ThreadRunCrash, AnExitBeforeTheBindingLeavesNoThreadRecordedAndTheRestartStartsAnother) {
  // The crash falls between the server's answer and the binding. "th-lost" exists on the server
  // but not in the journal, so the restart cannot resume it and starts "th-new".
  serve_run(true);
  ASSERT_EQ(crash_at("thread.after_start"), kMachineSeamExitStatus);
  EXPECT_EQ(state(), "preparing|-|-");
  EXPECT_TRUE(events("machine_thread_bound").empty());
  EXPECT_EQ(count(methods(), "thread/start"), 1u);
  EXPECT_EQ(count(methods(), "turn/start"), 0u);

  EXPECT_EQ(restart(), "ok");
  EXPECT_EQ(state(), "terminal|th-new|tu-1");
  EXPECT_EQ(events("machine_thread_bound").size(), 1u);
  // One start from each generation, while only the second thread was ever given a turn.
  EXPECT_EQ(count(methods(), "thread/start"), 2u);
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
  EXPECT_EQ(sent("turn/start").at(0)["threadId"], "th-new");
}

// The journal says the turn was being sent, but the server never got it. The empty history gives
// no receipt, so the attempt stays uncertain instead of risking the same input twice.
TEST_F(ThreadRunCrash, AnExitAfterTheDispatchCommitSendsNoTurnEvenAfterTheRestart) {
  serve_run();
  ASSERT_EQ(crash_at("first_turn.after_dispatch_commit"), kMachineSeamExitStatus);
  EXPECT_EQ(state(), "turn_starting|th-new|-");
  EXPECT_EQ(events("machine_turn_dispatch_started").size(), 1u);
  EXPECT_EQ(count(methods(), "turn/start"), 0u);

  // Whether the input reached the server cannot be told: it is not sent.
  EXPECT_EQ(restart(), reconnect::kReceiptNotYetText);
  EXPECT_EQ(state(), "uncertain|th-new|-");
  EXPECT_EQ(attempt(), "uncertain|-|-|0|" + std::string(reconnect::kReceiptNotYetText));
  EXPECT_EQ(count(methods(), "thread/start"), 1u);
  EXPECT_EQ(count(methods(), "turn/start"), 0u);
}

// Here the server did get the input and only the journal lacks the turn id. The restart finds
// "tu-1" in the history by its receipt, acknowledges it and follows it to its end.
TEST_F(ThreadRunCrash, AnExitBeforeTheAcknowledgementIsAcknowledgedByTheReceiptAfterTheRestart) {
  serve_run();
  ASSERT_EQ(crash_at("first_turn.before_acknowledgement"), kMachineSeamExitStatus);
  EXPECT_EQ(state(), "turn_starting|th-new|-");
  EXPECT_EQ(count(methods(), "turn/start"), 1u);

  EXPECT_EQ(restart(), "ok");
  EXPECT_EQ(events("machine_turn_acknowledged").size(), 1u);
  EXPECT_EQ(state(), "terminal|th-new|tu-1");
  // The reply is journalled from the history too, although the process that sent the input is
  // gone.
  EXPECT_EQ(responses(), Rows{"done"});
  EXPECT_EQ(count(methods(), "thread/start"), 1u);
  // Still a single turn/start over both generations: the turn was recovered, not repeated.
  EXPECT_EQ(count(methods(), "turn/start"), 1u);
}

}  // namespace
