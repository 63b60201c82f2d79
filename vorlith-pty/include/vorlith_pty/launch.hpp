#pragma once
// What a new terminal's child is built from: the launch gate it waits at
// until the host has recorded its identity, the user's shell, the
// environment every terminal gets, and the tmux command lines.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace vorlith_pty {

inline constexpr std::string_view kGatePathVariable = "VORLITH_PTY_LAUNCH_GATE_PATH";
inline constexpr std::string_view kGateShellVariable = "VORLITH_PTY_LAUNCH_GATE_SHELL";
inline constexpr int kGateFailureStatus = 125;

// The host's end of a gate FIFO: read-write, close-on-exec.
struct LaunchGate {
  vorlith_platform::UniqueFd fd;
  std::filesystem::path path;
};

// A new FIFO "vorlith-pty-gate-{pid}-{n}" (mode 0600) in this process's
// private gate directory, opened by the host. The directory is
// $XDG_RUNTIME_DIR when that is a 0700 directory of ours, else one made with
// mode 0700 under TMPDIR (or /tmp) on the first call, named
// "vorlith-pty-gates-{pid}-XXXXXX". Choosing the directory first removes what
// processes that are gone left in those places (killed hosts clean nothing
// up): their gate directories under TMPDIR and their gates in
// $XDG_RUNTIME_DIR.
std::expected<LaunchGate, std::string> create_launch_gate();

// Removes the gate FIFOs of this process that are still there, and the
// directory when this process made it. The host calls it just before it
// leaves through _exit, which skips atexit handlers; any other process gets
// the same from an atexit handler registered on the first gate. Safe to call
// more than once; a later gate chooses its directory afresh.
void remove_launch_gate_files();

// The gate child's side, run by the executable in gate mode: waits for the
// release byte, removes the FIFO and replaces itself with the shell. Returns
// only on failure, with the text that goes inside "PTY launch gate failed: {}".
std::string run_launch_gate();

// Never fails.
std::string user_login_shell();

// A child environment as name -> value.
using Environment = std::map<std::string, std::string>;
// This process's environment as a map.
Environment current_environment();
// The variables every terminal gets, and the provider credentials it never gets.
void pty_environment(Environment& env, std::string_view tile_id);
// The variables of pty_environment that belong to one terminal's session. A
// tmux server gives a new session's processes its own global environment,
// filled once from whichever client started the server, so these are set on
// the session itself when it is created. TERM is not among them: inside tmux
// it is tmux's own terminal type.
Environment tmux_session_environment(std::string_view tile_id);

std::string shell_quote(std::string_view text);

enum class TmuxLaunchMode { NewSession, AttachExisting, NewOrAttach };

// A command line that creates, attaches to or reuses the tmux session
// `name`. Its syntax is POSIX, so it is run as `/bin/sh -c line` whatever the
// user's shell is; the user's own shell is what the gate executes once
// released (for NewSession it is inside `command`). `session_env` is set on
// a session this line creates (NewSession, and NewOrAttach when the session
// is missing); an existing session keeps its own.
std::string tmux_launch_command(std::string_view name, std::string_view cwd, TmuxLaunchMode mode,
                                std::string_view incarnation, std::string_view command,
                                const Environment& session_env = {});

}  // namespace vorlith_pty
