/*
 * Estimates the tokens of a message list at four characters of compact JSON each, mostly by
 * counting what the writer would produce instead of building the text. estimate_tokens chooses the
 * rule for each message or content part, and compact_chars walks a JSON value recursively down to
 * the string and number counters. Values that cannot be counted directly are written out and
 * measured.
 */
#include <charconv>

#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::compaction {

namespace {

using J = nlohmann::json;

std::int64_t char_count(std::string_view text) {
  return static_cast<std::int64_t>(vorlith_core::utf8::count_chars(text));
}

// Characters of a string as the compact writer writes it (quotes and
// escapes included), counted without writing it. A string that is not
// valid UTF-8 is written and counted, since its replacement characters
// follow the writer's own rule.
std::int64_t string_chars(const std::string& s) {
  // Starts at 2 for the quotes. The four characters a, quote, b and newline come to 2 + 1 + 2 + 1
  // + 2 = 8.
  std::int64_t count = 2;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        count += 2;
      } else if (c < 0x20) {
        count += 6;
      } else {
        count += 1;
      }
      ++i;
      continue;
    }
    auto decoded = vorlith_core::utf8::decode(std::string_view(s).substr(i));
    // Drops the count so far and measures the whole string as written.
    if (!decoded) return char_count(vorlith_core::json::dump_compact(J(s)));
    // A multi-byte sequence counts as one character, however many bytes it takes.
    count += 1;
    i += decoded->length;
  }
  return count;
}

template <class Int>
std::int64_t integer_chars(Int v) {
  // The longest 64-bit value has 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  return std::to_chars(buf, buf + sizeof buf, v).ptr - buf;
}

// Characters of the compact JSON text of `value`.
std::int64_t compact_chars(const J& value) {
  using V = J::value_t;
  switch (value.type()) {
    case V::null: return 4;
    case V::boolean: return *value.get_ptr<const J::boolean_t*>() ? 4 : 5;
    case V::number_unsigned: return integer_chars(*value.get_ptr<const J::number_unsigned_t*>());
    case V::number_integer: return integer_chars(*value.get_ptr<const J::number_integer_t*>());
    case V::number_float: {
      std::string out;
      vorlith_core::json::append_double(out, *value.get_ptr<const J::number_float_t*>());
      return static_cast<std::int64_t>(out.size());
    }
    case V::string: return string_chars(*value.get_ptr<const J::string_t*>());
    case V::object: {
      const auto& object = *value.get_ptr<const J::object_t*>();
      if (object.empty()) return 2;
      // Two braces plus a comma between members; each member adds its key, a colon and its value.
      // {"a":1,"b":true} gives 3 + 5 + 8 = 16. The empty object returns earlier because this
      // formula would give 1 for it.
      std::int64_t count = 2 + static_cast<std::int64_t>(object.size()) - 1;
      for (const auto& [k, v] : object) count += string_chars(k) + 1 + compact_chars(v);
      return count;
    }
    case V::array: {
      const auto& array = *value.get_ptr<const J::array_t*>();
      if (array.empty()) return 2;
      std::int64_t count = 2 + static_cast<std::int64_t>(array.size()) - 1;
      for (const auto& v : array) count += compact_chars(v);
      return count;
    }
    case V::binary:
    case V::discarded: break;
  }
  return char_count(vorlith_core::json::dump_compact(value));
}

bool is_image_part(const J& part) {
  if (!part.is_object()) return false;
  auto type = part.find("type");
  if (type == part.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return name == "image" || name == "image_url" || name == "input_image";
}

}  // namespace

// For array content only the parts and a flat 16 count, not the message's other fields. An image
// part costs a fixed 1024, so inline image data cannot inflate the estimate. A text part of 400
// characters and one image give 16 + 100 + 1024 = 1140. The division rounds down for each part or
// message separately.
std::int64_t estimate_tokens(std::span<const nlohmann::json> messages) {
  std::int64_t total = 0;
  for (const auto& message : messages) {
    const auto content = message.is_object() ? message.find("content") : message.end();
    if (message.is_object() && content != message.end() && content->is_array()) {
      total += 16;
      for (const auto& part : *content) total += is_image_part(part) ? 1024 : compact_chars(part) / 4;
      continue;
    }
    total += compact_chars(message) / 4;
  }
  return total;
}

}  // namespace vorlith_agent::compaction
