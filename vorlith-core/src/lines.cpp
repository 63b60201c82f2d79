/*
 * Cuts text at each '\n' into views of the caller's buffer, dropping one '\r' before it; a final
 * newline adds no empty line.
 */
#include "vorlith_core/lines.hpp"

namespace vorlith_core {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace vorlith_core
