#include "vorlith_providers/sse.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vorlith_providers/text.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_providers {

namespace {
ProviderError too_long() { return ProviderError::parse("Upstream SSE event exceeded the size limit"); }
ProviderError invalid_utf8() { return ProviderError::parse("Upstream SSE contains invalid UTF-8"); }
// The first line feed of `text`; null when there is none (or no text).
const char* find_line_feed(std::string_view text) {
  return text.empty() ? nullptr : static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
}
}  // namespace

std::expected<std::span<const std::string_view>, ProviderError> SseLineSplitter::split(std::string_view chunk) {
  lines_.clear();
  std::string_view rest = chunk;
  if (!tail_.empty()) {
    const char* lf = find_line_feed(rest);
    if (lf == nullptr) {
      if (tail_.size() + rest.size() > kMaxSseLineBytes) return std::unexpected(too_long());
      tail_.append(rest);
      return std::span<const std::string_view>(lines_);
    }
    const auto head = static_cast<std::size_t>(lf - rest.data());
    if (tail_.size() + head > kMaxSseLineBytes) return std::unexpected(too_long());
    joined_.assign(tail_);
    joined_.append(rest.data(), head);
    if (!vorlith_core::utf8::is_valid(joined_)) return std::unexpected(invalid_utf8());
    lines_.push_back(vorlith_core::utf8::trim_white_space(joined_));
    rest.remove_prefix(head + 1);
  }
  // The lines of the chunk lie one after another, so their UTF-8 is checked
  // in one pass over all of them (a line feed never splits a character); a
  // line found too long stops the collecting, and the lines ahead of it are
  // still checked first, as a line-by-line splitter would have done.
  const std::string_view lines_text = rest;
  const std::size_t first_of_chunk = lines_.size();
  bool length_failed = false;
  while (const char* lf = find_line_feed(rest)) {
    const auto length = static_cast<std::size_t>(lf - rest.data());
    if (length > kMaxSseLineBytes) {
      length_failed = true;
      break;
    }
    lines_.push_back(rest.substr(0, length));
    rest.remove_prefix(length + 1);
  }
  if (rest.size() > kMaxSseLineBytes) length_failed = true;
  if (!vorlith_core::utf8::is_valid(lines_text.substr(0, lines_text.size() - rest.size())))
    return std::unexpected(invalid_utf8());
  if (length_failed) return std::unexpected(too_long());
  for (std::size_t i = first_of_chunk; i < lines_.size(); ++i) lines_[i] = vorlith_core::utf8::trim_white_space(lines_[i]);
  tail_.assign(rest);
  return std::span<const std::string_view>(lines_);
}

namespace {
// A piece's share of the JSON string it ends up in: its escaped bytes,
// without the quotation marks.
std::size_t escaped_size(std::string_view piece) { return vorlith_core::json::string_size(piece) - 2; }
}  // namespace

bool AnswerBudget::take(std::string_view piece) {
  used_ += escaped_size(piece);
  return used_ <= kMaxAnswerBytes;
}

bool AnswerBudget::replace(std::string_view earlier, std::string_view replacement) {
  used_ -= std::min(used_, escaped_size(earlier));
  return take(replacement);
}

ProviderError answer_too_large() {
  return ProviderError::parse(
      fmt::format("Model answer exceeded the size limit of {} bytes and was stopped", kMaxAnswerBytes));
}

std::expected<std::vector<std::string>, ProviderError> split_sse_lines(std::string& buffer, std::string_view chunk) {
  SseLineSplitter splitter(std::move(buffer));
  auto lines = splitter.split(chunk);
  buffer = splitter.take_tail();
  if (!lines) {
    // As if the chunk had been appended before the failing line was met.
    buffer.append(chunk);
    return std::unexpected(std::move(lines.error()));
  }
  return std::vector<std::string>(lines->begin(), lines->end());
}

std::optional<std::string_view> strict_data_payload(std::string_view line) {
  if (!line.starts_with("data: ")) return std::nullopt;
  return line.substr(6);
}

std::optional<std::string_view> lenient_data_payload(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  return vorlith_core::utf8::trim_white_space(line.substr(5));
}

ProviderError map_http_error(std::uint16_t status, std::string_view body) {
  std::optional<std::string> message;
  std::optional<std::string> type;
  if (auto parsed = parse_json_text(body); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
      if (auto t = error->find("type"); t != error->end() && t->is_string()) type = t->get<std::string>();
    }
  }
  auto message_or = [&](std::string fallback) { return message ? *message : std::move(fallback); };
  if (status == 401) return ProviderError::auth(message_or("API key invalid or expired"));
  if (status == 402 && type == "credits_exhausted") {
    return ProviderError::credits_exhausted(message_or("Your Vorlith Credits are empty"));
  }
  if (status == 429) return ProviderError::rate_limit(message_or("Too many requests"));
  if (status >= 500 && status <= 599) return ProviderError::server(status, message_or(first_chars(body, 150)));
  return ProviderError::api(status, message_or(first_chars(body, 150)));
}

std::vector<std::string> format_event_counts(const std::map<std::string, std::uint32_t>& tally) {
  std::vector<std::string> out;
  out.reserve(tally.size());
  for (const auto& [type, count] : tally) out.push_back(fmt::format("{}={}", type, count));
  return out;
}

}  // namespace vorlith_providers
