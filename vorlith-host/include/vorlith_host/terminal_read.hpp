#pragma once
// The terminal read family: scrollback search over the host's own tmux
// sessions and the listening ports of live local terminals. Parameters are
// checked and the cheap answers given on the protocol thread; the reading
// itself runs on a family worker under a deadline of at most two seconds.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorlith_host/registry.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace vorlith_host {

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

// The Unicode full lower-case mapping of UTF-8 text (final sigma
// included). Reuses its converter, so one instance serves one thread.
class LowerCaser {
 public:
  LowerCaser();
  ~LowerCaser();
  LowerCaser(const LowerCaser&) = delete;
  LowerCaser& operator=(const LowerCaser&) = delete;
  // Empty when the text cannot be mapped (it is not UTF-8).
  const std::string& operator()(std::string_view text);

 private:
  struct Map;
  Map* map_;
  std::string out_;
};

}  // namespace vorlith_host

namespace vorlith_host::router::bindings {
extern const Binding terminal_search_scrollback, terminal_detect_ports;
}  // namespace vorlith_host::router::bindings
