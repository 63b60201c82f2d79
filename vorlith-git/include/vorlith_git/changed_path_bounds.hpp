#pragma once
#include <cstddef>

namespace vorlith_git {

// The most bytes of paths one list of changed paths may hold: the changes of
// a frozen worktree and those of a winner's patch are bounded alike. Defined
// once, as a source may read both.
inline constexpr std::size_t kMaxChangedPathBytes = 65'536;

}  // namespace vorlith_git
