#pragma once
// Who is at the other end of a connected Unix socket, as the kernel recorded
// it when the connection was made (for a listening peer: when it called
// listen), so a process that inherits or is handed the socket later does
// not change the answer.
#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>

namespace vorlith_platform {

struct PeerCredentials {
  // 0 when the kernel does not know the process (a peer in another pid
  // namespace).
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::expected<PeerCredentials, std::error_code> peer_credentials(int fd) noexcept;

// Whether the process `pid` holds a listening Unix stream socket bound at
// `path` (the name it was bound under, as the kernel keeps it). False for a
// process that is gone; an error when the kernel's tables cannot be read.
std::expected<bool, std::error_code> holds_unix_listener(pid_t pid, const std::string& path);

}  // namespace vorlith_platform
