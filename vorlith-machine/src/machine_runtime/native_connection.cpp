#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "machine_runtime/deadline.hpp"
#include "platform/build_deadline.hpp"
#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "platform/thread.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"
#include "vorlith_pty/process_identity.hpp"

extern char** environ;

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using machine_attempts::MachineAttempt;
using machine_attempts::MachineAttemptPhase;
using machine_attempts::SessionDb;

namespace native_connection {
namespace {

#if defined(VORLITH_TEST_SEAMS)
std::mutex g_seam_mutex;
std::function<void(pid_t)> g_after_spawn;
std::atomic<std::chrono::milliseconds::rep> g_test_connect_deadline{0};
// A test host started as a child process is out of the seam's reach: there
// the wait takes the test builds' floor, so a server that is merely slow to
// listen on a loaded machine is not taken for one that never will.
std::chrono::milliseconds connect_deadline() {
  const auto deadline = g_test_connect_deadline.load();
  return deadline != 0 ? std::chrono::milliseconds(deadline)
                       : vorlith_platform::build_deadline(kConnectDeadline, "VORLITH_TEST_NATIVE_CONNECT_MS");
}
#else
std::chrono::milliseconds connect_deadline() { return kConnectDeadline; }
#endif

// How long a running server is given to answer what it answers at once.
std::chrono::milliseconds answer_bound() {
  return vorlith_platform::build_deadline(kAnswerBound, "VORLITH_TEST_NATIVE_ANSWER_MS");
}

std::chrono::milliseconds reattach_bound() {
  return vorlith_platform::build_deadline(kReattachBound, "VORLITH_TEST_NATIVE_REATTACH_MS");
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Whether the process `pid` is alive with the recorded identity; an error
// text when that cannot be known.
std::expected<bool, std::string> same_process(const MachineConnection& connection) {
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(connection.pid));
  if (!identity) return std::unexpected(identity.error());
  return identity->has_value() && (*identity)->process_start == connection.process_start &&
         (*identity)->session_id == connection.session_id;
}

bool valid_utf8(std::string_view text) { return vorlith_core::utf8::is_valid(text); }

// Whether the lease's server, one this opening started, holds nothing the
// attempt (as the journal has it now, of the same generation) still needs:
// no turn ever ran, or it paused at exactly the resume target with its
// processes stopped.
bool nothing_to_keep(const NativeServerLease& lease) {
  if (!lease.fresh || !lease.db) return false;
  auto attempt = machine_attempts::load_machine_attempt(*lease.db, lease.dispatch_id);
  if (!attempt || attempt->host_generation != lease.host_generation) return false;
  const auto phase = attempt->phase;
  const bool never_ran =
      !attempt->turn_id && (phase == MachineAttemptPhase::preparing || phase == MachineAttemptPhase::thread_ready ||
                            phase == MachineAttemptPhase::aborted || phase == MachineAttemptPhase::paused_before_start);
  const bool paused_at_target = phase == MachineAttemptPhase::paused && attempt->processes_stopped &&
                                lease.resume_target && attempt->thread_id && attempt->turn_id &&
                                *attempt->thread_id == lease.resume_target->first &&
                                *attempt->turn_id == lease.resume_target->second;
  return never_ran || paused_at_target;
}

// SIGTERM to the recorded process while it is still that process; the
// reaper collects it.
void signal_recorded(const MachineConnection& connection) {
  auto alive = same_process(connection);
  if (alive && *alive) (void)::kill(static_cast<pid_t>(connection.pid), SIGTERM);
}

// The service's environment with the server's temporary directories.
std::vector<std::string> server_environment(const std::string& scratch) {
  const std::vector<std::pair<std::string, std::string>> own{
      {"TMPDIR", scratch}, {"TMP", scratch}, {"TEMP", scratch}, {"TMPPREFIX", scratch + "/zsh"}};
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : own)
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : own) env.push_back(name + "=" + value);
  return env;
}

// The last kStderrTailBytes of the standard error of the server started in
// `dir`, as text, blank ends trimmed; empty when there is none.
std::string stderr_tail(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kServerStderrName);
  vorlith_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t want = std::min(size, kStderrTailBytes);
  std::string bytes(want, '\0');
  auto read = vorlith_platform::pread_up_to(fd.get(), bytes, static_cast<off_t>(size - want));
  if (!read) return {};
  bytes.resize(*read);
  return std::string(vorlith_core::utf8::trim_white_space(vorlith_core::utf8::decode_lossy(bytes)));
}

