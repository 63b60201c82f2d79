#pragma once
// What both processes of a profile use to reach its native execution
// service: a bounded connection to the service's socket, and the digest of
// the running executable by which the host tells its own build from another.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace vorlith_machine::process_runtime {

inline constexpr std::string_view kNotAccepting = "native execution process is not accepting connections";
inline constexpr std::string_view kConnectDeadline = "native connection deadline exceeded";
inline constexpr std::string_view kConnectionUnavailable = "native connection unavailable";
inline constexpr std::string_view kConnectionMode = "native connection mode unavailable";
inline constexpr std::string_view kExecutableUnavailable = "native executable unavailable";
inline constexpr std::string_view kExecutableUnreadable = "native executable unreadable";

// A connected socket in blocking mode, given up 2 seconds after the attempt
// began.
std::expected<vorlith_platform::UniqueFd, std::string> connect(const std::filesystem::path& socket);

// The path of the running executable.
std::expected<std::filesystem::path, std::string> executable_path();
// SHA-256 of the running executable as 64 lower-case hex digits, read anew.
std::expected<std::string, std::string> hash_executable();
// The same, computed on first use and kept for the life of the process,
// a failure as much as a digest.
std::expected<std::string, std::string> executable_sha256();

}  // namespace vorlith_machine::process_runtime
