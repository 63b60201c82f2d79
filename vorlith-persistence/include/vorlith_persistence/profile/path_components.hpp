#pragma once
// One way of cutting a path into components, used by every rule of profile
// storage and of the workspace authority, so that "/a//b/" and "/a/b" are the
// same path everywhere and "/a/b" never lies inside "/a/bc".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_persistence::profile {

enum class ComponentKind { Root, CurrentDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // the piece of the input; "/" for the root
  bool operator==(const Component&) const = default;
};

// A leading "/" is the root; the rest is cut at "/"; empty pieces are
// dropped; "." is dropped unless it is the first piece of a relative path
// (then it is the current directory); ".." is the parent; all else is a name.
std::vector<Component> split_components(std::string_view path);

// Component-wise equality.
bool same_path(std::string_view a, std::string_view b);

// Whether `base` is a component-wise prefix of `path` (equal paths included).
bool path_starts_with(std::string_view path, std::string_view base);

// The components of `path` after the prefix `base`, joined by "/"; empty
// when the two are equal; nullopt when `base` is not a prefix.
std::optional<std::string> strip_path_prefix(std::string_view path, std::string_view base);

// `base` joined with `rest`: an empty side yields the other; one "/" between.
std::string join_path(std::string_view base, std::string_view rest);

// The path without its last component ("" when it has only one relative
// component, nullopt for the root alone or an empty path).
std::optional<std::string> parent_path(std::string_view path);

// Text of a path for messages: bytes that are not UTF-8 become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_utf8(std::string_view bytes);

}  // namespace vorlith_persistence::profile
