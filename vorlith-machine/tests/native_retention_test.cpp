// What happens to a dispatch's app-server once the dispatch is done with
// it, with the scripted fake app-server first on PATH as `codex`, over a
// real session database and real private directories under /tmp: a server
// nothing is kept for is terminated and its files removed, anything short
// of proof retains it, removal touches nothing but our own private
// directories, and a retirement reattaches to a retained server.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "asio_thread.hpp"
#include "machine_support.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/proc.hpp"
#include "vorlith_testkit/waits.hpp"

// A typical test starts a server with open(), writes the state under test straight into the row of
// attempt d0, and then either passes the handle to retain() or drops it and runs nc::retire_server
// on the row alone. The outcome is read from four places: the process table, the supervisor_events
// journal, the file system and the captured log. The fake server reads its behaviour from
// script.json and leaves its own traces in starts.jsonl and transcript.jsonl, so a script has to
// be written before open(). Handles are moved into the code under test, which is why tests copy
// the connection and the directory out of the lease first. One test runs this same binary again as
// a child that dies part way through a termination.
extern char** environ;

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using nlohmann::json;
using vorlith_machine::machine_attempts::MachineConnection;
namespace nc = vorlith_machine::machine_runtime::native_connection;
namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

// The files read here may still be growing while a test polls them, so an incomplete or malformed
// line is skipped rather than reported. A file that does not exist yet gives an empty vector.
std::vector<json> read_lines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches the end of the file only on a line without its newline, which is one still
    // being written. With `{"a":1}` and a newline followed by `{"b"`, only the first object is
    // returned.
    if (in.eof()) break;
    auto value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) lines.push_back(std::move(value));
  }
  return lines;
}

// True only when the lookup succeeded and found no process. A lookup that failed counts as not
// gone, so an error cannot pass for a server's end.
bool gone(pid_t pid) {
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(pid));
  return identity && !identity->has_value();
}

// Looks at the entry itself and not at what a link points to, so a dangling link still counts as
// present.
bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// "/tmp/mhc-<euid>-<32 hex>" that does not exist yet.
std::string private_name() {
  // Nothing is created here: the caller makes the directory or link itself. The name has the form
  // that TearDown's pattern accepts, which lets it be cleaned up afterwards.
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex.push_back("0123456789abcdef"[random() % 16]);
    std::string name = "/tmp/mhc-" + std::to_string(::geteuid()) + "-" + hex;
    if (!present(name)) return name;
  }
}

