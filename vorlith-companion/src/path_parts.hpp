#pragma once
// The lexical view of a path the companion's file operations share: its
// components with repeated separators and inner "." dropped, as the path's
// meaning has it, not as its bytes spell it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_companion::detail {

enum class PartKind { Root, CurrentDir, ParentDir, Normal };

struct PathPart {
  PartKind kind;
  std::string_view text;
  bool operator==(const PathPart&) const = default;
};

// "/a//b/./c/" is Root, a, b, c; a leading "." of a relative path is kept.
std::vector<PathPart> path_parts(std::string_view path);

// The last component when it is a normal name ("a/b" → "b", "a/b/" → "b");
// none for "", "/", "." or a path ending in "..".
std::optional<std::string> last_normal_name(const std::filesystem::path& path);

// The path without its last component ("a/b" → "a", "b" → ""); none for ""
// and for a root alone.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

}  // namespace vorlith_companion::detail
