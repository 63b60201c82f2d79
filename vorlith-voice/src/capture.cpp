/*
 * Records the microphone on one named worker thread, which alone holds the open stream; other
 * threads send it requests over a channel and block on a future for the reply. The stream's
 * callbacks turn each chunk into floats, report its level and append it to a shared buffer, while
 * stream errors go back to the worker as requests carrying a stream id. Stopping releases the
 * stream first, then takes the buffer, mixes it to one channel and resamples it. The worker must
 * have been started on a runtime before a recording can be, and the runtime keeps a copy of the
 * last recording that was not empty.
 */
#include "vorlith_voice/capture.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "vorlith_core/log.hpp"

namespace vorlith_voice::capture {

namespace {

constexpr std::string_view kTarget = "vorlith_voice::capture";
// Seconds of audio the buffer reserves up front. At 48,000 Hz stereo that is 384,000 floats, so
// appends during the first four seconds need no reallocation.
constexpr std::size_t kRoomSeconds = 4;
// Longest recording in seconds. At 48,000 Hz stereo the limit comes to 172,800,000 floats.
constexpr std::size_t kLimitSeconds = 30 * 60;

using vorlith_platform::AudioInputConfig;
using vorlith_platform::AudioOpenError;
using vorlith_platform::SampleFormat;

}  // namespace

// Decides what an error costs: these kinds lead to a log line at most, every other kind makes the
// worker drop the capture and tell the host.
bool is_recoverable(AudioErrorKind kind) {
  return kind == AudioErrorKind::RouteChanged || kind == AudioErrorKind::RealtimeSchedulingRefused ||
         kind == AudioErrorKind::BufferUnderrunOrOverrun;
}

std::string VoiceStreamError::display() const {
  switch (kind) {
    case Kind::NoDefaultInput: return "No default input (microphone) device available";
    case Kind::Config: return fmt::format("Audio config error: {}", text);
    case Kind::BuildStream: return fmt::format("Failed to build input stream: {}", text);
    case Kind::StartStream: return fmt::format("Failed to start stream: {}", text);
    case Kind::WorkerUnavailable: break;
  }
  return "Voice worker thread is unavailable";
}

// ---- capture buffer

CaptureBuffer::CaptureBuffer(std::uint32_t sample_rate, std::uint16_t channels)
    : limit_(static_cast<std::size_t>(sample_rate) * channels * kLimitSeconds) {
  samples_.lock()->reserve(static_cast<std::size_t>(sample_rate) * channels * kRoomSeconds);
}

// Takes the chunk as far as there is room: with a limit of 100 and 90 samples held, a chunk of 20
// keeps its first 10. On a poisoned lock the chunk is dropped.
void CaptureBuffer::append(std::span<const float> samples) {
  auto guard = samples_.lock();
  if (guard.poisoned()) return;
  // The min keeps this unsigned subtraction from wrapping around if the buffer held more than the
  // limit.
  const std::size_t room = limit_ - std::min(limit_, guard->size());
  if (samples.size() > room) {
    samples = samples.first(room);
    // exchange hands back the former value, so the warning is logged for the first chunk that is
    // cut and not for the ones after it.
    if (!limit_reported_.exchange(true, std::memory_order_relaxed))
      vorlith_core::log::warn(kTarget, "[voice] recording reached its 30-minute limit; later audio is dropped");
  }
  guard->insert(guard->end(), samples.begin(), samples.end());
}

// Moves the samples out together with their reserved memory and leaves an empty list. The poison
// flag is not looked at, so samples stored before a failure still come back.
Samples CaptureBuffer::take() {
  auto guard = samples_.lock();
  return std::exchange(*guard, {});
}

// ---- events

void emit_voice_level(vorlith_core::EventSink& sink, float level) { sink.emit("voice-level", level_text(level)); }

void emit_voice_stream_error(vorlith_core::EventSink& sink, const std::string& text) {
  sink.emit("voice-stream-error", text);
}

// ---- stream callbacks

namespace {

// Shares ownership of the buffer with the active capture, so the buffer lives as long as either of
// them does.
class VoiceInputCallback {
 public:
  VoiceInputCallback(std::shared_ptr<CaptureBuffer> buffer, LevelCallback emit_level, SampleFormat format)
      : buffer_(std::move(buffer)), emit_level_(std::move(emit_level)), format_(format) {}

