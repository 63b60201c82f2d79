#pragma once
// Directories the backend owns below the profile hold the user's code
// (patches, caches of their builds): they are made 0700, never left to the
// process's mask.
#include <expected>
#include <string>
#include <system_error>

namespace vorlith_validator {

inline constexpr unsigned kPrivateDirectoryMode = 0700;

// Makes `path` and its missing ancestors, each 0700; an existing directory
// is accepted. The first failure's error.
std::expected<void, std::error_code> create_private_directories(const std::string& path);

}  // namespace vorlith_validator
