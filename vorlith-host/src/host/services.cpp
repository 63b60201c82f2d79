#include "vorlith_host/services.hpp"

#include <sys/stat.h>

#include <chrono>

#include "platform/thread.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_host/runtime.hpp"
#include "voice/voice_hot_keys.hpp"

namespace vorlith_host {

void VoiceRuntime::close_channel() {
  {
    std::lock_guard lock(channel_mutex);
    channel_closed = true;
  }
  channel_cv.notify_all();
}

std::expected<void, std::string> configure_voice_profile(VoiceRuntime& runtime,
                                                         const vorlith_persistence::profile::ProfileLayout& layout) {
  auto dir = vorlith_persistence::profile::ensure_profile_subdirectory(layout, "voice-models");
  if (!dir) return std::unexpected(dir.error().display());
  runtime.model_dir = std::move(*dir);
  return {};
}

VoiceSubsystem::~VoiceSubsystem() { stop(); }

bool VoiceSubsystem::start(router::SharedOutput output) {
  auto worker = vorlith_platform::spawn_named_thread(
      "vorlith-voice-worker",
      [runtime = runtime_] {
        std::unique_lock lock(runtime->channel_mutex);
        for (;;) {
          runtime->channel_cv.wait(lock, [&] { return runtime->channel_closed || !runtime->requests.empty(); });
          if (runtime->requests.empty() && runtime->channel_closed) return;
          // Capture requests come from the voice commands; until they are part
          // of this host there is nothing to record, so requests are dropped.
          runtime->requests.pop_front();
        }
      },
      [](std::string_view, std::string_view what) {
        vorlith_core::log::error("vorlith_host::voice", "voice worker failed: {}", what);
      });
  if (!worker) return false;
  worker_ = std::move(*worker);
  shortcuts_ = attach_voice_shortcuts(std::move(output));
  return true;
}

void VoiceSubsystem::stop() {
  runtime_->close_channel();
  worker_.join();
  shortcuts_.reset();
}

std::string_view AgentWatcher::state() const {
  if (!thread_.joinable()) return "stopped";
  return stop_flag_->load(std::memory_order_acquire) ? "stopping" : "running";
}

void AgentWatcher::reap_finished() {
  thread_.try_join();
}

bool AgentWatcher::stop() {
  if (!thread_.joinable()) return true;
  stop_flag_->store(true, std::memory_order_release);
  if (!thread_.join_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500))) {
    vorlith_core::log::info("vorlith_host::router", "[watcher] Agent watcher cancellation is still in progress");
    return false;
  }
  vorlith_core::log::info("vorlith_host::router", "[watcher] Agent watcher stopped");
  return true;
}


namespace {

class OutputEventSink final : public vorlith_pty::EventSink {
 public:
  explicit OutputEventSink(router::SharedOutput output) : output_(std::move(output)) {}
  void emit(std::string_view event_name, const std::optional<std::string>& payload) override {
    runtime::emit_host_event(*output_, event_name, payload);
  }

 private:
  router::SharedOutput output_;
};

}  // namespace

vorlith_pty::SharedEventSink terminal_event_sink(router::SharedOutput output) {
  return std::make_shared<OutputEventSink>(std::move(output));
}

}  // namespace vorlith_host