  void operator()(const void* samples, std::size_t count) {
    std::span<const float> converted;
    // Float chunks are viewed in place without a copy; a chunk of another format is read as 16-bit
    // integers.
    if (format_ == SampleFormat::F32) {
      converted = {static_cast<const float*>(samples), count};
    } else {
      const auto* ints = static_cast<const std::int16_t*>(samples);
      // The member list keeps its capacity between calls, so chunks of a steady size stop
      // allocating after the first one.
      converted_.resize(count);
      // Maps the integers to -1.0 up to just below 1.0: -32768 becomes -1.0 and 16384 becomes 0.5.
      for (std::size_t i = 0; i < count; ++i) converted_[i] = static_cast<float>(ints[i]) * (1.0f / 32768.0f);
      converted = converted_;
    }
    // The level covers the whole chunk and is reported even when the buffer is full and append
    // drops the samples.
    if (emit_level_) emit_level_(buffer_level(converted));
    buffer_->append(converted);
  }

 private:
  std::shared_ptr<CaptureBuffer> buffer_;
  LevelCallback emit_level_;
  SampleFormat format_;
  Samples converted_;
};

// Passes stream errors to the worker rather than acting on them, so that the stream is released on
// the worker's thread and not from within its own callback.
class ReportStreamError {
 public:
  ReportStreamError(RequestSender requests, std::uint64_t stream_id, std::shared_ptr<std::atomic<bool>> warning_pending)
      : requests_(std::move(requests)), stream_id_(stream_id), warning_pending_(std::move(warning_pending)) {}

  void operator()(AudioStreamError error) const {
    if (is_recoverable(error.kind)) {
      // At most one warning per stream waits in the channel; a burst of overruns finds the flag
      // set and returns here. The worker clears the flag when it handles the warning.
      if (warning_pending_->exchange(true, std::memory_order_acq_rel)) return;
      // A true result of send means the request was not delivered. The worker will then never
      // clear the flag, so it is cleared here; otherwise later warnings would be held back.
      if (requests_.send({VoiceWorkerRequest::StreamWarning{stream_id_, std::move(error)}}))
        warning_pending_->store(false, std::memory_order_release);
      return;
    }
    (void)requests_.send({VoiceWorkerRequest::StreamFailed{stream_id_, std::move(error)}});
  }

 private:
  RequestSender requests_;
  std::uint64_t stream_id_;
  std::shared_ptr<std::atomic<bool>> warning_pending_;
};

}  // namespace

vorlith_platform::AudioInputCallback voice_input_callback(std::shared_ptr<CaptureBuffer> buffer,
                                                          LevelCallback emit_level, SampleFormat format) {
  return VoiceInputCallback(std::move(buffer), std::move(emit_level), format);
}

vorlith_platform::AudioErrorCallback report_stream_error(RequestSender requests, std::uint64_t stream_id,
                                                         std::shared_ptr<std::atomic<bool>> warning_pending) {
  return ReportStreamError(std::move(requests), stream_id, std::move(warning_pending));
}

// ---- the worker

namespace {

// Holds at most one capture: active_ is empty while idle, filled by a successful Start and emptied
// by Stop, StreamFailed and Shutdown. Requests are handled one at a time on the worker's thread,
// so these fields have no lock.
class CaptureWorker {
 public:
  CaptureWorker(RequestSender sender, std::shared_ptr<vorlith_platform::AudioInput> input, LevelCallback emit_level,
                StreamErrorCallback emit_stream_error)
      : sender_(std::move(sender)),
        input_(std::move(input)),
        emit_level_(std::move(emit_level)),
        emit_stream_error_(std::move(emit_stream_error)) {}

  // False when the worker is to end.
  bool handle(VoiceWorkerRequest request) {
    // The type of the request picks the overload of on(); a new kind of request without one does
    // not compile.
    return std::visit([this](auto& r) { return on(r); }, request.kind);
  }

  void release() { active_.reset(); }

 private:
  bool on(VoiceWorkerRequest::Start& r) {
    r.reply.set_value(start());
    return true;
  }

  bool on(VoiceWorkerRequest::Stop& r) {
    // The captured and mono lists are freed after the reply, so the caller
    // does not wait for that.
    Samples captured, mono;
    r.reply.set_value(stop(captured, mono));
    return true;
  }

