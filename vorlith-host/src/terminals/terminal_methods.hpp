#pragma once
// The front end's terminal methods: the ten pty_ methods, answered on the
// protocol thread, and the two terminal_ reads, answered by a worker of the
// terminal read family.
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

namespace bindings {
extern const Binding pty_create, pty_write, pty_resize, pty_kill, pty_detach, pty_detach_all,
    pty_cancel_all_supervised, pty_get_pid, pty_get_generation, pty_get_agent_kind;
extern const Binding terminal_search_scrollback, terminal_detect_ports;
}  // namespace bindings

// None when the id may name a terminal: 1 to 128 bytes, no "..", no "/" or
// "\", no byte below 0x20; else "PTY session id is invalid".
std::optional<std::string> validate_pty_session_id(std::string_view id);

// Most bytes one pty_write may carry.
inline constexpr std::size_t kPtyInputLimit = 262'144;

}  // namespace vorlith_host::router