class Retention : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    log_ = vorlith_testkit::captured_log();
    ASSERT_NE(log_, nullptr);
    // Drops what was captured before this test, so that messages() reports only its own lines.
    log_->take();
    fs::create_directories(bin());
    fs::create_symlink(vorlith_testkit::FakeAppServer::binary(), bin() / "codex");
    fs::create_directories(work());
    const char* old_path = ::getenv("PATH");
    // The environment has to be in place before open(), because the server process takes its PATH
    // and its file locations from it. The fallback serves a run that has no PATH at all.
    path_.emplace("PATH", bin().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    script_env_.emplace("VORLITH_FAKE_APP_SERVER_SCRIPT", (dir.path() / "script.json").string());
    record_env_.emplace("VORLITH_FAKE_APP_SERVER_START_RECORD", record().string());
    transcript_env_.emplace("VORLITH_FAKE_APP_SERVER_TRANSCRIPT", transcript().string());
    script(idle_server());
  }

  // Servers are killed before directories are removed, since several tests end with a server
  // deliberately left running. SIGKILL also ends those that ignore SIGTERM or are stopped.
  void TearDown() override {
    std::set<pid_t> pids;
    // One process can have several lines, one for its start and one for a signal it received; the
    // set reduces them to one pid.
    for (const auto& line : read_lines(record())) pids.insert(line.at("pid").get<pid_t>());
    for (pid_t pid : pids)
      if (!gone(pid)) ::kill(pid, SIGKILL);
    for (pid_t pid : pids)
      EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone(pid); })) << "server " << pid << " still runs";
    // Only the private directories the launcher made, and the ones this
    // test made itself.
    const std::regex ours("/tmp/mhc-" + std::to_string(::geteuid()) + "-[0-9a-f]{32}");
    // Directories come from two sources: names the tests registered, and the parents of the
    // sockets recorded in the journal.
    std::vector<std::string> made = made_here_;
    for (const auto& socket : rows(*db, "SELECT json_extract(payload_json,'$.details.socket') FROM "
                                        "supervisor_events WHERE kind='machine_socket_bound'"))
      made.push_back(fs::path(socket).parent_path().string());
    for (const auto& path : made) {
      // The whole path must match, so a recorded socket that lies anywhere else never leads to a
      // removal here.
      if (!std::regex_match(path, ours)) continue;
      std::error_code ignored;
      // A link is taken away by itself and its target left alone. Errors are ignored because many
      // of these paths were already removed by the code under test.
      if (fs::is_symlink(fs::symlink_status(path))) fs::remove(path, ignored);
      else fs::remove_all(path, ignored);
    }
  }

  fs::path bin() const { return dir.path() / "bin"; }
  fs::path work() const { return dir.path() / "work"; }
  fs::path record() const { return dir.path() / "starts.jsonl"; }
  fs::path transcript() const { return dir.path() / "transcript.jsonl"; }

  // The dispatch's thread, idle, with its finished turn.
  static json idle_server(json terminals = json::array(), json rules = json::array()) {
    json thread{{"id", "th-d0"},
                {"cwd", "/wt/f0"},
                {"turns", json::array({{{"id", "tu"}, {"status", "completed"}, {"items", json::array()}}})},
                {"terminals", std::move(terminals)}};
    // The caller's rules come first and the model rule is appended last. The ids th-d0 and tu are
    // the same ones finish() writes, so the row and the server describe the same turn.
    rules.push_back({{"model", {{"threads", json::array({thread})}}}});
    return rules;
  }
  void script(const json& value) {
    std::ofstream out(dir.path() / "script.json");
    out << value.dump();
  }
  // Reads what the server itself noted on receiving the signal. It therefore tells whether SIGTERM
  // arrived, not whether the process ended; that is the business of gone().
  bool got_sigterm(pid_t pid) {
    for (auto& line : read_lines(record()))
      if (line.value("pid", 0) == pid && line.value("signal", 0) == SIGTERM) return true;
    return false;
  }
  // Only start lines carry argv, so signal lines do not count. A result of 1 after a retirement
  // shows that no second server was started.
  std::size_t starts() {
    std::size_t n = 0;
    for (auto& line : read_lines(record())) n += line.contains("argv") ? 1 : 0;
    return n;
  }

  // Loads the row anew on each call, so a retirement gets the state that a preceding run() or
  // finish() wrote.
  vorlith_machine::machine_attempts::MachineAttempt attempt() {
    auto loaded = vorlith_machine::machine_attempts::load_machine_attempt(*db, "d0");
    EXPECT_TRUE(loaded) << outcome(loaded);
    return *loaded;
  }

  // Starts the server but does not initialize the connection; tests that need an initialized one
  // call initialize() next. A failure throws, because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  NativeServerHandle open() {
    auto launcher = std::make_shared<const NativeServerLauncher>(NativeServerLauncher{*db});
    // The captures belong to the lambda object, not to the coroutine. That temporary lasts until
    // the end of this statement, so the coroutine has to finish inside run().
    auto opened = asio.run(
        [launcher, settings = NativeLaunchSettings{work().string()},
         launch = attempt()]() -> boost::asio::awaitable<std::optional<NativeServerResult>> {
          co_return co_await (*launcher)(settings, nc::retirement_command_observer(),
                                         nc::retirement_descendant_observer(), launch);
        }(),
        std::chrono::minutes(2));
    if (!*opened) throw std::runtime_error(opened->error());
    return std::move(**opened);
  }
  void initialize(NativeServerHandle& handle) {
    auto done = asio.run(handle.controller.initialize());
    if (!done) throw std::runtime_error(done.error().display());
  }
  // Takes the handle over. Whatever a test wants to compare later must be copied from the lease
  // before this call.
  nc::RetentionResult retain(NativeServerHandle handle) {
    return asio.run(nc::manage_retention(std::move(handle)), std::chrono::minutes(2));
  }

  // A finished attempt: its turn's end and the stop of its processes recorded.
  void finish() {
    run("UPDATE machine_attempts SET phase='terminal',thread_id='th-d0',turn_id='tu',turn_status='completed',"
        "processes_stopped=1 WHERE dispatch_id='d0'");
  }

  // Leaves out the launch admission and keeps journal order, so back() is the latest event and
  // comparing two results shows whether anything was recorded in between.
  Rows events() {
    return rows(*db,
                "SELECT kind||' '||json_extract(payload_json,'$.details') FROM supervisor_events WHERE kind LIKE "
                "'machine_%' AND kind<>'machine_launch_admitted' ORDER BY seq");
  }
  std::string exit_event(const MachineConnection& c) {
    // The comparison is by text. The json type writes its keys in sorted order without spaces, so
    // the recorded details must have exactly these three keys in that order, with io_drained null.
    return "machine_connection_leader_exited " +
           json{{"connection_id", c.connection_id}, {"io_drained", nullptr}, {"source", "kernel_absence"}}.dump();
  }
  // Takes the captured lines and keeps the messages of one target in the order they were logged.
  // Lines of other targets go with the same take, so a call also serves to clear the log, as one
  // retirement test does.
  Rows messages(std::string_view target) {
    Rows out;
    for (const auto& line : log_->take())
      if (line.target == target) out.push_back(line.message);
    return out;
  }

  vorlith_testkit::CapturedLog* log_ = nullptr;
  // Tests add a name before they create it, so a test that stops half way still has its directory
  // cleaned up.
  std::vector<std::string> made_here_;
  std::optional<vorlith_testkit::ScopedEnv> path_, script_env_, record_env_, transcript_env_;
  // Declared last and therefore destroyed first, before the scoped environment values above it.
  vorlith_codex_test::AsioThread asio;
};

