/*
 * Turns text into JSON or a shortened prefix, and looks up JSON members with null as the answer
 * for a missing key or another type.
 */
#include "vorlith_providers/text.hpp"

#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_providers {

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  vorlith_core::json::TextReader reader(text);
  nlohmann::json value;
  if (auto s = reader.parse_value(value); !s) return std::unexpected(s.error().display());
  // One good value is not enough: text left over after it fails the call too.
  if (auto s = reader.end(); !s) return std::unexpected(s.error().display());
  return value;
}

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* json_string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = json_member(object, key);
  // Points into `object`, so it must not outlive it.
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t n = 0; n < count && offset < text.size(); ++n) {
    auto decoded = vorlith_core::utf8::decode(text.substr(offset));
    // A byte that does not decode counts as one character, so broken UTF-8 still moves the loop
    // on.
    offset += decoded ? decoded->length : 1;
  }
  return std::string(text.substr(0, offset));
}

}  // namespace vorlith_providers
