#pragma once
// Lines of text as the tools and the outside programs' readers take them.
#include <string_view>
#include <vector>

namespace vorlith_core {

// Lines end at a line feed, a carriage return before it is dropped, and a
// final line feed starts no extra line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vorlith_core
