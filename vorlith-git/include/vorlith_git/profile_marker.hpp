#pragma once
// One marker file of a project ("Cargo.toml", "package.json", a lock file)
// as the recorded base commit holds it below the source cwd. Which checks a
// project offers is judged by what was committed, never by what lies on
// disk; the caller reads the blob itself, within its own bound.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_git/repository.hpp"

namespace vorlith_git {

// The most the listing of one committed file may print.
inline constexpr std::size_t kMarkerListingCap = 8'192;

struct CommittedMarker {
  // As git prints it: 40 or 64 hex digits.
  std::string blob_oid;
  std::uint64_t size = 0;
  bool operator==(const CommittedMarker&) const = default;
};

// The marker `name` (one plain path component) at the identity's relative
// cwd in its HEAD commit, looked up from `repository_dir`: none when the
// commit holds no regular file there (absent, a symbolic link, a directory,
// a submodule). The path is matched literally. Messages: "invalid project
// profile marker", "project profile marker path is not UTF-8", "unsafe
// changed path", "invalid project profile tree entry", "project profile
// tree path mismatch", "invalid frozen snapshot object id", "invalid project
// profile blob size", and the runner's.
std::expected<std::optional<CommittedMarker>, std::string> read_committed_profile_marker(
    std::string_view repository_dir, const SourceRepository& identity, std::string_view name);

// Whether `text` is 40 or 64 hex digits, either letter case.
bool is_object_id(std::string_view text) noexcept;

}  // namespace vorlith_git
