#pragma once
// What both processes of a profile use to reach its native execution
// service: a bounded connection to the service's socket, and the digest of
// the running executable by which the host tells its own build from another.
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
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

// Why no connection was made.
enum class ConnectFailure {
  NotAccepting,      // kNotAccepting
  DeadlineExceeded,  // kConnectDeadline
  ModeUnavailable,   // kConnectionMode
};
std::string_view display(ConnectFailure failure);

// A connected socket in blocking mode, given up 2 seconds after the attempt
// began.
std::expected<vorlith_platform::UniqueFd, ConnectFailure> connect(const std::filesystem::path& socket);

// The path of the running executable.
std::expected<std::filesystem::path, std::string> executable_path();
// SHA-256 of the running executable as 64 lower-case hex digits, read anew.
std::expected<std::string, std::string> hash_executable();
inline constexpr std::string_view kDigestAbandoned = "native executable digest abandoned";
// The same, computed on first use and kept for the life of the process,
// a failure as much as a digest. A computation `cancel` ends early answers
// kDigestAbandoned and keeps nothing.
std::expected<std::string, std::string> executable_sha256(const std::atomic<bool>* cancel = nullptr);

// A service is started from the same file as the host that starts it, and
// hashing a large executable twice made every start slow. The host hands its
// digest on in the service's environment together with the identity of the
// file it read (device, inode, size, modification and change times); the
// service takes it only when its own image is that same unchanged file.
inline constexpr std::string_view kDigestHandoffVariable = "VORLITH_NATIVE_EXECUTABLE_DIGEST";
// The "NAME=VALUE" entry for a child started from this executable, once
// this process has its digest; none before or when it has none.
std::optional<std::string> executable_digest_handoff();
// Reads and removes the handed-on entry from this process's environment
// (call it while the process has one thread), so executable_sha256 may use it
// and no child inherits it.
void take_executable_digest_handoff();

}  // namespace vorlith_machine::process_runtime
