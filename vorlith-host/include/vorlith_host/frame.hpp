#pragma once
// Frames between the front end and the host: a 4-byte big-endian length
// (1 to 2,097,152) and one JSON value. Requests arrive on standard input;
// responses and event frames leave through the one shared HostOutput.
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/io.hpp"
#include "platform/timed_mutex.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

inline constexpr std::uint32_t kMaxFrameLength = 2'097'152;
inline constexpr std::uint16_t kProtocolVersion = 3;

struct FrameError {
  enum class Kind { Io, LengthCutShort, ZeroLength, TooLarge, PayloadCutShort, InvalidJson };
  Kind kind = Kind::Io;
  std::error_code io;             // Io
  std::uint64_t count = 0;        // LengthCutShort: bytes of the length; PayloadCutShort: bytes read
  std::uint64_t length = 0;       // TooLarge: the length; PayloadCutShort: the expected length
  vorlith_core::json::Error json;  // InvalidJson

  static FrameError io_error(std::error_code ec);
  static FrameError length_cut_short(std::uint64_t bytes);
  static FrameError zero_length();
  static FrameError too_large(std::uint64_t length);
  static FrameError payload_cut_short(std::uint64_t expected, std::uint64_t read);
  static FrameError invalid_json(vorlith_core::json::Error error);

  std::string display() const;
};

// A system error as the host reports it: "Broken pipe (os error 32)".
std::string describe_os_error(std::error_code ec);

struct RequestFrame {
  // Provided, so that a request read in place for every frame is not zeroed
  // before its members are set up.
  RequestFrame() {}

  std::uint16_t v = 0;
  std::string id;
  std::string method;
  std::uint64_t deadlineMs = 0;
  vorlith_core::json::RawJson params;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<RequestFrame>(
        "RequestFrame", r::UnknownKeys::Reject, r::field("v", &RequestFrame::v), r::field("id", &RequestFrame::id),
        r::field("method", &RequestFrame::method), r::field("deadlineMs", &RequestFrame::deadlineMs),
        r::field("params", &RequestFrame::params));
    return d;
  }
};

struct ResponseError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<nlohmann::json> details;

  // A family error without details; builders attach the operation.
  static ResponseError make(std::string code, std::string message, bool retryable);
  ResponseError with_details(nlohmann::json d) &&;
  ResponseError with_operation(std::string_view operation) &&;
};

struct HostResponse {
  // Provided, so that an answer built in place is not zeroed before its
  // members are set up.
  HostResponse() {}

  std::uint16_t v = kProtocolVersion;
  std::string id;
  bool ok = false;
  std::optional<nlohmann::json> result;
  // A result written straight into the frame in place of `result`.
  std::function<void(std::string&)> write_result;
  // The exact number of bytes write_result appends, when its writer knows
  // it: a response too large for a frame is then refused without being
  // written, and one that fits is written into a buffer sized once.
  std::optional<std::size_t> result_size;
  std::optional<ResponseError> error;

  static HostResponse make_success(std::string id, nlohmann::json result);
  // A success without a result value.
  static HostResponse make_empty_success(std::string id);
  static HostResponse make_error(std::string id, std::string code, std::string message, bool retryable,
                                 std::optional<nlohmann::json> details = std::nullopt);
  static HostResponse from_error(std::string id, ResponseError error);
};

// Appends the compact JSON text of a response: v, id, ok, then result and
// error only when present; the error's members are code, message,
// retryable, then details only when present.
void append_response_json(std::string& out, const HostResponse& response);
std::string response_json(const HostResponse& response);

// Null when `params` is an empty array or object; otherwise the
// invalid_params error that methods without parameters answer.
std::optional<ResponseError> invalid_params_error(const vorlith_core::json::RawJson& params);

// The error every method answers when its parameters do not decode.
ResponseError invalid_params();

// Decodes a method's parameter record; any reading failure is the plain
// invalid_params error (the reading error itself is not sent).
template <class P>
std::expected<P, ResponseError> decode_params(const vorlith_core::json::RawJson& params) {
  auto r = vorlith_core::record::from_text<P>(params.text);
  if (!r) return std::unexpected(invalid_params());
  return std::move(*r);
}

// The same for methods that take their params as the already parsed value,
// in which a key the request text repeats has kept its last value.
template <class P>
std::expected<P, ResponseError> decode_parsed_params(const vorlith_core::json::RawJson& params) {
  auto r = vorlith_core::record::from_value<P>(params.parse());
  if (!r) return std::unexpected(invalid_params());
  return std::move(*r);
}

// Appends one frame's payload to a buffer. A non-owning reference to a
// callable, so that a payload is serialised straight into the output buffer.
class PayloadWriter {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, PayloadWriter>)
  PayloadWriter(F&& f)  // implicit, like a function reference
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_(&invoke<F>) {}
  void operator()(std::string& out) const { call_(object_, out); }

 private:
  template <class F>
  static void invoke(void* object, std::string& out) {
    (*static_cast<std::remove_reference_t<F>*>(object))(out);
  }

  void* object_;
  void (*call_)(void*, std::string&);
};

