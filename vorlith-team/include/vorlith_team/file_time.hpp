#pragma once
#include <compare>
#include <cstdint>

namespace vorlith_team {

// A file time as seconds and nanoseconds since the Unix epoch; ordered by
// seconds, then nanoseconds.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

}  // namespace vorlith_team
