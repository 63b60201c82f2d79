#include "vorlith_core/json.hpp"
#include "vorlith_core/json_escape.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorlith_core/hex.hpp"
#include "vorlith_core/lone_surrogates.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_core::json {

// ---------------------------------------------------------------- messages

std::string Error::display() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace {

void append_hex_codepoint(std::string& out, std::uint32_t cp) { out += fmt::format("\\u{{{:x}}}", cp); }

// Text of a string as reading errors show it: quoted, with quotation marks,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_hex_codepoint(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // C1 controls U+0080..U+009F
          append_hex_codepoint(out, static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string list_names(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

namespace {
// Lays out finite `value` from its shortest round-trip digits: plain decimal
// while 1e-5 <= |x| < 1e16 (and for zero), with ".0" when the value is
// integral, otherwise d.ddde<exp> with no "+" and no leading zeros in the
// exponent. Returns the end of what was written; `buf` needs 32 bytes.
char* layout_double(char* buf, double value) {
  char sci[32];
  auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  char* out = buf;
  if (*p == '-') *out++ = *p++;
  // Significant digits without the point, then the decimal exponent.
  char digits[20];
  int length = 0;
  for (; p < sci_end && *p != 'e'; ++p)
    if (*p != '.') digits[length++] = *p;
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), sci_end, exp10);
  int point = exp10 + 1;  // the decimal point falls after this many digits
  auto put = [&](const char* from, int n) {
    std::memcpy(out, from, static_cast<std::size_t>(n));
    out += n;
  };
  if (point >= length && point <= 16) {
    put(digits, length);
    for (int i = length; i < point; ++i) *out++ = '0';
    put(".0", 2);
  } else if (point > 0 && point <= 16) {
    put(digits, point);
    *out++ = '.';
    put(digits + point, length - point);
  } else if (point > -5 && point <= 0) {
    put("0.", 2);
    for (int i = point; i < 0; ++i) *out++ = '0';
    put(digits, length);
  } else {
    *out++ = digits[0];
    if (length > 1) {
      *out++ = '.';
      put(digits + 1, length - 1);
    }
    *out++ = 'e';
    out = std::to_chars(out, buf + 32, point - 1).ptr;
  }
  return out;
}
}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  out.append(buf, layout_double(buf, value));
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[32];
  return std::string(buf, layout_double(buf, value));
}

std::string Unexpected::display() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(f));
    case Kind::Str: return "string " + debug_quoted(str);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "value";
}

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::Unsigned: return Unexpected::of_unsigned(u);
    case Kind::Signed: return Unexpected::of_signed(i);
    case Kind::Float: return Unexpected::of_float(f);
  }
  return Unexpected::null();
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.display(), expected);
}
std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.display(), expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count) {
  if (count == 0) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, list_names(keys, count));
}
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, list_names(names, count));
}

// ---------------------------------------------------------------- reader

namespace {
Position position_of(std::string_view text, std::size_t index) {
  if (index > text.size()) index = text.size();
  Position p{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr const char* kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

// Whether any of the eight bytes in `w` ends a run of plain string bytes: a
// quote, a backslash, a control byte or a byte of a multi-byte sequence.
// The test never misses such a byte but does not say which one it is; the
// byte loop after it finds that. Long strings, such as the instructions a
// session record carries, are mostly plain runs.
bool ends_plain_run(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'))) != 0;
}
}  // namespace

Error TextReader::error(std::string message) const {
  return Error{std::move(message), position_of(text_, index_)};
}

Error TextReader::peek_error(std::string message) const {
  return Error{std::move(message), position_of(text_, std::min(text_.size(), index_ + 1))};
}

// Not vorlith_core::utf8::decode: this reads every continuation byte before
// judging the value, so where an error is reported, and whether it is "EOF"
// or "invalid", follows the reader's own rule rather than maximal subparts.
Status TextReader::validate_utf8_sequence(unsigned char lead) {
  // index_ points just past the lead byte.
  std::size_t need;
  std::uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
  } else {
    return std::unexpected(error("invalid unicode code point"));
  }
  for (std::size_t k = 0; k < need; ++k) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if ((c & 0xC0) != 0x80) {
      ++index_;
      return std::unexpected(error("invalid unicode code point"));
    }
    cp = (cp << 6) | (c & 0x3F);
    ++index_;
  }
  if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
    return std::unexpected(error("invalid unicode code point"));
  return {};
}