// A failed start's reason with what the server said on its way out.
std::string with_stderr(std::string_view reason, const std::string& dir) {
  std::string tail = stderr_tail(dir);
  if (tail.empty()) return std::string(reason);
  return fmt::format("{}; its standard error ends: {}", reason, tail);
}

std::string server_directory_of(const std::string& socket) {
  return std::filesystem::path(socket).parent_path().string();
}

// Removes the directory a failed start made, and what it holds, without
// following any link in it.
void remove_server_files(const std::string& dir, const std::string& socket, const std::string& scratch) {
  (void)::unlink(socket.c_str());
  (void)::unlink((dir + "/" + std::string(kServerStderrName)).c_str());
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  (void)::rmdir(dir.c_str());
}

// Every live process below `pid` (a launcher's server, what that started),
// as the process listing shows them now.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> found;
  auto listing = vorlith_pty::list_pty_descendants();
  if (!listing) return found;
  std::vector<std::uint32_t> frontier{static_cast<std::uint32_t>(pid)};
  // Bounded by the listing: each process joins at most once.
  while (!frontier.empty()) {
    const std::uint32_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& entry : *listing) {
      if (entry.parent_pid != parent || entry.pid <= 1) continue;
      const auto child = static_cast<pid_t>(entry.pid);
      if (std::find(found.begin(), found.end(), child) != found.end()) continue;
      found.push_back(child);
      frontier.push_back(entry.pid);
    }
  }
  return found;
}

// The socket a server that binds elsewhere linked from `socket`, removed
// once that server is gone (a server killed outright leaves it behind):
// only a socket the endpoint check accepts as the effective user's, with
// the lock file beside it.
void remove_linked_socket(const std::string& socket) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  if (!app_server::check_native_socket_path(socket)) return;
  std::error_code error;
  const auto target = std::filesystem::read_symlink(socket, error);
  if (error || !target.is_absolute()) return;
  (void)::unlink(target.c_str());
  const std::string lock = target.string() + ".lock";
  struct stat lock_st {};
  if (::lstat(lock.c_str(), &lock_st) == 0 && S_ISREG(lock_st.st_mode) && lock_st.st_uid == ::geteuid())
    (void)::unlink(lock.c_str());
}

struct CreatedServer {
  MachineConnection connection;
  std::string socket;
};

// A new private directory, the process started in it, confirmed and
// journalled, and handed to its reaper.
std::expected<CreatedServer, std::string> create_server(const ServerCommand& command, const MachineAttempt& launch,
                                                        const NativeLaunchSettings& settings, const SessionDb& db) {
  const auto uid = ::geteuid();
  auto uuid = vorlith_core::uuid::new_v4();
  if (!uuid) return std::unexpected(uuid.error().message());
  std::string hex;
  for (char c : vorlith_core::uuid::format_hyphenated(*uuid))
    if (c != '-') hex.push_back(c);
  const std::string dir = "/tmp/mhc-" + std::to_string(uid) + "-" + hex;
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  const std::string socket = dir + "/server.sock";
  const std::string scratch = dir + "/scratch";
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    const int error = errno;
    (void)::rmdir(dir.c_str());
    return std::unexpected(errno_text(error));
  }

  vorlith_platform::ProcessSpec spec;
  spec.program = command.program;
  spec.search_path = true;
  spec.argv = {command.program, "app-server", "--listen", "unix://" + socket};
  spec.cwd = settings.cwd;
  spec.env = server_environment(scratch);
  // The server outlives a restart of the service, so no parent-death
  // signal; it leads a group of its own (in our session), so that ending it
  // reaches what it started as well and nothing of ours is signalled with it.
  spec.new_process_group = true;
  // A file, not a pipe: the server outlives this service, and a pipe's
  // reader would go with it.
  const std::string stderr_path = dir + "/" + std::string(kServerStderrName);
  vorlith_platform::UniqueFd stderr_file(
      ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  vorlith_platform::StdioSpec stdio{vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null,
                                    vorlith_platform::Stdio::Null};
  if (stderr_file) {
    stdio.err = vorlith_platform::Stdio::Descriptor;
    stdio.err_fd = stderr_file.get();
  }
  auto spawned = vorlith_platform::spawn_process(spec, stdio);
  stderr_file.reset();
  if (!spawned) {
    (void)::unlink(stderr_path.c_str());
    (void)::rmdir(scratch.c_str());
    (void)::rmdir(dir.c_str());
    return std::unexpected(spawned.error().message());
  }
  vorlith_platform::ChildProcess child = std::move(*spawned);
#if defined(VORLITH_TEST_SEAMS)
  {
    std::function<void(pid_t)> hook;
    {
      std::lock_guard lock(g_seam_mutex);
      hook = g_after_spawn;
    }
    if (hook) hook(child.pid());
  }
#endif
  machine_seam("native.after_spawn");

  const std::string& dispatch_id = launch.payload.dispatch_id;
  auto connection = await_startup(child, launch.host_generation, db, dispatch_id, socket);
  if (!connection) {
    // A launcher may already have started the server below it.
    for (pid_t below : descendants_of(child.pid())) (void)::kill(below, SIGKILL);
    if (!child.check_exited().value_or(true)) (void)child.kill(SIGKILL);
    (void)child.reap_raw();
    std::string reason = with_stderr(connection.error(), dir);
    remove_linked_socket(socket);
    remove_server_files(dir, socket, scratch);
    return std::unexpected(std::move(reason));
  }
  machine_seam("native.after_socket_bound");
  if (auto reaper = spawn_reaper(std::move(child)); !reaper) return std::unexpected(std::move(reaper.error()));
  return CreatedServer{std::move(*connection), socket};
}

