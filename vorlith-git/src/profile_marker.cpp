/*
 * Looks up one named file in the tree of the commit `identity.head_oid` names and answers its blob
 * id and size; the content is not read. The name is joined to the source directory's place in the
 * repository, checked, and given to a hardened ls-tree, whose output is then verified field by
 * field. An empty optional means the tree holds no regular file there; a bad name or an unexpected
 * listing is an error.
 */
#include "vorlith_git/profile_marker.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <vector>

#include "vorlith_core/utf8.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {
namespace {

bool is_plain_component(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." && piece.find('/') == std::string_view::npos &&
         piece.find('\0') == std::string_view::npos;
}

// Relative and made of plain components only.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    // On the last component `end` is npos and substr clamps the huge count to what is left. "a//b"
    // and "a/" fail here on their empty piece.
    if (!is_plain_component(path.substr(start, end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The fields are views into `text` and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

// 40 digits for SHA-1, 64 for SHA-256; upper-case digits pass too.
bool is_object_id(std::string_view text) noexcept {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::expected<std::optional<CommittedMarker>, std::string> read_committed_profile_marker(
    std::string_view repository_dir, const SourceRepository& identity, std::string_view name) {
  if (!is_plain_component(name)) return fail("invalid project profile marker");
  const std::string path =
      identity.relative_cwd.empty() ? std::string(name) : fmt::format("{}/{}", identity.relative_cwd, name);
  if (!vorlith_core::utf8::is_valid(path)) return fail("project profile marker path is not UTF-8");
  if (!is_plain_relative_path(path)) return fail("unsafe changed path");
  // From the root of the tree, and without wildcards or other pathspec magic.
  const std::string pathspec = fmt::format(":(top,literal){}", path);
  auto listing = run_hardened(repository_dir, {"ls-tree", "-z", "-l", "--full-tree", identity.head_oid, "--", pathspec},
                              {0}, kMarkerListingCap);
  if (!listing) return std::unexpected(std::move(listing.error()));

  std::string_view out = listing->out;
  std::optional<std::string_view> entry;
  for (std::size_t start = 0; start < out.size();) {
    auto end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) {
      // One literal path can match one entry at most, so a second means the listing cannot be
      // relied on.
      if (entry) return fail("invalid project profile tree entry");
      entry = out.substr(start, end - start);
    }
    start = end + 1;
  }
  if (!entry) return std::optional<CommittedMarker>();

  auto tab = entry->find('\t');
  if (tab == std::string_view::npos) return fail("invalid project profile tree entry");
  // With -z git prints the path unquoted, so it compares byte for byte.
  if (entry->substr(tab + 1) != path) return fail("project profile tree path mismatch");
  std::string_view header = entry->substr(0, tab);
  if (!vorlith_core::utf8::is_valid(header)) return fail("invalid project profile tree entry");
  auto fields = fields_of(header);
  // Mode, type, object id and size. Git pads the size with blanks, which is why runs of blanks
  // count as one separator.
  if (fields.size() != 4) return fail("invalid project profile tree entry");
  // A link (120000), a directory or a submodule counts as no marker. This precedes the size check
  // because git prints "-" as the size of anything but a blob.
  if ((fields[0] != "100644" && fields[0] != "100755") || fields[1] != "blob") return std::optional<CommittedMarker>();
  if (!is_object_id(fields[2])) return fail("invalid frozen snapshot object id");
  std::uint64_t size = 0;
  auto [ptr, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), size);
  // The number must fill the field: "12x" stops at the "x" and is refused, as is a value beyond 64
  // bits.
  if (ec != std::errc() || ptr != fields[3].data() + fields[3].size()) return fail("invalid project profile blob size");
  return std::optional<CommittedMarker>(CommittedMarker{std::string(fields[2]), size});
}

}  // namespace vorlith_git
