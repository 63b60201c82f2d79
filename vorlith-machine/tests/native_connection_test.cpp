// A dispatch's own app-server, opened through the launcher with the
// scripted fake app-server first on PATH as `codex`, over a real session
// database holding an admitted attempt and real private directories under
// /tmp: a new server and how it is started and journalled, two at once,
// failed starts and their clean-up, the refusals, reattachment, the lease's
// drop rule, and an opening cut short after the spawn or after the journal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "asio_thread.hpp"
#include "machine_support.hpp"
#include "native_launch_support.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_machine/machine_runtime/recovery.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

using namespace native_launch_test;
using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using nlohmann::json;
using vorlith_machine::machine_attempts::MachineConnection;
namespace nc = vorlith_machine::machine_runtime::native_connection;
namespace fs = std::filesystem;

// Adds nothing to its base. It gives these tests their own suite name and the crash fixture
// further down a class to derive from.
class NativeConnection : public NativeLaunch {};

// The text expected after the event's name in the journal. nlohmann's json keeps object keys
// sorted and dump() adds no spaces, so the order of the fields here does not matter, but a field
// added, dropped or renamed on either side makes the comparison fail.
std::string details_of(const MachineConnection& c) {
  return json{{"connection_id", c.connection_id},
              {"host_generation", c.host_generation},
              {"pid", c.pid},
              {"process_start", c.process_start},
              {"session_id", c.session_id}}
      .dump();
}

TEST_F(NativeConnection, NewServerRunsInItsPrivateDirectoryAndIsJournalledBeforeItIsUsed) {
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error();
  const auto& lease = opened->lease;
  EXPECT_TRUE(lease.fresh);
  EXPECT_EQ(lease.dispatch_id, "d0");
  EXPECT_EQ(lease.host_generation, kGeneration);
  EXPECT_FALSE(lease.resume_target);

  // The directory is taken from the lease's socket and is the reference for what follows: modes,
  // scratch, environment and standard error are all compared with paths built from it.
  const std::string dir_path = fs::path(lease.socket).parent_path().string();
  // regex_match has to match the whole string, so for user 1000 only "/tmp/mhc-1000-" followed by
  // exactly 32 lower-case hex digits passes.
  EXPECT_TRUE(std::regex_match(dir_path, std::regex("/tmp/mhc-" + std::to_string(::geteuid()) + "-[0-9a-f]{32}")))
      << dir_path;
  EXPECT_EQ(lease.socket, dir_path + "/server.sock");
  EXPECT_EQ(mode_of(dir_path), 0700u);
  EXPECT_EQ(mode_of(dir_path + "/scratch"), 0700u);
  // The controller reports its scratch directory with links resolved, while the socket path is
  // compared as it was built. The two forms differ wherever /tmp is itself a link.
  EXPECT_EQ(opened->controller.server_scratch(), fs::canonical(dir_path + "/scratch").string());
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(lease.connection.connection_id,
                               std::regex("machine-connection-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << lease.connection.connection_id;

  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const auto& start = started[0];
  EXPECT_EQ(start["pid"], lease.connection.pid);
  EXPECT_EQ(start["argv"], json::array({"codex", "app-server", "--listen", "unix://" + lease.socket}));
  EXPECT_EQ(start["cwd"], work().string());
  const std::string scratch = dir_path + "/scratch";
  // The whole object is compared, so a further recorded variable would fail as well as a missing
  // one. TMPPREFIX is the stem of file names and not a directory, hence the extra "/zsh".
  EXPECT_EQ(start["env"], json({{"TMPDIR", scratch}, {"TMP", scratch}, {"TEMP", scratch},
                                {"TMPPREFIX", scratch + "/zsh"}}));
  // Its standard error is kept beside its socket, for a failed start's reason.
  EXPECT_EQ(start["stdio"], json::array({"/dev/null", "/dev/null", dir_path + "/server-stderr"}));
  // A group of its own, so that ending it reaches what it started; our
  // session still.
  EXPECT_EQ(start["pgid"], lease.connection.pid);
  EXPECT_EQ(start["sid"], ::getsid(0));

  // The result has two layers, the inspection and the identity it found. Both must hold before the
  // double dereference below. Comparing with a fresh inspection shows that the lease describes the
  // process that is really running.
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(lease.connection.pid));
  ASSERT_TRUE(identity && identity->has_value());
  EXPECT_EQ(lease.connection.process_start, (*identity)->process_start);
  EXPECT_EQ(lease.connection.session_id, ::getsid(0));
  EXPECT_EQ(lease.connection.host_generation, kGeneration);
  // Comparing the full list checks the order, opened before bound, and also that the opening wrote
  // no third event.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "machine_connection_opened " + details_of(lease.connection),
                          "machine_socket_bound " + json{{"connection_id", lease.connection.connection_id},
                                                         {"socket", lease.socket}}
                                                        .dump()}));

  // The controller works: the recovery guard's initialize passes through.
  HostStopSignal signal;
  // Nothing raises the stop signal in this test, so the guarded call has to give back the outcome
  // of initialize itself.
  auto watcher = signal.watch();
  auto initialized = asio.run(recovery::initialize_until_stop(watcher, opened->controller));
  EXPECT_TRUE(initialized) << initialized.error();
}