// The scratch directory beside the socket, made again when it is missing.
std::expected<std::string, std::string> server_scratch(const std::string& socket) {
  const std::filesystem::path parent = std::filesystem::path(socket).parent_path();
  if (parent.empty()) return std::unexpected(std::string(kNoSocketParentText));
  const std::string scratch = (parent / "scratch").string();
  if (::mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::lstat(scratch.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(kScratchChangedText));
  return scratch;
}

using AbandonClock = std::chrono::steady_clock;

// Whether none of `pids` is alive any more (a pid now used by a process
// started after them counts as gone: it is not theirs).
bool all_gone(const std::vector<std::pair<pid_t, std::string>>& pids) {
  for (const auto& [pid, start] : pids) {
    auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(pid));
    if (!identity) return false;
    if (identity->has_value() && (*identity)->process_start == start) return false;
  }
  return true;
}

// The live processes of a server's tree, each with its start identity:
// the server itself while it is still the recorded process, and everything
// below it.
std::vector<std::pair<pid_t, std::string>> server_tree(const MachineConnection& connection) {
  std::vector<std::pair<pid_t, std::string>> tree;
  auto leader = same_process(connection);
  if (leader && *leader) tree.emplace_back(static_cast<pid_t>(connection.pid), connection.process_start);
  for (pid_t below : descendants_of(static_cast<pid_t>(connection.pid))) {
    auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(below));
    if (identity && identity->has_value()) tree.emplace_back(below, (*identity)->process_start);
  }
  return tree;
}

// `signal` to each process of the tree that is still the one listed, and
// to the server's group while the server still leads it. A stopped
// process is continued after a SIGTERM, so that it can act on it.
void signal_tree(const std::vector<std::pair<pid_t, std::string>>& tree, const MachineConnection& connection,
                 int signal) {
  auto leader = same_process(connection);
  const auto pid = static_cast<pid_t>(connection.pid);
  const bool group = leader && *leader && ::getpgid(pid) == pid;
  for (const auto& [member, start] : tree) {
    auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(member));
    if (!identity || !identity->has_value() || (*identity)->process_start != start) continue;
    (void)::kill(member, signal);
    if (signal == SIGTERM) (void)::kill(member, SIGCONT);
  }
  if (group) {
    (void)::killpg(pid, signal);
    if (signal == SIGTERM) (void)::killpg(pid, SIGCONT);
  }
}

