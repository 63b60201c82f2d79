#pragma once
// Which toolchain installations on the user's machine a validation's
// checks may use, described to the validator as its request. Only
// installations below a fixed set of well-known places are trusted; the
// user's PATH decides which of them is preferred, never which is trusted.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_validator/types.hpp"

namespace vorlith_validator {

// Homebrew's two prefixes, then the distribution's own: Debian installs
// node, npm and cargo below /usr.
inline const std::vector<std::string>& default_trusted_prefixes() {
  static const std::vector<std::string> prefixes{"/opt/homebrew", "/usr/local", "/usr"};
  return prefixes;
}

inline constexpr std::size_t kVersionManagerEntryLimit = 64;
inline constexpr std::size_t kLauncherInspectBytes = 65536;

// One toolchain installation: its bin directory and the root it lies in,
// both canonical directories.
struct TrustedToolRoot {
  std::string bin;
  std::string root;
  bool operator==(const TrustedToolRoot&) const = default;
};

// Where installations are looked for and in which order they are preferred.
struct ToolchainSearch {
  std::vector<std::string> trusted_prefixes = default_trusted_prefixes();
  // PATH split at ":"; none when it is unset.
  std::vector<std::string> path_entries;
  static ToolchainSearch from_environment();
};

// Appends (bin, root) when bin lies in root, root in prefix (each resolved
// to a canonical directory) and the pair is not listed yet.
void add_trusted_tool_root(std::vector<TrustedToolRoot>& roots, std::string_view bin, std::string_view root,
                           std::string_view prefix);

// The Cargo installation a plan's cargo checks use, and the rustup home
// that goes with it when it is the account's own.
struct CargoSelection {
  TrustedToolRoot root;
  std::optional<std::string> rustup_home;
};
std::expected<CargoSelection, std::string> select_trusted_cargo(std::string_view real_home,
                                                                std::span<const std::string> trusted_prefixes,
                                                                std::span<const std::string> path_entries);

// The Node roots holding node and the plan's npm and pnpm, at most
// `capacity` of them, in selection order.
std::expected<std::vector<TrustedToolRoot>, std::string> find_trusted_node_roots(
    std::span<const ValidationCheck> checks, std::string_view real_home, std::span<const std::string> trusted_prefixes,
    std::span<const std::string> path_entries, std::size_t capacity);

// Whether the first selected pnpm launcher needs Corepack.
std::expected<bool, std::string> pnpm_launcher_needs_corepack(std::span<const TrustedToolRoot> roots);

// The validated attempt as the job row gives it.
struct ValidationEnvironmentJob {
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string source_cwd;
};

// The validator's request for one local validation of `checks` in the
// checkout (its root and the worktree cwd's counterpart), with the
// attempt's caches below `data_root`/"validation-cache".
std::expected<ValidatorRequest, std::string> prepare_validation_environment(
    std::string_view data_root, const ValidationEnvironmentJob& job, std::span<const ValidationCheck> checks,
    std::string_view checkout_root, std::string_view checkout_cwd, std::string_view source_repository_root,
    const CancelFlag& stop, std::chrono::nanoseconds remaining,
    const ToolchainSearch& search = ToolchainSearch::from_environment());

}  // namespace vorlith_validator
