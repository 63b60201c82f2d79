#include "vorlith_agent/compaction.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_agent::compaction {

namespace {

// Unicode scalar values of valid UTF-8: every byte that does not continue a
// character starts one.
std::int64_t char_count(std::string_view text) {
  std::int64_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

bool is_image_part(const nlohmann::json& part) {
  if (!part.is_object()) return false;
  auto type = part.find("type");
  if (type == part.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return name == "image" || name == "image_url" || name == "input_image";
}

}  // namespace

std::int64_t estimate_tokens(std::span<const nlohmann::json> messages) {
  std::int64_t total = 0;
  std::string scratch;
  for (const auto& message : messages) {
    const auto content = message.is_object() ? message.find("content") : message.end();
    if (message.is_object() && content != message.end() && content->is_array()) {
      total += 16;
      for (const auto& part : *content) {
        if (is_image_part(part)) {
          total += 1024;
          continue;
        }
        scratch.clear();
        vorlith_core::json::append_compact(scratch, part);
        total += char_count(scratch) / 4;
      }
      continue;
    }
    scratch.clear();
    vorlith_core::json::append_compact(scratch, message);
    total += char_count(scratch) / 4;
  }
  return total;
}

}  // namespace vorlith_agent::compaction
