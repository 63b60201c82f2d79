#pragma once
// The terminals of the canvas, for the host's terminal methods and for the
// agent alike: create, write, resize, kill, detach and generation here;
// reading in read.hpp, pane capture in capture.hpp.
//
// The owner of every terminal of the host: the cloud terminals, each driven
// by a task of the cloud PTY runtime, and the local ones held by the
// `PtyManager`. Only the protocol thread touches it, so it takes no lock;
// the cloud tasks share with it atomic cells and a command channel only.
//
// A terminal is named by its tile id. Its generation token names one
// incarnation of it, so that a write or a kill meant for an earlier
// terminal behind the same id is refused.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlith_pty/event_sink.hpp"
#include "vorlith_pty/manager.hpp"

namespace vorlith_pty {
class PtyManager;
struct PtyCreationIdentity;
struct TmuxIdentity;
}  // namespace vorlith_pty

namespace vorlith_terminal {

// ---- cloud terminals

struct CloudPtyCommand {
  struct Input {
    std::string bytes;
  };
  struct Resize {
    std::uint16_t cols = 2;
    std::uint16_t rows = 2;
  };
  struct Detach {};
  struct Kill {};
  std::variant<Input, Resize, Detach, Kill> command;
};

// Unbounded; sending never blocks. Once the task has closed its end, a send
// gives the command back.
class CloudCommandChannel {
 public:
  std::optional<CloudPtyCommand> send(CloudPtyCommand command);
  // The next command, or none when nothing is queued.
  std::optional<CloudPtyCommand> try_receive();
  // Closing also forgets the wake-up hook.
  void close();
  bool closed() const;
  // Called after every accepted send, on the sender's thread and outside the
  // channel's lock, so a task waiting for commands can resume; it must only
  // schedule work, never run the task. Set by the task before it first
  // waits; an empty hook removes it.
  void set_wake(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::deque<CloudPtyCommand> queue_;
  std::shared_ptr<const std::function<void()>> wake_;
  bool closed_ = false;
};

enum class CloudAuthMode : std::uint8_t { Byok, Other };

// Byok when the text, trimmed, is exactly "byok"; Other for any other text.
std::optional<CloudAuthMode> cloud_auth_mode(const std::optional<std::string>& text);

// The tmux session name (else the id) with every character but ASCII
// letters, digits, "_" and "-" replaced by "_", cut after 64 characters;
// "vorlith-cloud" when nothing is left.
std::string remote_session_key(std::string_view id, const std::optional<std::string>& tmux_session_name);

struct CloudPtyCells {
  std::atomic<std::uint32_t> pid{0};
  std::atomic<std::uint16_t> cols{2};
  std::atomic<std::uint16_t> rows{2};
  std::atomic<bool> stop{false};
};

struct CloudPtySession {
  std::string incarnation;
  std::optional<std::string> agent_type;
  std::shared_ptr<CloudPtyCells> cells;
  std::shared_ptr<CloudCommandChannel> commands;
};

// What one cloud terminal's task is started with. The access token is a
// credential: it is handed on and never written to a log line.
struct CloudPtyTask {
  std::string tile_id;
  std::string cwd;
  std::string remote_session_key;
  std::optional<std::string> agent_type;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> access_token;
  std::optional<CloudAuthMode> auth_mode;
  std::shared_ptr<CloudPtyCells> cells;
  std::shared_ptr<CloudCommandChannel> commands;
  vorlith_pty::SharedEventSink sink;
};

// Where cloud terminal tasks run. The host never waits for a task; a task
// reports its own failures.
class CloudPtyRuntime {
 public:
  virtual ~CloudPtyRuntime() = default;
  virtual void spawn(CloudPtyTask task) = 0;
};

// The runtime of a host that has no cloud terminals: each task fails at
// once, the way a task that cannot reach the cloud does: it logs why, closes
// its command channel and reports the terminal's exit.
std::shared_ptr<CloudPtyRuntime> unavailable_cloud_pty_runtime();

// The canonical directory of a cloud terminal's working directory.
std::expected<std::string, std::string> resolve_workspace_cwd(std::string_view cwd);

// The working directory of a terminal whose creator named none: the user's
// home directory (HOME when set and not empty, else the account's), else
// "/".
std::string default_cwd();

// ---- the authority

struct CreateTerminalRequest {
  std::string id;
  std::string cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> tmux_session_name;
  std::optional<std::string> agent_type;
  std::optional<std::string> runtime;
  std::optional<std::string> cloud_auth_mode;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_access_token;
};

// The router's terminal subsystem: the terminals themselves and the ids
// created through pty_create that were not since detached or killed. The
// manager is made on first use: finding tmux runs a program, which the
// handshake should not wait for. Dropping it hands supervised sessions to
// durable restart cleanup and ends the others.
class TerminalAuthority {
 public:
  TerminalAuthority();
  explicit TerminalAuthority(std::shared_ptr<CloudPtyRuntime> cloud_runtime,
                             vorlith_pty::PtyManagerOptions manager_options = {});
  TerminalAuthority(const TerminalAuthority&) = delete;
  TerminalAuthority& operator=(const TerminalAuthority&) = delete;
  ~TerminalAuthority();