// Ends a server with everything it started: SIGTERM, up to the termination
// wait, then SIGKILL and the same wait again. Whether the server is gone.
asio::awaitable<bool> end_server_tree(const MachineConnection& connection) {
  const auto tree = server_tree(connection);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // Each await in this and its callers is a statement of its own, with no
  // braced list around it: written with the awaits inside conditions and a
  // loop over a braced list, g++ 12's optimised build resumed the caller's
  // frame into a trap, and the Release service died of SIGILL.
  for (int round = 0; round < 2; ++round) {
    const int signal = round == 0 ? SIGTERM : SIGKILL;
    signal_tree(tree, connection, signal);
    const auto deadline = AbandonClock::now() + kTerminationWait;
    while (!all_gone(tree) && AbandonClock::now() < deadline) {
      pause.expires_after(kTerminationPoll);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (all_gone(tree)) break;
  }
  auto alive = same_process(connection);
  co_return alive && !*alive;
}

// A server this opening started and never reached, or a running one it
// came back to that no longer takes a connection: it goes with everything
// it started, its end is journalled, and its files and the socket it may
// have linked are removed. Nothing of it stays behind for a later step to
// wait on.
asio::awaitable<void> abandon_started_server(NativeServerLease& lease) {
  lease.fresh = false;
  // Still there or not known: its record and files stay for the next check.
  const bool gone = co_await end_server_tree(lease.connection);
  if (!gone) co_return;
  if (lease.db)
    (void)machine_attempts::record_native_leader_exit(*lease.db, lease.dispatch_id, lease.host_generation,
                                                      lease.connection, "kernel_absence", std::nullopt);
  remove_ended_server_files(lease.socket);
}

}  // namespace

std::optional<ResumeTarget> resume_target(bool paused, const std::optional<std::string>& thread_id,
                                          const std::optional<std::string>& turn_id) {
  if (!paused || !thread_id || !turn_id) return std::nullopt;
  return ResumeTarget{*thread_id, *turn_id};
}

std::expected<MachineConnection, std::string> await_startup(vorlith_platform::ChildProcess& child,
                                                            std::string_view host_generation, const SessionDb& db,
                                                            std::string_view dispatch_id, std::string_view socket) {
  auto exited = child.check_exited();
  if (!exited) return std::unexpected(exited.error().message());
  if (*exited) return std::unexpected(std::string(kExitedDuringStartupText));
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(child.pid()));
  if (!identity) return std::unexpected(identity.error());
  if (!identity->has_value()) return std::unexpected(std::string(kDisappearedText));
  exited = child.check_exited();
  if (!exited) return std::unexpected(exited.error().message());
  if (*exited) return std::unexpected(std::string(kExitedDuringIdentityText));

  auto uuid = vorlith_core::uuid::new_v4();
  if (!uuid) return std::unexpected(uuid.error().message());
  MachineConnection connection{"machine-connection-" + vorlith_core::uuid::format_hyphenated(*uuid),
                               std::string(host_generation), static_cast<std::int32_t>(child.pid()),
                               (*identity)->process_start, (*identity)->session_id};
  if (!valid_utf8(socket)) return std::unexpected(std::string(kInvalidSocketPathText));
  if (auto ok = machine_attempts::validate_native_endpoint(db, dispatch_id, host_generation, connection, socket); !ok)
    return std::unexpected(ok.error().display());
  return connection;
}

std::expected<void, std::string> spawn_reaper(vorlith_platform::ChildProcess child) {
  auto owned = std::make_shared<vorlith_platform::ChildProcess>(std::move(child));
  auto thread = vorlith_platform::spawn_named_thread(std::string(kReaperThreadName), [owned] {
    // Its only waiter; the result is of no interest (the server's end is
    // seen through its identity), and the reaped child drops quietly.
    (void)owned->reap_raw();
  });
  if (!thread) return std::unexpected(thread.error().message());
  // The thread finishes on its own when the server ends.
  return {};
}

