#include "vorlith_host/frame.hpp"

#include "platform/io.hpp"

#include <sys/uio.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vorlith_core/log.hpp"
#include "vorlith_core/lone_surrogates.hpp"

namespace vorlith_host::router {

using vorlith_core::json::RawJson;

std::string describe_os_error(std::error_code ec) { return vorlith_platform::describe_os_error(ec); }

FrameError FrameError::io_error(std::error_code ec) {
  FrameError e;
  e.kind = Kind::Io;
  e.io = ec;
  return e;
}
FrameError FrameError::length_cut_short(std::uint64_t bytes) {
  FrameError e;
  e.kind = Kind::LengthCutShort;
  e.count = bytes;
  return e;
}
FrameError FrameError::zero_length() {
  FrameError e;
  e.kind = Kind::ZeroLength;
  return e;
}
FrameError FrameError::too_large(std::uint64_t length) {
  FrameError e;
  e.kind = Kind::TooLarge;
  e.length = length;
  return e;
}
FrameError FrameError::payload_cut_short(std::uint64_t expected, std::uint64_t read) {
  FrameError e;
  e.kind = Kind::PayloadCutShort;
  e.length = expected;
  e.count = read;
  return e;
}
FrameError FrameError::invalid_json(vorlith_core::json::Error error) {
  FrameError e;
  e.kind = Kind::InvalidJson;
  e.json = std::move(error);
  return e;
}

std::string FrameError::display() const {
  switch (kind) {
    case Kind::Io: return fmt::format("frame I/O failed: {}", describe_os_error(io));
    case Kind::LengthCutShort: return fmt::format("frame length ended after {} of 4 bytes", count);
    case Kind::ZeroLength: return "zero-length frames are invalid";
    case Kind::TooLarge: return fmt::format("frame length {} exceeds maximum {}", length, kMaxFrameLength);
    case Kind::PayloadCutShort: return fmt::format("frame payload ended after {} of {} bytes", count, length);
    case Kind::InvalidJson: return fmt::format("frame JSON is invalid: {}", json.display());
  }
  return "frame error";
}

// ---------------------------------------------------------------- responses

ResponseError ResponseError::make(std::string code, std::string message, bool retryable) {
  return ResponseError{std::move(code), std::move(message), retryable, std::nullopt};
}

ResponseError ResponseError::with_details(nlohmann::json d) && {
  details = std::move(d);
  return std::move(*this);
}

ResponseError ResponseError::with_operation(std::string_view operation) && {
  details = nlohmann::json{{"operation", std::string(operation)}};
  return std::move(*this);
}

HostResponse HostResponse::make_success(std::string id, nlohmann::json result) {
  HostResponse r;
  r.id = std::move(id);
  r.ok = true;
  r.result = std::move(result);
  return r;
}

HostResponse HostResponse::make_empty_success(std::string id) {
  HostResponse r;
  r.id = std::move(id);
  r.ok = true;
  return r;
}

HostResponse HostResponse::make_error(std::string id, std::string code, std::string message, bool retryable,
                                      std::optional<nlohmann::json> details) {
  HostResponse r;
  r.id = std::move(id);
  r.ok = false;
  r.error = ResponseError{std::move(code), std::move(message), retryable, std::move(details)};
  return r;
}

HostResponse HostResponse::from_error(std::string id, ResponseError error) {
  HostResponse r;
  r.id = std::move(id);
  r.ok = false;
  r.error = std::move(error);
  return r;
}

void append_response_json(std::string& out, const HostResponse& response) {
  using vorlith_core::json::append_compact;
  using vorlith_core::json::append_string;
  // Views, so that no literal's length is counted again for every answer.
  using namespace std::string_view_literals;
  out += "{\"v\":"sv;
  char version[8];
  out.append(version, std::to_chars(version, version + sizeof version, response.v).ptr);
  out += ",\"id\":"sv;
  append_string(out, response.id);
  out += response.ok ? ",\"ok\":true"sv : ",\"ok\":false"sv;
  if (response.result) {
    out += ",\"result\":"sv;
    append_compact(out, *response.result);
  } else if (response.write_result) {
    out += ",\"result\":"sv;
    response.write_result(out);
  }
  if (response.error) {
    const auto& e = *response.error;
    out += ",\"error\":{\"code\":"sv;
    append_string(out, e.code);
    out += ",\"message\":"sv;
    append_string(out, e.message);
    out += e.retryable ? ",\"retryable\":true"sv : ",\"retryable\":false"sv;
    if (e.details) {
      out += ",\"details\":"sv;
      append_compact(out, *e.details);
    }
    out += '}';
  }
  out += '}';
}

std::string response_json(const HostResponse& response) {
  std::string out;
  append_response_json(out, response);
  return out;
}

ResponseError invalid_params() {
  return ResponseError::make("invalid_params", "Request parameters do not match the method contract", false);
}

std::optional<ResponseError> invalid_params_error(const RawJson& params) {
  if (params.is_empty_container()) return std::nullopt;
  return invalid_params();
}

// ---------------------------------------------------------------- output

namespace {
void put_length(char* out, std::size_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

// A buffer that once held a very large frame gives its memory back.
constexpr std::size_t kKeptCapacity = 4 * HostOutput::kBatchLimit;

// The lock of the output, taken by the write's deadline; a write that
// cannot have it in time fails like one that cannot write in time.
std::expected<std::unique_lock<vorlith_platform::TimedMutex>, FrameError> lock_until(
    vorlith_platform::TimedMutex& mutex, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex, deadline);
  if (!lock) return std::unexpected(FrameError::io_error(std::make_error_code(std::errc::timed_out)));
  return lock;
}

}  // namespace

HostOutput::HostOutput(int fd, std::chrono::milliseconds write_deadline)
    // Writing a pipe, a socket or a terminal can wait for a reader, so the
    // output is written non-blocking, under a deadline.
    : own_fd_(vorlith_platform::nonblocking_writer(fd)),
      fd_(own_fd_ ? own_fd_.get() : fd),
      write_deadline_(write_deadline) {}

// Sole owner: no lock to take.
HostOutput::~HostOutput() { (void)flush_locked(deadline()); }

HostOutput::Clock::time_point HostOutput::deadline() const {
  auto now = Clock::now();
  return transport_closed_.load(std::memory_order_acquire) ? now : now + write_deadline_;
}

void HostOutput::close_transport() {
  transport_closed_.store(true, std::memory_order_release);
  closed_.raise();
}

std::expected<void, FrameError> HostOutput::write(PayloadWriter payload, Send send,
                                                  std::optional<std::size_t> payload_size) {
  // The clock is read only for a lock that is not free at once or for a
  // frame that leaves now: most of the protocol thread's answers need
  // neither.
  std::optional<Clock::time_point> until;
  std::unique_lock<vorlith_platform::TimedMutex> lock(mutex_, std::try_to_lock);
  if (!lock) {
    until = deadline();
    auto waited = lock_until(mutex_, *until);
    if (!waited) return std::unexpected(waited.error());
    lock = std::move(*waited);
  }
  if (send == Send::Batched) {
    batch_open_ = true;
    if (batch_failed_) return std::unexpected(*batch_failed_);
  }
  // A payload known to be refused is not serialised only to be dropped.
  if (payload_size && *payload_size > kMaxFrameLength) return std::unexpected(FrameError::too_large(*payload_size));
  std::size_t start = buffer_.size();
  if (payload_size) buffer_.reserve(start + 4 + *payload_size);
  buffer_.append(4, '\0');
  try {
    payload(buffer_);
  } catch (...) {
    buffer_.resize(start);
    throw;
  }
  if (!until && (send == Send::Now || buffer_.size() >= kBatchLimit)) until = deadline();
  return append_locked(start, send, until.value_or(Clock::time_point{}));
}

void HostOutput::reset_stream(const std::string& stream_id) {
  std::lock_guard lock(mutex_);
  sequences_.erase(stream_id);
}

std::expected<void, FrameError> HostOutput::write_event(const std::string& stream_id, std::string_view kind,
                                                        PayloadWriter payload) {
  // Everything but the sequence number is serialised before the lock is
  // taken, so threads that emit at once only wait for each other's write,
  // not for each other's escaping or copying. The per-thread buffers keep
  // their capacity.
  thread_local std::string head, tail;
  head.assign(4, '\0');
  head += "{\"v\":3,\"streamId\":";
  vorlith_core::json::append_string(head, stream_id);
  head += ",\"seq\":";
  tail.assign(",\"kind\":");
  vorlith_core::json::append_string(tail, kind);
  tail += ",\"payload\":";
  payload(tail);
  tail += '}';
  auto until = deadline();
  auto lock = lock_until(mutex_, until);
  if (!lock) return std::unexpected(lock.error());
  auto it = sequences_.find(stream_id);
  if (it == sequences_.end()) it = sequences_.emplace(stream_id, 0).first;
  std::uint64_t seq = ++it->second;
  char digits[24];
  auto digits_end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
  std::string_view number(digits, static_cast<std::size_t>(digits_end - digits));
  std::size_t length = head.size() - 4 + number.size() + tail.size();
  if (length > kMaxFrameLength) return std::unexpected(FrameError::too_large(length));
  put_length(head.data(), length);
  // Nothing batched ahead of it: the frame goes out without a copy.
  if (buffer_.empty()) {
    const std::string_view pieces[] = {head, number, tail};
    return send_locked(pieces, until);
  }
  std::size_t start = buffer_.size();
  try {
    buffer_ += head;
    buffer_ += number;
    buffer_ += tail;
  } catch (...) {
    buffer_.resize(start);
    throw;
  }
  return append_locked(start, Send::Now, until);
}

// The frame that starts at `start` has been serialised: refuse it or give
// it its length, then send what is due.
std::expected<void, FrameError> HostOutput::append_locked(std::size_t start, Send send, Clock::time_point deadline) {
  std::size_t payload = buffer_.size() - start - 4;
  if (payload == 0 || payload > kMaxFrameLength) {
    buffer_.resize(start);
    if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
    return std::unexpected(payload == 0 ? FrameError::zero_length() : FrameError::too_large(payload));
  }
  put_length(buffer_.data() + start, payload);
  if (send == Send::Batched) {
    batched_ = true;
    if (buffer_.size() < kBatchLimit) return {};
  }
  return flush_locked(deadline);
}

std::expected<void, FrameError> HostOutput::flush() {
  if (!batch_open_) return {};
  auto until = deadline();
  auto lock = lock_until(mutex_, until);
  if (!lock) return std::unexpected(lock.error());
  batch_open_ = false;
  if (batch_failed_) return std::unexpected(*batch_failed_);
  return flush_locked(until);
}

std::expected<void, FrameError> HostOutput::flush_locked(Clock::time_point deadline) {
  if (buffer_.empty()) return {};
  bool had_batch = std::exchange(batched_, false);
  const std::string_view pieces[] = {buffer_};
  auto sent = send_locked(pieces, deadline);
  buffer_.clear();
  if (buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
  if (sent) return {};
  if (had_batch && !batch_failed_) batch_failed_ = sent.error();
  return sent;
}

std::expected<void, FrameError> HostOutput::send_locked(std::span<const std::string_view> pieces,
                                                        Clock::time_point deadline) {
  if (cut_) return std::unexpected(*cut_);
  auto sent = vorlith_platform::write_all_until(fd_, pieces, deadline, closed_.fd());
  if (!sent.error) return {};
  auto error = FrameError::io_error(sent.error);
  if (sent.written > 0) cut_ = error;
  return std::unexpected(std::move(error));
}

namespace {
// The exact length of the response's JSON text when it is known without
// writing it: a success whose result is written by a writer of known size.
std::optional<std::size_t> known_response_size(const HostResponse& response) {
  if (response.result || !response.write_result || !response.result_size || response.error) return std::nullopt;
  char digits[8];
  const auto digits_end = std::to_chars(digits, digits + sizeof digits, response.v).ptr;
  constexpr std::string_view kHead = "{\"v\":", kId = ",\"id\":", kResult = ",\"result\":";
  const std::string_view ok = response.ok ? ",\"ok\":true" : ",\"ok\":false";
  return kHead.size() + static_cast<std::size_t>(digits_end - digits) + kId.size() +
         vorlith_core::json::string_size(response.id) + ok.size() + kResult.size() + *response.result_size + 1;
}
}  // namespace

std::expected<void, FrameError> write_response_frame(HostOutput& output, const HostResponse& response,
                                                     HostOutput::Send send) {
  return output.write([&](std::string& out) { append_response_json(out, response); }, send,
                      known_response_size(response));
}

std::expected<void, FrameError> write_response_or_refusal(HostOutput& output, const HostResponse& response,
                                                          std::string_view method, HostOutput::Send send) {
  auto written = write_response_frame(output, response, send);
  if (written || written.error().kind != FrameError::Kind::TooLarge) return written;
  vorlith_core::log::error("vorlith_host::router", "{} response not sent: {}", method, written.error().display());
  auto refused = write_response_frame(
      output,
      HostResponse::make_error(response.id, "response_too_large", "Host response exceeds the frame limit", false,
                               nlohmann::json{{"operation", std::string(method)}}),
      send);
  if (refused || refused.error().kind != FrameError::Kind::TooLarge) return refused;
  // An id that alone fills a frame cannot be answered at all; the output is
  // still at a frame boundary, so the host goes on with the next request.
  vorlith_core::log::error("vorlith_host::router", "{} refusal not sent: {}", method, refused.error().display());
  return {};
}

// ---------------------------------------------------------------- input

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Reads the envelope as front ends write it, without the generality of the
// record reader: an object of the five members, each once, in any order,
// whose strings hold no escape, control or byte past ASCII and whose
// numbers are plain unsigned integers in range. The params value is read by
// the strict reader itself. Whatever else a payload holds, valid or not, is
// none of this reader's business: it answers nothing, and the strict
// reader reads the payload again and alone decides what it holds or why it
// is refused. What this reader accepts, the strict one accepts with the
// same values.
class PlainEnvelope {
 public:
  explicit PlainEnvelope(std::string_view text) : text_(text) {}

  bool read(RequestFrame& out) {
    if (read_usual_layout(out)) return true;
    at_ = 0;
    return read_any_layout(out);
  }

 private:
  // The layout front ends write: the five members in the record's order,
  // no space between the tokens. Each value is read by the same step as in
  // any other layout, so what this accepts the general loop accepts with
  // the same values; a text it does not take is read again from its start
  // by that loop, without the loop's test of each member name.
  bool read_usual_layout(RequestFrame& out) {
    std::uint64_t v = 0;
    if (!literal("{\"v\":") || !plain_unsigned(v) || v > std::numeric_limits<std::uint16_t>::max()) return false;
    out.v = static_cast<std::uint16_t>(v);
    if (!literal(",\"id\":") || !string_value(out.id) || !literal(",\"method\":") || !string_value(out.method) ||
        !literal(",\"deadlineMs\":") || !plain_unsigned(out.deadlineMs) || !literal(",\"params\":") ||
        !raw_value(out.params) || !literal("}"))
      return false;
    skip_space();
    return at_ == text_.size();
  }

  // The exact bytes of `expected` at the cursor; compared at a length known
  // when compiling, which the compiler does inline.
  template <std::size_t N>
  bool literal(const char (&expected)[N]) {
    constexpr std::size_t size = N - 1;
    if (text_.size() - at_ < size || std::memcmp(text_.data() + at_, expected, size) != 0) return false;
    at_ += size;
    return true;
  }

  bool read_any_layout(RequestFrame& out) {
    skip_space();
    if (!take('{')) return false;
    unsigned seen = 0;
    for (bool first = true;; first = false) {
      skip_space();
      if (!first) {
        if (take('}')) break;
        if (!take(',')) return false;
        skip_space();
      }
      const int member = member_name();
      if (member < 0 || (seen & (1u << member)) != 0) return false;
      seen |= 1u << member;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      bool taken = false;
      switch (member) {
        case 0: {
          std::uint64_t v = 0;
          taken = plain_unsigned(v) && v <= std::numeric_limits<std::uint16_t>::max();
          out.v = static_cast<std::uint16_t>(v);
          break;
        }
        case 1: taken = string_value(out.id); break;
        case 2: taken = string_value(out.method); break;
        case 3: taken = plain_unsigned(out.deadlineMs); break;
        case 4: taken = raw_value(out.params); break;
      }
      if (!taken) return false;
    }
    skip_space();
    return at_ == text_.size() && seen == 0x1F;
  }

  // A member name, quotes included, that is one of the five: its number,
  // else -1. The name is told by its first letter and compared whole,
  // closing quote and all, at its known length, which the compiler does
  // inline: no byte of it is looked at one by one.
  int member_name() {
    const std::size_t left = text_.size() - at_;
    if (left < 3 || text_[at_] != '"') return -1;
    const char* p = text_.data() + at_;
    auto is = [&](const char* name, std::size_t size, int member) {
      if (left < size || std::memcmp(p, name, size) != 0) return -1;
      at_ += size;
      return member;
    };
    switch (p[1]) {
      case 'v': return is("\"v\"", 3, 0);
      case 'i': return is("\"id\"", 4, 1);
      case 'm': return is("\"method\"", 8, 2);
      case 'd': return is("\"deadlineMs\"", 12, 3);
      case 'p': return is("\"params\"", 8, 4);
      default: return -1;
    }
  }

  void skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // After the opening quote: the bytes up to the closing one, when none of
  // them asks for decoding or validation.
  bool plain_string(std::string_view& out) {
    const std::size_t start = at_;
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first one that is not plain: an id
    // is 36 bytes.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; at_ + 16 <= text_.size(); at_ += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at_));
      // Signed: the bytes from 0x80 compare below the space, with the controls.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmplt_epi8(v, space));
      if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
        at_ += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
    }
#endif
    for (; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }
  bool string_value(std::string& out) {
    std::string_view s;
    if (!take('"') || !plain_string(s)) return false;
    set(out, s);
    return true;
  }

  // Into the buffer the string already has, which the reader's caller keeps
  // from one request to the next: no allocation once it is large enough,
  // and none of the general assignment's checks for overlap.
  static void set(std::string& out, std::string_view s) {
    out.clear();
    out.append(s.data(), s.size());
  }

  // Digits without sign, fraction or exponent, no leading zero, within 64
  // bits; an overflow is told by the arithmetic's own carry, not by a
  // division per digit.
  bool plain_unsigned(std::uint64_t& out) {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) || __builtin_add_overflow(value, digit, &value))
        return false;
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    out = value;
    return true;
  }