  // ---- routed ids
  std::size_t routed_count() const { return routed_.size(); }
  void add_routed(const std::string& id) { routed_.insert(id); }
  void remove_routed(const std::string& id) { routed_.erase(id); }
  void clear_routed() { routed_.clear(); }
  const std::set<std::string>& routed_ids() const { return routed_; }

  // ---- work that watches a tile's terminal
  // `stop` is set when the terminal of `id` is replaced or ends; a flag
  // whose work has gone is dropped.
  void watch_tile(const std::string& id, const std::shared_ptr<std::atomic<bool>>& stop);
  void stop_tile_watchers(const std::string& id);

  // detach_all_terminals.
  std::expected<void, std::string> detach_all();

  vorlith_pty::PtyManager& manager();
  bool has_manager() const { return manager_ != nullptr; }
  // The manager when it has been made; queries do not make it.
  vorlith_pty::PtyManager* existing_manager() const { return manager_.get(); }

  std::map<std::string, CloudPtySession>& cloud_sessions() { return cloud_sessions_; }
  const std::map<std::string, CloudPtySession>& cloud_sessions() const { return cloud_sessions_; }
  CloudPtyRuntime& cloud_runtime() { return *cloud_runtime_; }

 private:
  std::map<std::string, CloudPtySession> cloud_sessions_;
  std::unique_ptr<vorlith_pty::PtyManager> manager_;
  std::set<std::string> routed_;
  std::multimap<std::string, std::weak_ptr<std::atomic<bool>>> tile_watchers_;
  std::shared_ptr<CloudPtyRuntime> cloud_runtime_;
  vorlith_pty::PtyManagerOptions manager_options_;
};

// ---- generations and identities

// "tg1_" and the lower-case hex SHA-256 of "vorlith-terminal-generation-v1",
// NUL, the kind word, NUL and the identity.
std::string generation_token(std::string_view kind, std::string_view identity);

std::optional<std::string> terminal_generation(const TerminalAuthority& authority, const std::string& id);
std::optional<vorlith_pty::PtyCreationIdentity> terminal_process_identity(const TerminalAuthority& authority,
                                                                          const std::string& id);
std::optional<vorlith_pty::TmuxIdentity> terminal_tmux_identity(const TerminalAuthority& authority,
                                                               const std::string& id);

// How long writing one request's input may take before it is given up.
inline constexpr std::chrono::milliseconds kTerminalWriteDeadline{5000};

// The terminal behind the id is not the generation the writer named (or
// there is none); nothing was written.
struct GenerationChanged {};
using TerminalInputError = std::variant<GenerationChanged, std::string>;

// Every byte, or an error; a write that fails half-way leaves the bytes
// already accepted in the PTY. With an expected generation the terminal is
// checked against it first, on the same lookup that finds its writer.
std::expected<void, TerminalInputError> write_terminal_input(TerminalAuthority& authority, const std::string& id,
                                                             std::string_view bytes,
                                                             const std::optional<std::string>& expected_generation);
std::expected<void, std::string> kill_terminal(TerminalAuthority& authority, const std::string& id);
void close_cloud_terminal(TerminalAuthority& authority, const std::string& id);
std::expected<void, std::string> detach_all_terminals(TerminalAuthority& authority);

// A cloud terminal keeps at least 2 columns and rows; a local one gets the
// size as given.
std::expected<void, std::string> resize_terminal(TerminalAuthority& authority, const std::string& id,
                                                 std::uint16_t cols, std::uint16_t rows);
// Lets go of one terminal and leaves it running: a cloud task is told to
// detach, a tmux session is left to tmux.
std::expected<void, std::string> detach_terminal(TerminalAuthority& authority, const std::string& id);
// The child's pid, or the remote process's once the cloud task knows it.
std::optional<std::uint32_t> terminal_pid(const TerminalAuthority& authority, const std::string& id);

// Where the coding agent running in a terminal is to be looked for.
struct CloudAgentType {
  std::optional<std::string> agent_type;  // as its creation named it
};
struct TmuxSessionPane {
  std::string session_name;
};
struct ChildProcess {
  std::uint32_t pid = 0;
};
using AgentSource = std::variant<std::monostate, CloudAgentType, TmuxSessionPane, ChildProcess>;
AgentSource terminal_agent_source(const TerminalAuthority& authority, const std::string& id);

std::expected<void, std::string> create_terminal(TerminalAuthority& authority, const CreateTerminalRequest& request,
                                                 const vorlith_pty::SharedEventSink& sink);

}  // namespace vorlith_terminal
