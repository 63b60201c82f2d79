/*
 * Splits a path into typed parts as text, without touching the file system, and derives the last
 * name and the parent from them.
 */
#include "path_parts.hpp"

namespace vorlith_companion::detail {

// The parts are views into `path`, whose text must outlive them.
std::vector<PathPart> path_parts(std::string_view path) {
  std::vector<PathPart> parts;
  std::size_t at = 0;
  if (!path.empty() && path.front() == '/') {
    parts.push_back({PartKind::Root, path.substr(0, 1)});
    at = 1;
  }
  // A "." is kept only at the start of a relative path: "./a" gives two parts, "/./a" gives root
  // and "a".
  bool first = parts.empty();
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    if (segment == "." && first) parts.push_back({PartKind::CurrentDir, segment});
    else if (segment == "..") parts.push_back({PartKind::ParentDir, segment});
    else if (!segment.empty() && segment != ".") parts.push_back({PartKind::Normal, segment});
    first = false;
    at = end + 1;
  }
  return parts;
}

std::optional<std::string> last_normal_name(const std::filesystem::path& path) {
  auto parts = path_parts(path.native());
  // "a/b/" yields "b", while "a/.." and "/" yield nothing.
  if (parts.empty() || parts.back().kind != PartKind::Normal) return std::nullopt;
  return std::string(parts.back().text);
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  auto parts = path_parts(path.native());
  if (parts.empty() || parts.back().kind == PartKind::Root) return std::nullopt;
  // "/a" leaves "/", and a lone "a" leaves an empty path rather than nullopt.
  parts.pop_back();
  std::string out;
  for (const auto& part : parts) {
    // The root is only ever the first part, so `out` is still empty here.
    if (part.kind == PartKind::Root) {
      out.push_back('/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += part.text;
  }
  return std::filesystem::path(out);
}

}  // namespace vorlith_companion::detail
