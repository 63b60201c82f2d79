#pragma once
// Microphone capture for dictation. One thread, "vorlith-voice-worker",
// owns the input stream; the voice commands send it requests and wait for
// its answer on a reply channel of their own. Stopping turns what was
// captured into 16 kHz mono float samples and keeps a copy as the last
// recording.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_input.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_voice/channel.hpp"

// The loaded speech model's context (whisper.cpp's, released with
// whisper_free by the last holder).
struct whisper_context;

namespace vorlith_voice::capture {

using vorlith_platform::AudioErrorKind;
using vorlith_platform::AudioStreamError;

// Recoverable kinds are only logged; every other kind ends the stream.
bool is_recoverable(AudioErrorKind kind);

// Why a recording could not start or stop.
struct VoiceStreamError {
  enum class Kind : std::uint8_t { NoDefaultInput, Config, BuildStream, StartStream, WorkerUnavailable };
  Kind kind = Kind::WorkerUnavailable;
  std::string text;  // the cause's text, for Config, BuildStream and StartStream

  std::string display() const;
  bool operator==(const VoiceStreamError&) const = default;
};

using Samples = std::vector<float>;
using StartReply = std::expected<void, VoiceStreamError>;
using StopReply = std::expected<Samples, VoiceStreamError>;

// One message on the worker's request channel.
struct VoiceWorkerRequest {
  struct Start {
    std::promise<StartReply> reply;
  };
  struct Stop {
    std::promise<StopReply> reply;
  };
  struct StreamWarning {
    std::uint64_t stream_id = 0;
    AudioStreamError error;
  };
  struct StreamFailed {
    std::uint64_t stream_id = 0;
    AudioStreamError error;
  };
  struct Shutdown {};
  std::variant<Start, Stop, StreamWarning, StreamFailed, Shutdown> kind;
};

using RequestChannel = Channel<VoiceWorkerRequest>;
using RequestSender = RequestChannel::Sender;
using RequestReceiver = RequestChannel::Receiver;

// Called on the audio input thread with every buffer's level.
using LevelCallback = std::function<void(float level)>;
// Called on the worker thread with the text of the error that ended a stream.
using StreamErrorCallback = std::function<void(const std::string& text)>;

// The samples captured so far, at the device's rate with its channels
// interleaved, shared by the worker and the input callback. It starts with
// four seconds of room and is capped at thirty minutes: a forgotten
// recording would otherwise grow by more than a gigabyte an hour.
class CaptureBuffer {
 public:
  CaptureBuffer(std::uint32_t sample_rate, std::uint16_t channels);

  // Appends under the lock, up to the cap; skipped while the lock is poisoned.
  void append(std::span<const float> samples);
  // Takes everything out, leaving it empty; a poisoned lock is used all the same.
  Samples take();

  std::size_t limit() const { return limit_; }

 private:
  vorlith_core::PoisonMutex<Samples> samples_;
  std::size_t limit_;
  std::atomic<bool> limit_reported_{false};
};

// The worker's record of the running stream.
struct ActiveCapture {
  std::unique_ptr<vorlith_platform::AudioInputStream> stream;
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<std::atomic<bool>> warning_pending;
  std::uint64_t stream_id = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// ---- conversion and level

// Averages each whole frame's channels (added in channel order, divided by
// the count, in single precision); an incomplete trailing frame is dropped.
Samples downmix_to_mono(std::span<const float> samples, std::uint16_t channels);
// Linear interpolation to 16 kHz: output l samples position rate/16000 * l;
// the last input repeats where there is no next one. 16 kHz is copied.
Samples resample_to_16k(std::span<const float> mono, std::uint32_t sample_rate);
// The root mean square of the buffer's samples in double precision, capped
// at 1 (which also stands in for a result that is not a number); 0 for an
// empty buffer.
float buffer_level(std::span<const float> samples);
// The shortest plain decimal text that reads back as the same float
// ("0.25", "0", "1").
std::string level_text(float level);

// Sends "voice-level" with the level's text.
void emit_voice_level(vorlith_core::EventSink& sink, float level);
// Sends "voice-stream-error" with the error's text.
void emit_voice_stream_error(vorlith_core::EventSink& sink, const std::string& text);

// ---- what each stream is given

// Runs on the input thread for every buffer: converts it to float, sends its
// level and appends it to the capture buffer. An I16 buffer is converted
// into a list the callback keeps from buffer to buffer; an F32 buffer is
// used in place.
vorlith_platform::AudioInputCallback voice_input_callback(std::shared_ptr<CaptureBuffer> buffer,
                                                          LevelCallback emit_level,
                                                          vorlith_platform::SampleFormat format);

// Passes a stream's errors to the worker: recoverable ones as one warning in
// flight at a time (until the worker has logged it), the rest as the
// stream's failure.
vorlith_platform::AudioErrorCallback report_stream_error(RequestSender requests, std::uint64_t stream_id,
                                                         std::shared_ptr<std::atomic<bool>> warning_pending);

// ---- the worker

// The body of "vorlith-voice-worker": serves requests one at a time until
// Shutdown or until no sender is left. `sender` is handed to each stream's
// error reports.
void run_voice_capture_worker(RequestReceiver requests, RequestSender sender,
                              std::shared_ptr<vorlith_platform::AudioInput> input, LevelCallback emit_level,
                              StreamErrorCallback emit_stream_error);

// The host-wide voice state, behind the voice lock (`mutex`), which the voice
// commands hold for their whole work.
// One state of a model file: the same file object, not written since.
struct ModelFileState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const ModelFileState&) const = default;
};