TEST_F(NativeConnection, TwoDispatchesAtOnceGetTheirOwnServers) {
  add_run("r2", 1);
  dispatch("r2-d0");
  // Both launches are under way before either is waited for, so the two openings can overlap.
  auto first = launch("d0");
  auto second = launch("r2-d0");
  // The wait has a limit because get() on its own would block for as long as a stuck opening does.
  ASSERT_EQ(first.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto a = std::move(*first.get());
  auto b = std::move(*second.get());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->lease.socket, b->lease.socket);
  // Two socket names in one shared directory would pass the check above. The scratch directory
  // lies beside the socket, so the parents have to differ too.
  EXPECT_NE(fs::path(a->lease.socket).parent_path(), fs::path(b->lease.socket).parent_path());
  EXPECT_NE(a->lease.connection.connection_id, b->lease.connection.connection_id);
  EXPECT_NE(a->lease.connection.pid, b->lease.connection.pid);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(NativeConnection, ServerThatExitsAtOnceLeavesNothingBehind) {
  script(json::array({{{"start", "exit"}}}));
  std::string seen_dir;
  nc::set_after_spawn_for_tests([&](pid_t pid) {
    // Its directory, from its command line once it has run the server and
    // before it is gone (a busy machine may let it end unseen).
    for (bool ended = false; seen_dir.empty() && !ended;) {
      // The end is sampled before the command line is read, so one last read still follows the
      // moment the process is found gone, and then the loop stops.
      ended = gone(pid);
      const std::string all = vorlith_testkit::read_proc(pid, "cmdline").value_or("");
      const auto at = all.find("unix://");
      if (at != std::string::npos) seen_dir = fs::path(all.substr(at + 7, all.find('\0', at) - at - 7)).parent_path();
    }
    // The start is confirmed only once it has ended.
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone(pid); }));
  });
  auto opened = open();
  ASSERT_FALSE(opened);
  // Which of the two texts comes back depends on how far the process's end has got when the
  // opening looks at it, so both are accepted.
  EXPECT_TRUE(opened.error() == nc::kExitedDuringStartupText || opened.error() == nc::kDisappearedText)
      << opened.error();
  if (!seen_dir.empty()) {
    EXPECT_TRUE(seen_dir.starts_with("/tmp/mhc-")) << seen_dir;
    // symlink_status does not follow links, so a dangling link left at this path would still count
    // as something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(seen_dir))) << seen_dir;
  }
  // Together these two lines show that a server did run and that the journal nevertheless never
  // heard of it.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(NativeConnection, LaunchDirectoryThatIsNotADirectoryIsTheSpawnError) {
  const auto file = dir.path() / "plain-file";
  std::ofstream(file) << "x";
  auto failed = open("d0", file.string());
  ASSERT_FALSE(failed);
  // The system's own message for ENOTDIR must come through unchanged. The empty list of starts
  // below shows that the failure came before the fake server ran at all.
  EXPECT_EQ(failed.error(), std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(NativeConnection, ServerThatNeverListensFailsAfterTheDeadlineAndIsTerminatedByTheLeaseDrop) {
  // The product's own wait, not the test builds' longer floor.
  nc::set_connect_deadline_for_tests(nc::kConnectDeadline);
  // A destructor puts the zero back, so it happens even when an ASSERT returns from the test
  // early. Otherwise the changed deadline would carry over into later tests of the same process.
  struct Restore {
    ~Restore() { nc::set_connect_deadline_for_tests(std::chrono::milliseconds(0)); }
  } restore;
  script(json::array({{{"start", "silent"}}}));
  const auto began = std::chrono::steady_clock::now();
  auto opened = open();
  // Taken before any check, and on the steady clock, which a change of the system time does not
  // move. The span includes the spawn, so only a lower bound can be asserted from it.
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(opened);
  EXPECT_GE(took, nc::kConnectDeadline);
  // The connect's own error, not one of the opening's.
  EXPECT_NE(opened.error(), nc::kExitedBeforeConnectionText);
  EXPECT_NE(opened.error(), nc::kIdentityChangedText);
  EXPECT_FALSE(opened.error().empty());
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  // A failed opening hands back no lease, so the pid has to come from the fake's own record of its
  // start.
  const pid_t pid = started[0]["pid"];
  // Being gone would not tell how the server ended. The recorded SIGTERM shows that it was asked
  // to stop.
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return got_sigterm(pid); }));
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone(pid); }));
  // It was journalled before the first connection attempt, and its end
  // once the opening had ended it.
  const auto all = events();
  // An ASSERT, because the third entry is indexed next. That entry has to carry "kernel_absence",
  // the same evidence the other tests pass when they record an exit by hand.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[2].find("kernel_absence") != std::string::npos) << all[2];
}

