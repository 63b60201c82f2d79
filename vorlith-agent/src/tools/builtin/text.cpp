#include "tools/builtin/text.hpp"

#include <system_error>

#include "platform/io.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::tools::builtin::text {

void LossyCharCounter::count(std::string_view bytes) {
  while (!bytes.empty()) {
    auto decoded = vorlith_core::utf8::decode(bytes);
    bytes.remove_prefix(decoded ? decoded->length : decoded.error().length);
    ++count_;
  }
}

void LossyCharCounter::feed(std::string_view bytes) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(bytes);
    held_.clear();
    bytes = joined;
  }
  // A sequence that is valid so far but cut by the end of the piece waits
  // for the next piece. No step of the decoder that starts before it can
  // reach into it, as it begins with a lead byte.
  std::size_t tail = 0;
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (b >= 0x80 && b <= 0xBF) continue;
    auto decoded = vorlith_core::utf8::decode(bytes.substr(bytes.size() - back));
    if (!decoded && decoded.error().length == back) tail = back;
    break;
  }
  count(bytes.substr(0, bytes.size() - tail));
  held_.assign(bytes.substr(bytes.size() - tail));
}

std::size_t LossyCharCounter::finish() {
  count(held_);
  held_.clear();
  return count_;
}

std::string os_error(int error) {
  return vorlith_platform::describe_os_error(std::error_code(error, std::system_category()));
}

}  // namespace vorlith_agent::tools::builtin::text
