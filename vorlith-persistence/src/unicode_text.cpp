#include "vorlith_persistence/unicode_text.hpp"

#include "profile/text.hpp"

namespace vorlith_persistence::unicode_text {

std::string_view trim_white_space(std::string_view utf8) { return profile::text::trim_white_space(utf8); }

std::string to_lower(std::string_view utf8) { return profile::text::to_lower(utf8); }

}  // namespace vorlith_persistence::unicode_text