TEST_F(Retention, AServerWhoseAttemptNeverRanIsTerminatedWithoutAnInspection) {
  auto handle = open();
  const auto connection = handle.lease.connection;
  const fs::path directory = fs::path(handle.lease.socket).parent_path();
  ASSERT_TRUE(present(directory / "scratch"));
  // A file in scratch makes sure that the removal copes with a directory that is not empty.
  std::ofstream(directory / "scratch" / "left.txt") << "x";
  run("UPDATE machine_attempts SET phase='aborted',processes_stopped=1 WHERE dispatch_id='d0'");

  const auto result = retain(std::move(handle));
  // Both flags stay false although the server ends, and the log shows pid=None. On this path the
  // end of the process has to be read from gone() and the journal.
  EXPECT_FALSE(result.leader_exited);
  EXPECT_FALSE(result.force_killed);
  EXPECT_TRUE(got_sigterm(connection.pid));
  EXPECT_TRUE(gone(connection.pid));
  EXPECT_EQ(events().back(), exit_event(connection));
  EXPECT_FALSE(present(directory));
  EXPECT_EQ(messages(nc::kShutdownLogTarget), (Rows{"[codex-app-server] shutdown begin pid=None",
                                                    "[codex-app-server] shutdown done pid=None force_killed=false"}));
  EXPECT_TRUE(messages(nc::kRetentionLogTarget).empty());
}

TEST_F(Retention, AFinishedAttemptsIdleServerIsTerminated) {
  auto handle = open();
  initialize(handle);
  const auto connection = handle.lease.connection;
  const fs::path directory = fs::path(handle.lease.socket).parent_path();
  // The row now matches the scripted model: turn tu completed and no terminals. Compared with the
  // next test, only the missing terminal decides that this server may go.
  finish();
  retain(std::move(handle));
  EXPECT_TRUE(gone(connection.pid));
  EXPECT_EQ(events().back(), exit_event(connection));
  EXPECT_FALSE(present(directory));
  EXPECT_TRUE(messages(nc::kRetentionLogTarget).empty());
}

