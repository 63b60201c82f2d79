#pragma once
// Which of some paths hold a line that matches, as "git grep" reads them:
// the worktree's files, or the blobs of an index ("grep --cached").
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git::detail {

// The paths among `paths` (names, never patterns) with a line that matches
// `pattern_args` (grep's own options and "-e" patterns), as `command`
// ("grep" with its source of content chosen) reads them; `failure` when git
// says anything but matches or none.
std::expected<std::vector<std::string>, std::string> paths_matching(GitCommand command,
                                                                    std::span<const std::string> paths,
                                                                    std::span<const std::string_view> pattern_args,
                                                                    std::string_view failure,
                                                                    const GitSupervision* supervision);

// The paths whose content holds a CR byte.
std::expected<std::vector<std::string>, std::string> paths_holding_cr(GitCommand command,
                                                                      std::span<const std::string> paths,
                                                                      std::string_view failure,
                                                                      const GitSupervision* supervision);

}  // namespace vorlith_git::detail