  // Any value, read by the strict reader one level inside the envelope, so
  // that the nesting limit falls where it falls for the whole text.
  bool raw_value(vorlith_core::json::RawJson& out) {
    // The value's own bytes, as the strict reader keeps them: not the space
    // before it.
    skip_space();
    const std::string_view rest = text_.substr(at_);
    if (rest.starts_with("{}")) {
      set(out.text, rest.substr(0, 2));
      at_ += 2;
      return true;
    }
    vorlith_core::json::TextReader reader(rest, vorlith_core::json::TextReader::kDefaultDepth - 1);
    if (!reader.skip_value()) return false;
    set(out.text, rest.substr(0, reader.offset()));
    at_ += reader.offset();
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// A front end's text may hold half of a surrogate pair (an emoji cut in
// two); its escape reads as U+FFFD instead of ending the protocol. The
// rewrite keeps every byte's position, so errors point where they did.
std::expected<bool, FrameError> decode_request(std::span<char> payload, RequestFrame& into) {
  vorlith_core::json::replace_lone_surrogate_escapes(payload);
  const std::string_view text(payload.data(), payload.size());
  if (PlainEnvelope(text).read(into)) return true;
  auto strict = vorlith_core::record::from_text<RequestFrame>(text);
  if (!strict) return std::unexpected(FrameError::invalid_json(std::move(strict.error())));
  into = std::move(*strict);
  return true;
}
}  // namespace

FrameReader::FrameReader(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_(new char[buffer_size]), capacity_(buffer_size) {}

FrameReader::Fill FrameReader::read_exact(char* dst, std::size_t n, std::size_t& got, std::error_code& ec) {
  got = 0;
  while (got < n) {
    if (begin_ < end_) {
      std::size_t take = std::min(n - got, end_ - begin_);
      std::memcpy(dst + got, buffer_.get() + begin_, take);
      begin_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight into the destination.
    bool direct = n - got >= capacity_;
    char* target = direct ? dst + got : buffer_.get();
    std::size_t want = direct ? n - got : capacity_;
    auto r = vorlith_platform::read_some(fd_, std::span<char>(target, want));
    if (!r) {
      ec = r.error();
      return Fill::Error;
    }
    if (*r == 0) return Fill::Eof;
    if (direct) {
      got += *r;
    } else {
      begin_ = 0;
      end_ = *r;
    }
  }
  return Fill::Full;
}

bool FrameReader::has_buffered_frame() const {
  std::size_t have = end_ - begin_;
  if (have < 4) return false;
  auto* b = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
  std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  return n == 0 || n > kMaxFrameLength || have - 4 >= n;
}

FrameReader::Outcome FrameReader::read_request_frame() {
  RequestFrame request;
  auto read = read_request_frame(request);
  if (!read) return std::move(read.error());
  if (!*read) return EndOfInput{};
  return request;
}

std::expected<bool, FrameError> FrameReader::read_request_frame(RequestFrame& into) {
  unsigned char len_bytes[4];
  std::size_t got = 0;
  std::error_code ec;
  if (end_ - begin_ >= 4) {
    // Mostly the length is buffered already: taken without the general fill.
    std::memcpy(len_bytes, buffer_.get() + begin_, 4);
    begin_ += 4;
  } else {
    switch (read_exact(reinterpret_cast<char*>(len_bytes), 4, got, ec)) {
      case Fill::Full: break;
      case Fill::Eof:
        if (got == 0) return false;
        return std::unexpected(FrameError::length_cut_short(got));
      case Fill::Error: return std::unexpected(FrameError::io_error(ec));
    }
  }
  std::uint32_t n = (std::uint32_t{len_bytes[0]} << 24) | (std::uint32_t{len_bytes[1]} << 16) |
                    (std::uint32_t{len_bytes[2]} << 8) | std::uint32_t{len_bytes[3]};
  if (n == 0) return std::unexpected(FrameError::zero_length());
  if (n > kMaxFrameLength) return std::unexpected(FrameError::too_large(n));
  if (end_ - begin_ >= n) {
    // The whole payload is already buffered: decode it in place.
    std::span<char> buffered(buffer_.get() + begin_, n);
    begin_ += n;
    return decode_request(buffered, into);
  }
  // Every byte is read over before it is looked at: no need to clear it.
  std::unique_ptr<char[]> payload(new char[n]);
  switch (read_exact(payload.get(), n, got, ec)) {
    case Fill::Full: break;
    case Fill::Eof: return std::unexpected(FrameError::payload_cut_short(n, got));
    case Fill::Error: return std::unexpected(FrameError::io_error(ec));
  }
  return decode_request(std::span<char>(payload.get(), n), into);
}

}  // namespace vorlith_host::router