TEST_F(Retention, AServerWithABackgroundTerminalIsRetainedWithAWarning) {
  // One terminal on the thread is enough to keep the server, even though the attempt itself is
  // finished.
  script(idle_server(json::array({{{"itemId", "c1"}, {"processId", "p1"}}})));
  auto handle = open();
  initialize(handle);
  const auto connection = handle.lease.connection;
  const fs::path directory = fs::path(handle.lease.socket).parent_path();
  finish();
  // Taken after finish(), so the later comparison shows that retaining a server adds nothing to
  // the journal.
  const auto before = events();
  retain(std::move(handle));
  EXPECT_FALSE(got_sigterm(connection.pid));
  EXPECT_FALSE(gone(connection.pid));
  EXPECT_EQ(events(), before);
  EXPECT_TRUE(present(directory / "server.sock"));
  EXPECT_EQ(messages(nc::kRetentionLogTarget),
            Rows{"retaining native server for d0: whole-server idle state is not verified"});
}

TEST_F(Retention, AnAttemptThatMovedDuringTheInspectionIsRetainedSilently) {
  // The last inventory of the inspection is held while the attempt moves.
  const json inventory{{"result", {{"data", json::array({"th-d0"})}}}};
  // The first two inventory requests are answered at once and the third is held for 2500 ms, which
  // leaves the test time to change the row while the inspection waits.
  script(idle_server(json::array(),
                     json::array({{{"on", "thread/loaded/list"}, {"times", 2}, {"reply", inventory}},
                                  {{"on", "thread/loaded/list"}, {"times", 1}, {"delay_ms", 2500}, {"reply", inventory}}})));
  auto handle = open();
  initialize(handle);
  const auto connection = handle.lease.connection;
  finish();
  const auto before = events();
  // Started without waiting, because this thread has to change the row while the retention is
  // still running.
  auto retaining = asio.start(nc::manage_retention(std::move(handle)));
  // The transcript shows a request as soon as it arrives, before the delayed reply. Three of them
  // mean that the last inventory is pending, so the update below falls within the inspection.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    std::size_t listed = 0;
    for (const auto& line : read_lines(transcript()))
      if (line.contains("text") && line["text"].get<std::string>().find("thread/loaded/list") != std::string::npos)
        ++listed;
    return listed == 3;
  }));
  // Only the message id changes. The attempt still counts as finished and the server as idle, so
  // it is the change to the row itself that keeps the server.
  run("UPDATE machine_attempts SET client_message_id='machine-control-x' WHERE dispatch_id='d0'");
  ASSERT_EQ(retaining.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  retaining.get();
  EXPECT_FALSE(got_sigterm(connection.pid));
  EXPECT_EQ(events(), before);
  EXPECT_TRUE(messages(nc::kRetentionLogTarget).empty());
}

TEST_F(Retention, AServerThatOutlivesSigtermIsKilledAfterTheGraceAndItsFilesRemoved) {
  json ignoring = idle_server();
  ignoring.push_back({{"sigterm", "ignore"}});
  script(ignoring);
  auto handle = open();
  const auto connection = handle.lease.connection;
  const fs::path directory = fs::path(handle.lease.socket).parent_path();
  run("UPDATE machine_attempts SET phase='aborted',processes_stopped=1 WHERE dispatch_id='d0'");
  const auto began = std::chrono::steady_clock::now();
  retain(std::move(handle));
  // A lower bound only: the clock starts before the retention does, so a kill sent without waiting
  // out the grace would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - began, nc::kTerminationWait);
  EXPECT_TRUE(got_sigterm(connection.pid));
  EXPECT_TRUE(gone(connection.pid));
  EXPECT_EQ(events().back(), exit_event(connection));
  EXPECT_FALSE(present(directory));
}

