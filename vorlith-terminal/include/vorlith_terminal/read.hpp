#pragma once
// Reading the user's running terminals without writing to them: scrollback
// search over the host's own tmux sessions, and the TCP ports the processes
// of live local terminals listen on. Targets are looked up in the authority
// by its owner's thread; the reading itself may run on any thread, bounded
// by the caller's deadline and cancel flag and by fixed safety limits.
//
// Results are the wire's result objects, written once as compact JSON.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_pty {
struct FixedProbes;
}

namespace vorlith_terminal {

class TerminalAuthority;

// What stands for one terminal when its ports are looked for: its tmux
// session, whose panes are the roots, or its raw PTY's child.
struct TerminalPortRoot {
  std::string tile_id;
  std::variant<vorlith_pty::TmuxIdentity, vorlith_pty::ProcessStartIdentity> root;
};

// None for cloud terminals, terminals that are not live, tmux terminals
// without a proven incarnation and raw terminals whose child is no longer
// the one recorded.
std::optional<TerminalPortRoot> terminal_port_root(const TerminalAuthority& authority, const std::string& id);

// A host-owned tmux terminal whose scrollback may be searched.
struct ScrollbackTarget {
  std::string tile_id;
  vorlith_pty::TmuxIdentity tmux;
};

// The searchable and the live terminals among `ids`, in their order.
std::vector<ScrollbackTarget> scrollback_targets(const TerminalAuthority& authority,
                                                 const std::vector<std::string>& ids);
std::vector<TerminalPortRoot> port_roots(const TerminalAuthority& authority, const std::vector<std::string>& ids);

// At most 128 ids, each 1 to 768 bytes of UTF-8 without a control
// character, none twice.
bool valid_tile_ids(const std::vector<std::string>& ids);
// At most 4,096 bytes of UTF-8 without a control character.
bool valid_query(std::string_view query);

// One result object, as compact JSON with its keys in ascending order.
struct ReadResult {
  std::string json;
};

// {"reason": reason, "status": "unavailable"}
ReadResult unavailable(std::string_view reason);
// {"matches": [], "status": "available"}
ReadResult no_matches();

// Lines of the targets' scrollback holding `query`, ignoring case: at most
// five per target, in target then line order. An error is the cause of a
// failed read, for the log; a limit hit anywhere discards everything.
std::expected<ReadResult, std::string> search_scrollback(const vorlith_team::TeamAuthority* authority,
                                                         std::string_view query,
                                                         const std::vector<ScrollbackTarget>& targets,
                                                         const vorlith_team::DiscoverySupervision& supervision);

// The listening ports of each terminal's processes, ascending, or the
// unavailable result when the probes are missing or were cut short.
std::expected<ReadResult, std::string> detect_ports(const vorlith_team::TeamAuthority* authority,
                                                    const vorlith_pty::FixedProbes* probes,
                                                    const std::vector<TerminalPortRoot>& tiles,
                                                    const vorlith_team::DiscoverySupervision& supervision);

// ---- recent pane text

// What a front end is shown of a terminal: at most this many of its last
// captured lines.
inline constexpr std::size_t kRecentPaneLines = 200;

// The last `kRecentPaneLines` of `lines` joined by "\n", with no line
// break after the last; an empty last line leaves the text ending in one.
std::string recent_pane_text(const std::vector<std::string>& lines);

// The recent text of a host-owned tmux terminal, read under the proof that
// its session still carries the incarnation the host stamped. A session
// that no longer does, or a tmux that fails, gives "terminal capture is
// unavailable" and none of the session's text; the reader's own failures
// (an invalid identity, cancellation, the deadline, output that is not
// UTF-8) keep their texts.
std::expected<std::string, std::string> capture_recent_pane_text(const vorlith_team::TeamAuthority& authority,
                                                                 const vorlith_pty::TmuxIdentity& tmux,
                                                                 const vorlith_team::DiscoverySupervision& supervision);

}  // namespace vorlith_terminal
