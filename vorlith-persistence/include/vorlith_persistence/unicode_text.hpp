#pragma once
// The Unicode text rule that host parameter checks share with profile
// storage, so that both agree on what counts as white space.
#include <string_view>

namespace vorlith_persistence::unicode_text {

// `utf8` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace vorlith_persistence::unicode_text
