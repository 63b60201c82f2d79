// Which coding agent runs in a terminal, found by walking the process tree
// below the terminal's shell (or its tmux pane) with pgrep and ps.
#include "agents/agent_process.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "vorlith_pty/tmux.hpp"

namespace vorlith_host::watcher {
namespace {

// The first children count as depth 1. With login, zsh, npm and node at depths 1 to 4, a claude
// below node would be depth 5 and is not found.
constexpr int kMaxDepth = 4;
constexpr std::array<std::string_view, 4> kAgents = {"claude", "codex", "amp", "opencode"};
// Processes an agent is commonly started through.
constexpr std::array<std::string_view, 8> kLaunchers = {"sh", "zsh", "bash", "npm", "npx", "bun", "node", "login"};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

// A failed start, a timeout and a non-zero exit all give nullopt. pgrep exits with 1 when nothing
// matches, so a process without children ends its branch here too.
std::optional<std::string> run(std::vector<std::string> argv) {
  vorlith_platform::ProcessSpec launch;
  // Copied before argv is moved from below.
  launch.program = argv.front();
  launch.search_path = true;
  launch.argv = std::move(argv);
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(5);
  limits.max_stdout = 64 * 1024;
  auto result = vorlith_platform::run_process(launch, limits);
  if (!result || result->timed_out || result->status != 0) return std::nullopt;
  return std::move(result->out);
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Depth-first in the order pgrep lists the children; the first agent found wins. A child that is
// neither agent nor launcher is not looked into.
std::optional<std::string> search(const std::string& pid, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  auto children = run({"pgrep", "-P", pid});
  if (!children) return std::nullopt;
  std::string_view rest = *children;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    std::string child(line);
    auto comm = run({"ps", "-p", child, "-o", "comm="});
    // The child may have exited since pgrep listed it; its siblings are still tried.
    if (!comm) continue;
    std::string_view name = trimmed(*comm);
    // ps may print a path: "/opt/bin/codex" is compared as "codex".
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (is_one_of(name, kAgents)) return std::string(name);
    if (is_one_of(name, kLaunchers)) {
      if (auto found = search(child, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

// The process `pid` itself is never matched, only its descendants.
std::optional<std::string> detect_agent_process(const std::string& pid) { return search(pid, 1); }

// Returns the agent's name, not a pid: the pane's pid is only the root of the search.
std::optional<std::string> tmux_pane_pid(const std::string& name) {
  auto shown = vorlith_pty::run_tmux({"display-message", "-t", name, "-p", "#{pane_pid}"});
  if (!shown || shown->status != 0) return std::nullopt;
  std::string_view pid = trimmed(shown->out);
  if (pid.empty()) return std::nullopt;
  return detect_agent_process(std::string(pid));
}

}  // namespace vorlith_host::watcher