TEST_F(NativeConnection, AttemptsThatMayNotStartAServerGetNone) {
  struct Case {
    const char* phase;
    std::optional<std::string_view> thread, turn;
    bool opens;
    bool resumes;
  };
  // The phase decides, not the ids: running, uncertain and paused carry the same thread and turn,
  // yet only paused opens, and it alone resumes. thread_ready opens too, but with no turn there is
  // nothing to resume.
  const Case cases[] = {
      {"running", "th-d0", "tu", false, false},
      {"turn_starting", "th-d0", std::nullopt, false, false},
      {"uncertain", "th-d0", "tu", false, false},
      {"paused", "th-d0", "tu", true, true},
      {"thread_ready", "th-d0", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + std::string(c.turn.value_or("-")));
    set_state(c.phase, c.thread, c.turn);
    // The fake's record of starts grows across the cases, so a refusal is checked against the
    // count just before it and not against zero.
    const auto before = starts().size();
    auto opened = open();
    if (!c.opens) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), nc::kNoReplacementText);
      EXPECT_EQ(starts().size(), before);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->lease.fresh);
    EXPECT_EQ(opened->lease.resume_target.has_value(), c.resumes);
    if (c.resumes) {
      EXPECT_EQ(*opened->lease.resume_target, (ResumeTarget{"th-d0", "tu"}));
    }
    // Closed for the next case (the server is ended by the tear-down).
    ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_leader_exit(
                  *db, "d0", kGeneration, opened->lease.connection, "kernel_absence", std::nullopt)),
              "ok");
  }
}

TEST_F(NativeConnection, ResumeTargetNeedsThePauseAndBothIds) {
  // The one combination that gives a target. Each line below changes a single input of it, so each
  // condition is shown to be needed by itself. No server is involved.
  EXPECT_EQ(nc::resume_target(true, "t", "u"), (ResumeTarget{"t", "u"}));
  EXPECT_FALSE(nc::resume_target(false, "t", "u"));
  EXPECT_FALSE(nc::resume_target(true, std::nullopt, "u"));
  EXPECT_FALSE(nc::resume_target(true, "t", std::nullopt));
}