// A dispatch that failed mid-turn leaves its server to retention with the
// attempt unsettled. A server that can still be reached stays for the next
// look; one the service can no longer reach, or that no longer answers,
// would hold the service open for good: it is ended with what it started.
TEST_F(Retention, AServerTheServiceCanNoLongerReachIsEndedWithItsFiles) {
  struct Case {
    std::string name;
    json rules;
    bool stop_it;
  };
  // In the first case the server answers initialize and then drops the connection, so initialize()
  // below still succeeds. In the second the connection stays open but the stopped process can no
  // longer reply.
  const std::vector<Case> cases{
      {"disconnected", json::array({{{"on", "initialize"}, {"reply", {{"result", json::object()}}},
                                     {"then", json::array({{{"drop", nullptr}}})}}}),
       false},
      {"stopped", json::array(), true},
  };
  vorlith_testkit::ScopedEnv answer("VORLITH_TEST_NATIVE_ANSWER_MS", "500");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one database, so the journal and the row are set back before the next
    // server is opened. The launch admission stays.
    run("DELETE FROM supervisor_events WHERE kind<>'machine_launch_admitted'");
    run("UPDATE machine_attempts SET phase='preparing',thread_id=NULL,turn_id=NULL,processes_stopped=0 "
        "WHERE dispatch_id='d0'");
    script(idle_server(json::array(), c.rules));
    auto handle = open();
    initialize(handle);
    const auto connection = handle.lease.connection;
    const fs::path directory = fs::path(handle.lease.socket).parent_path();
    // Unlike finish(), this leaves processes_stopped at 0 and records no turn status, so the
    // attempt is not settled.
    run("UPDATE machine_attempts SET phase='uncertain',thread_id='th-d0',turn_id='tu',processes_stopped=0 "
        "WHERE dispatch_id='d0'");
    if (c.stop_it) {
      // kill() returns before the stop has taken effect, hence the wait that follows.
      ASSERT_EQ(::kill(connection.pid, SIGSTOP), 0);
      // Every thread of it stopped, as the kernel reports the process.
      ASSERT_TRUE(vorlith_testkit::wait_until([&] {
        const auto stat = vorlith_testkit::read_proc(connection.pid, "stat").value_or("");
        // The process name stands in parentheses and may itself contain one, so the last one is
        // the marker. In `42 (fake) T 1` it is at index 8 and the state letter at index 10. An
        // unreadable file gives an empty string and another try.
        const auto end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
      }));
    }
    retain(std::move(handle));
    // A stopped process does not act on SIGTERM until it is continued, while SIGKILL ends it at
    // once. The test therefore asks for the end itself and not for got_sigterm().
    EXPECT_TRUE(gone(connection.pid));
    EXPECT_EQ(events().back(), exit_event(connection));
    EXPECT_FALSE(present(directory));
    EXPECT_EQ(messages(nc::kRetentionLogTarget), Rows{"ending native server for d0: it no longer answers"});
  }
}

TEST_F(Retention, AnUnsettledServerThatStillAnswersIsRetained) {
  auto handle = open();
  initialize(handle);
  const auto connection = handle.lease.connection;
  // The row is the same as in the test before; only the server's ability to answer differs. Here
  // the retention is silent, whereas a finished attempt with a terminal gets a warning.
  run("UPDATE machine_attempts SET phase='uncertain',thread_id='th-d0',turn_id='tu',processes_stopped=0 "
      "WHERE dispatch_id='d0'");
  const auto before = events();
  retain(std::move(handle));
  EXPECT_FALSE(got_sigterm(connection.pid));
  EXPECT_FALSE(gone(connection.pid));
  EXPECT_EQ(events(), before);
  EXPECT_TRUE(messages(nc::kRetentionLogTarget).empty());
}

