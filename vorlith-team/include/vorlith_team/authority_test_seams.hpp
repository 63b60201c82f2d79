#pragma once
// Seams that let tests stand in for the machine's fixed tmux locations and
// change the file system between the two looks at a search directory.
// Compiled in only for test builds.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlith_team::discovery::test_seams {

// Replaces the fixed candidates tried after PATH; none restores them.
void set_fixed_tmux_candidates(std::optional<std::vector<std::string>> candidates);

// Runs between the first and the second look at a candidate's search
// directory (given its path); an empty function removes it.
void set_tmux_reinspection_hook(std::function<void(const std::string& search_dir)> hook);

// Runs in a bounded private-file read after each chunk has been taken in,
// with the number of bytes read so far; an empty function removes it.
void set_bounded_read_hook(std::function<void(std::size_t bytes_so_far)> hook);

}  // namespace vorlith_team::discovery::test_seams
