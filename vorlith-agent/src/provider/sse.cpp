/*
 * Cuts a provider's event stream into lines, takes the payload out of data lines, and maps HTTP
 * failures to provider errors. The caller keeps one buffer per stream and passes it with each
 * chunk, so a line split between chunks is completed by a later call.
 */
#include "vorlith_agent/provider/sse.hpp"

#include <cstring>

#include <fmt/format.h>

#include "provider/text.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::provider {

// With "data: a\nda" in the buffer, the call returns "data: a" and leaves "da" for the next chunk.
// On an error the lines gathered so far are not returned and the buffer isn't trimmed.
std::expected<std::vector<std::string>, ProviderError> split_sse_lines(std::string& buffer, std::string_view chunk) {
  static constexpr std::string_view kTooLong = "Upstream SSE event exceeded the size limit";
  buffer.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const char* base = buffer.data() + start;
    const auto* lf = static_cast<const char*>(std::memchr(base, '\n', buffer.size() - start));
    if (lf == nullptr) {
      // The unfinished tail is limited too, or a stream that never sends a newline would grow the
      // buffer without end.
      if (buffer.size() - start > kMaxSseLineBytes) return std::unexpected(ProviderError::parse(std::string(kTooLong)));
      break;
    }
    std::size_t length = static_cast<std::size_t>(lf - base);
    if (length > kMaxSseLineBytes) return std::unexpected(ProviderError::parse(std::string(kTooLong)));
    std::string_view line(base, length + 1);
    start += length + 1;
    // Checked per complete line, not per chunk, because a chunk may end in the middle of a
    // multi-byte character.
    if (!vorlith_core::utf8::is_valid(line)) {
      return std::unexpected(ProviderError::parse("Upstream SSE contains invalid UTF-8"));
    }
    lines.emplace_back(vorlith_core::utf8::trim_white_space(line));
  }
  // The rest moves to the front once per chunk, not once per line.
  buffer.erase(0, start);
  return lines;
}

// Takes off exactly one space and keeps the rest: "data:   x" gives "  x" here, but "x" from
// lenient_data_payload.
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
  // A body that isn't JSON, or lacks an `error` object, leaves both values unset, and the fallback
  // texts below apply.
  if (auto parsed = parse_json_text(body); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
      if (auto t = error->find("type"); t != error->end() && t->is_string()) type = t->get<std::string>();
    }
  }
  auto message_or = [&](std::string fallback) { return message ? *message : std::move(fallback); };
  if (status == 401) return ProviderError::auth(message_or("API key invalid or expired"));
  // The status alone isn't enough: a 402 with another type, or with none, ends as a general API
  // error.
  if (status == 402 && type == "credits_exhausted") {
    return ProviderError::credits_exhausted(message_or("Your Vorlith Credits are empty"));
  }
  if (status == 429) return ProviderError::rate_limit(message_or("Too many requests"));
  if (status >= 500 && status <= 599) return ProviderError::server(status, message_or(first_chars(body, 150)));
  return ProviderError::api(status, message_or(first_chars(body, 150)));
}

// std::map iterates in key order, so the entries come out sorted by type, such as "delta=3".
std::vector<std::string> format_event_counts(const std::map<std::string, std::uint32_t>& tally) {
  std::vector<std::string> out;
  out.reserve(tally.size());
  for (const auto& [type, count] : tally) out.push_back(fmt::format("{}={}", type, count));
  return out;
}

}  // namespace vorlith_agent::provider