TEST_F(NativeConnection, ALiveRecordedServerIsReattachedWithoutASecondProcess) {
  MachineConnection first;
  std::string socket;
  {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    first = opened->lease.connection;
    socket = opened->lease.socket;
    // Has to come before the block ends: there the lease is dropped, and dropping the lease of a
    // server it started terminates that server when nothing is kept for it. The copies above
    // outlive the lease.
    keep_server();
  }
  ASSERT_FALSE(gone(first.pid));
  // A missing scratch directory is made again.
  const std::string scratch = fs::path(socket).parent_path() / "scratch";
  fs::remove_all(scratch);

  auto again = open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->lease.fresh);
  EXPECT_EQ(again->lease.connection, first);
  EXPECT_EQ(again->lease.socket, socket);
  EXPECT_EQ(mode_of(scratch), 0700u);
  EXPECT_EQ(starts().size(), 1u);
  auto all = events();
  // Two events from the first opening and one from the second: reattaching writes neither another
  // opened nor another bound entry.
  ASSERT_EQ(all.size(), 3u);
  const json attached{{"connection_id", first.connection_id}, {"generation", kGeneration}};
  EXPECT_EQ(all[2], "machine_socket_attached " + attached.dump());

  // A reattached lease never terminates the server it did not start.
  set_state("preparing", std::nullopt, std::nullopt);
  // Assigning an error destroys the held result and so drops the lease. With phase preparing and
  // no turn, a fresh lease would terminate its server here, so the survival below rests on the
  // lease not being fresh.
  again = NativeServerResult(std::unexpect, "dropped");
  EXPECT_FALSE(got_sigterm(first.pid));
  EXPECT_FALSE(gone(first.pid));
}

// The threads of a dispatch read nothing of what the service hides, on the
// server it started as on one it reattached to.
TEST_F(NativeConnection, EveryServerTheLauncherOpensHidesItsPathsFromItsThreads) {
  hidden_paths = {"/data/root", "/elsewhere/secret"};
  {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->lease.fresh);
    // Checked on the controller, since both ways of opening have to hand the list on to it: here
    // for a server just started, below for one found running.
    EXPECT_EQ(opened->controller.hidden_paths(), hidden_paths);
    keep_server();
  }
  auto again = open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->lease.fresh);
  EXPECT_EQ(again->controller.hidden_paths(), hidden_paths);
}

