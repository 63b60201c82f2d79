#include "platform/peer.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace vorlith_platform {

std::expected<PeerCredentials, std::error_code> peer_credentials(int fd) noexcept {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (size != sizeof cred) return std::unexpected(std::error_code(EPROTO, std::system_category()));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace vorlith_platform
