#pragma once
// The one shape of a failure that carries a system error: "{what}: {error}",
// the error written as the host writes every system error.
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/io.hpp"

namespace vorlith_team::discovery {

inline std::string with_os_error(std::string_view what, std::error_code ec) {
  return fmt::format("{}: {}", what, vorlith_platform::describe_os_error(ec));
}

inline std::string with_os_error(std::string_view what, int error_number) {
  return with_os_error(what, std::error_code(error_number, std::system_category()));
}

inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace vorlith_team::discovery
