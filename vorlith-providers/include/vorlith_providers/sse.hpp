#pragma once
// The pieces every streamed wire style shares: complete lines out of body
// chunks under a hard size limit, the two data-line rules, the mapping of a
// failed HTTP response, and the event-type tally of diagnostics.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_providers/types.hpp"

namespace vorlith_providers {

// One line without its line feed, and an unterminated tail, may hold this many bytes.
inline constexpr std::size_t kMaxSseLineBytes = 1048576;

// The most one model answer may hold, counted as the JSON string text its
// parts become: the largest reply a frame to the front end can carry, less
// room for the response around it. Text, reasoning and tool-call arguments
// all count, so no answer holds more than this however long its stream
// runs; a stream that goes past it is ended there with answer_too_large().
inline constexpr std::size_t kMaxAnswerBytes = 2'097'152 - 4'096;

// What one answer has taken of kMaxAnswerBytes so far.
class AnswerBudget {
 public:
  // Counts `piece`; false once the answer has gone past the limit.
  [[nodiscard]] bool take(std::string_view piece);
  // Counts `replacement` in place of `earlier`, which was counted before.
  [[nodiscard]] bool replace(std::string_view earlier, std::string_view replacement);
  std::size_t used() const { return used_; }

 private:
  std::size_t used_ = 0;
};

// The error that ends an answer past kMaxAnswerBytes.
ProviderError answer_too_large();

// Appends `chunk` to `buffer` and moves every complete line out of it,
// trimmed of Unicode white space at both ends (empty lines included).
std::expected<std::vector<std::string>, ProviderError> split_sse_lines(std::string& buffer, std::string_view chunk);

// The same splitting for a stream fold, without a copy of every line: the
// lines a chunk completes are views into that chunk (or, for the line that
// began in an earlier chunk, into the splitter), valid until the next call
// and while the chunk lives. Only the unterminated tail is kept.
class SseLineSplitter {
 public:
  SseLineSplitter() = default;
  // Carries on from a tail kept by split_sse_lines.
  explicit SseLineSplitter(std::string tail) : tail_(std::move(tail)) {}

  // Every line the chunk completes is checked (size, UTF-8) before any is
  // handed out, so a bad line fails the call before the lines ahead of it
  // are folded. On failure the kept tail is as it was before the call.
  std::expected<std::span<const std::string_view>, ProviderError> split(std::string_view chunk);

  const std::string& tail() const { return tail_; }
  std::string take_tail() { return std::move(tail_); }

 private:
  std::string tail_;
  std::string joined_;  // the line that began in an earlier chunk
  std::vector<std::string_view> lines_;
};

// "data: " with exactly one space; the payload is everything after it.
std::optional<std::string_view> strict_data_payload(std::string_view line);
// "data:" followed by any white space, which is dropped.
std::optional<std::string_view> lenient_data_payload(std::string_view line);

// The error of a response whose status is outside 200..299.
ProviderError map_http_error(std::uint16_t status, std::string_view body);

// "type=count" for each entry, in the map's order.
std::vector<std::string> format_event_counts(const std::map<std::string, std::uint32_t>& tally);

}  // namespace vorlith_providers
