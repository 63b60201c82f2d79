#include "platform/audio_input.hpp"

#include <utility>

namespace vorlith_platform {

std::string_view audio_error_kind_text(AudioErrorKind kind) {
  switch (kind) {
    case AudioErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case AudioErrorKind::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case AudioErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case AudioErrorKind::HostUnavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case AudioErrorKind::InvalidInput: return "Invalid input or argument.";
    case AudioErrorKind::PermissionDenied: return "Permission denied. Grant the required access and retry.";
    case AudioErrorKind::RealtimeSchedulingRefused:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
             "glitches under load.";
    case AudioErrorKind::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case AudioErrorKind::StreamInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
    case AudioErrorKind::UnsupportedConfiguration:
      return "The requested stream configuration is not supported by the device.";
    case AudioErrorKind::UnsupportedOperation: return "The requested operation is not supported.";
    case AudioErrorKind::BufferUnderrunOrOverrun: return "A buffer underrun or overrun occurred.";
    case AudioErrorKind::BackendError: return "The audio backend returned an unclassified error.";
    case AudioErrorKind::Other: break;
  }
  return "An error occurred.";
}

std::string AudioStreamError::display() const {
  if (message) return *message;
  return std::string(audio_error_kind_text(kind));
}

std::string_view sample_format_name(SampleFormat format) { return format == SampleFormat::F32 ? "F32" : "I16"; }

// ---- the scripted device

namespace {

using State = ScriptedAudioInput::State;

class ScriptedStream final : public AudioInputStream {
 public:
  ScriptedStream(std::shared_ptr<State> state, AudioInputCallback on_buffer, AudioErrorCallback on_error)
      : state_(std::move(state)), on_buffer_(std::move(on_buffer)), on_error_(std::move(on_error)) {}

  ~ScriptedStream() override {
    if (!started_) return;
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    state_->on_buffer = nullptr;
    state_->on_error = nullptr;
    ++state_->released;
  }

  std::expected<void, std::string> start() override {
    std::lock_guard lock(state_->mutex);
    if (state_->start_error) return std::unexpected(*state_->start_error);
    state_->running = true;
    state_->on_buffer = on_buffer_;
    state_->on_error = on_error_;
    ++state_->started;
    started_ = true;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  AudioInputCallback on_buffer_;
  AudioErrorCallback on_error_;
  bool started_ = false;
};

class ScriptedDevice final : public AudioInputDevice {
 public:
  ScriptedDevice(std::shared_ptr<State> state, AudioInputConfig config) : state_(std::move(state)), config_(config) {}

  AudioInputConfig config() const override { return config_; }

  std::expected<std::unique_ptr<AudioInputStream>, AudioStreamError> build_stream(
      AudioInputCallback on_buffer, AudioErrorCallback on_error) override {
    if (config_.channels == 0)
      return std::unexpected(AudioStreamError{AudioErrorKind::InvalidInput, "channel count must be at least 1"});
    if (config_.sample_rate == 0)
      return std::unexpected(AudioStreamError{AudioErrorKind::InvalidInput, "sample rate must be at least 1 Hz"});
    {
      std::lock_guard lock(state_->mutex);
      if (state_->build_error) return std::unexpected(*state_->build_error);
    }
    return std::make_unique<ScriptedStream>(state_, std::move(on_buffer), std::move(on_error));
  }

 private:
  std::shared_ptr<State> state_;
  AudioInputConfig config_;
};

}  // namespace

void ScriptedAudioInput::set_open_result(std::expected<AudioInputConfig, AudioOpenError> result) {
  std::lock_guard lock(state_->mutex);
  state_->open_result = std::move(result);
}

void ScriptedAudioInput::set_build_error(std::optional<AudioStreamError> error) {
  std::lock_guard lock(state_->mutex);
  state_->build_error = std::move(error);
}

void ScriptedAudioInput::set_start_error(std::optional<std::string> text) {
  std::lock_guard lock(state_->mutex);
  state_->start_error = std::move(text);
}

bool ScriptedAudioInput::deliver(const void* samples, std::size_t count) {
  std::lock_guard lock(state_->mutex);
  if (!state_->running) return false;
  state_->on_buffer(samples, count);
  return true;
}

bool ScriptedAudioInput::report(AudioStreamError error) {
  std::lock_guard lock(state_->mutex);
  if (!state_->running) return false;
  state_->on_error(std::move(error));
  return true;
}

bool ScriptedAudioInput::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

int ScriptedAudioInput::streams_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

int ScriptedAudioInput::streams_released() const {
  std::lock_guard lock(state_->mutex);
  return state_->released;
}

std::expected<std::unique_ptr<AudioInputDevice>, AudioOpenError> ScriptedAudioInput::open_default_input() {
  std::lock_guard lock(state_->mutex);
  if (!state_->open_result) return std::unexpected(state_->open_result.error());
  return std::make_unique<ScriptedDevice>(state_, *state_->open_result);
}

}  // namespace vorlith_platform
