#include "platform/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/io.hpp"

namespace vorlith_platform {
namespace {
std::error_code errno_code() { return {errno, std::generic_category()}; }
}  // namespace

std::expected<PtyPair, std::error_code> open_pty(std::uint16_t rows, std::uint16_t cols) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(errno_code());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(errno_code());
  std::array<char, 128> name{};
  if (int rc = ::ptsname_r(master.get(), name.data(), name.size()); rc != 0)
    return std::unexpected(std::error_code(rc, std::generic_category()));
  if (auto ec = resize_pty(master.get(), rows, cols)) return std::unexpected(ec);
  return PtyPair{std::move(master), std::string(name.data())};
}

std::error_code resize_pty(int fd, std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (retry_eintr([&] { return ::ioctl(fd, TIOCSWINSZ, &size); }) != 0) return errno_code();
  return {};
}

}  // namespace vorlith_platform