asio::awaitable<NativeServerResult> spawn_app_server(ServerCommand command, MachineAttempt launch,
                                                     NativeLaunchSettings settings,
                                                     NativeCommandObserver command_observer,
                                                     NativeDescendantObserver descendant_observer, bool allow_create,
                                                     SessionDb db) {
  const std::string dispatch_id = launch.payload.dispatch_id;
  const std::string host_generation = launch.host_generation;
  auto fail = [](std::string_view text) { return NativeServerResult(std::unexpect, std::string(text)); };

  auto open = machine_attempts::load_native_connection(db, dispatch_id, host_generation);
  if (!open) co_return fail(open.error().display());

  NativeServerLease lease;
  if (!open->has_value()) {
    const bool may_create = launch.phase == MachineAttemptPhase::preparing ||
                            launch.phase == MachineAttemptPhase::thread_ready ||
                            launch.phase == MachineAttemptPhase::paused;
    if (!allow_create || !may_create) co_return fail(kNoReplacementText);
    auto created = create_server(command, launch, settings, db);
    if (!created) co_return fail(created.error());
    lease.connection = std::move(created->connection);
    lease.socket = std::move(created->socket);
    lease.fresh = true;
  } else {
    const MachineConnection& recorded = **open;
    auto bound = machine_attempts::verify_native_socket_owner(db, dispatch_id, host_generation, recorded);
    if (!bound) co_return fail(bound.error().display());
    if (!bound->has_value()) co_return fail(kNoEndpointText);
    auto alive = same_process(recorded);
    if (!alive) co_return fail(alive.error());
    if (!*alive) co_return fail(kNotAliveText);
    lease.connection = recorded;
    lease.socket = **bound;
    lease.fresh = false;
  }
  lease.dispatch_id = dispatch_id;
  lease.host_generation = host_generation;
  lease.resume_target =
      resume_target(launch.phase == MachineAttemptPhase::paused, launch.thread_id, launch.turn_id);
  lease.db = db;

  // Connecting: the process must still be the recorded one before each
  // attempt; the socket may not be there yet while the server starts. A
  // running server's socket is there: one that does not take the
  // connection within the reattachment bound never will (it is stopped, or
  // hangs), and is ended rather than left for every later step to wait on.
  const auto deadline =
      std::chrono::steady_clock::now() + (lease.fresh ? connect_deadline() : reattach_bound());
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  const auto quick_until = std::chrono::steady_clock::now() + kQuickConnectWindow;
  app_server::AppServerConnection connection;
  for (;;) {
    auto alive = same_process(lease.connection);
    if (!alive) co_return fail(alive.error());
    if (!*alive) {
      if (!lease.fresh) co_return fail(kExitedBeforeConnectionText);
      std::string reason = with_stderr(kExitedBeforeConnectionText, server_directory_of(lease.socket));
      co_await abandon_started_server(lease);
      co_return fail(reason);
    }
    // A reattachment's attempt is cut at the bound; a new server's runs
    // to its own end, whose error is then the reason.
    std::optional<std::expected<app_server::AppServerConnection, std::string>> connected;
    if (lease.fresh) {
      auto connecting = app_server::connect_unix(lease.socket, lease.connection.pid);
      connected = co_await std::move(connecting);
    } else {
      auto connecting = app_server::connect_unix(lease.socket, lease.connection.pid);
      connected = co_await detail::before_deadline(deadline, std::move(connecting));
    }
    if (connected && *connected) {
      connection = std::move(**connected);
      break;
    }
    if (!connected || std::chrono::steady_clock::now() >= deadline) {
      if (!lease.fresh) {
        vorlith_core::log::warn(kRetentionLogTarget, "ending native server for {}: it does not answer",
                                lease.dispatch_id);
        co_await abandon_started_server(lease);
        co_return fail(kNotAnsweringText);
      }
      std::string reason = with_stderr(connected->error(), server_directory_of(lease.socket));
      co_await abandon_started_server(lease);
      co_return fail(reason);
    }
    pause.expires_after(std::chrono::steady_clock::now() < quick_until ? kQuickConnectPause : kConnectPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto alive = same_process(lease.connection);
  if (!alive) co_return fail(alive.error());
  if (!*alive) co_return fail(kIdentityChangedText);

  // Attaching: the observers before anything runs on the connection.
  if (auto ok = app_server::install_lifecycle_observer(connection, std::move(descendant_observer)); !ok)
    co_return fail(ok.error());
  if (auto ok = app_server::install_command_observer(connection, std::move(command_observer)); !ok)
    co_return fail(ok.error());
  if (!lease.fresh) {
    if (!valid_utf8(lease.socket)) co_return fail(kInvalidSocketPathText);
    if (auto ok = machine_attempts::record_native_socket_attached(db, dispatch_id, host_generation, lease.connection,
                                                                  lease.socket);
        !ok)
      co_return fail(ok.error().display());
  }
  auto scratch = server_scratch(lease.socket);
  if (!scratch) co_return fail(scratch.error());
  auto controller = app_server::take_server_requests(std::move(connection));
  if (!controller) co_return fail(controller.error().display());
  if (auto ok = app_server::bind_server_scratch(*controller, *scratch); !ok) co_return fail(ok.error().display());
  co_return NativeServerHandle{std::move(*controller), std::move(lease)};
}

asio::awaitable<NativeServerResult> launch_codex_server(SessionDb db, NativeLaunchSettings settings,
                                                        NativeCommandObserver command_observer,
                                                        NativeDescendantObserver descendant_observer,
                                                        MachineAttempt launch) {
  // Named before the co_await: g++ 12 frees a temporary aggregate built
  // inside a co_await expression from the wrong place.
  ServerCommand command{std::string(kProgram)};
  auto opening = spawn_app_server(std::move(command), std::move(launch), std::move(settings),
                                  std::move(command_observer), std::move(descendant_observer), true, std::move(db));
  co_return co_await std::move(opening);
}

// ---------------------------------------------------------------- retention

namespace {

// "/tmp/mhc-<euid>-<32 lower-case hex>", exactly.
bool private_server_directory_name(std::string_view dir) {
  const std::string prefix = "/tmp/mhc-" + std::to_string(::geteuid()) + "-";
  if (!dir.starts_with(prefix) || dir.size() != prefix.size() + 32) return false;
  for (char c : dir.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes `name` under the directory `parent_fd`: a directory with
// everything in it, anything else (a link included) as the entry itself.
// Never opens through a link; gives up below 64 levels.
void remove_entry_at(int parent_fd, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlinkat(parent_fd, name, 0);
    return;
  }
  if (depth >= 64) return;
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return;
  }
  // Collected first: removing while the stream is read may skip entries.
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name != "." && entry_name != "..") entries.emplace_back(entry_name);
  }
  for (const auto& entry : entries) remove_entry_at(::dirfd(stream), entry.c_str(), depth + 1);
  ::closedir(stream);
  (void)::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

using RetentionClock = std::chrono::steady_clock;

asio::awaitable<bool> wait_child_exit(vorlith_platform::ChildProcess& child, RetentionClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto exited = child.check_exited();
    if (!exited) co_return false;
    if (*exited) co_return true;
    if (RetentionClock::now() >= deadline) co_return false;
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The connection's own process, when it has one: 300 ms to exit, then
// SIGKILL and 300 ms more. A native server's connection has none.
asio::awaitable<void> stop_owned_process(app_server::AppServerConnection& connection, RetentionResult& result) {
  auto& child = connection.process().child;
  if (!child) co_return;
  auto exited = co_await wait_child_exit(*child, RetentionClock::now() + std::chrono::milliseconds(300));
  if (exited) {
    result.leader_exited = true;
    co_return;
  }
  result.force_killed = true;
  (void)child->kill(SIGKILL);
  result.leader_exited = co_await wait_child_exit(*child, RetentionClock::now() + std::chrono::milliseconds(300));
}

asio::awaitable<void> stop_task(app_server::BackgroundTask& slot, RetentionResult& result) {
  if (slot.empty()) co_return;
  const bool ended = co_await app_server::stop_background_task(std::move(slot));
  if (!ended) result.io_drained = false;
}

// Shuts the connection down and drops the lease (whose own rule then runs
// once more).
asio::awaitable<RetentionResult> shut_down(NativeServerHandle handle) {
  RetentionResult result;
  auto& connection = handle.controller.connection();
  const auto& child = connection.process().child;
  const std::string pid = child ? "Some(" + std::to_string(child->pid()) + ")" : std::string("None");
  vorlith_core::log::info(kShutdownLogTarget, "[codex-app-server] shutdown begin pid={}", pid);
  connection.release_outgoing();
  co_await stop_task(connection.transport_task(), result);
  co_await stop_owned_process(connection, result);
  co_await stop_task(connection.reader_task(), result);
  co_await stop_task(connection.extra_task(), result);
  vorlith_core::log::info(kShutdownLogTarget, "[codex-app-server] shutdown done pid={} force_killed={}", pid,
                          result.force_killed);
  {
    // The rest of the connection, then the lease.
    NativeServerHandle released = std::move(handle);
  }
  co_return result;
}

// The server and what it started: SIGTERM, then up to 3 seconds for it to
// be gone, then SIGKILL; then its end journalled and its files (and the
// socket it may have linked) removed. False when it is still there or
// could not be inspected (it stays retained).
asio::awaitable<bool> terminate_server(const NativeServerLease& lease) {
  const bool gone = co_await end_server_tree(lease.connection);
  if (!gone) co_return false;
  machine_seam("retention.before_leader_exit");
  (void)machine_attempts::record_native_leader_exit(*lease.db, lease.dispatch_id, lease.host_generation,
                                                    lease.connection, "kernel_absence", std::nullopt);
  remove_ended_server_files(lease.socket);
  co_return true;
}

// Whether the server still answers on the connection: any response to a
// cheap request within the bound, an error included. A connection that
// has closed answers nothing.
asio::awaitable<bool> still_answers(NativeServerHandle& handle) {
  const auto bound = answer_bound();
  auto response = co_await handle.controller.connection().request("thread/loaded/list", nlohmann::json::object(), bound);
  co_return response.has_value();
}

bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Steps 3 and 4 of the decision: whether a server with a turn behind it is
// proven idle and still exactly the dispatch's one open process.
asio::awaitable<bool> proven_idle(NativeServerHandle& handle) {
  const auto& lease = handle.lease;
  auto first = machine_attempts::load_machine_attempt(*lease.db, lease.dispatch_id);
  if (!first) co_return false;
  if (first->host_generation != lease.host_generation || !first->processes_stopped || !first->thread_id ||
      !first->turn_id)
    co_return false;
  vorlith_codex::controller::CodexTaskIdentity boundary{*first->thread_id, *first->turn_id};
  auto inspection = handle.controller.inspect_idle(std::move(boundary), first->payload.cwd);
  auto idle = co_await idle_inspection_deadline(std::move(inspection));
  if (!idle || !*idle) {
    vorlith_core::log::warn(kRetentionLogTarget, "retaining native server for {}: whole-server idle state is not verified",
                            lease.dispatch_id);
    co_return false;
  }
  auto second = machine_attempts::load_machine_attempt(*lease.db, lease.dispatch_id);
  if (!second) co_return false;
  const bool unchanged = second->host_generation == first->host_generation && second->phase == first->phase &&
                         same_optional(second->thread_id, first->thread_id) &&
                         same_optional(second->turn_id, first->turn_id) && second->processes_stopped &&
                         same_optional(second->client_message_id, first->client_message_id);
  if (!unchanged) co_return false;
  auto open = machine_attempts::load_native_connection(*lease.db, lease.dispatch_id, lease.host_generation);
  co_return open && open->has_value() && **open == lease.connection;
}

asio::awaitable<void> retire(MachineAttempt launch, SessionDb db) {
  const std::string dispatch_id = launch.payload.dispatch_id;
  const std::string host_generation = launch.host_generation;
  if (!check_previous_connection(db, dispatch_id, host_generation)) co_return;
  ServerCommand command{std::string(kProgram)};
  NativeLaunchSettings settings{launch.payload.cwd};
  auto opening = spawn_app_server(std::move(command), std::move(launch), std::move(settings),
                                  retirement_command_observer(), retirement_descendant_observer(), false,
                                  std::move(db));
  auto opened = co_await std::move(opening);
  if (!opened) co_return;
  const auto deadline = RetentionClock::now() + kRetirementInitialize;
  auto initializing = opened->controller.initialize();
  auto initialized = co_await detail::before_deadline(deadline, std::move(initializing));
  // Not answered in time: a server that does not answer its initialization
  // can never be proven idle, so every later retirement would wait on it
  // the same way, and the service's stop with it. Its attempt is finished:
  // nothing in it is kept for anyone, and it is ended.
  const Reach reach = initialized && *initialized ? Reach::unknown : Reach::lost;
  (void)co_await manage_retention(std::move(*opened), reach);
}

}  // namespace

void remove_server_directory(const std::string& socket) {
  const std::filesystem::path path(socket);
  const std::string dir = path.parent_path().string();
  const std::string name = path.filename().string();
  if (!private_server_directory_name(dir) || name.empty() || name == "." || name == "..") return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 07777) == 0700;
  if (ours) {
    struct stat entry {};
    if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(entry.st_mode))
      (void)::unlinkat(fd, name.c_str(), 0);
    const std::string stderr_name(kServerStderrName);
    if (::fstatat(fd, stderr_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(entry.st_mode))
      (void)::unlinkat(fd, stderr_name.c_str(), 0);
    remove_entry_at(fd, "scratch", 0);
  }
  ::close(fd);
  // Fails, harmlessly, when anything else is left in it.
  if (ours) (void)::rmdir(dir.c_str());
}

void remove_ended_server_files(const std::string& socket) {
  remove_linked_socket(socket);
  remove_server_directory(socket);
}

NativeCommandObserver retirement_command_observer() {
  return [](const std::string&, const std::string&, const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string(kRetirementCommandText));
  };
}

