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
// private gate directory, opened by the host.
std::expected<LaunchGate, std::string> create_launch_gate();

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

std::string shell_quote(std::string_view text);

enum class TmuxLaunchMode { NewSession, AttachExisting, NewOrAttach };

// A POSIX shell command line (run as `/bin/sh -c` line) that creates,
// attaches to or reuses the tmux session `name`.
std::string tmux_launch_command(std::string_view name, std::string_view cwd, TmuxLaunchMode mode,
                                std::string_view incarnation, std::string_view command);

}  // namespace vorlith_pty
