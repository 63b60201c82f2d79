/*
 * Gathers what the router must know about its surroundings at set-up: whether tmux can be run,
 * whether CLI discovery is on, which home directory the CLIs use, the team authority, and the
 * pinned ps and lsof probes. Several checks come in two forms: one works on values passed in, the
 * other fetches them from the process environment or fixed paths and hands them on, so the logic
 * sits in the first. The functions keep no state between calls. The agent source modes come from
 * one shared table, either as a JSON object or straight into a writer.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_host/router_setup.hpp"

#include "vorlith_core/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorlith_core/log.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace vorlith_host::router {
namespace {

using vorlith_persistence::profile::SystemError;
namespace profile = vorlith_persistence::profile;

constexpr std::string_view kPtyTarget = "vorlith_pty::manager";

// ------------------------------------------------------------- tmux probe

// What "which tmux" answers, found without starting it: the first PATH
// entry (an empty one meaning the current directory) holding a regular
// file named tmux that may be executed.
bool tmux_on_path(const std::optional<std::string>& path) {
  if (!path) return false;
  std::string_view rest(*path);
  for (;;) {
    // For ":/usr/bin" the loop tries "./tmux" and then "/usr/bin/tmux"; an empty PATH is one empty
    // entry, so it still tries "./tmux" once.
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate += "/tmux";
    struct stat st {};
    // A NUL inside the entry would cut c_str() short and test some other path, so such an entry is
    // skipped.
    if (candidate.find('\0') == std::string::npos && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
    // This test must come before the advance: npos + 1 wraps to 0, which would remove nothing and
    // repeat the same entry forever.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

bool log_tmux_probe(bool available) {
  if (available) vorlith_core::log::info(kPtyTarget, "tmux detected, terminal sessions will persist");
  else vorlith_core::log::info(kPtyTarget, "tmux not found, using raw shell sessions");
  return available;
}

}  // namespace

// ----------------------------------------------------------------- tmux probe

bool probe_tmux_available(std::span<const std::string> environment) {
  std::optional<std::string> path;
  // A later PATH entry replaces an earlier one; with none at all the path stays absent and the
  // answer is false.
  for (const auto& entry : environment)
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  return log_tmux_probe(tmux_on_path(path));
}

bool probe_tmux_available() { return log_tmux_probe(tmux_on_path(process_environment()("PATH"))); }

// -------------------------------------------------------------- CLI discovery

bool cli_discovery_enabled_from_env(const EnvLookup& env) { return env("VORLITH_CLI_DISCOVERY") == "1"; }

bool cli_discovery_enabled_from_env() { return cli_discovery_enabled_from_env(process_environment()); }

// An absent home leaves the default state, and a home that does not pass the checks gives Failed.
// The path, device and inode are filled in only together with Resolved.
CliHome resolve_cli_home(const std::optional<std::string>& home) {
  CliHome out;
  if (!home) return out;
  out.state = CliHome::State::Failed;
  auto resolved = profile::resolve_directory(*home);
  if (!resolved) return out;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  auto device = static_cast<std::uint64_t>(st.st_dev);
  auto inode = static_cast<std::uint64_t>(st.st_ino);
  // Opening by identity proves the path still names the folder just seen.
  if (!profile::open_grant_anchor(*resolved, device, inode)) return out;
  out.state = CliHome::State::Resolved;
  out.path = std::move(*resolved);
  out.device = device;
  out.inode = inode;
  return out;
}

CliHome resolve_cli_home() {
  return resolve_cli_home(vorlith_team::discovery::resolve_user_home(process_environment()));
}

// ------------------------------------------------------------ team authority

TeamAuthorityOutcome build_team_authority() {
  return vorlith_team::discovery::build_team_authority(process_environment());
}

namespace {
// The watched agents in ascending order; the ones read through the team
// authority are enabled only when it was built.
struct AgentSource {
  std::string_view agent;
  bool needs_authority;
};
// Kept ascending so that the writer's keys come out in the order nlohmann's sorted object gives
// them.
constexpr AgentSource kAgentSources[] = {{"amp", true}, {"claude", true}, {"codex", true}, {"opencode", false}};

std::string_view source_mode(const AgentSource& source, bool authority_available) {
  if (!source.needs_authority) return "unavailable-safe-sqlite-snapshot";
  return authority_available ? "enabled" : "unavailable-authority";
}
}  // namespace

nlohmann::json agent_watcher_source_mode(const TeamAuthorityOutcome& authority) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& source : kAgentSources)
    out[std::string(source.agent)] = std::string(source_mode(source, authority.has_value()));
  return out;
}

void write_agent_watcher_source_mode(vorlith_core::json::Writer& w, bool authority_available) {
  w.begin_object();
  for (const auto& source : kAgentSources) {
    w.key(source.agent);
    w.string(source_mode(source, authority_available));
  }
  w.end_object();
}

// ---------------------------------------------------------------- port probes

PortProbesOutcome pin_port_probes(std::string_view ps, std::string_view lsof) {
  auto probes = vorlith_pty::pin_fixed_probes(ps, lsof);
  // A failed pin is passed on as the error; a successful one is moved into a const object that
  // several holders can share.
  if (!probes) return std::unexpected(std::move(probes.error()));
  return std::make_shared<const PortProbes>(std::move(*probes));
}

PortProbesOutcome pin_port_probes() {
  std::string ps(vorlith_pty::kFixedPsPath), lsof(vorlith_pty::kFixedLsofPath);
#ifdef VORLITH_TEST_SEAMS
  auto env = process_environment();
  if (auto path = env("VORLITH_TEST_PS_PROBE")) ps = *path;
  if (auto path = env("VORLITH_TEST_LSOF_PROBE")) lsof = *path;
#endif
  return pin_port_probes(ps, lsof);
}

}  // namespace vorlith_host::router
