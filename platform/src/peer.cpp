/*
 * Reads the credentials of a Unix socket's peer, and checks whether a process holds a listening
 * socket bound to a path. The check joins two kernel views by inode number: the socket table gives
 * the inodes listening at the path, and the process's descriptor links show whether it has one.
 * The answer is a snapshot, since both can change while they are read.
 */
#include "platform/peer.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vorlith_platform {

std::expected<PeerCredentials, std::error_code> peer_credentials(int fd) noexcept {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (size != sizeof cred) return std::unexpected(std::error_code(EPROTO, std::system_category()));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::expected<bool, std::error_code> holds_unix_listener(pid_t pid, const std::string& path) {
  // Linux lists every Unix socket of the namespace with its flags, inode and
  // bound name; a listening one carries the accept flag (0x10000).
  std::ifstream table("/proc/net/unix");
  if (!table) return std::unexpected(std::error_code(errno ? errno : EIO, std::system_category()));
  // A set, because a path that was unlinked and bound again can have several live listeners.
  std::set<unsigned long long> listening;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state;
    unsigned long long inode = 0;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name != path) continue;
    // Accepted connections carry the listener's path too, so a matching name alone is not enough.
    if ((std::strtoull(flags.c_str(), nullptr, 16) & 0x10000ULL) != 0) listening.insert(inode);
  }
  if (listening.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) {
    // The process is gone, so it holds nothing; other errors, such as EACCES, leave the question
    // open and are returned.
    if (errno == ENOENT) return false;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    // "socket:[4711]" yields inode 4711; links to files or pipes do not match.
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1 && listening.count(inode) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace vorlith_platform
