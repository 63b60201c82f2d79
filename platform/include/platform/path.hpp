#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlith_platform {

// The absolute path with every link, "." and ".." resolved, as realpath(3)
// gives it; the error number on failure (EINVAL for a path holding NUL, which
// the system could only ever see cut short).
std::expected<std::string, std::error_code> canonical_path(std::string_view path);

}  // namespace vorlith_platform
