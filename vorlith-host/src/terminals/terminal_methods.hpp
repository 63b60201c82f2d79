#pragma once
// The front end's terminal methods: the ten pty_ methods, answered on the
// protocol thread, and the two terminal_ reads, answered by a worker of the
// terminal read family.
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of the PTY methods and of the terminal read methods,
// in digest order.
std::span<const MethodRow> pty_rows();
std::span<const MethodRow> terminal_read_rows();

// None when the id may name a terminal: 1 to 128 bytes, no "..", no "/" or
// "\", no byte below 0x20; else "PTY session id is invalid".
std::optional<std::string> validate_pty_session_id(std::string_view id);

// Most bytes one pty_write may carry.
inline constexpr std::size_t kPtyInputLimit = 262'144;

}  // namespace vorlith_host::router