Status TextReader::parse_escape(std::string& out) {
  // index_ points just past the backslash.
  if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
  char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto read_hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      int d = hex_digit(text_[index_++]);
      if (d < 0) return std::unexpected(error("invalid escape"));
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
  };
  auto first = read_hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
      if (index_ >= text_.size() || (index_ + 1 >= text_.size() && text_[index_] == '\\'))
        return std::unexpected(error("EOF while parsing a string"));
      return std::unexpected(error("unexpected end of hex escape"));
    }
    index_ += 2;
    auto second = read_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

namespace {
// What the two-byte escape `\c` stands for; 0 for \u and for no escape at
// all, which parse_escape reads and judges.
char short_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Where the run of plain bytes (no quote, backslash, control or non-ASCII
// byte) that starts at `i` ends.
std::size_t plain_run_end(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time, and the mask names the first byte that ends
  // the run: a patch's lines are short runs between escapes, where the
  // byte loop after a coarser test would cost as much as the test.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Signed: the bytes from 0x80 compare below the space, with the controls.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (std::uint64_t w; i + sizeof w <= text.size(); i += sizeof w) {
    std::memcpy(&w, text.data() + i, sizeof w);
    if (ends_plain_run(w)) break;
  }
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}
// Where the string that holds the escape at `backslash` ends: the index of
// its closing quote, the first quote not escaped by an odd run of
// backslashes; the end of `text` when there is none (the reader then fails
// on its own terms).
std::size_t escaped_string_end(std::string_view text, std::size_t backslash) {
  std::size_t i = backslash;
  for (;;) {
    const auto quote = text.find('"', i);
    if (quote == std::string_view::npos) return text.size();
    std::size_t run = 0;
    while (quote - run > backslash && text[quote - run - 1] == '\\') ++run;
    // No string byte before `backslash` is one, so the run is counted whole.
    if (run % 2 == 0) return quote;
    i = quote + 1;
  }
}
}  // namespace

Status TextReader::parse_string_into(std::string& out, bool& used_scratch, std::size_t& start) {
  start = index_;
  used_scratch = false;
  for (;;) {
    const std::size_t i = plain_run_end(text_, index_);
    if (used_scratch) out.append(text_.data() + index_, i - index_);
    index_ = i;
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c < 0x20) {
      ++index_;
      return std::unexpected(error(kControlInString));
    }
    if (c >= 0x80) {
      std::size_t seq_start = index_;
      ++index_;
      if (auto r = validate_utf8_sequence(c); !r) return r;
      if (used_scratch) out.append(text_.data() + seq_start, index_ - seq_start);
      continue;
    }
    // Backslash: switch to the scratch buffer, made once at the size of the
    // escaped text, which the decoded text never exceeds. Grown by doubling,
    // a patch of a megabyte was copied again at each step and its last
    // buffer, past the allocator's mapping threshold, was mapped afresh and
    // faulted in page by page on every request.
    if (!used_scratch) {
      out.clear();
      out.reserve(escaped_string_end(text_, index_) - start);
      out.append(text_.data() + start, index_ - start);
      used_scratch = true;
    }
    ++index_;
    if (index_ < text_.size())
      if (const char e = short_escape(text_[index_]); e != 0) {
        out.push_back(e);
        ++index_;
        continue;
      }
    if (auto r = parse_escape(out); !r) return r;
  }
}

Result<std::string_view> TextReader::parse_string() {
  bool used_scratch = false;
  std::size_t start = 0;
  if (auto r = parse_string_into(scratch_, used_scratch, start); !r) return std::unexpected(r.error());
  if (used_scratch) return std::string_view(scratch_);
  return text_.substr(start, index_ - 1 - start);
}

