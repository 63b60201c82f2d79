#pragma once
// Audio input: the default capture device, its format, and a stream that
// hands interleaved buffers to a callback on a thread of the input layer.
// The ALSA backend is the real one; ScriptedAudioInput plays the device in
// tests, feeding buffers and reports from the test's own thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_platform {

// What the input layer reports about a stream, in the order callers rely on.
enum class AudioErrorKind : std::uint8_t {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimeSchedulingRefused,
  ResourceLimit,
  StreamInvalidated,
  UnsupportedConfiguration,
  UnsupportedOperation,
  BufferUnderrunOrOverrun,
  BackendError,
  Other,
};

std::string_view audio_error_kind_text(AudioErrorKind kind);

struct AudioStreamError {
  AudioErrorKind kind = AudioErrorKind::Other;
  std::optional<std::string> message;

  // The message when there is one, else the kind's text.
  std::string display() const;
};

enum class SampleFormat : std::uint8_t { F32, I16 };

// "F32" or "I16".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample of one channel.
constexpr std::size_t sample_width(SampleFormat format) { return format == SampleFormat::F32 ? 4 : 2; }

struct AudioInputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// Why the default input could not be opened.
struct AudioOpenError {
  enum class Stage : std::uint8_t {
    NoDefaultInput,  // there is no default input device
    Config,          // its format cannot be read or is not usable; `text` says why
    BuildStream,     // it exists but cannot be opened; `text` is the display of the cause
  };
  Stage stage = Stage::NoDefaultInput;
  std::string text;
};

// One captured buffer: `count` samples (frames times channels, interleaved)
// in the stream's sample format. Called on the input layer's thread.
using AudioInputCallback = std::function<void(const void* samples, std::size_t count)>;
// A problem the input layer noticed, on whichever of its threads noticed it.
using AudioErrorCallback = std::function<void(AudioStreamError)>;

// A built stream. Destroying it releases the device; no callback runs after
// the destructor has returned.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Starts delivering buffers; the error text says why it could not.
  virtual std::expected<void, std::string> start() = 0;
};

// The opened default input, before it streams.
class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  virtual AudioInputConfig config() const = 0;
  // Builds the stream over this device (at most once). A zero channel count
  // or rate is refused with kind invalid input.
  virtual std::expected<std::unique_ptr<AudioInputStream>, AudioStreamError> build_stream(
      AudioInputCallback on_buffer, AudioErrorCallback on_error) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual std::expected<std::unique_ptr<AudioInputDevice>, AudioOpenError> open_default_input() = 0;
};

// The ALSA "default" capture PCM.
std::shared_ptr<AudioInput> alsa_audio_input();

// A device whose every answer the test sets. At most one stream runs at a
// time; deliver() and report() act as the input layer's thread would.
class ScriptedAudioInput final : public AudioInput {
 public:
  ScriptedAudioInput() = default;

  // What the next opens give: a device of this format, or the error.
  void set_open_result(std::expected<AudioInputConfig, AudioOpenError> result);
  // The next build fails with this error (until cleared with nullopt).
  void set_build_error(std::optional<AudioStreamError> error);
  // The next start fails with this text (until cleared with nullopt).
  void set_start_error(std::optional<std::string> text);

  // Hands a buffer to the running stream's callback; false when no stream
  // runs. Runs the callback on the calling thread, and the stream's release
  // waits for it.
  bool deliver(const void* samples, std::size_t count);
  // Reports an error through the running stream's error callback; false
  // when no stream runs.
  bool report(AudioStreamError error);

  bool running() const;
  int streams_started() const;
  int streams_released() const;

  std::expected<std::unique_ptr<AudioInputDevice>, AudioOpenError> open_default_input() override;

  struct State;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct ScriptedAudioInput::State {
  mutable std::mutex mutex;
  std::expected<AudioInputConfig, AudioOpenError> open_result{AudioInputConfig{16000, 1, SampleFormat::F32}};
  std::optional<AudioStreamError> build_error;
  std::optional<std::string> start_error;
  // The running stream's callbacks, while one runs.
  AudioInputCallback on_buffer;
  AudioErrorCallback on_error;
  bool running = false;
  int started = 0;
  int released = 0;
};

}  // namespace vorlith_platform
