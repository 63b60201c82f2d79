/*
 * Cuts slash-separated paths into typed components and does comparison, prefix removal and parent
 * lookup on them, so doubled or trailing slashes and inner dots make no difference there. The work
 * is on text alone: no file system call is made, and `..` stays a component instead of being
 * resolved. join_path differs in that it glues the raw strings without splitting them. Two UTF-8
 * helpers check bytes or replace what is ill-formed.
 */
#include "vorlith_persistence/profile/path_components.hpp"

#include "vorlith_core/utf8.hpp"

namespace vorlith_persistence::profile {

std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  bool absolute = !path.empty() && path.front() == '/';
  if (absolute) {
    out.push_back({ComponentKind::Root, path.substr(0, 1)});
    i = 1;
  }
  bool first_piece = true;
  // A round with `i` equal to the size is valid: for `a/` it starts at index 2, finds an empty
  // piece and moves `i` to 3, which ends the loop.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    i = end + 1;
    if (piece.empty()) continue;
    bool was_first = first_piece;
    first_piece = false;
    // Only a dot that opens a relative path is kept: `./a/./b` yields `.`, `a`, `b`, while `/./a`
    // yields the root and `a`.
    if (piece == ".") {
      if (!absolute && was_first) out.push_back({ComponentKind::CurrentDir, piece});
      continue;
    }
    out.push_back({piece == ".." ? ComponentKind::ParentDir : ComponentKind::Normal, piece});
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return split_components(a) == split_components(b); }

// Whole components are compared, so `a/bc` does not start with `a/b`. An empty base matches.
bool path_starts_with(std::string_view path, std::string_view base) {
  auto p = split_components(path);
  auto b = split_components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!(p[i] == b[i])) return false;
  return true;
}

// Equal paths give an empty string; nullopt means that `base` is not a prefix.
std::optional<std::string> strip_path_prefix(std::string_view path, std::string_view base) {
  auto p = split_components(path);
  auto b = split_components(base);
  if (b.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!(p[i] == b[i])) return std::nullopt;
  std::string rest;
  for (std::size_t i = b.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(p[i].text);
  }
  return rest;
}

std::string join_path(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  if (rest.empty()) return std::string(base);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  auto parts = split_components(path);
  // A lone name such as `a` passes this test and gets an empty string as its parent, not nullopt.
  if (parts.empty() || (parts.size() == 1 && parts[0].kind == ComponentKind::Root)) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (const auto& c : parts) {
    if (c.kind == ComponentKind::Root) {
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c.text);
  }
  return out;
}

bool is_utf8(std::string_view bytes) { return vorlith_core::utf8::is_valid(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    auto decoded = vorlith_core::utf8::decode(bytes);
    if (decoded) {
      out.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for each maximal ill-formed subpart
      bytes.remove_prefix(decoded.error().length);
    }
  }
  return out;
}

}  // namespace vorlith_persistence::profile
