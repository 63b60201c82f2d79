#pragma once
// The strict JSON reader: a pull tokenizer over UTF-8 text with line and
// column tracking. Records are read straight from its tokens (record.hpp),
// so no intermediate document is built for typed input.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorlith_core::json {

struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

// A reading failure: its message and, for errors found in JSON text, where.
struct Error {
  std::string message;
  std::optional<Position> position;

  // The message, then " at line L column C" when there is a position.
  std::string display() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// What was found where something else was expected, as reading errors name it.
struct Unexpected {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view str;

  static Unexpected of(Kind k) {
    Unexpected u;
    u.kind = k;
    return u;
  }
  static Unexpected null() { return of(Kind::Null); }
  static Unexpected of_bool(bool b) { auto u = of(Kind::Bool); u.boolean = b; return u; }
  static Unexpected of_unsigned(std::uint64_t v) { auto u = of(Kind::Unsigned); u.u = v; return u; }
  static Unexpected of_signed(std::int64_t v) { auto u = of(Kind::Signed); u.i = v; return u; }
  static Unexpected of_float(double v) { auto u = of(Kind::Float); u.f = v; return u; }
  static Unexpected of_str(std::string_view s) { auto u = of(Kind::Str); u.str = s; return u; }
  static Unexpected seq() { return of(Kind::Seq); }
  static Unexpected map() { return of(Kind::Map); }

  std::string display() const;
};

// Message texts shared by every reader.
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, const std::string_view* keys, std::size_t count);
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

// The one layout of non-integer numbers in every text the host writes:
// the shortest digits that read back as the same double, plain decimal for
// zero and for 1e-5 <= |x| < 1e16 with ".0" when integral ("1.0", "-0.0",
// "0.00001"), otherwise "d.ddde<exp>" ("1e16", "1.5e-7"); integers are
// written by the callers in plain decimal.
// As a JSON value: a number that is not finite is written null.
void append_double(std::string& out, double value);
// As reading errors show it: the same layout, "NaN", "inf" or "-inf" when
// not finite.
std::string format_float(double value);

// A number as read from JSON text: non-negative integers that fit are
// unsigned, negative ones that fit are signed, everything else is a double.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const;
};

class TextReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr unsigned kDefaultDepth = 128;

  explicit TextReader(std::string_view text, unsigned max_depth = kDefaultDepth)
      : text_(text), remaining_depth_(max_depth) {}

  // Skips whitespace and returns the next byte, or kEnd at the end of input.
  int peek() {
    while (index_ < text_.size()) {
      char c = text_[index_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++index_;
        continue;
      }
      return static_cast<unsigned char>(c);
    }
    return kEnd;
  }
  void bump() { ++index_; }
  std::size_t offset() const { return index_; }
  std::string_view text() const { return text_; }

  // An error positioned after what has been consumed.
  Error error(std::string message) const;
  // An error positioned at the byte that peek() returned.
  Error peek_error(std::string message) const;

  // After the opening quote has been consumed: the decoded string. The view
  // points into the input when the string has no escapes, else into a
  // scratch buffer that the next call reuses.
  Result<std::string_view> parse_string();
  // At a '-' or digit (not consumed yet).
  Result<Number> parse_number();
  // At 't', 'f' or 'n' (not consumed yet): reads the literal.
  Status parse_literal(std::string_view literal);

  // Reads and validates one value of any kind, discarding it.
  Status skip_value();
  // Reads one value of any kind into a generic JSON value (duplicate keys:
  // the last one wins, as generic values hold each key once).
  Status parse_value(nlohmann::json& out);

  // The error for a value of the wrong kind at the current position: the
  // value is read (so that its text can be shown) and described.
  Error invalid_type_here(std::string_view expected);

  // Call on entering an array or object; fails past the nesting limit.
  Status enter();
  void leave() { ++remaining_depth_; }

  // Reads the array or object whose opening byte peek() returned: consumes
  // that byte and runs `body` one level deeper, within the nesting limit.
  template <class Body>
  Status nested(Body&& body) {
    if (auto s = enter(); !s) return s;
    bump();
    if (auto s = body(); !s) return s;
    leave();
    return {};
  }

  // Objects: after '{' is consumed, yields each key; nullopt at '}' (consumed).
  // Arrays: after '[' is consumed, has_next_element() says whether another
  // element follows; ']' is consumed when it returns false.
  Result<std::optional<std::string_view>> next_key(bool& first);
  Status object_colon();
  Result<bool> has_next_element(bool& first);
  // After the last expected element: the array must close here.
  Status end_array();
  // After the top-level value: only whitespace may remain.
  Status end();

 private:
  Status parse_string_into(std::string& out, bool& used_scratch, std::size_t& start);
  Status skip_string();
  Status parse_escape(std::string& out);
  Status validate_utf8_sequence(unsigned char lead);
  Result<Number> parse_number_impl();
  Status skip_object();
  Status skip_array();

  std::string_view text_;
  std::size_t index_ = 0;
  unsigned remaining_depth_;
  std::string scratch_;
};

// Raw JSON text of one valid value, kept as it was received (the request
// envelope's `params`). Reading records from it keeps text-only rules such
// as the refusal of duplicate keys.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;

  // The value as a generic JSON value.
  nlohmann::json parse() const;
  bool is_null() const { return text == "null"; }
  // An empty object or empty array, whitespace inside allowed.
  bool is_empty_container() const;
};

// Appends `s` as a JSON string: quotation mark and reverse solidus escaped,
// \b \t \n \f \r for those controls, \u00xx (lower-case) for the other
// controls below U+0020, everything else unchanged.
void append_string(std::string& out, std::string_view s);
// How many bytes append_string writes for `s`, quotation marks included.
std::size_t string_size(std::string_view s);

// Compact text of a generic value (objects in ascending key order), with the
// escapes above and the number layout of append_double. Invalid UTF-8 in
// strings is replaced by U+FFFD, never thrown on.
std::string dump_compact(const nlohmann::json& value);
void append_compact(std::string& out, const nlohmann::json& value);
// The same text, or none when a string or key is not valid UTF-8.
std::optional<std::string> dump_compact_strict(const nlohmann::json& value);
// Two-space indented text without a final newline (profile documents);
// append_pretty indents by `indent` spaces and starts as if nested `level`
// containers deep.
std::string dump_pretty(const nlohmann::json& value);
// The same text, or none when a string or key is not valid UTF-8.
std::optional<std::string> dump_pretty_strict(const nlohmann::json& value);
void append_pretty(std::string& out, const nlohmann::json& value, int indent, std::size_t level);

}  // namespace vorlith_core::json