TEST_F(NativeConnection, ReattachRefusesAScratchLinkAGoneServerAndAMissingBinding) {
  MachineConnection first;
  std::string socket;
  {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    first = opened->lease.connection;
    socket = opened->lease.socket;
    keep_server();
  }
  const fs::path scratch = fs::path(socket).parent_path() / "scratch";
  fs::remove_all(scratch);
  // The link points at a real, existing directory, so the refusal is due to the link itself and
  // not to a missing target.
  fs::create_directory_symlink(work(), scratch);
  auto linked = open();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), nc::kScratchChangedText);
  // Removes the link only, not the directory it points to. A missing scratch directory is no
  // obstacle to reattaching, so the next refusal can only come from the dead server.
  fs::remove(scratch);

  ::kill(first.pid, SIGKILL);
  // SIGKILL takes effect some time after kill() returns. Without the wait the opening could still
  // find the process alive.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return gone(first.pid); }));
  auto dead = open();
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), nc::kNotAliveText);
  // A recorded server that has died is refused, not quietly replaced by a new one.
  EXPECT_EQ(starts().size(), 1u);
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_leader_exit(*db, "d0", kGeneration, first,
                                                                                  "kernel_absence", std::nullopt)),
            "ok");

  // Its pid now another process: this test process, recorded with another
  // start (journalled as a process of an attempt that may still start one).
  set_state("preparing", std::nullopt, std::nullopt);
  auto own = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own && own->has_value());
  // Pid and session are true and only the start differs, as when a pid has been given to another
  // process. A check of the pid alone would take this for the recorded server.
  MachineConnection other{"machine-connection-other", std::string(kGeneration), ::getpid(), "another-start",
                          (*own)->session_id};
  // The view points into a temporary string, which lives until the end of this statement and so
  // outlasts the call.
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(*db, "d0", kGeneration, other,
                                                                                 std::string_view((dir.path() / "x.sock").string()))),
            "ok");
  auto taken = open();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), nc::kNotAliveText);
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_leader_exit(*db, "d0", kGeneration, other,
                                                                                  "kernel_absence", std::nullopt)),
            "ok");

  // A live process without a socket binding.
  MachineConnection unbound{"machine-connection-unbound", std::string(kGeneration), ::getpid(),
                            (*own)->process_start, (*own)->session_id};
  // This time the recorded start is the true one, so the process passes as alive, and the missing
  // socket (nullopt) is the only thing left to refuse.
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(*db, "d0", kGeneration, unbound,
                                                                                 std::nullopt)),
            "ok");
  auto no_binding = open();
  ASSERT_FALSE(no_binding);
  EXPECT_EQ(no_binding.error(), nc::kNoEndpointText);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(NativeConnection, LeaseDropTerminatesOnlyAServerNothingIsKeptFor) {
  struct Case {
    const char* phase;
    std::optional<std::string_view> turn;
    bool stopped;
    bool terminated;
  };
  // Without a turn the server is terminated. A turn id keeps it, even in phase preparing. A paused
  // turn gives it up only when stopped is set and the turn is still "tu", the one the lease was
  // opened to resume: "other" keeps it.
  const Case cases[] = {
      {"preparing", std::nullopt, false, true}, {"thread_ready", std::nullopt, false, true},
      {"aborted", std::nullopt, true, true},    {"paused_before_start", std::nullopt, true, true},
      {"running", "tu", false, false},          {"preparing", "tu", false, false},
      {"paused", "tu", true, true},             {"paused", "tu", false, false},
      {"paused", "other", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + std::string(c.turn.value_or("-")) + (c.stopped ? " stopped" : ""));
    // Each case opens from the same paused state, so that each lease holds the target th-d0/tu.
    // The case's own state is set only afterwards, which shows that the drop judges the attempt as
    // it is then and not as it was at the opening.
    set_state("paused", "th-d0", "tu");
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->lease.resume_target);
    // Copied out, because the lease it belongs to is destroyed before the pid is needed.
    const auto connection = opened->lease.connection;
    set_state(c.phase, "th-d0", c.turn, c.stopped);
    opened = NativeServerResult(std::unexpect, "dropped");
    if (c.terminated) {
      EXPECT_TRUE(vorlith_testkit::wait_until([&] { return got_sigterm(connection.pid); }));
      EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone(connection.pid); }));
    } else {
      // Has to be read before the test kills the server itself. The kill keeps a server that was
      // rightly left running from lasting into the next case.
      EXPECT_FALSE(got_sigterm(connection.pid));
      ::kill(connection.pid, SIGKILL);
      EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone(connection.pid); }));
    }
    ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_leader_exit(
                  *db, "d0", kGeneration, connection, "kernel_absence", std::nullopt)),
              "ok");
  }
}

TEST_F(NativeConnection, TheDispatchObserversSeeTheServersCommandsAndSubAgents) {
  const json command{{"method", "item/started"},
                     {"params",
                      {{"threadId", "th-d0"},
                       {"turnId", "tu"},
                       {"item", {{"type", "commandExecution"}, {"id", "cmd-1"}, {"command", "true"}}}}}};
  const json sub_agent{
      {"method", "thread/started"},
      {"params", {{"thread", {{"id", "child"}, {"cwd", "/wt/f0"}, {"preview", ""}, {"parentThreadId", "th-d0"}}}}}};
  // The fake answers initialize first and then sends both notifications, so the two observers are
  // set off by this single request.
  script(json::array({{{"on", "initialize"},
                       {"reply", {{"result", json::object()}}},
                       {"then", json::array({{{"send", command}}, {{"send", sub_agent}}})}}}));
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error();
  // The turn runs by the time the server reports its work.
  keep_server();
  run("UPDATE ensemble_runs SET status='running' WHERE id='r'");
  // The lambda is called on the spot, so its captures live in a temporary that ends with this
  // statement. That is long enough, because asio.run gives back the coroutine's result before
  // then.
  auto initialized = asio.run([&]() -> boost::asio::awaitable<std::string> {
    auto done = co_await opened->controller.initialize();
    co_return done ? std::string("ok") : done.error().display();
  }());
  ASSERT_EQ(initialized, "ok");
  // The notifications follow the reply, so the rows may come later than the end of initialize and
  // have to be waited for. Comparing the full list also rules out a second row.
  EXPECT_TRUE(vorlith_testkit::wait_until([&] {
    return rows(*db, "SELECT thread_id||'/'||turn_id||'/'||item_id FROM machine_command_owners") ==
           std::vector<std::string>{"th-d0/tu/cmd-1"};
  }));
  EXPECT_TRUE(vorlith_testkit::wait_until([&] {
    return rows(*db, "SELECT thread_id||'<'||parent_thread_id FROM machine_native_threads") ==
           std::vector<std::string>{"child<th-d0"};
  }));
  EXPECT_FALSE(opened->controller.connection().command_ledger()->incomplete());
}

