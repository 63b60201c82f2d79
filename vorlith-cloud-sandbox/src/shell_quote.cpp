#include "vorlith_cloud_sandbox/shell_quote.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {

std::optional<std::string> shell_single_quote(std::string_view text) {
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return std::nullopt;
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  for (char c : text) {
    if (c == '\'')
      quoted.append("'\\''");
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace vorlith_cloud_sandbox::cloud_pty
