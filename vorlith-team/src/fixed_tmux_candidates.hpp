#pragma once
// The candidate list of the tmux resolution, apart so that its order and
// deduplication can be checked without the machine's own directories.
#include <optional>
#include <string>
#include <vector>

namespace vorlith_team::discovery {

// Each absolute PATH entry of at most 4,096 bytes joined with "tmux", then
// the fixed candidates; a path equal component by component to an earlier
// one is left out.
std::vector<std::string> fixed_tmux_candidates(const std::optional<std::string>& path_variable);

}  // namespace vorlith_team::discovery