// The CLI binds its socket in a directory of its own and makes the
// endpoint a link to it: a server that is ended takes that socket and its
// lock file with it, not only its private directory.
TEST_F(Retention, AnEndedServersLinkedSocketAndItsLockGoWithItsDirectory) {
  auto handle = open();
  const auto connection = handle.lease.connection;
  const fs::path directory = fs::path(handle.lease.socket).parent_path();
  vorlith_testkit::TempDir daemon("vorlith-codex-daemon");
  fs::permissions(daemon.path(), fs::perms::owner_all, fs::perm_options::replace);
  // Canonical, so that the link made below names the real location even if the temporary path
  // itself runs through a link.
  const fs::path bound = fs::canonical(daemon.path()) / "app.sock";
  {
    vorlith_platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; the zeroed structure supplies it. The path must therefore stay
    // shorter than sun_path, which holds 108 bytes on Linux.
    std::memcpy(address.sun_path, bound.c_str(), bound.native().size());
    // Closing the descriptor at the end of this block does not unlink a bound socket, so its file
    // stays for the removal to find.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  const fs::path lock = bound.string() + ".lock";
  std::ofstream(lock) << "";
  // The endpoint now leads to a socket nobody listens on. The aborted attempt lets the server be
  // ended without any question put to it.
  fs::remove(handle.lease.socket);
  fs::create_symlink(bound, handle.lease.socket);
  run("UPDATE machine_attempts SET phase='aborted',processes_stopped=1 WHERE dispatch_id='d0'");
  retain(std::move(handle));
  EXPECT_TRUE(gone(connection.pid));
  EXPECT_EQ(events().back(), exit_event(connection));
  EXPECT_FALSE(present(directory));
  EXPECT_FALSE(present(bound));
  EXPECT_FALSE(present(lock));
}

TEST_F(Retention, ASocketOutsideOurPrivateDirectoriesRemovesNothing) {
  // The journal names a socket in another directory of the test.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / "scratch");
  // Owner-only access, like a private directory of ours, so that the mode cannot be the reason it
  // is left alone.
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(elsewhere / "server.sock") << "x";
  std::ofstream(elsewhere / "scratch" / "kept") << "x";
  auto handle = open();
  const fs::path real = fs::path(handle.lease.socket).parent_path();
  // Only the handle is redirected. The server's real directory also survives, because the removal
  // goes by the lease's socket, and TearDown finds it through the journal.
  handle.lease.socket = (elsewhere / "server.sock").string();
  run("UPDATE machine_attempts SET phase='aborted',processes_stopped=1 WHERE dispatch_id='d0'");
  retain(std::move(handle));
  EXPECT_TRUE(present(elsewhere / "server.sock"));
  EXPECT_TRUE(present(elsewhere / "scratch" / "kept"));
  EXPECT_TRUE(present(real));
}

TEST_F(Retention, RemovalTakesOnlyARealPrivateDirectoryOfOursAndNeverFollowsLinks) {
  const fs::path target = dir.path() / "target";
  fs::create_directories(target / "scratch");
  std::ofstream(target / "server.sock") << "x";
  std::ofstream(target / "scratch" / "kept") << "x";

  // A link with the private name.
  const std::string link = private_name();
  made_here_.push_back(link);
  // The name is right and the contents look right, but the entry is a link. Neither the link nor
  // anything behind it may go.
  fs::create_directory_symlink(target, link);
  nc::remove_server_directory(link + "/server.sock");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(present(target / "server.sock"));
  EXPECT_TRUE(present(target / "scratch" / "kept"));

  // A real one open to others.
  const std::string open_dir = private_name();
  made_here_.push_back(open_dir);
  fs::create_directories(fs::path(open_dir) / "scratch");
  // Mode 0750 instead of 0700: a real directory of the right name is refused because the group can
  // read and enter it.
  fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  nc::remove_server_directory(open_dir + "/server.sock");
  EXPECT_TRUE(present(fs::path(open_dir) / "scratch"));

  // Ours: its scratch tree goes, a link inside it is removed, not followed.
  const std::string ours = private_name();
  made_here_.push_back(ours);
  fs::create_directories(fs::path(ours) / "scratch" / "deep");
  fs::permissions(ours, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(fs::path(ours) / "server.sock") << "x";
  // The link sits two levels down, so the recursive part of the removal has to meet it. The checks
  // on target below show that it was not followed.
  fs::create_directory_symlink(target, fs::path(ours) / "scratch" / "deep" / "out");
  nc::remove_server_directory(ours + "/server.sock");
  EXPECT_FALSE(present(ours));
  EXPECT_TRUE(present(target / "scratch" / "kept"));
  EXPECT_TRUE(present(target / "server.sock"));
}

// --------------------------------------------------------------- retirement

TEST_F(Retention, ARetirementTerminatesARetainedIdleServer) {
  MachineConnection connection;
  fs::path directory;
  {
    // The handle goes out of scope without retain(), which leaves the server running with nobody
    // attached. The retirement then has only the row and the database to find it by.
    auto handle = open();
    connection = handle.lease.connection;
    directory = fs::path(handle.lease.socket).parent_path();
    finish();
  }
  ASSERT_FALSE(gone(connection.pid));
  asio.run(nc::retire_server(attempt(), *db), std::chrono::minutes(1));
  EXPECT_TRUE(gone(connection.pid));
  EXPECT_EQ(events().back(), exit_event(connection));
  EXPECT_FALSE(present(directory));
  EXPECT_EQ(starts(), 1u);
}

TEST_F(Retention, ARetirementWithoutAnOpenConnectionOrAnAnswerChangesNothing) {
  // The connection is recorded as ended while its process still runs. The retirement goes by the
  // journal, so it neither contacts nor signals that process.
  MachineConnection connection;
  {
    auto handle = open();
    connection = handle.lease.connection;
    finish();
  }
  // Closed in the journal: nothing to reattach, nothing started.
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_leader_exit(*db, "d0", kGeneration, connection,
                                                                                  "kernel_absence", std::nullopt)),
            "ok");
  auto before = events();
  asio.run(nc::retire_server(attempt(), *db), std::chrono::minutes(1));
  EXPECT_EQ(events(), before);
  EXPECT_EQ(starts(), 1u);
  EXPECT_FALSE(gone(connection.pid));
  // The observers a retirement uses have no dispatch to serve: a command is refused with a fixed
  // text, while a notification is accepted.
  EXPECT_EQ(nc::retirement_command_observer()("th-d0", "tu", "c1").error(), nc::kRetirementCommandText);
  EXPECT_TRUE(nc::retirement_descendant_observer()("thread/started", json::object()));
}