NativeDescendantObserver retirement_descendant_observer() {
  return [](const std::string&, const nlohmann::json&) -> std::expected<void, std::string> { return {}; };
}

asio::awaitable<RetentionResult> manage_retention(NativeServerHandle handle, Reach reach) {
  if (!handle.lease.db) {
    co_return co_await shut_down(std::move(handle));
  }
  bool terminate = nothing_to_keep(handle.lease);
  // A thread holding a message too large to read can never be read back,
  // so nothing on the server can be reconciled or proven idle: kept, it
  // would only stand in the way of the next dispatch.
  if (!terminate && handle.controller.events().any_dropped()) {
    vorlith_core::log::warn(kRetentionLogTarget, "ending native server for {}: it sent a message too large to read",
                            handle.lease.dispatch_id);
    terminate = true;
  }
  if (!terminate && reach == Reach::unknown) {
    const bool idle = co_await proven_idle(handle);
    terminate = idle;
  }
  // Kept for a later retirement only while it can still be reached: a
  // server that no longer answers would hold the service open for good,
  // with nothing left that could ever settle it.
  if (!terminate) {
    bool answers = false;
    if (reach != Reach::lost) {
      answers = co_await still_answers(handle);
    }
    if (!answers) {
      vorlith_core::log::warn(kRetentionLogTarget, "ending native server for {}: it no longer answers",
                              handle.lease.dispatch_id);
      terminate = true;
    }
  }
  bool ended = false;
  if (terminate) {
    ended = co_await terminate_server(handle.lease);
  }
  RetentionResult result = co_await shut_down(std::move(handle));
  result.server_ended = ended;
  co_return result;
}