  bool on(VoiceWorkerRequest::StreamWarning& r) {
    // Requests can arrive late: a warning queued by stream 1 may be read while stream 2 records,
    // and must not clear the flag of stream 2.
    if (!active_ || active_->stream_id != r.stream_id) return true;
    active_->warning_pending->store(false, std::memory_order_release);
    vorlith_core::log::warn(kTarget, "[voice] recoverable audio stream warning: {}", r.error.display());
    return true;
  }

  bool on(VoiceWorkerRequest::StreamFailed& r) {
    // Without the id check a late failure of an earlier stream would end the recording now
    // running.
    if (!active_ || active_->stream_id != r.stream_id) return true;
    // The samples gathered so far go with the capture, so the Stop that follows finds nothing
    // active and answers with an empty list.
    active_.reset();
    const std::string text = r.error.display();
    vorlith_core::log::error(kTarget, "[voice] terminal audio stream error: {}", text);
    if (emit_stream_error_) emit_stream_error_(text);
    return true;
  }

  bool on(VoiceWorkerRequest::Shutdown&) {
    active_.reset();
    return false;
  }

  StartReply start() {
    using Kind = VoiceStreamError::Kind;
    // A second Start counts as a success and leaves the running capture and its samples as they
    // are.
    if (active_) return {};
    const std::uint64_t stream_id = next_stream_id_;
    // Wraps to 1, so 0 is never given out. An id is used up even when opening the device fails
    // below.
    next_stream_id_ = next_stream_id_ == std::numeric_limits<std::uint64_t>::max() ? 1 : next_stream_id_ + 1;

    auto device = input_->open_default_input();
    if (!device) {
      switch (device.error().stage) {
        case AudioOpenError::Stage::NoDefaultInput: return std::unexpected(VoiceStreamError{Kind::NoDefaultInput, {}});
        case AudioOpenError::Stage::Config: return std::unexpected(VoiceStreamError{Kind::Config, device.error().text});
        case AudioOpenError::Stage::BuildStream: break;
      }
      return std::unexpected(VoiceStreamError{Kind::BuildStream, device.error().text});
    }
    const AudioInputConfig config = (*device)->config();
    // Every stream gets its own buffer and flag, so nothing of an earlier recording can end up in
    // this one.
    auto buffer = std::make_shared<CaptureBuffer>(config.sample_rate, config.channels);
    auto warning_pending = std::make_shared<std::atomic<bool>>(false);
    vorlith_core::log::info(kTarget, "[voice] opened input stream: {} Hz, {} ch, fmt={}", config.sample_rate,
                            config.channels, vorlith_platform::sample_format_name(config.format));
    auto stream = (*device)->build_stream(voice_input_callback(buffer, emit_level_, config.format),
                                          report_stream_error(sender_, stream_id, warning_pending));
    if (!stream) return std::unexpected(VoiceStreamError{Kind::BuildStream, stream.error().display()});
    if (auto started = (*stream)->start(); !started)
      return std::unexpected(VoiceStreamError{Kind::StartStream, started.error()});
    // Set only once the stream runs; each earlier return drops stream and buffer and leaves the
    // worker idle for another Start. An error reported while the stream was starting waits in the
    // channel and is handled after this, when its id matches.
    active_ = ActiveCapture{std::move(*stream), std::move(buffer), std::move(warning_pending), stream_id,
                            config.sample_rate, config.channels};
    return {};
  }

  // With no capture active the answer is an empty list, not an error.
  StopReply stop(Samples& captured, Samples& mono) {
    if (!active_) return Samples{};
    ActiveCapture capture = std::move(*active_);
    active_.reset();
    // No callback runs once the stream is released, so the buffer is final.
    capture.stream.reset();
    captured = capture.buffer->take();
    if (capture.channels >= 2) {
      mono = downmix_to_mono(captured, capture.channels);
    } else {
      mono = std::move(captured);
    }
    if (mono.empty()) return Samples{};
    if (capture.sample_rate == 16000) return std::move(mono);
    return resample_to_16k(mono, capture.sample_rate);
  }