// A model file that failed to load, and the failure's text.
struct FailedModelLoad {
  std::filesystem::path path;
  ModelFileState state;
  std::string error;
};

struct VoiceRuntime {
  VoiceRuntime() = default;
  VoiceRuntime(const VoiceRuntime&) = delete;
  VoiceRuntime& operator=(const VoiceRuntime&) = delete;
  // Releases the worker (see release_worker).
  ~VoiceRuntime();

  // The voice lock. A holder that unwinds poisons it, and the voice commands
  // refuse from then on: the recording and model state may be half-changed.
  vorlith_core::PoisonMutex<std::monostate> mutex;

  // Transcription (see transcription.hpp), each field behind its own lock:
  // where the speech models are, which one is loaded, and its context. A
  // recognition holds `transcriber` throughout, so a load or an unload
  // waits for it; `transcriber` is taken before `loaded_model`.
  vorlith_core::PoisonMutex<std::optional<std::filesystem::path>> models_dir;
  vorlith_core::PoisonMutex<std::optional<std::string>> loaded_model;
  vorlith_core::PoisonMutex<std::shared_ptr<whisper_context>> transcriber;
  // The last failed load: asking again for the same unchanged file answers
  // this text without reading the file again, so a front end that retries
  // every voice command costs nothing until the file is replaced.
  vorlith_core::PoisonMutex<std::optional<FailedModelLoad>> failed_load;

  RequestSender worker_requests;
  vorlith_platform::ThreadHandle worker_thread;
  // The last non-empty recording, at 16 kHz mono.
  vorlith_core::PoisonMutex<std::optional<Samples>> last_recording;

  // Sends Shutdown (a failed send is ignored), lets go of the request sender
  // and leaves the thread to end on its own.
  void release_worker();
};

// Creates the request channel and spawns "vorlith-voice-worker" over
// `input`, keeping the sender and the thread in `runtime`; the thread's
// start error when it cannot be spawned.
std::expected<void, std::error_code> start_voice_worker(VoiceRuntime& runtime,
                                                        std::shared_ptr<vorlith_platform::AudioInput> input,
                                                        LevelCallback emit_level,
                                                        StreamErrorCallback emit_stream_error);

// ---- the operations of the voice commands (the caller holds the voice lock)

// Empties the last recording, then starts a recording (success also when one
// is running already); the error's text otherwise.
std::expected<void, std::string> start_voice_recording(VoiceRuntime& runtime);
// Stops the recording and returns its 16 kHz mono samples (empty when none
// ran); a non-empty result replaces the last recording.
std::expected<Samples, std::string> stop_voice_recording(VoiceRuntime& runtime);
// Stops the recording and drops what it captured.
void cancel_voice_recording(VoiceRuntime& runtime);
// Sends Stop and waits for its reply; WorkerUnavailable when the worker is
// gone or closes the reply without answering.
StopReply voice_worker_request(const RequestSender& requests);

}  // namespace vorlith_voice::capture
