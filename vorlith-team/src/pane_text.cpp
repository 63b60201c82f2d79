#include "vorlith_team/pane_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "vorlith_core/utf8.hpp"

namespace vorlith_team::discovery {
namespace {

namespace utf8 = vorlith_core::utf8;

constexpr std::size_t kReserveLimit = 262144;
constexpr std::size_t kFileNameChars = 256;

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kStringTerminator = 0x9C;

// Walks text already proven to be UTF-8, one scalar value at a time.
class Chars {
 public:
  explicit Chars(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  std::optional<char32_t> peek() const {
    if (done()) return std::nullopt;
    return utf8::decode(text_.substr(pos_))->value;
  }
  std::optional<char32_t> next() {
    if (done()) return std::nullopt;
    auto cp = *utf8::decode(text_.substr(pos_));
    pos_ += cp.length;
    return cp.value;
  }
  std::string_view slice(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }
  // The run of printable ASCII characters (space to "~") that starts here,
  // passed over: each is one byte and kept as it is.
  std::string_view take_printable_ascii() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= 0x20 && text_[pos_] <= 0x7E) ++pos_;
    return slice(from, pos_);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

enum class Ending { Found, Missing };

// Drops everything up to and including the first character in [low, high].
Ending skip_through_range(Chars& chars, char32_t low, char32_t high) {
  while (auto c = chars.next())
    if (*c >= low && *c <= high) return Ending::Found;
  return Ending::Missing;
}

// Drops a string up to and including its terminator: U+009C or ESC "\",
// and for operating-system commands also BEL.
Ending skip_string(Chars& chars, bool bel_ends) {
  while (auto c = chars.next()) {
    if (*c == kStringTerminator || (bel_ends && *c == kBel)) return Ending::Found;
    if (*c == kEsc && chars.peek() == U'\\') {
      chars.next();
      return Ending::Found;
    }
  }
  return Ending::Missing;
}

// The sequence that ESC introduces; the ESC itself is already consumed.
Ending skip_escape(Chars& chars) {
  auto kind = chars.next();
  if (!kind) return Ending::Found;  // a lone ESC at the end simply goes
  switch (*kind) {
    case U'[':
      return skip_through_range(chars, 0x40, 0x7E);
    case U']':
      return skip_string(chars, true);
    case U'P':
    case U'X':
    case U'^':
    case U'_':
      return skip_string(chars, false);
    case U'O':
      return chars.next() ? Ending::Found : Ending::Missing;
    default:
      if (*kind >= 0x20 && *kind <= 0x2F) return skip_through_range(chars, 0x30, 0x7E);
      return Ending::Found;
  }
}

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_file_name_char(char32_t c) {
  return c == U'-' || c == U'.' || c == U'/' || c == U'_' || is_alphanumeric(c);
}

// `word` without the characters at either end that cannot belong to a file
// name. Text here comes from the cleaner, so it is valid UTF-8.
std::string_view trim_to_file_name(std::string_view word) {
  while (!word.empty()) {
    auto first = utf8::decode(word);
    if (!first || is_file_name_char(first->value)) break;
    word.remove_prefix(first->length);
  }
  while (!word.empty()) {
    auto last = utf8::decode_last(word);
    if (!last || is_file_name_char(last->value)) break;
    word.remove_suffix(last->length);
  }
  return word;
}

}  // namespace

std::expected<std::string, std::string> clean_capture_text(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return std::unexpected(std::string("tmux capture output is not UTF-8"));
  std::string out;
  out.reserve(std::min(bytes.size(), kReserveLimit));
  Chars chars(bytes);
  while (!chars.done()) {
    // Most captured text is plain ASCII, copied a run at a time rather than
    // a character at a time.
    out.append(chars.take_printable_ascii());
    if (chars.done()) break;
    const std::size_t start = chars.position();
    const char32_t c = *chars.next();
    Ending ending = Ending::Found;
    if (c == U'\t') {
      out.append("    ");
    } else if (c == U'\n') {
      out.push_back('\n');
    } else if (c == kEsc) {
      ending = skip_escape(chars);
    } else if (c == 0x8E || c == 0x8F) {
      // Single shifts take the next character with them.
      chars.next();
    } else if (c == 0x9B) {
      ending = skip_through_range(chars, 0x40, 0x7E);
    } else if (c == 0x9D) {
      ending = skip_string(chars, true);
    } else if (c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
      ending = skip_string(chars, false);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // other controls, carriage return included, go
    } else {
      out.append(chars.slice(start, chars.position()));
    }
    // An open sequence at the end takes the rest of the text with it;
    // what was built before it stands.
    if (ending == Ending::Missing) break;
  }
  return out;
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
    auto cp = utf8::decode(text.substr(end));
    end += cp ? cp->length : cp.error().length;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> activity_file_name(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    // Skip white space, then take one word up to the next white space.
    auto at = [&](std::size_t i) { return utf8::decode(line.substr(i)); };
    while (pos < line.size()) {
      auto cp = at(pos);
      if (!cp) break;
      if (!utf8::is_white_space(cp->value)) break;
      pos += cp->length;
    }
    const std::size_t word_start = pos;
    while (pos < line.size()) {
      auto cp = at(pos);
      if (cp && utf8::is_white_space(cp->value)) break;
      pos += cp ? cp->length : cp.error().length;
    }
    const std::string_view word = line.substr(word_start, pos - word_start);
    if (word.empty()) continue;
    if (word.find_first_of("./") == std::string_view::npos) continue;
    std::string_view name = trim_to_file_name(word);
    if (name.empty()) continue;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return take_chars(name, kFileNameChars);
  }
  return std::nullopt;
}

std::string_view command_after_prompt(std::string_view line) {
  while (line.starts_with("$ ")) line.remove_prefix(2);
  return line;
}

std::string reading_label(std::string_view file_name) { return "reading: " + std::string(file_name); }
std::string editing_label(std::string_view file_name) { return "editing: " + std::string(file_name); }

}  // namespace vorlith_team::discovery