  RequestSender sender_;
  std::shared_ptr<vorlith_platform::AudioInput> input_;
  LevelCallback emit_level_;
  StreamErrorCallback emit_stream_error_;
  std::optional<ActiveCapture> active_;
  std::uint64_t next_stream_id_ = 1;
};

}  // namespace

// Ends when a Shutdown request arrives or when the channel yields no more requests; in both cases
// the active capture is released on this thread.
void run_voice_capture_worker(RequestReceiver requests, RequestSender sender,
                              std::shared_ptr<vorlith_platform::AudioInput> input, LevelCallback emit_level,
                              StreamErrorCallback emit_stream_error) {
  CaptureWorker worker(std::move(sender), std::move(input), std::move(emit_level), std::move(emit_stream_error));
  while (auto request = requests.recv()) {
    if (!worker.handle(std::move(*request))) return;
  }
  worker.release();
}

// ---- the runtime and the operations

VoiceRuntime::~VoiceRuntime() { release_worker(); }

// The Shutdown has to go out while the sender is still held; after that sender and thread handle
// are let go. A second call finds no sender and sends nothing.
void VoiceRuntime::release_worker() {
  if (worker_requests) (void)worker_requests.send({VoiceWorkerRequest::Shutdown{}});
  worker_requests.reset();
  worker_thread = {};
}

// The runtime is changed only after the thread exists, so a failed spawn leaves its fields as they
// were.
std::expected<void, std::error_code> start_voice_worker(VoiceRuntime& runtime,
                                                        std::shared_ptr<vorlith_platform::AudioInput> input,
                                                        LevelCallback emit_level,
                                                        StreamErrorCallback emit_stream_error) {
  auto [sender, receiver] = RequestChannel::make();
  // The shared pointer keeps the closure copyable even if the receiver can only be moved. The
  // worker gets its own copy of the sender, which the stream error callbacks use.
  auto body = [receiver = std::make_shared<RequestReceiver>(std::move(receiver)), worker_sender = sender,
               input = std::move(input), emit_level = std::move(emit_level),
               emit_stream_error = std::move(emit_stream_error)]() mutable {
    run_voice_capture_worker(std::move(*receiver), std::move(worker_sender), std::move(input), std::move(emit_level),
                             std::move(emit_stream_error));
  };
  auto thread = vorlith_platform::spawn_named_thread(
      "vorlith-voice-worker", std::move(body), [](std::string_view, std::string_view what) {
        vorlith_core::log::error(kTarget, "voice worker failed: {}", what);
      });
  if (!thread) return std::unexpected(thread.error());
  runtime.worker_requests = std::move(sender);
  runtime.worker_thread = std::move(*thread);
  return {};
}

namespace {

// If the worker ends without answering, the promise is destroyed and get() throws
// std::future_error; that becomes WorkerUnavailable, so the caller is not left waiting.
template <class Reply>
Reply wait_reply(std::future<Reply>& reply) {
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(VoiceStreamError{VoiceStreamError::Kind::WorkerUnavailable, {}});
  }
}

}  // namespace

// Sends a Stop and blocks until the worker has mixed and resampled the recording.
StopReply voice_worker_request(const RequestSender& requests) {
  std::promise<StopReply> promise;
  // The future must be taken before the promise is moved into the request.
  auto reply = promise.get_future();
  if (requests.send({VoiceWorkerRequest::Stop{std::move(promise)}}))
    return std::unexpected(VoiceStreamError{VoiceStreamError::Kind::WorkerUnavailable, {}});
  return wait_reply(reply);
}

std::expected<void, std::string> start_voice_recording(VoiceRuntime& runtime) {
  {
    // Cleared before the worker is asked, so after a failed start there is no older recording left
    // to transcribe. The block ends the lock before the wait for the reply.
    auto last = runtime.last_recording.lock();
    if (!last.poisoned()) last->reset();
  }
  std::promise<StartReply> promise;
  auto reply = promise.get_future();
  if (runtime.worker_requests.send({VoiceWorkerRequest::Start{std::move(promise)}}))
    return std::unexpected(VoiceStreamError{VoiceStreamError::Kind::WorkerUnavailable, {}}.display());
  auto started = wait_reply(reply);
  if (!started) return std::unexpected(started.error().display());
  return {};
}

std::expected<Samples, std::string> stop_voice_recording(VoiceRuntime& runtime) {
  auto samples = voice_worker_request(runtime.worker_requests);
  if (!samples) return std::unexpected(samples.error().display());
  // An empty result does not overwrite the recording kept from before.
  if (!samples->empty()) {
    auto last = runtime.last_recording.lock();
    if (!last.poisoned()) *last = *samples;
  }
  return std::move(*samples);
}

// Cancelling is a Stop whose samples are thrown away: last_recording is not written and an error
// is ignored.
void cancel_voice_recording(VoiceRuntime& runtime) { (void)voice_worker_request(runtime.worker_requests); }

}  // namespace vorlith_voice::capture