TEST_F(NativeConnection, AReattachedSocketPathThatIsNotUtf8IsRefused) {
  std::string socket;
  {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    socket = opened->lease.socket;
    keep_server();
  }
  // The live server's socket under a name that is not UTF-8, and its
  // binding in the journal rewritten by hand to that name: everything up to
  // the attachment still works.
  const std::string renamed = fs::path(socket).parent_path().string() + "/server-\xff\xfe.sock";
  // A listening Unix socket stays reachable under its new name after a rename, so the server
  // itself gives no reason for a refusal. The bytes 0xff and 0xfe never occur in UTF-8.
  ASSERT_EQ(::rename(socket.c_str(), renamed.c_str()), 0) << std::strerror(errno);
  run("UPDATE supervisor_events SET payload_json=replace(payload_json,?1,?2) WHERE kind='machine_socket_bound'", socket,
      renamed);
  // Makes sure that the rewriting took hold. Had replace() matched nothing, the journal would
  // still name the old path and the test would not reach the check it is about.
  ASSERT_EQ(rows(*db, "SELECT json_extract(payload_json,'$.details.socket') FROM supervisor_events WHERE "
                      "kind='machine_socket_bound'"),
            std::vector<std::string>{renamed});

  auto again = open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), nc::kInvalidSocketPathText);
  // Still the two events of the first opening: the refusal comes before an attachment is
  // journalled.
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(starts().size(), 1u);
}

// --------------------------------------------------------------------- crash

constexpr const char* kCrashDb = "VORLITH_TEST_NATIVE_OPEN_DB";
constexpr const char* kCrashCwd = "VORLITH_TEST_NATIVE_OPEN_CWD";

// The other process of the crash tests below (disabled, so that only they
// run it): opens the server of dispatch "d0" through the launcher, as the
// service does for a dispatch, and ends at the seam
// VORLITH_TEST_MACHINE_EXIT_AT. The fake and its files come through the
// environment of the test that started it.
TEST(NativeConnectionCrashChild, DISABLED_OpensUntilTheSeam) {
  const char* path = std::getenv(kCrashDb);
  const char* cwd = std::getenv(kCrashCwd);
  // Someone running the disabled tests by hand sets neither variable and gets a skip instead of a
  // failure.
  if (!path || !cwd) GTEST_SKIP() << "runs only as the child of a crash test";
  auto db = sdb::SessionDb::open(path);
  // The exit status tells the parent what happened: 1 for a failed preparation, 2 for an opening
  // that ran through without meeting the seam, and kMachineSeamExitStatus for the seam itself.
  if (!db) ::_exit(1);
  auto launch = vorlith_machine::machine_attempts::load_machine_attempt(*db, "d0");
  if (!launch) ::_exit(1);
  auto launcher = std::make_shared<const NativeServerLauncher>(NativeServerLauncher{*db});
  // Observers that accept everything: the child never initializes the connection, it only has to
  // satisfy the launcher's call.
  NativeCommandObserver commands = [](const std::string&, const std::string&,
                                      const std::string&) -> std::expected<void, std::string> { return {}; };
  NativeDescendantObserver descendants = [](const std::string&,
                                            const json&) -> std::expected<void, std::string> { return {}; };
  boost::asio::io_context io;
  // co_spawn gets the lambda itself and not the result of calling it, so Asio keeps the closure,
  // and with it the captured launcher and attempt, until the coroutine ends.
  boost::asio::co_spawn(
      io,
      [launcher, settings = NativeLaunchSettings{cwd}, commands, descendants,
       launch = *launch]() -> boost::asio::awaitable<void> {
        (void)co_await (*launcher)(settings, commands, descendants, launch);
      },
      boost::asio::detached);
  // Runs the opening on this thread and returns when no work is left. The outcome was discarded
  // above, so an opening that failed before the seam ends with status 2 as well.
  io.run();
  // The seam was never reached.
  ::_exit(2);
}

