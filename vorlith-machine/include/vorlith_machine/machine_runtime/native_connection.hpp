#pragma once
// A dispatch's own app-server process. Every dispatch talks to a `codex
// app-server` of its own, listening on a socket in a private directory
// under /tmp. Opening it either reattaches to the process the journal
// records as the dispatch's open connection (after proving it is still that
// process) or, while the attempt may still start one, creates the
// directory, starts the process, confirms it survived its start and
// journals it before the first connection attempt. Either way the result
// is a connected controller with the dispatch's observers installed, and a
// lease that remembers which process belongs to the dispatch.
//
// The process is not the connection's: a reaper thread of its own waits
// for it, so it outlives both the connection and a restart of the service.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/process.hpp"
#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_connections.hpp"

namespace vorlith_machine::machine_runtime {

using machine_attempts::MachineConnection;

// What a dispatch's launch settings give its server: the directory it runs in.
struct NativeLaunchSettings {
  std::string cwd;
};

// The dispatch's command observer: the owner of each command the server
// runs, recorded before the command runs.
using NativeCommandObserver = vorlith_codex::app_server::CommandObserver;
// The dispatch's descendant observer: the server's thread and turn
// notifications.
using NativeDescendantObserver = vorlith_codex::app_server::LifecycleObserver;

// (thread id, turn id) of a paused turn to resume.
using ResumeTarget = std::pair<std::string, std::string>;

// What the dispatch owns besides its connection. Dropping a lease of a
// server this opening started terminates that server when the attempt, as
// the journal now has it, shows that nothing of it is to be kept: it never
// got a turn (preparing, thread_ready, aborted, paused_before_start), or
// it paused at exactly the resume target with its processes stopped.
class NativeServerLease {
 public:
  NativeServerLease() = default;
  NativeServerLease(NativeServerLease&& other) noexcept;
  NativeServerLease& operator=(NativeServerLease&& other) noexcept;
  NativeServerLease(const NativeServerLease&) = delete;
  NativeServerLease& operator=(const NativeServerLease&) = delete;
  ~NativeServerLease();

  std::string dispatch_id;
  std::string host_generation;
  MachineConnection connection;
  std::string socket;
  std::optional<ResumeTarget> resume_target;
  std::optional<machine_attempts::SessionDb> db;
  // This opening started the process (false: it reattached).
  bool fresh = false;

 private:
  void drop() noexcept;
};

// A dispatch's opened server: the controller (connection, observers
// installed, scratch bound, server requests and exit signal taken) and the
// lease.
struct NativeServerHandle {
  vorlith_codex::app_server::CodexController controller;
  NativeServerLease lease;
};

using NativeServerResult = std::expected<NativeServerHandle, std::string>;

// The shared launcher the service hands to the machine service; each
// dispatch calls it once, from any worker. The opening runs on the calling
// coroutine's executor, which must run one handler at a time.
struct NativeServerLauncher {
  machine_attempts::SessionDb db;
  // What no thread of a dispatch may read (the service's data root, with
  // every profile's secrets and worktrees): bound to each opened server's
  // controller, whose workspace-write threads hide it.
  std::vector<std::string> hidden_paths = {};

