/*
 * Judges a workspace path by its text alone, without touching the file system.
 */
#include "workspace/request_path.hpp"

#include <cstddef>

namespace vorlith_host::router {

namespace {
constexpr std::size_t kPathMaxBytes = 4'096;
}  // namespace

bool valid_request_path(std::string_view path) {
  if (path.empty() || path.size() > kPathMaxBytes || path[0] != '/') return false;
  for (char c : path) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and do not fail the test below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  // Accepts at the first real name: "/../a" passes on "a", while "//./.." runs out of names and
  // fails.
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (!name.empty() && name != "." && name != "..") return true;
  }
  return false;
}

}  // namespace vorlith_host::router
