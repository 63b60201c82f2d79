#pragma once
// The subsystem objects the router holds from its construction on that
// live with the host: voice input, the agent watcher, the routed terminals,
// and the git watcher. Each keeps
// the state the protocol core relies on and one operation for every stop
// step it takes part in; the router registers those operations as the
// subsystems' stop steps.
#include "vorlith_build/seams.hpp"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/audio_input.hpp"
#include "platform/thread.hpp"
#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_git/git_watcher.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_terminal/authority.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_voice/capture.hpp"
#include "vorlith_voice/shortcuts.hpp"

namespace vorlith_host {

// ---- voice

using VoiceRuntime = vorlith_voice::capture::VoiceRuntime;

// Points the voice runtime at the profile's "voice-models" directory,
// created when missing. Speech models are large, so the directory may be a
// link to another disk. The runtime's lock must be held.
std::expected<void, std::string> configure_voice_profile(VoiceRuntime& runtime,
                                                         const vorlith_persistence::profile::ProfileLayout& layout);

// The voice runtime, its worker thread and the router's hold on the
// process's voice shortcuts.
class VoiceSubsystem {
 public:
  VoiceSubsystem() = default;
  VoiceSubsystem(const VoiceSubsystem&) = delete;
  VoiceSubsystem& operator=(const VoiceSubsystem&) = delete;
  ~VoiceSubsystem();

  // Starts "vorlith-voice-worker" on the ALSA default input, its levels and
  // stream errors sent as events to `output`, then attaches the voice
  // shortcuts to `output`. False when the thread cannot be created.
  bool start(router::SharedOutput output);
  const std::shared_ptr<VoiceRuntime>& runtime() const { return runtime_; }
  // The router's hold on the voice shortcuts; every backend command takes a
  // copy.
  const vorlith_voice::shortcuts::VoiceShortcutHandle& shortcuts() const { return shortcuts_; }
  // Sends the worker Shutdown and leaves it to release its stream and end on
  // its own, then lets go of the shortcuts (the last holder unregisters every
  // voice hot key).
  void stop();
#ifdef VORLITH_TEST_SEAMS
  // The scripted microphone the worker records from when the host was
  // started with VORLITH_TEST_VOICE_SCRIPTED_INPUT set; null otherwise.
  const std::shared_ptr<vorlith_platform::ScriptedAudioInput>& scripted_input() const { return scripted_input_; }
#endif

 private:
  std::shared_ptr<VoiceRuntime> runtime_ = std::make_shared<VoiceRuntime>();
  vorlith_voice::shortcuts::VoiceShortcutHandle shortcuts_;
#ifdef VORLITH_TEST_SEAMS
  std::shared_ptr<vorlith_platform::ScriptedAudioInput> scripted_input_;
#endif
};

// ---- agent watcher

// The host's one agent watcher: the thread that follows the coding agents'
// transcripts, its cancel flag and the sending end of its nudge channel.
// Touched only by the protocol thread.
class AgentWatcher {
 public:
  AgentWatcher() = default;
  AgentWatcher(const AgentWatcher&) = delete;
  AgentWatcher& operator=(const AgentWatcher&) = delete;

  // "running", "stopping" (stopped, the thread still finishing) or "stopped".
  std::string_view state() const;
  // Stops what runs, then starts a fresh thread (new tables, new seed scan);
  // "previous watcher worker is still stopping" when the old thread would
  // not end in time.
  std::expected<void, std::string> start(vorlith_cli_agents::watcher::HostEventEmitter emit,
                                         vorlith_cli_agents::watcher::WatcherAuthority authority,
                                         std::function<void()> before_scan = {});
  // Joins a watcher thread that has ended; never blocks.
  void reap_finished();
  // Cancels the thread and waits 500 ms at most; true when no watcher
  // thread remains.
  bool stop();
  // Offers one nudge without waiting.
  vorlith_cli_agents::watcher::NudgeChannel::Offer nudge();

 private:
  std::shared_ptr<vorlith_cli_agents::watcher::NudgeChannel> nudges_;
  vorlith_cli_agents::watcher::CancelFlag cancel_;
  vorlith_platform::ThreadHandle thread_;
};

inline constexpr std::size_t kWatcherLeaseLimit = 64;

// The watcher and the leases taken on it by agent_watcher_start.
class AgentWatcherSubsystem {
 public:
  AgentWatcher& watcher() { return watcher_; }
  const AgentWatcher& watcher() const { return watcher_; }
  std::set<std::string>& leases() { return leases_; }
  std::size_t lease_count() const { return leases_.size(); }
  void drop_leases() { leases_.clear(); }
  bool stop() { return watcher_.stop(); }
  void reap_finished() { watcher_.reap_finished(); }

 private:
  AgentWatcher watcher_;
  std::set<std::string> leases_;
};

// ---- terminals

// Terminal events on the host's output: "pty-output-{tile}" and the rest
// become frames on the tile's "pty:{tile}" stream.
vorlith_core::SharedEventSink terminal_event_sink(router::SharedOutput output);

// ---- git watcher

// The router's git watcher holder: empty until the first git_watch_start,
// then the one watcher until the host stops.
class GitWatcherSlot {
 public:
  bool present() const { return watcher_ != nullptr; }
  vorlith_git::GitWatcher* get() const { return watcher_.get(); }
  void hold(std::unique_ptr<vorlith_git::GitWatcher> watcher) { watcher_ = std::move(watcher); }
  // The watcher's bounded stop; it stays held.
  bool shutdown_bounded() { return !watcher_ || watcher_->stop(); }
  // Lets go of the watcher; threads that did not end are let go with it.
  void release() { watcher_.reset(); }

 private:
  std::unique_ptr<vorlith_git::GitWatcher> watcher_;
};

}  // namespace vorlith_host
