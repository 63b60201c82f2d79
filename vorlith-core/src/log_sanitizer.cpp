/*
 * Makes a piece of text fit for one log line: secrets are masked and control characters become
 * visible escapes. Held secrets are masked first by exact match, then three scanners look for
 * values after key names, bearer tokens and tokens with known prefixes. The scanners only collect
 * spans over a lowercase copy; redact sorts them and cuts them out of the original text in one
 * pass.
 */
#include "vorlith_core/log_sanitizer.hpp"

#include <algorithm>
#include <vector>

#include "vorlith_core/controls.hpp"
#include "vorlith_core/credential_words.hpp"
#include "vorlith_core/secret_text.hpp"

namespace vorlith_core {
namespace {

namespace words = credential_words;

constexpr std::string_view kRedacted = "[redacted]";

struct Span {
  std::size_t begin, end;
};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
// A backslash ends a value too: in an escaped JSON text it begins the quote.
bool ends_value(char c) { return is_white(c) || is_quote(c) || c == ',' || c == '\\'; }

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t value_end(std::string_view s, std::size_t from) {
  while (from < s.size() && !ends_value(s[from])) ++from;
  return from;
}

// Backslashes count with the quotes: a logged JSON text may arrive escaped.
bool closes_key(char c) { return is_white(c) || is_quote(c) || c == '\\'; }

void key_values(std::string_view lower, std::vector<Span>& out) {
  const std::size_t n = lower.size();
  for (std::string_view key : words::kKeyNames) {
    for (std::size_t at = lower.find(key); at != std::string_view::npos; at = lower.find(key, at + 1)) {
      std::size_t p = at + key.size();
      while (p < n && closes_key(lower[p])) ++p;
      if (p == n || (lower[p] != ':' && lower[p] != '=')) continue;
      ++p;
      while (p < n && (lower[p] == ' ' || lower[p] == '\t')) ++p;
      if (p < n && lower[p] == '\\') ++p;
      if (p < n && is_quote(lower[p])) ++p;
      std::size_t end = value_end(lower, p);
      // An empty value, as in key="", gets no marker.
      if (end == p) continue;
      // "Authorization: Bearer <token>": the word stays, the bearer rule masks the token.
      if (lower.substr(p, end - p) == words::kBearer.substr(0, words::kBearer.size() - 1) && end < n &&
          lower[end] == ' ')
        continue;
      out.push_back({p, end});
    }
  }
}

void bearer_tokens(std::string_view lower, std::vector<Span>& out) {
  const std::size_t n = lower.size();
  for (std::size_t at = lower.find(words::kBearer); at != std::string_view::npos;
       at = lower.find(words::kBearer, at + 1)) {
    std::size_t p = at + words::kBearer.size();
    while (p < n && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    std::size_t end = value_end(lower, p);
    // A shorter word after the bearer word is left readable, as it may be ordinary prose.
    if (end - p >= words::kMinTokenLength) out.push_back({p, end});
  }
}

void prefixed_tokens(std::string_view lower, std::vector<Span>& out) {
  for (std::string_view prefix : words::kTokenPrefixes) {
    for (std::size_t at = lower.find(prefix); at != std::string_view::npos; at = lower.find(prefix, at + 1)) {
      // Only where a token begins: "task-list" holds no key.
      if (at > 0 && is_token_char(lower[at - 1])) continue;
      const std::size_t body = at + prefix.size();
      // Counting stops at the minimum length, which is enough to accept the token. The span then
      // runs to value_end, so characters outside the token set, such as '.', are masked with the
      // rest.
      std::size_t run = body;
      while (run < lower.size() && run - body < words::kMinTokenLength && is_token_char(lower[run])) ++run;
      if (run - body < words::kMinTokenLength) continue;
      out.push_back({at, value_end(lower, body)});
    }
  }
}

std::string redact(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters are folded, byte for byte, so positions found in the copy hold in the
  // original too.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<Span> spans;
  key_values(lower, spans);
  bearer_tokens(lower, spans);
  prefixed_tokens(lower, spans);
  if (spans.empty()) return std::string(text);

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const Span& s : spans) {
    // Spans from different scanners may nest or overlap. With {5,20} and {10,25}, the first writes
    // the marker and moves the cursor to 20; the second writes nothing and moves it to 25.
    if (s.end <= cursor) continue;
    if (s.begin >= cursor) {
      out.append(text.substr(cursor, s.begin - cursor));
      out.append(kRedacted);
    }
    // An overlapping span only widens the one already replaced.
    cursor = s.end;
  }
  out.append(text.substr(cursor));
  return out;
}

void append_code_point(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u{");
  if (code >= 0x10) out.push_back(kHex[code >> 4]);
  out.push_back(kHex[code & 0xF]);
  out.push_back('}');
}

// U+0080 to U+009F are encoded as 0xC2 and a second byte equal to the code point, so the caller
// can print that byte as the code and step over it.
bool is_c1_lead(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

std::string escape_controls(std::string text) {
  if (!has_control(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') out.append("\\n");
    else if (b == '\r') out.append("\\r");
    else if (b == '\t') out.append("\\t");
    else if (b < 0x20 || b == 0x7F) append_code_point(out, b);
    else if (is_c1_lead(text, i)) append_code_point(out, static_cast<unsigned char>(text[++i]));
    else out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string sanitize_log_text(std::string_view text) {
  // Held secrets go first: a pattern rule could end its value at a comma inside a secret and leave
  // a tail too short to match. Controls are escaped last, so both maskers see the bytes as they
  // were logged.
  return escape_controls(redact(secret_text::redact_held(text)));
}

}  // namespace vorlith_core
