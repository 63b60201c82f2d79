#pragma once
// The checks the router makes while it is being built: tmux availability,
// the pinned cloud origin, CLI discovery and the home it scans, the team
// authority (pinned tmux and home, built by vorlith_team), the terminal
// port probes and the safe git runner (pinned by vorlith_git).
// None of them fails construction: each yields an outcome (often an error
// text) that the router stores and that the method needing it reports.
//
// Whatever a check reads from the environment comes through an EnvLookup,
// so it can be exercised with any environment; the overloads without one
// read the process's own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/environment.hpp"
#include "vorlith_cloud_session/pinned_origin.hpp"
#include "vorlith_pty/port_probes.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_core::json {
class Writer;
}

namespace vorlith_git {
struct SafeGit;
}

namespace vorlith_host::router {

using vorlith_platform::EnvLookup;
using vorlith_platform::process_environment;

// The pinned cloud origin is checked by vorlith_cloud_session.
using vorlith_cloud_session::CloudOrigin;
// The pinned tmux and home of the team features come from vorlith_team.
using vorlith_team::TeamAuthorityOutcome;

// ---------------------------------------------------------------- tmux probe

// Answers what "which tmux" would with the PATH of the given "NAME=value"
// environment (a PATH entry holding an executable regular file named tmux)
// without starting it, and logs which kind of terminal sessions the host
// will make.
bool probe_tmux_available(std::span<const std::string> environment);
// The same with the process's environment inherited.
bool probe_tmux_available();

// ------------------------------------------------------------- CLI discovery

// True exactly when VORLITH_CLI_DISCOVERY is "1".
bool cli_discovery_enabled_from_env(const EnvLookup& env);
bool cli_discovery_enabled_from_env();

// The home directory that the CLI inventory scans, proven by identity.
struct CliHome {
  enum class State { Absent, Failed, Resolved };
  State state = State::Absent;
  std::string path;  // resolved; set only when Resolved
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

CliHome resolve_cli_home(const std::optional<std::string>& home);
CliHome resolve_cli_home();

// ------------------------------------------------------------ team authority

// Built once from the process's environment; see
// vorlith_team::discovery::build_team_authority.
TeamAuthorityOutcome build_team_authority();

// The agent watcher's sources as host_status reports them: the watched
// agents are enabled exactly when the team authority was built.
nlohmann::json agent_watcher_source_mode(const TeamAuthorityOutcome& authority);
// The same object written straight into a response; `authority_available`
// when the outcome holds the authority.
void write_agent_watcher_source_mode(vorlith_core::json::Writer& w, bool authority_available);

// --------------------------------------------------------------- port probes

// The two utilities of listening-port detection, checked by vorlith_pty:
// root-owned regular files with an execute bit and no group or other write
// bit, whose identities every later run compares.
using PortProbes = vorlith_pty::FixedProbes;
using PortProbesOutcome = std::expected<std::shared_ptr<const PortProbes>, std::string>;

// Both executables checked, ps first; the first error text otherwise.
PortProbesOutcome pin_port_probes(std::string_view ps, std::string_view lsof);
// At their fixed paths (in test builds VORLITH_TEST_PS_PROBE and
// VORLITH_TEST_LSOF_PROBE may name others).
PortProbesOutcome pin_port_probes();

// ------------------------------------------------------------ all the checks

// The recorded outcomes of the checks made while building the router; the
// methods that need one report its failure when called.
struct ConstructionChecks {
  bool tmux_available = false;
  CloudOrigin cloud_origin;
  bool cli_discovery_enabled = false;
  CliHome cli_home;
  TeamAuthorityOutcome team_authority;
  PortProbesOutcome port_probes;
  std::shared_ptr<const vorlith_git::SafeGit> safe_git;
};

}  // namespace vorlith_host::router