// A retained server of a finished attempt that no longer answers, be it
// mute on its initialization or stopped so that it takes no connection,
// can never be proven idle: left alone, every later retirement would wait
// on it and the service's stop with it. The first retirement that meets it
// ends it with its files, once, and the next finds nothing to do.
TEST_F(Retention, ARetirementEndsARetainedServerThatNoLongerAnswers) {
  struct Case {
    std::string name;
    json rules;
    bool stop_it;
    std::string log;
  };
  // A rule without a reply leaves initialize unanswered. This does no harm to open(), which does
  // not initialize, and first shows in the retirement. The two cases log different texts, so the
  // message tells which step failed.
  const std::vector<Case> cases{
      {"mute on initialize", json::array({{{"on", "initialize"}}}), false,
       "ending native server for d0: it no longer answers"},
      {"stopped", json::array(), true, "ending native server for d0: it does not answer"},
  };
  vorlith_testkit::ScopedEnv answer("VORLITH_TEST_NATIVE_ANSWER_MS", "500");
  vorlith_testkit::ScopedEnv reattach("VORLITH_TEST_NATIVE_REATTACH_MS", "500");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM supervisor_events WHERE kind<>'machine_launch_admitted'");
    // turn_status is cleared as well, since finish() set it in the previous case.
    run("UPDATE machine_attempts SET phase='preparing',thread_id=NULL,turn_id=NULL,turn_status=NULL,"
        "processes_stopped=0 WHERE dispatch_id='d0'");
    script(idle_server(json::array(), c.rules));
    MachineConnection connection;
    fs::path directory;
    {
      auto handle = open();
      connection = handle.lease.connection;
      directory = fs::path(handle.lease.socket).parent_path();
      finish();
    }
    (void)messages(nc::kRetentionLogTarget);
    if (c.stop_it) ASSERT_EQ(::kill(connection.pid, SIGSTOP), 0);
    asio.run(nc::retire_server(attempt(), *db), std::chrono::minutes(1));
    EXPECT_TRUE(gone(connection.pid));
    EXPECT_EQ(events().back(), exit_event(connection));
    EXPECT_FALSE(present(directory));
    EXPECT_EQ(messages(nc::kRetentionLogTarget), Rows{c.log});

    // The recorded exit closed the connection, so the second retirement must not record another.
    const auto before = events();
    asio.run(nc::retire_server(attempt(), *db), std::chrono::minutes(1));
    EXPECT_EQ(events(), before);
  }
}