class NativeConnectionCrash : public NativeConnection {
 protected:
  // The child's exit status; the database is reopened after it.
  int crash(std::string_view seam) {
    // Closes this process's own handle first, so that the child has the database file to itself.
    db.reset();
    auto child = vorlith_testkit::run_self(
        "NativeConnectionCrashChild.DISABLED_OpensUntilTheSeam",
        {std::string(kCrashDb) + "=" + path().string(), std::string(kCrashCwd) + "=" + work().string(),
         "VORLITH_TEST_MACHINE_EXIT_AT=" + std::string(seam)});
    const int status = child.wait();
    // The qualified name is needed: the plain open() of these tests opens a server, while this one
    // reopens the session database, where the child's writes are then read.
    MachineFixture::open();
    return status;
  }
  // The one server started, once it has written how it was started.
  json only_start() {
    // The child may end right after the spawn, before the server it started has written its
    // record, so the record is waited for.
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return !starts().empty(); }));
    auto all = starts();
    EXPECT_EQ(all.size(), 1u);
    // A function that returns a value cannot use ASSERT, so a missing start is reported above and
    // an empty object is handed back, which the caller can test for "pid".
    return all.empty() ? json::object() : all[0];
  }
  std::optional<MachineConnection> open_connection() {
    auto loaded = vorlith_machine::machine_attempts::load_native_connection(*db, "d0", kGeneration);
    // A failed load also returns nullopt below. This check makes it fail the test, so that it
    // cannot pass for "no open connection".
    EXPECT_TRUE(loaded) << outcome(loaded);
    if (!loaded) return std::nullopt;
    return *loaded;
  }
};

TEST_F(NativeConnectionCrash, AnEndAfterTheSpawnLeavesTheServerUnjournalledAndTheAttemptPreparing) {
  ASSERT_EQ(crash("native.after_spawn"), kMachineSeamExitStatus);
  const json start = only_start();
  ASSERT_TRUE(start.contains("pid"));
  const pid_t pid = start["pid"];
  // The server runs on, known to no journal (the tear-down ends it by its
  // pid), and nothing was sent to it.
  EXPECT_FALSE(gone(pid));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(open_connection());
  // An empty transcript shows that the child ended before it sent the server any request.
  EXPECT_EQ(contents(transcript()), "");
  // The attempt is where the next generation's takeover finds it.
  const auto left = attempt();
  EXPECT_EQ(left.phase, vorlith_machine::machine_attempts::MachineAttemptPhase::preparing);
  EXPECT_EQ(left.host_generation, kGeneration);
}

TEST_F(NativeConnectionCrash, AnEndAfterTheSocketIsBoundLeavesAServerTheNextOpeningReattaches) {
  ASSERT_EQ(crash("native.after_socket_bound"), kMachineSeamExitStatus);
  const json start = only_start();
  auto recorded = open_connection();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(start["pid"], recorded->pid);
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(recorded->pid));
  ASSERT_TRUE(identity && identity->has_value());
  // The server outlived the child, so its identity can still be read and compared with the
  // recorded one. This match is what lets the next opening recognise it.
  EXPECT_EQ((*identity)->process_start, recorded->process_start);
  EXPECT_EQ((*identity)->session_id, recorded->session_id);
  const std::string socket = start["argv"].back().get<std::string>().substr(7);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "machine_connection_opened " + details_of(*recorded),
                          "machine_socket_bound " +
                              json{{"connection_id", recorded->connection_id}, {"socket", socket}}.dump()}));

  // Stands for the next opening after the crash: it has only the journal to go by and must find
  // the running server through it, without a second start.
  auto again = open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->lease.fresh);
  EXPECT_EQ(again->lease.connection, *recorded);
  EXPECT_EQ(again->lease.socket, socket);
  EXPECT_EQ(starts().size(), 1u);
  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  const json attached{{"connection_id", recorded->connection_id}, {"generation", kGeneration}};
  EXPECT_EQ(all[2], "machine_socket_attached " + attached.dump());
}

}  // namespace
