#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/io.hpp"

namespace vorlith_platform {

std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = retry_eintr([&] { return ::getrandom(out.data() + done, out.size() - done, 0); });
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vorlith_platform