// Validates as parse_string does, in the same order and with the same
// errors, but copies nothing: a large escaped string (a patch in a request)
// would otherwise be built in fresh pages only to be thrown away.
Status TextReader::skip_string() {
  for (;;) {
    index_ = plain_run_end(text_, index_);
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    ++index_;
    if (c == '"') return {};
    if (c < 0x20) return std::unexpected(error(kControlInString));
    if (c >= 0x80) {
      if (auto r = validate_utf8_sequence(c); !r) return r;
      continue;
    }
    if (index_ < text_.size() && short_escape(text_[index_]) != 0) {
      ++index_;
      continue;
    }
    // What an escape stands for fits the small string's own room.
    std::string dropped;
    if (auto r = parse_escape(dropped); !r) return r;
  }
}

Result<Number> TextReader::parse_number() { return parse_number_impl(); }

Result<Number> TextReader::parse_number_impl() {
  std::size_t start = index_;
  bool negative = false;
  if (index_ < text_.size() && text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  auto is_digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!is_digit(index_)) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    ++index_;
    return std::unexpected(error("invalid number"));
  }
  std::uint64_t significand = 0;
  bool overflow = false;
  if (text_[index_] == '0') {
    ++index_;
    if (is_digit(index_)) {
      ++index_;
      return std::unexpected(error("invalid number"));
    }
  } else {
    while (is_digit(index_)) {
      unsigned d = static_cast<unsigned>(text_[index_] - '0');
      if (!overflow) {
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++index_;
    }
  }
  bool is_float = overflow;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    if (!is_digit(index_)) {
      if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
      ++index_;
      return std::unexpected(error("invalid number"));
    }
    while (is_digit(index_)) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (!is_digit(index_)) {
      if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
      ++index_;
      return std::unexpected(error("invalid number"));
    }
    while (is_digit(index_)) ++index_;
  }
  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1 && significand != 0) {
      n.kind = Number::Kind::Signed;
      n.i = significand == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                ? std::numeric_limits<std::int64_t>::min()
                : -static_cast<std::int64_t>(significand);
      return n;
    }
    if (significand == 0) {
      n.kind = Number::Kind::Float;
      n.f = -0.0;
      return n;
    }
  }
  std::string_view digits = text_.substr(start, index_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    std::string copy(digits);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return std::unexpected(error("number out of range"));
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::unexpected(error("invalid number"));
  }
  n.kind = Number::Kind::Float;
  n.f = value;
  return n;
}

Status TextReader::parse_literal(std::string_view literal) {
  for (char expected : literal) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[index_] != expected) {
      ++index_;
      return std::unexpected(error("expected ident"));
    }
    ++index_;
  }
  return {};
}

Status TextReader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

Result<std::optional<std::string_view>> TextReader::next_key(bool& first) {
  int c = peek();
  if (c == '}') {
    bump();
    return std::optional<std::string_view>{};
  }
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (!first) {
    if (c == kEnd) return std::unexpected(peek_error("EOF while parsing an object"));
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    first = false;
    bump();
    auto s = parse_string();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string_view>(*s);
  }
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing an object"));
  if (c == '}' && !first) return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("key must be a string"));
}

Status TextReader::object_colon() {
  int c = peek();
  if (c == ':') {
    bump();
    return {};
  }
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

Result<bool> TextReader::has_next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    bump();
    return false;
  }
  if (first) {
    if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a list"));
    first = false;
    return true;
  }
  if (c == ',') {
    bump();
    c = peek();
    if (c == ']') return std::unexpected(peek_error("trailing comma"));
    if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a value"));
    return true;
  }
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("expected `,` or `]`"));
}

Status TextReader::end_array() {
  int c = peek();
  if (c == ']') {
    bump();
    return {};
  }
  if (c == ',') {
    bump();
    if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("trailing characters"));
}

Status TextReader::end() {
  if (peek() != kEnd) return std::unexpected(peek_error("trailing characters"));
  return {};
}