// The process's output: standard output and the per-stream sequence numbers
// of event frames, behind one mutex. Every frame is serialised into one
// output buffer while the mutex is held, so frames from different threads
// never interleave and leave in the order they were serialised.
//
// The protocol thread's answers are batched: they stay in the buffer until
// the thread calls flush() (before it waits for input) or the buffer holds
// 64 KiB. Every other frame leaves at once, behind whatever the buffer
// holds, in the same system call.
//
// No write waits without end for a front end that has stopped reading: a
// write, the wait for the mutex included, gives up at its deadline with a
// timed-out error. Once the transport has closed, no write waits at all:
// what the output takes at once goes out, the rest is dropped. A frame that
// could not be written whole leaves the output cut inside that frame; from
// then on every write fails with the error that cut it, so nothing follows
// a cut frame on the wire.
class HostOutput {
 public:
  enum class Send { Now, Batched };
  static constexpr std::size_t kBatchLimit = 64 * 1024;
  // Long enough for a front end that is busy, not for one that is stuck.
  static constexpr std::chrono::milliseconds kWriteDeadline{30'000};

  explicit HostOutput(int fd, std::chrono::milliseconds write_deadline = kWriteDeadline);
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;
  // Sends what is still batched; a failure has no one left to hear it.
  ~HostOutput();

  // Writes one frame whose payload `payload` appends. A payload that is
  // empty or over the frame limit is refused (zero-length or too-large
  // error) and nothing of it is kept. `payload_size`, when given, is the
  // exact number of bytes `payload` appends: a payload it puts over the
  // limit is refused without being written.
  std::expected<void, FrameError> write(PayloadWriter payload, Send send = Send::Now,
                                        std::optional<std::size_t> payload_size = std::nullopt);
  // Sends the batch; nothing to do (and no wait) when the protocol thread
  // has batched nothing since its last flush. Also reports a failure that
  // another thread met while sending the batch ahead of its own frame:
  // those answers were lost.
  std::expected<void, FrameError> flush();

  // Writes the event frame {"v":3,"streamId":…,"seq":N,"kind":…,"payload":…},
  // where N is the next sequence number of `stream_id` (from 1), taken under
  // the output mutex in the same holding as the write. The number stays
  // used even when the frame is refused or the write fails.
  std::expected<void, FrameError> write_event(const std::string& stream_id, std::string_view kind,
                                              PayloadWriter payload);
  // Forgets the sequence counter of `stream_id`, so its next event is
  // numbered 1 again.
  void reset_stream(const std::string& stream_id);

  // The transport has closed: writers that wait for room give up now, and
  // later writes only send what the output takes at once.
  void close_transport();

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline() const;
  std::expected<void, FrameError> append_locked(std::size_t start, Send send, Clock::time_point deadline);
  std::expected<void, FrameError> flush_locked(Clock::time_point deadline);
  // Writes the pieces whole or reports why not; a write cut short inside
  // them leaves the output cut for good.
  std::expected<void, FrameError> send_locked(std::span<const std::string_view> pieces, Clock::time_point deadline);

  vorlith_platform::UniqueFd own_fd_;  // a non-blocking description of the output of its own
  int fd_;                             // written: own_fd_ when there is one, else the descriptor given
  vorlith_platform::Alarm closed_;       // raised once the transport has closed
  std::chrono::milliseconds write_deadline_;
  std::atomic<bool> transport_closed_{false};
  vorlith_platform::TimedMutex mutex_;
  std::string buffer_;
  bool batched_ = false;                     // the buffer holds the protocol thread's answers
  std::optional<FrameError> batch_failed_;  // sending them failed on another thread
  std::optional<FrameError> cut_;           // a frame went out in part: nothing more may follow it
  std::unordered_map<std::string, std::uint64_t> sequences_;
  // The protocol thread batched answers since its last flush. Only that
  // thread reads or writes it.
  bool batch_open_ = false;
};

using SharedOutput = std::shared_ptr<HostOutput>;

// Writes one response frame now. A response over the frame limit is
// refused with the too-large error and nothing is written.
std::expected<void, FrameError> write_response_frame(HostOutput& output, const HostResponse& response,
                                                     HostOutput::Send send = HostOutput::Send::Now);

// Writes a response; one that would exceed the frame limit is replaced by
// the response_too_large error for the same request (and logged), so the
// request is still answered and the host goes on. When even that refusal
// is too large (an id that fills a frame), it is logged and nothing is
// written. Only write failures remain errors. The protocol thread batches
// its answers (Send::Batched); workers send theirs at once.
std::expected<void, FrameError> write_response_or_refusal(HostOutput& output, const HostResponse& response,
                                                          std::string_view method,
                                                          HostOutput::Send send = HostOutput::Send::Now);

// Reads request frames from a descriptor through a buffer, so pipelined
// small requests cost one read call for many frames.
class FrameReader {
 public:
  struct EndOfInput {};
  using Outcome = std::variant<RequestFrame, EndOfInput, FrameError>;

  explicit FrameReader(int fd, std::size_t buffer_size = 64 * 1024);
  Outcome read_request_frame();
  // The same into a request kept by the caller, whose strings keep their
  // buffers from one request to the next: true when a request was read,
  // false at the end of the input. After an error `into` holds nothing of
  // use.
  std::expected<bool, FrameError> read_request_frame(RequestFrame& into);
  // Whether the next read_request_frame() can finish without reading: a
  // whole frame, or a length that is refused by itself, is buffered.
  bool has_buffered_frame() const;

 private:
  enum class Fill { Full, Eof, Error };
  Fill read_exact(char* dst, std::size_t n, std::size_t& got, std::error_code& ec);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vorlith_host::router
