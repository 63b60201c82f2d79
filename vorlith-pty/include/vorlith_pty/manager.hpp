#pragma once
// The host's local terminal sessions, one per tile: a PTY whose child is the
// user's shell behind the launch gate (raw) or a tmux client attached to the
// tmux session named like the tile (tmux-backed). Nothing here is signalled
// by pid alone: children are compared by their process identity, tmux
// sessions by their incarnation.
//
// The manager holds no lock of its own; its owner serialises every call.
// Reader threads share only each session's `events_suppressed` flag and the
// event sink.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_pty/event_sink.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace vorlith_pty {

struct PtyCreateRequest {
  std::string cwd;
  std::optional<std::string> tmux_session_name;
  std::optional<std::string> agent_type;
  bool operator==(const PtyCreateRequest&) const = default;
};

struct TmuxIncarnationPlan {
  std::string incarnation;
  // True: the tmux session exists and carries this incarnation.
  bool attach_existing = false;
};

struct WallTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const WallTime&) const = default;
};

struct PtyCreationIdentity {
  std::string process_start;
  std::string cwd;
  std::optional<std::string> agent_type;
  WallTime created_wall_time;
};

struct TmuxIdentity {
  std::string session_name;
  std::string incarnation;
  bool operator==(const TmuxIdentity&) const = default;
};

// One session as a keystroke meets it: what its generation is derived from
// and where its input goes, read in one lookup. The identities are what
// `is_tmux_backed`, `tmux_identity` and `process_identity` answer; the
// writer is the session's own descriptor (-1 once closed), valid until the
// manager next changes.
struct PtySessionView {
  bool tmux_backed = false;
  std::optional<TmuxIdentity> tmux;
  std::optional<PtyCreationIdentity> process;
  int writer = -1;
};

struct PendingTmuxTermination {
  std::string session_name;
  std::string incarnation;
};

// Whether the child runs: its pid while it does, none once it has exited.
std::expected<std::optional<std::uint32_t>, std::string> pty_child_status(vorlith_platform::ChildProcess& child);

// True once the child has exited, waiting about one second for it.
std::expected<bool, std::string> wait_child_exit(vorlith_platform::ChildProcess& child);

// One PTY session. Taken out of the manager's table before any teardown.
class PtySession {
 public:
  PtySession() = default;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // A session that was not closed is terminated first; a launch gate file
  // still recorded is removed.
  ~PtySession();

  bool live() const { return !closed && writer.valid() && master.valid(); }

  // Ends this host's use of the PTY; a tmux session keeps running.
  void detach_client();
  // Signals the child's process group and the child, closes the PTY and
  // waits for the child.
  void terminate();
  // Closes the PTY and waits, sending no signal.
  void release();
  // Lets go of the PTY without any signal or tmux command; the child and
  // its tmux session stay for a later host run to clean up.
  void hand_off();

  std::optional<std::string> tmux_session_name;
  std::optional<std::filesystem::path> launch_gate_path;
  vorlith_platform::ChildProcess child;
  std::shared_ptr<std::atomic<bool>> events_suppressed = std::make_shared<std::atomic<bool>>(false);
  vorlith_platform::UniqueFd writer;
  vorlith_platform::UniqueFd master;
  std::optional<vorlith_platform::ThreadHandle> reader_thread;
  // Closing it wakes the reader, which then lets go of its copy of the master.
  vorlith_platform::UniqueFd reader_wake;
  vorlith_platform::UniqueFd launch_gate_fd;
  bool closed = false;
  bool tmux_backed = false;

 private:
  void close_pty_and_gate();
  void wait_for_reader(std::chrono::milliseconds limit);
  bool handed_off_ = false;
};

struct PtyManagerOptions {
  // The executable started in gate mode; empty means this process's own.
  std::filesystem::path gate_executable;
  // Whether tmux can be used; none means `which tmux` decides.
  std::optional<bool> tmux_available;
  // The monotonic clock the coalescing rule reads.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
};

class PtyManager {
 public:
  explicit PtyManager(PtyManagerOptions options = {});
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;
  // Hands supervised sessions to durable restart cleanup, then drops every
  // session (terminating the ones that are not closed).
  ~PtyManager();

  std::expected<void, std::string> create_session(const std::string& tile_id, const std::string& cwd,
                                                  std::uint16_t cols, std::uint16_t rows,
                                                  const std::optional<std::string>& tmux_session_name,
                                                  const std::optional<std::string>& agent_type,
                                                  const std::optional<TmuxIncarnationPlan>& incarnation,
                                                  const SharedEventSink& sink);