// ------------------------------------------------------------- crash case
// This test program, started again as a child that reattaches to the same
// server over the same database and ends inside the termination.

constexpr const char* kCrashDb = "VORLITH_TEST_CRASH_DB";
constexpr const char* kCrashCwd = "VORLITH_TEST_CRASH_CWD";

// Uses no fixture, since a fixture would bring its own database and a TearDown that kills servers.
// The DISABLED_ prefix keeps it out of normal runs, and without the database variable it skips
// itself.
TEST(RetentionCrashChild, DISABLED_RetainsTheServer) {
  const char* path = std::getenv(kCrashDb);
  if (path == nullptr) GTEST_SKIP();
  auto db = vorlith_persistence::session_db::SessionDb::open(path);
  ASSERT_TRUE(db);
  auto launch = vorlith_machine::machine_attempts::load_machine_attempt(*db, "d0");
  ASSERT_TRUE(launch);
  vorlith_codex_test::AsioThread asio;
  const NativeServerLauncher launcher{*db};
  auto opened = asio.run(
      [&]() -> boost::asio::awaitable<std::optional<NativeServerResult>> {
        // Named first: g++ 12 frees a braced temporary of a co_await twice.
        NativeLaunchSettings settings{std::getenv(kCrashCwd)};
        auto opening = launcher(std::move(settings), nc::retirement_command_observer(),
                                nc::retirement_descendant_observer(), *launch);
        co_return co_await std::move(opening);
      }(),
      std::chrono::minutes(1));
  ASSERT_TRUE(*opened) << (*opened).error();
  ASSERT_TRUE(asio.run((*opened)->controller.initialize()));
  asio.run(nc::manage_retention(std::move(**opened)), std::chrono::minutes(1));
  // Reached only if the process outlived the retention, in which case the parent would be testing
  // nothing.
  ADD_FAILURE() << "the seam did not end the process";
}

TEST_F(Retention, ATerminationThatEndsBeforeItsRecordIsClosedByTheNextRetirement) {
  MachineConnection connection;
  fs::path directory;
  {
    auto handle = open();
    connection = handle.lease.connection;
    directory = fs::path(handle.lease.socket).parent_path();
    finish();
  }
  std::vector<std::string> env;
  // The child gets the whole environment, including the fixture's PATH and the fake server's file
  // locations, plus three variables of its own.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back(std::string(kCrashDb) + "=" + path().string());
  env.push_back(std::string(kCrashCwd) + "=" + work().string());
  env.push_back("VORLITH_TEST_MACHINE_EXIT_AT=retention.before_leader_exit");
  vorlith_platform::ProcessSpec spec;
  spec.program = fs::read_symlink("/proc/self/exe").string();
  spec.argv = {spec.program, "--gtest_filter=RetentionCrashChild.DISABLED_RetainsTheServer",
               "--gtest_also_run_disabled_tests"};
  spec.env = std::move(env);
  auto child = vorlith_platform::spawn_process(
      spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Inherit, vorlith_platform::Stdio::Inherit});
  ASSERT_TRUE(child);
  // This status shows that the child ended at the chosen point; a gtest run that passed or failed
  // would return 0 or 1.
  EXPECT_EQ(child->wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(2)), kMachineSeamExitStatus);
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone(connection.pid); }));
  // The state under test: the server is dead but the journal still lacks its exit. The retirement
  // below has to supply that record from the absence of the process.
  EXPECT_NE(events().back(), exit_event(connection));

  asio.run(nc::retire_server(attempt(), *db), std::chrono::minutes(1));
  EXPECT_EQ(events().back(), exit_event(connection));
  // A known leftover: nothing removes the directory of a server whose end
  // was only found later.
  EXPECT_TRUE(present(directory));
}

}  // namespace