  boost::asio::awaitable<NativeServerResult> operator()(NativeLaunchSettings settings,
                                                        NativeCommandObserver command_observer,
                                                        NativeDescendantObserver descendant_observer,
                                                        machine_attempts::MachineAttempt launch) const;
};

namespace native_connection {

inline constexpr std::string_view kProgram = "codex";
inline constexpr std::chrono::seconds kConnectDeadline{10};
// Connect attempts are 2 ms apart for the first quarter second, 50 ms
// after: a server that listens within milliseconds is reached then, not
// after a whole pause, and an attempt (a process check and an lstat)
// costs far less than the pause.
inline constexpr std::chrono::milliseconds kQuickConnectPause{2};
inline constexpr std::chrono::milliseconds kQuickConnectWindow{250};
inline constexpr std::chrono::milliseconds kConnectPause{50};
inline constexpr std::string_view kReaperThreadName = "vorlith-native-reaper";
// The server's standard error goes to this file of its private directory;
// the end of it, at most this many bytes, is added to a failed start's
// reason so that the user reads why the server gave up.
inline constexpr std::string_view kServerStderrName = "server-stderr";
inline constexpr std::size_t kStderrTailBytes = 2000;

inline constexpr std::string_view kNoReplacementText = "uncertain execution cannot create a replacement native server";
inline constexpr std::string_view kNoEndpointText = "previous native server has no reconnectable endpoint";
inline constexpr std::string_view kNotAliveText = "original native server is no longer alive";
inline constexpr std::string_view kNotAnsweringText = "original native server does not answer; it was ended";
inline constexpr std::string_view kExitedDuringStartupText = "native server exited during startup";
inline constexpr std::string_view kDisappearedText = "native server disappeared during startup";
inline constexpr std::string_view kExitedDuringIdentityText = "native server exited during identity inspection";
inline constexpr std::string_view kInvalidSocketPathText = "invalid socket path";
inline constexpr std::string_view kExitedBeforeConnectionText = "native server exited before connection";
inline constexpr std::string_view kIdentityChangedText = "native server identity changed during connection";
inline constexpr std::string_view kNoSocketParentText = "native socket has no parent";
inline constexpr std::string_view kScratchChangedText = "native scratch directory changed";

// The program to start; the opening fills in the rest.
struct ServerCommand {
  std::string program;
};

// The launcher's call: "codex" from the search path, creation allowed.
boost::asio::awaitable<NativeServerResult> launch_codex_server(machine_attempts::SessionDb db,
                                                               NativeLaunchSettings settings,
                                                               NativeCommandObserver command_observer,
                                                               NativeDescendantObserver descendant_observer,
                                                               machine_attempts::MachineAttempt launch);

// Reattaches to the dispatch's recorded server or, with `allow_create` and
// an attempt that never ran a turn (or paused), starts a new one; then
// connects within 10 seconds and attaches the observers.
boost::asio::awaitable<NativeServerResult> spawn_app_server(ServerCommand command,
                                                            machine_attempts::MachineAttempt launch,
                                                            NativeLaunchSettings settings,
                                                            NativeCommandObserver command_observer,
                                                            NativeDescendantObserver descendant_observer,
                                                            bool allow_create, machine_attempts::SessionDb db);

// Confirms that a just started server is alive, reads its identity and
// journals it with its socket (machine_connection_opened, then
// machine_socket_bound).
std::expected<MachineConnection, std::string> await_startup(vorlith_platform::ChildProcess& child,
                                                            std::string_view host_generation,
                                                            const machine_attempts::SessionDb& db,
                                                            std::string_view dispatch_id, std::string_view socket);

// Hands the server to the thread "vorlith-native-reaper", its only waiter,
// which reaps it when it ends. Fails only when no thread can be started
// (the child is then killed and reaped with its handle).
std::expected<void, std::string> spawn_reaper(vorlith_platform::ChildProcess child);

// What shutting a server's connection down found: the connection's own
// process (never a native server's: its reaper owns it) exited, needed
// SIGKILL, and every background task ended in time.
struct RetentionResult {
  bool leader_exited = false;
  bool force_killed = false;
  bool io_drained = true;
  // The step ended the server with everything it started, and journalled
  // its end.
  bool server_ended = false;
};

inline constexpr std::chrono::seconds kIdleInspectionBound{5};
inline constexpr std::chrono::seconds kTerminationWait{3};
inline constexpr std::chrono::milliseconds kTerminationPoll{20};
inline constexpr std::chrono::seconds kRetirementLimit{12};
inline constexpr std::chrono::seconds kRetirementInitialize{3};
inline constexpr std::string_view kRetirementCommandText = "retirement does not admit command ownership";
inline constexpr std::string_view kRetentionLogTarget = "vorlith_host::machine_runtime::native_connection";
inline constexpr std::string_view kShutdownLogTarget = "vorlith_codex::app_server";

// A server is kept for a later retirement only while it still answers:
// within this bound, to a request it answers at once when it runs.
inline constexpr std::chrono::seconds kAnswerBound{5};
// A running server takes a connection at once: one that has not within
// this bound when it is reattached is ended. Short enough that a
// retirement still ends it within its own limit.
inline constexpr std::chrono::seconds kReattachBound{3};

// What the dispatch knows of the server's answers when it is done with it:
// nothing (it is asked), or that it stopped answering.
enum class Reach { unknown, lost };

// Done with a server: terminates it when nothing in it can still need the
// dispatch (it never got past its first turn, or it is proven idle and
// still the dispatch's only open process), or when it no longer answers
// (its connection closed, or no answer within the bound); else leaves it
// running for a later retirement. Either way the connection is shut down.
boost::asio::awaitable<RetentionResult> manage_retention(NativeServerHandle handle, Reach reach = Reach::unknown);

// A retained server of a finished dispatch: its previous connection
// checked, the server reattached and initialized (3 seconds), then the
// retention step; all within 12 seconds. A server that takes no connection
// or does not answer its initialization in time is ended. Never fails; a
// failure ends it.
boost::asio::awaitable<void> retire_server(machine_attempts::MachineAttempt launch, machine_attempts::SessionDb db);

// The observers a retirement attaches: commands refused, notifications
// accepted and not recorded.
NativeCommandObserver retirement_command_observer();
NativeDescendantObserver retirement_descendant_observer();

// Removes the socket, its directory's "scratch" tree and the directory,
// but only when the directory is exactly one of our private server
// directories (/tmp/mhc-<euid>-<32 lower-case hex>), a real directory we
// own with mode 0700; links inside are removed, never followed.
void remove_server_directory(const std::string& socket);

// What a server that has ended leaves: its private directory (as
// remove_server_directory) and the socket it linked from `socket`, with
// that socket's lock, when the link is one of this user's.
void remove_ended_server_files(const std::string& socket);

// The pair when `paused` and both ids are known.
std::optional<ResumeTarget> resume_target(bool paused, const std::optional<std::string>& thread_id,
                                          const std::optional<std::string>& turn_id);

// Called with the new server's pid right after it was spawned, before its
// start is confirmed. Empty clears it.
void set_after_spawn_for_tests(std::function<void(pid_t)> hook);
// A new server's socket is waited for this long instead of kConnectDeadline:
// a server that never listens is given up the same way at any length, and a
// short one spares a test that starts several of them. Zero restores it.
void set_connect_deadline_for_tests(std::chrono::milliseconds deadline);

}  // namespace native_connection
}  // namespace vorlith_machine::machine_runtime
