#pragma once
// The framed Unix-socket exchange the native service speaks, written bare
// for benchmarks that time it against the real client: a 4-byte big-endian
// length, then the body.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.hpp"

namespace bench_frames {

using bench_support::fail;

inline sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) fail("socket path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

inline int listen_at(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
    fail("listen: " + std::string(std::strerror(errno)));
  return fd;
}

inline int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail("connect: " + std::string(std::strerror(errno)));
  return fd;
}

inline void write_exactly(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
}

inline std::string read_exactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n <= 0) fail("read");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

inline std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

inline std::string read_frame(int fd) {
  const std::string length = read_exactly(fd, 4);
  const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(length[0])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(length[1])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(length[2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(length[3])};
  return read_exactly(fd, n);
}

}  // namespace bench_frames