asio::awaitable<void> retire_server(MachineAttempt launch, SessionDb db) {
  const auto deadline = RetentionClock::now() + kRetirementLimit;
  auto retiring = retire(std::move(launch), std::move(db));
  (void)co_await detail::before_deadline(deadline, std::move(retiring));
}

#if defined(VORLITH_TEST_SEAMS)
void set_after_spawn_for_tests(std::function<void(pid_t)> hook) {
  std::lock_guard lock(g_seam_mutex);
  g_after_spawn = std::move(hook);
}
void set_connect_deadline_for_tests(std::chrono::milliseconds deadline) {
  g_test_connect_deadline.store(deadline.count());
}
#endif

}  // namespace native_connection

namespace {

// The opening, whose controller then hides `hidden` from its threads. The
// paths are the frame's own: the launcher may be gone before it resumes.
asio::awaitable<NativeServerResult> hiding(std::vector<std::string> hidden,
                                           asio::awaitable<NativeServerResult> opening) {
  auto opened = co_await std::move(opening);
  if (opened) opened->controller.hide_paths(std::move(hidden));
  co_return opened;
}

}  // namespace

asio::awaitable<NativeServerResult> NativeServerLauncher::operator()(NativeLaunchSettings settings,
                                                                     NativeCommandObserver command_observer,
                                                                     NativeDescendantObserver descendant_observer,
                                                                     MachineAttempt launch) const {
  return hiding(hidden_paths, native_connection::launch_codex_server(db, std::move(settings),
                                                                     std::move(command_observer),
                                                                     std::move(descendant_observer), std::move(launch)));
}