  std::expected<void, std::string> kill(const std::string& tile_id);
  std::expected<void, std::string> resize(const std::string& tile_id, std::uint16_t cols, std::uint16_t rows);
  std::optional<std::uint32_t> child_pid(const std::string& tile_id);
  std::optional<PtyCreationIdentity> process_identity(const std::string& tile_id) const;
  std::optional<TmuxIdentity> tmux_identity(const std::string& tile_id) const;
  PtySession* find_session(const std::string& tile_id);
  // None when the tile has no session.
  std::optional<PtySessionView> session_view(const std::string& tile_id) const;

  std::expected<void, std::string> detach(const std::string& tile_id);
  std::expected<void, std::string> confirm_termination(const std::string& tile_id);
  std::expected<void, std::string> abort_raw_creation(const std::string& tile_id);
  std::expected<void, std::string> confirm_tmux_termination(const std::string& tile_id);
  void finish_termination(const std::string& tile_id);
  std::expected<std::optional<PtyProcessIdentity>, std::string> resolve_termination_identity(
      const std::string& tile_id);
  bool is_tmux_backed(const std::string& tile_id) const;
  std::optional<std::string> tmux_session_name_of(const std::string& tile_id) const;
  void record_tmux_termination(const std::string& tile_id, PendingTmuxTermination termination);

  std::expected<std::optional<PtyProcessIdentity>, std::string> capture_pty_process_identity(
      const std::string& tile_id);
  std::expected<void, std::string> replay_supervised_cancellation(const std::string& tile_id,
                                                                  const PtyProcessIdentity& record);

  // Lets go of every supervised session without a signal or tmux command.
  void hand_off_unconfirmed_sessions();

  bool tmux_available() const { return tmux_available_; }
  bool is_terminated(const std::string& tile_id) const { return terminated_.contains(tile_id); }
  bool is_supervised(const std::string& tile_id) const { return supervised_.contains(tile_id); }
  bool is_pending_confirmation(const std::string& tile_id) const { return pending_confirmation_.contains(tile_id); }
  bool has_pending_tmux_termination(const std::string& tile_id) const {
    return pending_tmux_terminations_.contains(tile_id);
  }
  const PtyProcessIdentity* recorded_process_identity(const std::string& tile_id) const;
  std::vector<std::string> session_tile_ids() const;
  // The request the tile's session was created from; null when none is recorded.
  const PtyCreateRequest* create_request(const std::string& tile_id) const;
  std::vector<std::string> pending_tmux_termination_ids() const;

  // Nothing in the host marks a tile supervised or pending confirmation yet;
  // tests reach those paths through these.
  // Defined in test builds only.
  void test_mark_supervised(const std::string& tile_id);
  void test_mark_pending_confirmation(const std::string& tile_id);

 private:
  friend std::expected<void, std::string> kill_supervised_tmux_session(PtyManager&, const std::string&,
                                                                       const std::string&);
  std::chrono::steady_clock::time_point now() const;
  void forget_creation(const std::string& tile_id);
  std::unique_ptr<PtySession> take_session(const std::string& tile_id);
  std::expected<std::filesystem::path, std::string> gate_executable() const;
  std::expected<void, std::string> confirm_or_abort(const std::string& tile_id);
  std::optional<PtyCreationIdentity> process_identity_of(const std::string& tile_id, const PtySession& session) const;
  std::optional<TmuxIdentity> tmux_identity_of(const std::string& tile_id, const PtySession& session) const;

  PtyManagerOptions options_;
  bool tmux_available_ = false;
  std::unordered_map<std::string, std::unique_ptr<PtySession>> sessions_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> created_at_;
  std::unordered_map<std::string, WallTime> created_wall_time_;
  std::unordered_map<std::string, PtyCreateRequest> create_requests_;
  std::unordered_map<std::string, PtyProcessIdentity> process_identities_;
  std::unordered_set<std::string> pending_confirmation_;
  std::unordered_set<std::string> supervised_;
  std::unordered_map<std::string, std::string> tmux_incarnations_;
  std::unordered_map<std::string, PendingTmuxTermination> pending_tmux_terminations_;
  std::unordered_set<std::string> terminated_;
};

// Kills the tmux session of a supervised tile, proven by its incarnation.
std::expected<void, std::string> kill_supervised_tmux_session(PtyManager& manager, const std::string& tile_id,
                                                              const std::string& expected_incarnation);

}  // namespace vorlith_pty
