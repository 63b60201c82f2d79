#pragma once
// What checks need before they run offline and what a validation leaves
// behind: the source workspace's node_modules copied into the checkout, the
// account's Corepack cache copied into the runtime directory, its Cargo
// caches linked into the validation's Cargo home; the account's real home;
// and the bounded removal of what was made.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_validator/types.hpp"

namespace vorlith_validator {

inline constexpr std::uint64_t kNodeDiscoveryDirectoryLimit = 50000;
inline constexpr std::uint64_t kCorepackEntryLimit = 100000;
inline constexpr std::uint64_t kCorepackByteLimit = 2147483648ULL;
inline constexpr std::uint64_t kNodeEntryLimit = 1000000;
inline constexpr std::uint64_t kNodeByteLimit = 17179869184ULL;
inline constexpr std::chrono::milliseconds kQuarantineBudget{250};
inline constexpr std::uint64_t kQuarantineStepLimit = 4096;
inline constexpr std::chrono::seconds kCreatedPathsBudget{2};
inline constexpr std::uint64_t kCreatedPathStepLimit = 1000000;
inline constexpr std::size_t kCopyChunkBytes = 262144;

// The node_modules directories of the source workspace below `source_root`
// paired with where they go below `checkout_root`, sorted by checkout path.
// Never descends into a node_modules, examines at most 50,000 directories.
std::expected<std::vector<NodeDependencyPath>, std::string> prepare_node_modules(
    const std::string& source_root, const std::string& checkout_root, const PreparationDeadline& deadline);

// `request` with its Node roots made canonical and its layout discovered.
std::expected<ValidatorRequest, std::string> node_workspace_roots(ValidatorRequest request,
                                                                  std::string_view checkout_root,
                                                                  std::string_view source_root,
                                                                  const CancelFlag& cancel,
                                                                  std::chrono::nanoseconds budget);

// Whether the Node project in `project_dir` (at or below `node_root`) has
// no package to install: its package.json, and any package.json between
// the root and it, declares no dependencies, devDependencies,
// optionalDependencies, peerDependencies or workspaces, and any npm lock
// file there lists no package beyond the root. npm makes no node_modules
// for such a project, so an empty layout is all it can have. A manifest
// that cannot be read, or a lock file of another package manager, answers
// false.
bool node_project_needs_no_packages(const std::string& node_root, const std::string& project_dir);

// The checkout side of a layout, in order.
std::vector<std::string> node_dependency_destinations(const std::vector<NodeDependencyPath>& layout);

// Corepack, then Cargo, then Node; records the directories it made in
// `prepared.created_paths`.
std::expected<void, std::string> link_dependency_caches(PreparedValidation& prepared,
                                                        const PreparationDeadline& deadline);

// Counts shared by the copies of one kind.
struct CopyCounters {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Copies the tree below `source` into the existing `destination`. Links
// must stay inside `source_root`; absolute ones are rewritten below
// `destination_root`. Files are cloned where the file system can, else
// copied, and keep their permission bits.
std::expected<void, std::string> copy_dependency_cache(const std::string& source, const std::string& destination,
                                                       const std::string& source_root,
                                                       const std::string& destination_root, CopyCounters& counters,
                                                       std::uint64_t entry_limit, std::uint64_t byte_limit,
                                                       std::string_view label, const PreparationDeadline& deadline);

// The account's home from the password database, canonical; never from
// the environment.
std::expected<std::string, std::string> real_account_home();

// "250ms", "1.5s", "2s": the largest whole unit, the fraction after a point.
std::string format_cleanup_budget(std::chrono::nanoseconds budget);

// Removes the tree at `path` within `budget` and `step_limit` steps. Every
// entry below the top is reached through its parent's open descriptor and
// never through a link, so a directory swapped for a link while the removal
// runs only loses the link.
std::expected<void, std::string> remove_tree_bounded(const std::string& path, std::chrono::nanoseconds budget,
                                                     std::uint64_t step_limit);

// Renames the runtime directory to ".{name}.quarantine-{ms}" beside it,
// then removes it within 250 ms and 4,096 steps.
std::expected<void, std::string> quarantine_runtime_dir(const std::string& runtime_dir);

// Removes the created paths (2 s in all, failures ignored), then
// quarantines the runtime directory.
std::expected<void, std::string> release_prepared_validation(const PreparedValidation& prepared);

}  // namespace vorlith_validator