// ------------------------------------------------------------------- lease

NativeServerLease::NativeServerLease(NativeServerLease&& other) noexcept
    : dispatch_id(std::move(other.dispatch_id)),
      host_generation(std::move(other.host_generation)),
      connection(std::move(other.connection)),
      socket(std::move(other.socket)),
      resume_target(std::move(other.resume_target)),
      db(std::move(other.db)),
      fresh(std::exchange(other.fresh, false)) {}

NativeServerLease& NativeServerLease::operator=(NativeServerLease&& other) noexcept {
  if (this != &other) {
    drop();
    dispatch_id = std::move(other.dispatch_id);
    host_generation = std::move(other.host_generation);
    connection = std::move(other.connection);
    socket = std::move(other.socket);
    resume_target = std::move(other.resume_target);
    db = std::move(other.db);
    fresh = std::exchange(other.fresh, false);
  }
  return *this;
}

NativeServerLease::~NativeServerLease() { drop(); }

void NativeServerLease::drop() noexcept {
  if (!fresh || !db) return;
  try {
    // Decided while the lease still counts as this opening's own.
    const bool terminate = native_connection::nothing_to_keep(*this);
    fresh = false;
    if (terminate) native_connection::signal_recorded(connection);
  } catch (...) {
    // A lease drop never throws; a poisoned database leaves the server be.
    fresh = false;
  }
}

}  // namespace vorlith_machine::machine_runtime
