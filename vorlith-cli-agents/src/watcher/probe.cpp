// The agent in a terminal, found by walking the process tree below its
// shell with pgrep and ps. Every command has a short deadline and a cap on
// its output, and its pipes are drained while it runs, so a chatty command
// within the cap is read whole rather than stalling until it is killed.
#include "vorlith_cli_agents/watcher/probe.hpp"

#include <array>

#include "platform/build_deadline.hpp"
#include "platform/process.hpp"
#include "vorlith_core/lines.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::watcher {
namespace {

constexpr std::array<std::string_view, 4> kAgents = {"claude", "codex", "amp", "opencode"};
// Processes an agent is commonly started through.
constexpr std::array<std::string_view, 8> kWrappers = {"sh", "bash", "zsh", "login", "node", "npm", "npx", "bun"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Lines at line feeds, a trailing carriage return dropped, each trimmed.
std::vector<std::string> trimmed_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (auto line : vorlith_core::split_lines(text)) {
    // Trimming takes a carriage return that ends the text, as White_Space.
    line = vorlith_core::utf8::trim_white_space(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

std::optional<CommandOutcome> run_bounded_command(std::string_view program, const std::vector<std::string>& args) {
  vorlith_platform::ProcessSpec launch;
  launch.program = std::string(program);
  launch.search_path = true;
  launch.argv.emplace_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  vorlith_platform::RunLimits limits;
  limits.timeout = vorlith_platform::build_deadline(kBoundedCommandDeadline, "VORLITH_TEST_OUTSIDE_PROGRAM_MS");
  limits.max_stdout = kBoundedCommandOutputCap;
  limits.max_stderr = kBoundedCommandOutputCap;
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run || run->out_truncated || run->err_truncated) return std::nullopt;
  return CommandOutcome{run->status, std::move(run->out), std::move(run->err)};
}

std::optional<std::string> detect_agent_process(const std::string& pid, int depth) {
  if (depth >= kProbeDepthLimit) return std::nullopt;
  auto children = run_bounded_command("pgrep", {"-P", pid});
  if (!children || children->status != 0) return std::nullopt;
  for (const auto& child : trimmed_lines(vorlith_core::utf8::decode_lossy(children->out))) {
    auto comm = run_bounded_command("ps", {"-p", child, "-o", "comm="});
    if (!comm || comm->status != 0) continue;
    const std::string decoded = vorlith_core::utf8::decode_lossy(comm->out);
    std::string_view name = vorlith_core::utf8::trim_white_space(decoded);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (is_one_of(name, kAgents)) return std::string(name);
    if (is_one_of(name, kWrappers)) {
      if (auto found = detect_agent_process(child, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> tmux_pane_pid(std::string_view session) {
  auto shown = run_bounded_command("tmux", {"display-message", "-t", std::string(session), "-p", "#{pane_pid}"});
  if (!shown || shown->status != 0) return std::nullopt;
  const std::string decoded = vorlith_core::utf8::decode_lossy(shown->out);
  std::string_view pid = vorlith_core::utf8::trim_white_space(decoded);
  if (pid.empty()) return std::nullopt;
  return detect_agent_process(std::string(pid), 0);
}

}  // namespace vorlith_cli_agents::watcher
