#pragma once
// The Unicode text rules that host parameter checks and the agent's tools
// share with profile storage, so that all agree on what counts as white
// space and what a lower-cased name is.
#include <string>
#include <string_view>

namespace vorlith_persistence::unicode_text {

// `utf8` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view utf8);

// Full Unicode lower-casing (root locale, so no language's special rules)
// of UTF-8 text; ASCII text takes a fast path.
std::string to_lower(std::string_view utf8);

}  // namespace vorlith_persistence::unicode_text
