#pragma once
// Questions about tmux sessions the host itself created. Each session
// carries the @vorlith_incarnation the host stamped on it, and tmux compares
// it in the same client command that answers, so a session killed and
// recreated under the same name by someone else never yields data.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_team/team_authority.hpp"

namespace vorlith_team {

// The last lines of a host-owned session's scrollback; none when the
// session is not the one the host created (or tmux refused).
using HostScrollback = std::optional<std::vector<std::string>>;

inline constexpr std::size_t kHostScrollbackLines = 1000;
inline constexpr std::size_t kHostPortRootLimit = 64;

namespace discovery {

// 1 to 128 bytes of ASCII letters, digits and "-", ".", ":", "@", "_".
bool is_host_session_name(std::string_view name);
// The 36-byte textual UUID form, hex digits of either case.
bool is_incarnation_id(std::string_view text);

// The process ids of the session's panes, ascending without duplicates:
// the roots from which listening ports are looked for.
std::expected<std::vector<std::uint32_t>, std::string> host_port_roots(const TeamAuthority& authority,
                                                                       std::string_view session_name,
                                                                       std::string_view incarnation,
                                                                       const DiscoverySupervision& supervision);

// The last 1,000 lines of the session's joined, cleaned scrollback.
std::expected<HostScrollback, std::string> capture_host_scrollback(const TeamAuthority& authority,
                                                                   std::string_view session_name,
                                                                   std::string_view incarnation,
                                                                   const DiscoverySupervision& supervision);

}  // namespace discovery
}  // namespace vorlith_team
