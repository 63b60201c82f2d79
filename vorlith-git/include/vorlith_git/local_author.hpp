#pragma once
// The address of the commits the host makes itself: the first commit of a
// bootstrapped source folder and the input commits of a flow. An input
// commit's id depends on it, so it must never change.
#include <string_view>

namespace vorlith_git {

inline constexpr std::string_view kLocalAuthorEmail = "vorlith@localhost";

}  // namespace vorlith_git
