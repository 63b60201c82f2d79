#pragma once
// The sandboxed command of one check: which tool runs (a closed list of
// names, found in the search roots, trusted only inside a read or search
// root), the path parameters that say what it may reach, and the sandbox
// launcher's command line, environment and working directory.
//
// The launcher is bubblewrap. The check sees a new root holding the
// system's /usr (with its /bin and /lib links), a few /etc files, its own
// /dev and /proc, its search, read and Cargo cache roots read-only, and its
// worktree, runtime directory and cache roots writable. The source
// checkout, the real home and its ".vorlith" are not there at all (or
// covered by an empty read-only directory where a root would show them);
// the checkout's ".git" and ".vorlith" are covered by an empty read-only
// directory. It has no network (a namespace of its own, where the loopback
// reaches nothing of ours), its own process, IPC and host-name namespaces,
// and no capabilities.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_validator/types.hpp"

namespace vorlith_validator {

// The only programs a check may run, byte for byte.
inline constexpr std::array<std::string_view, 3> kValidatorPrograms{"npm", "pnpm", "cargo"};

// The tool a check runs: `program` found in the search roots, whose
// canonical target lies inside a read root or a search root. It is the
// path found, so the program sees the name it was called by, unless a link
// on the way passes outside those roots (and /usr), which the sandbox does
// not show: then the canonical target. Fails with the check's message:
// "program is not in the closed validator allowlist", "allowlisted program
// not found", "tool target unavailable: {}", "tool target is not a file",
// "canonical tool target is outside trusted roots".
std::expected<std::string, std::string> choose_validator_tool(const PreparedValidation& prepared,
                                                              std::string_view program);

// The runtime directory's "empty", created with its parents: what every
// path parameter without a real value names. "failed to create
// placeholder: {}".
std::expected<std::string, std::string> create_validator_placeholder(const PreparedValidation& prepared);

// The path parameters of one check, each a display path.
struct SandboxParameters {
  std::string worktree;      // WORKTREE: the worktree root
  std::string source;        // SOURCE
  std::string runtime;       // RUNTIME
  std::string git_dir;       // GIT_DIR: WORKTREE/.git
  std::string vorlith;       // VORLITH: WORKTREE/.vorlith
  std::string real_home;     // REAL_HOME
  std::string real_vorlith;  // REAL_VORLITH: REAL_HOME/.vorlith
  std::array<std::string, 4> search;  // SEARCH0..3
  std::array<std::string, 4> read;    // READ0..3
  std::array<std::string, 4> cache;   // CACHE0..3
  std::string cargo_registry;         // CARGO_REGISTRY
  std::string cargo_git;              // CARGO_GIT

  // The parameters by name, in their fixed order.
  std::vector<std::pair<std::string, std::string>> named() const;
};

SandboxParameters validator_sandbox_parameters(const PreparedValidation& prepared, const std::string& placeholder);

// The check's environment, built from nothing: HOME, TMPDIR, PATH,
// CARGO_TARGET_DIR and the optional toolchain variables, as "K=V".
std::vector<std::string> validator_check_environment(const PreparedValidation& prepared);

// The descriptor number the launcher reports its status on.
inline constexpr int kLauncherStatusFd = 3;

struct CheckCommand {
  // The canonical sandbox launcher.
  std::string program;
  // argv[0] included.
  std::vector<std::string> argv;
  std::vector<std::string> env;
  // The canonical worktree.
  std::string cwd;
  // Directories the launcher creates in the checkout to cover them (a
  // ".git" or ".vorlith" that did not exist); removed after the check.
  std::vector<std::string> covered_absent;
  // The launcher's descriptor for its status reports: once the sandbox
  // stands, the program's process ("child-pid"), and once the program
  // ended, its exit ("exit-code"). What is missing tells how far it came.
  // None (-1) for a command that is not the launcher's.
  int launcher_status_fd = -1;
};

CheckCommand build_check_command(const PreparedValidation& prepared, const SandboxParameters& parameters,
                                 const std::string& tool, const std::vector<std::string>& args);

}  // namespace vorlith_validator