Status TextReader::skip_array() {
  if (auto r = enter(); !r) return r;
  bump();
  bool first = true;
  for (;;) {
    auto more = has_next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto r = skip_value(); !r) return r;
  }
  leave();
  return {};
}

Status TextReader::skip_object() {
  if (auto r = enter(); !r) return r;
  bump();
  bool first = true;
  for (;;) {
    int c = peek();
    if (c == '}') {
      bump();
      break;
    }
    if (!first) {
      if (c == ',') {
        bump();
        c = peek();
      } else if (c == kEnd) {
        return std::unexpected(peek_error("EOF while parsing an object"));
      } else {
        return std::unexpected(peek_error("expected `,` or `}`"));
      }
    }
    if (c == '"') {
      bump();
      if (auto r = skip_string(); !r) return r;
    } else if (c == kEnd) {
      return std::unexpected(peek_error("EOF while parsing an object"));
    } else if (c == '}' && !first) {
      return std::unexpected(peek_error("trailing comma"));
    } else {
      return std::unexpected(peek_error("key must be a string"));
    }
    first = false;
    if (auto r = object_colon(); !r) return r;
    if (auto r = skip_value(); !r) return r;
  }
  leave();
  return {};
}

Status TextReader::skip_value() {
  int c = peek();
  switch (c) {
    case kEnd: return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n': return parse_literal("null");
    case 't': return parse_literal("true");
    case 'f': return parse_literal("false");
    case '"': bump(); return skip_string();
    case '[': return skip_array();
    case '{': return skip_object();
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number_impl();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

Status TextReader::parse_value(nlohmann::json& out) {
  int c = peek();
  switch (c) {
    case kEnd: return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n': out = nullptr; return parse_literal("null");
    case 't': out = true; return parse_literal("true");
    case 'f': out = false; return parse_literal("false");
    case '"': {
      bump();
      bool used_scratch = false;
      std::size_t start = 0;
      if (auto r = parse_string_into(scratch_, used_scratch, start); !r) return r;
      if (!used_scratch) {
        out = std::string(text_.substr(start, index_ - 1 - start));
        return {};
      }
      // The decoded text moves into the value: a large escaped string (a
      // patch in a request) is not copied once more.
      out = std::move(scratch_);
      scratch_.clear();
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      bump();
      out = nlohmann::json::array();
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        nlohmann::json element;
        if (auto r = parse_value(element); !r) return r;
        out.push_back(std::move(element));
      }
      leave();
      return {};
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      bump();
      out = nlohmann::json::object();
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::string k(**key);
        if (auto r = object_colon(); !r) return r;
        nlohmann::json value;
        if (auto r = parse_value(value); !r) return r;
        out[std::move(k)] = std::move(value);
      }
      leave();
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number_impl();
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
          case Number::Kind::Unsigned: out = n->u; break;
          case Number::Kind::Signed: out = n->i; break;
          case Number::Kind::Float: out = n->f; break;
        }
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

Error TextReader::invalid_type_here(std::string_view expected) {
  int c = peek();
  switch (c) {
    case 'n':
      if (auto r = parse_literal("null"); !r) return r.error();
      return error(invalid_type(Unexpected::null(), expected));
    case 't':
      if (auto r = parse_literal("true"); !r) return r.error();
      return error(invalid_type(Unexpected::of_bool(true), expected));
    case 'f':
      if (auto r = parse_literal("false"); !r) return r.error();
      return error(invalid_type(Unexpected::of_bool(false), expected));
    case '"': {
      bump();
      auto s = parse_string();
      if (!s) return s.error();
      return error(invalid_type(Unexpected::of_str(*s), expected));
    }
    case '[': return error(invalid_type(Unexpected::seq(), expected));
    case '{': return error(invalid_type(Unexpected::map(), expected));
    case kEnd: return peek_error("EOF while parsing a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number_impl();
        if (!n) return n.error();
        return error(invalid_type(n->unexpected(), expected));
      }
      return peek_error("expected value");
  }
}

// ---------------------------------------------------------------- raw

nlohmann::json RawJson::parse() const {
  nlohmann::json out;
  TextReader reader(text);
  if (!reader.parse_value(out)) return nullptr;
  return out;
}

bool RawJson::is_empty_container() const {
  TextReader reader(text);
  int c = reader.peek();
  if (c != '{' && c != '[') return false;
  char close = c == '{' ? '}' : ']';
  reader.bump();
  if (reader.peek() != close) return false;
  reader.bump();
  return reader.peek() == TextReader::kEnd;
}

// ---------------------------------------------------------------- surrogates

namespace {
// The four hex digits at `at` as a number; none when they are not all there.
std::optional<std::uint32_t> hex4_at(std::span<const char> text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    int d = hex_digit(text[k]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}
bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
}  // namespace

void replace_lone_surrogate_escapes(std::span<char> text) {
  char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const void* slash = std::memchr(data + i, '\\', size - i);
    if (!slash) return;
    i = static_cast<std::size_t>(static_cast<const char*>(slash) - data);
    // Any other escape is two bytes; stepping over it keeps an escaped
    // backslash from being read as the start of the next escape.
    if (i + 1 >= size || data[i + 1] != 'u') {
      i += 2;
      continue;
    }
    auto unit = hex4_at(text, i + 2);
    if (!unit) {
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit) && i + 12 <= size && data[i + 6] == '\\' && data[i + 7] == 'u') {
      auto next = hex4_at(text, i + 8);
      if (next && is_low_surrogate(*next)) {
        i += 12;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) std::memcpy(data + i + 2, "fffd", 4);
    i += 6;
  }
}

// ---------------------------------------------------------------- writing

namespace {
// Bytes that a JSON string cannot hold as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The escape append_string writes for a byte that needs one.
std::string_view escape_of(unsigned char c, char (&buffer)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default:
      buffer[0] = '\\';
      buffer[1] = 'u';
      buffer[2] = '0';
      buffer[3] = '0';
      buffer[4] = kLowerHexDigits[c >> 4];
      buffer[5] = kLowerHexDigits[c & 0xF];
      return {buffer, 6};
  }
}

// Whether none of the eight bytes of `w` needs an escape: no byte below
// 0x20, no quotation mark, no reverse solidus.
bool needs_no_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q & kHigh;
  const std::uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return (below_space | quote | backslash) == 0;
}

// Where the first byte of `s` that needs an escape is; its size when none does.
std::size_t first_needing_escape(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time. Compared without sign, so that the bytes from
  // 0x80 on, which need no escape, do not count as controls.
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
    const __m128i stop = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!needs_no_escape(w)) break;
  }
  for (; i < s.size(); ++i)
    if (kNeedsEscape[static_cast<unsigned char>(s[i])]) return i;
  return s.size();
}
}  // namespace

