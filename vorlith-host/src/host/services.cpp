/*
 * Starts and stops two long-running parts of the host, voice capture and the agent watcher, and
 * supplies the sink through which named events reach the router's output. Voice capture makes such
 * a sink itself; the watcher is given its emitter by the caller. The watcher object and its thread
 * share a cancel flag and a nudge channel, and stopping waits only for a limited time, so the
 * thread may outlast a stop call. Its handle is then kept, and a new watcher is refused until that
 * thread has ended.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_host/services.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/audio_input.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/stderr_writer.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_voice/transcription.hpp"

namespace vorlith_host {

std::expected<void, std::string> configure_voice_profile(VoiceRuntime& runtime,
                                                         const vorlith_persistence::profile::ProfileLayout& layout) {
  return vorlith_voice::transcription::configure_voice_profile(runtime, layout.profile_root() / "voice-models");
}

VoiceSubsystem::~VoiceSubsystem() { stop(); }

bool VoiceSubsystem::start(router::SharedOutput output) {
  namespace capture = vorlith_voice::capture;
  auto sink = terminal_event_sink(output);
  std::shared_ptr<vorlith_platform::AudioInput> input = vorlith_platform::alsa_audio_input();
#ifdef VORLITH_TEST_SEAMS
  if (std::getenv("VORLITH_TEST_VOICE_SCRIPTED_INPUT") != nullptr) {
    scripted_input_ = std::make_shared<vorlith_platform::ScriptedAudioInput>();
    input = scripted_input_;
  }
#endif
  auto started = capture::start_voice_worker(
      *runtime_, std::move(input),
      [sink](float level) { capture::emit_voice_level(*sink, level); },
      [sink](const std::string& text) { capture::emit_voice_stream_error(*sink, text); });
  if (!started) return false;
  namespace shortcuts = vorlith_voice::shortcuts;
  // Shortcut events are connected only after the worker has started, so a failed start attaches
  // none. This last use of the sink may move it, as both callbacks hold copies.
  shortcuts_ = shortcuts::attach_voice_shortcut_sink(shortcuts::voice_shortcut_registry(), std::move(sink));
  return true;
}

void VoiceSubsystem::stop() {
  runtime_->release_worker();
  shortcuts_ = {};
}

namespace {
namespace watcher = vorlith_cli_agents::watcher;
}

// Goes by the handle: a thread that has ended still counts until reap_finished clears it, and a
// cancelled one reads "stopping" until then.
std::string_view AgentWatcher::state() const {
  if (!thread_.joinable()) return "stopped";
  return cancel_ && cancel_->load(std::memory_order_acquire) ? "stopping" : "running";
}

void AgentWatcher::reap_finished() {
  if (!thread_.joinable() || !thread_.finished()) return;
  thread_.try_join();
  thread_ = {};
  cancel_.reset();
}

bool AgentWatcher::stop() {
  if (nudges_) {
    nudges_->drop_sender();
    nudges_.reset();
  }
  if (cancel_) cancel_->store(true, std::memory_order_release);
  // Polls every 10 ms for up to 500 ms, which holds the caller for about half a second when the
  // thread is slow to end.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (thread_.joinable() && !thread_.finished() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  reap_finished();
  // On a timeout thread_ and cancel_ are kept, so state() says "stopping" and a later stop or
  // start can still collect the thread.
  if (thread_.joinable()) {
    vorlith_core::log::warn(watcher::kLogTarget, "[watcher] Agent watcher cancellation is still in progress");
    return false;
  }
  cancel_.reset();
  vorlith_core::log::info(watcher::kLogTarget, "[watcher] Agent watcher stopped");
  return true;
}

std::expected<void, std::string> AgentWatcher::start(watcher::HostEventEmitter emit,
                                                     watcher::WatcherAuthority authority,
                                                     std::function<void()> before_scan) {
  stop();
  // A thread that ended just after stop gave up is collected here; one still running makes start
  // fail, so this object never runs two watchers side by side.
  reap_finished();
  if (thread_.joinable()) return std::unexpected(std::string("previous watcher worker is still stopping"));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto nudges = std::make_shared<watcher::NudgeChannel>();
  watcher::WatchInputs inputs{nudges, cancel, std::move(emit), std::move(authority), std::move(before_scan)};
  auto thread = vorlith_platform::spawn_named_thread(
      "vorlith-agent-watcher", [inputs = std::move(inputs)]() mutable { watcher::run_watch_loop(std::move(inputs)); },
      [](std::string_view name, std::string_view what) {
        vorlith_core::log::error(watcher::kLogTarget, "thread '{}' failed: {}", name, what);
      });
  if (!thread) {
    // The host cannot keep its promise of a running watcher without it.
    vorlith_core::write_stderr_line("failed to spawn agent watcher thread");
    std::abort();
  }
  // The members are set only once the thread exists. It holds its own references to the channel
  // and flag, so resetting them in stop does not destroy what it still uses.
  nudges_ = std::move(nudges);
  cancel_ = std::move(cancel);
  thread_ = std::move(*thread);
  vorlith_core::log::info(watcher::kLogTarget,
                          "[watcher] Host agent watcher started (Claude, Codex, Amp; OpenCode unavailable)");
  return {};
}

watcher::NudgeChannel::Offer AgentWatcher::nudge() {
  if (!nudges_) return watcher::NudgeChannel::Offer::Disconnected;
  return nudges_->offer();
}

namespace {

class OutputEventSink final : public vorlith_core::EventSink {
 public:
  explicit OutputEventSink(router::SharedOutput output) : output_(std::move(output)) {}
  void emit(std::string_view event_name, const std::optional<std::string>& payload) override {
    runtime::emit_host_event(*output_, event_name, payload);
  }
  void emit_base64(std::string_view event_name, std::string_view bytes) override {
    runtime::emit_host_base64_event(*output_, event_name, bytes);
  }

 private:
  // Shared ownership keeps the output alive for as long as a sink handed out still exists.
  router::SharedOutput output_;
};

}  // namespace

vorlith_core::SharedEventSink terminal_event_sink(router::SharedOutput output) {
  return std::make_shared<OutputEventSink>(std::move(output));
}

}  // namespace vorlith_host
