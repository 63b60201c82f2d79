#pragma once
// The checks the router makes while it is being built: tmux availability,
// the pinned cloud origin, CLI discovery and the home it scans, the pinned
// tmux executable, the terminal port probes and the safe git runner
// (pinned by vorlith_git).
// None of them fails construction: each yields an outcome (often an error
// text) that the router stores and that the method needing it reports.
//
// Whatever a check reads from the environment comes through an EnvLookup,
// so it can be exercised with any environment; the overloads without one
// read the process's own.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/environment.hpp"
#include "vorlith_cloud_session/pinned_origin.hpp"
#include "vorlith_host/discovery.hpp"
#include "vorlith_pty/port_probes.hpp"
#include "vorlith_team/authority.hpp"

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

// The user's home directory: HOME when set and not empty, else the home
// of the real user id's entry in the user database; none when neither.
std::optional<std::string> user_home_directory(const EnvLookup& env);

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

// ---------------------------------------------------------------- fixed tmux

inline constexpr std::size_t kMaxPinnedPathBytes = 4096;

// Directories searched for tmux after those of PATH.
inline constexpr std::array<std::string_view, 4> kFixedTmuxDirs{"/opt/homebrew/bin", "/usr/local/bin",
                                                                "/opt/local/bin", "/usr/bin"};

struct PinnedTmuxTmpdir {
  std::string path;  // canonical
  discovery::FileStatus identity;
};

// The tmux executable every tmux run uses, the TMUX_TMPDIR it gets and the
// user's home anchor. Later runs compare these identities with the file
// system before starting tmux. Holds the home anchor open until destroyed.
struct FixedTmux {
  std::string executable_path;  // the search directory joined with "tmux"
  std::string canonical_path;
  std::string search_dir;
  discovery::FileStatus search_dir_identity;
  discovery::FileStatus search_entry;  // the "tmux" entry itself, link or file
  discovery::FileStatus executable;    // the file at the canonical path
  std::optional<PinnedTmuxTmpdir> tmux_tmpdir;
  std::string home_path;
  discovery::UniqueFd home_anchor;
  discovery::FileStatus home_identity;
};

using FixedTmuxOutcome = std::expected<std::shared_ptr<const FixedTmux>, std::string>;

// What pinning reads from the environment.
struct FixedTmuxInputs {
  std::optional<std::string> home;         // as user_home_directory gives it
  std::optional<std::string> tmux_tmpdir;  // TMUX_TMPDIR as set
  std::optional<std::string> path;         // PATH as set
  std::span<const std::string_view> fixed_dirs = kFixedTmuxDirs;
};

inline constexpr std::string_view kNoTmuxCandidate = "no fixed tmux executable candidate was found";

// Candidate executables in search order: each absolute PATH entry of at
// most 4096 bytes joined with "tmux", then the fixed directories; a path
// equal (component-wise) to an earlier one is left out.
std::vector<std::string> tmux_candidates(const std::optional<std::string>& path,
                                         std::span<const std::string_view> fixed_dirs);

FixedTmuxOutcome pin_fixed_tmux(const FixedTmuxInputs& inputs);
FixedTmuxOutcome pin_fixed_tmux();

#ifdef VORLITH_TEST_SEAMS
// Runs between the first and the second look at a candidate's search
// directory (given its path), so that a test can change the tree there.
void set_tmux_reinspection_hook(std::function<void(const std::string& search_dir)> hook);
#endif

// The agent watcher's sources as host_status reports them.
nlohmann::json agent_watcher_source_mode(const FixedTmuxOutcome& fixed_tmux);
// The same object written straight into a response; `tmux_pinned` when the
// outcome holds a pinned tmux.
void write_agent_watcher_source_mode(vorlith_core::json::Writer& w, bool tmux_pinned);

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
  FixedTmuxOutcome fixed_tmux;
  PortProbesOutcome port_probes;
  // The pinned home and tmux of team discovery and of the terminal reads.
  vorlith_team::TeamAuthorityOutcome team_authority;
  std::shared_ptr<const vorlith_git::SafeGit> safe_git;
};

}  // namespace vorlith_host::router