void append_string(std::string& out, std::string_view s) {
  const std::size_t first = first_needing_escape(s);
  const std::size_t at = out.size();
  // Most strings need no escape: the quotes and the text go in with one
  // growth of the buffer. (resize_and_overwrite would say so better, but
  // g++ 12's gives the string a wrong size when it grows the buffer.)
  if (first == s.size()) {
    out.append(s.size() + 2, '"');
    // An empty view may have no data at all, which memcpy may not be given.
    if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out.reserve(at + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = first; i < s.size(); ++i) {
    // Eight bytes at a time while none of them needs an escape.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!needs_no_escape(w)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    char buffer[6];
    out += escape_of(c, buffer);
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void escape_in_place(std::string& text, std::size_t from) {
  const std::size_t end = text.size();
  const std::size_t grown = string_size(std::string_view(text).substr(from)) - 2;
  if (grown == end - from) return;
  text.resize(from + grown);
  // From the back, so every byte is read before the escapes ahead of it
  // can overwrite its place; runs without escapes move in one piece.
  char* data = text.data();
  std::size_t read = end;
  std::size_t write = text.size();
  while (read > from) {
    std::size_t run_start = read;
    while (run_start > from && !kNeedsEscape[static_cast<unsigned char>(data[run_start - 1])]) --run_start;
    const std::size_t run = read - run_start;
    write -= run;
    std::memmove(data + write, data + run_start, run);
    read = run_start;
    if (read == from) break;
    char buffer[6];
    const auto escape = escape_of(static_cast<unsigned char>(data[--read]), buffer);
    write -= escape.size();
    std::memcpy(data + write, escape.data(), escape.size());
  }
}

std::size_t string_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  const char* const data = s.data();
  std::size_t i = 0;
  // Eight bytes at a time; only a word that holds a byte needing an escape
  // is looked at byte by byte, as append_string writes it.
  while (i < s.size()) {
    std::size_t end = s.size();
    if (i + 8 <= end) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (needs_no_escape(w)) {
        i += 8;
        continue;
      }
      end = i + 8;
    }
    for (; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (!kNeedsEscape[c]) continue;
      const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
      size += short_form ? 1 : 5;
    }
  }
  return size;
}

namespace {
template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void newline_indent(std::string& out, int indent, std::size_t level) {
  out.push_back('\n');
  out.append(level * static_cast<std::size_t>(indent), ' ');
}

bool append_text(std::string& out, const std::string& s, bool strict) {
  if (utf8::is_valid(s)) {
    append_string(out, s);
    return true;
  }
  if (strict) return false;
  // Rare: the library's replacing writer holds the exact U+FFFD rule.
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

// Writes `value` with the host's string escapes and number layout. Strings
// that are not valid UTF-8 are refused under `strict`, otherwise written
// with each bad sequence replaced by U+FFFD.
bool append_json(std::string& out, const nlohmann::json& value, int indent, std::size_t level, bool strict) {
  using J = nlohmann::json;
  using V = J::value_t;
  switch (value.type()) {
    case V::null: out += "null"; return true;
    case V::boolean: out += *value.get_ptr<const J::boolean_t*>() ? "true" : "false"; return true;
    case V::number_unsigned: append_integer(out, *value.get_ptr<const J::number_unsigned_t*>()); return true;
    case V::number_integer: append_integer(out, *value.get_ptr<const J::number_integer_t*>()); return true;
    case V::number_float: append_double(out, *value.get_ptr<const J::number_float_t*>()); return true;
    case V::string: return append_text(out, *value.get_ptr<const J::string_t*>(), strict);
    case V::object: {
      if (value.empty()) {
        out += "{}";
        return true;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : *value.get_ptr<const J::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline_indent(out, indent, level + 1);
        if (!append_text(out, k, strict)) return false;
        out += indent >= 0 ? ": " : ":";
        if (!append_json(out, v, indent, level + 1, strict)) return false;
      }
      if (indent >= 0) newline_indent(out, indent, level);
      out.push_back('}');
      return true;
    }
    case V::array: {
      if (value.empty()) {
        out += "[]";
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& v : value) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline_indent(out, indent, level + 1);
        if (!append_json(out, v, indent, level + 1, strict)) return false;
      }
      if (indent >= 0) newline_indent(out, indent, level);
      out.push_back(']');
      return true;
    }
    case V::binary:
    case V::discarded: break;
  }
  // Kinds that JSON text never produces; the library writes them its own way.
  out += value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}
}  // namespace

void append_compact(std::string& out, const nlohmann::json& value) { append_json(out, value, -1, 0, false); }

std::string dump_compact(const nlohmann::json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::optional<std::string> dump_compact_strict(const nlohmann::json& value) {
  std::string out;
  if (!append_json(out, value, -1, 0, true)) return std::nullopt;
  return out;
}

void append_pretty(std::string& out, const nlohmann::json& value, int indent, std::size_t level) {
  append_json(out, value, indent, level, false);
}

std::string dump_pretty(const nlohmann::json& value) {
  std::string out;
  append_pretty(out, value, 2, 0);
  return out;
}

std::optional<std::string> dump_pretty_strict(const nlohmann::json& value) {
  std::string out;
  if (!append_json(out, value, 2, 0, true)) return std::nullopt;
  return out;
}

}  // namespace vorlith_core::json
