#pragma once
// The agent watcher: a thread that follows the transcripts Claude Code,
// Codex and Amp keep under the user's home, binds each changed conversation
// to the tmux session (or supervised fork tile) it runs in, and reports it
// to the front end as an "agent-watcher-event".
//
// Everything it reads goes through the team authority: the pinned home
// anchor with its bounded, link-refusing readers, and the pinned tmux.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/agent_watcher_event.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/file_time.hpp"
#include "vorlith_team/watcher_reads.hpp"

namespace vorlith_cli_agents::watcher {

inline constexpr std::string_view kLogTarget = "vorlith_agent::watcher";

using Clock = std::chrono::steady_clock;
using WatcherAuthority = std::shared_ptr<const vorlith_team::TeamAuthority>;
using CancelFlag = vorlith_team::CancelFlag;
// Hands one event (its name and JSON text) to the host's output; callable
// from the watcher thread.
using HostEventEmitter = std::function<void(std::string_view event_name, const std::string& payload)>;

// Kinds of the watched sources; 3 (opencode) has no source.
enum : std::uint8_t { kClaude = 0, kCodex = 1, kAmp = 2, kOpenCode = 3 };
std::string_view agent_name(std::uint8_t kind);

// ---------------------------------------------------------------- binding

inline constexpr auto kTmuxRefreshInterval = std::chrono::seconds(5);
inline constexpr auto kTmuxDeadline = std::chrono::seconds(2);
inline constexpr std::size_t kTmuxSessionLimit = 512;

// tmux session name -> its directory.
using WatcherSessionMap = std::map<std::string, std::string, std::less<>>;

struct WatcherScanContext {
  Clock::time_point last_refresh;
  WatcherSessionMap sessions;
  WatcherAuthority authority;
  CancelFlag cancel;  // may be null
};

// The list-sessions arguments whose output parse_tmux_sessions reads.
std::vector<std::string> tmux_session_listing_args();
// The accepted (name, directory) pairs of list-sessions output, or the
// error that leaves the map empty.
std::expected<WatcherSessionMap, std::string> parse_tmux_sessions(std::string_view output,
                                                                  Clock::time_point deadline);
// Brings the session map up to date, at most once per 5 s; failures leave
// it empty and are logged.
void refresh_tmux_sessions(WatcherScanContext& context);

// A Claude project directory name P against a session directory d.
bool claude_project_matches(std::string_view directory, std::string_view project);
// An absolute directory C against a session directory d: equal, or one
// below the other.
bool directory_matches(std::string_view directory, std::string_view project);
std::vector<std::string> claude_session_candidates(const WatcherSessionMap& sessions, std::string_view project);
std::vector<std::string> path_session_candidates(const WatcherSessionMap& sessions, std::string_view project);
// The single candidate, or none.
std::optional<std::string> choose_session(const WatcherScanContext& context, const std::vector<std::string>& candidates,
                                          std::string_view agent);
// The tile id of the one running fork of `agent` in `project`, through the
// process's session database; none when there is none, more than one, or
// the database cannot be used.
std::optional<std::string> bind_fork(std::string_view agent, std::string_view project);

struct SessionBinding {
  std::string tmux_session;
  bool exact = false;
};
SessionBinding bind_change(WatcherScanContext& context, std::uint8_t kind, std::string_view project);

// ---------------------------------------------------------------- pane agents

// The conversation id of a Codex transcript named `file`: its name before
// the last ".", from after its last "-".
std::string codex_thread_id(std::string_view file);

// The agent in the pane of the tmux session named exactly `tile_id`, when
// it is `agent` ("claude", "codex" or "amp"): the conversation it is in (as
// the watcher names a transcript's conversation) and the state its
// transcript shows; else why not. A signal that names a tile holds for that
// tile only while its own pane runs the agent of that conversation: a
// transcript or a notification anyone can write does not.
struct PaneConversation {
  std::string conversation;
  std::string state;
  // Codex: when the turn that the transcript's last completion closed
  // began; none when that completion closed no turn begun before it in the
  // same transcript.
  std::optional<std::int64_t> finished_turn_started_ms;
};
std::expected<PaneConversation, std::string> pane_agent_conversation(std::string_view tile_id, std::string_view agent);

// ---------------------------------------------------------------- events

struct WatcherChange {
  std::string thread_id;
  std::string project;
  std::string status;
  std::string path;
  std::uint64_t updated_at_ms = 0;
  bool new_entry = false;
  bool before_start = false;
};

vorlith_core::AgentWatcherEvent build_event(const WatcherChange& change, std::uint8_t kind,
                                            const SessionBinding& binding, bool seed);
// The event's JSON text, or none when it breaks a bound (logged).
std::optional<std::string> checked_event_text(const vorlith_core::AgentWatcherEvent& event);
// Validates and hands the event to `emit`; false when it was rejected.
bool emit_event(const HostEventEmitter& emit, const vorlith_core::AgentWatcherEvent& event);

// ---------------------------------------------------------------- scan

inline constexpr std::size_t kChangesPerSource = 1024;
inline constexpr auto kScanDeadline = std::chrono::seconds(2);
inline constexpr std::int64_t kCutoffSeconds = 300;

struct TrackedFile {
  vorlith_team::FileTime modified;
  std::uint64_t size = 0;
  std::string status;
};
struct AmpVersion {
  std::uint64_t version = 0;
  std::string status;
};

// Orders keys as paths, component by component.
struct PathKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct WatcherSource {
  std::uint8_t kind = kClaude;
  bool seed_pending = true;
  vorlith_team::FileTime started_at;
  std::map<std::string, TrackedFile, PathKeyLess> tracking;
  std::map<std::string, AmpVersion, PathKeyLess> amp_versions;
};

// The three sources (claude, codex, amp), each started now.
std::vector<WatcherSource> make_sources();

// One scan: lists and reads the sources below the home anchor, records
// and emits the changes. An error text when the scan ended early.
std::expected<void, std::string> scan_sources(std::vector<WatcherSource>& sources, WatcherScanContext& context,
                                              const HostEventEmitter& emit);

// ---------------------------------------------------------------- thread

inline constexpr auto kPollInterval = std::chrono::milliseconds(100);
inline constexpr auto kScanInterval = std::chrono::seconds(3);

// A channel of one pending nudge. The sender offers without waiting;
// the receiver takes without waiting.
class NudgeChannel {
 public:
  enum class Offer { Queued, Full, Disconnected };
  Offer offer();
  bool take();
  void drop_sender();
  void drop_receiver();

 private:
  std::mutex mutex_;
  bool pending_ = false;
  bool sender_ = true;
  bool receiver_ = true;
};

struct WatchInputs {
  std::shared_ptr<NudgeChannel> nudges;
  CancelFlag cancel;
  HostEventEmitter emit;
  WatcherAuthority authority;
  // Called before each scan; test builds hold a scan there.
  std::function<void()> before_scan;
};

// The thread body: scans every 3 s and at each nudge until cancelled.
void run_watch_loop(WatchInputs inputs);

}  // namespace vorlith_cli_agents::watcher
