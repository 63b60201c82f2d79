#pragma once
// Which repository a source checkout belongs to. Supervised work on a
// repository happens in steps, on different threads and across restarts;
// each step records this identity and later resolves it again to prove it
// still acts on the same checkout. Every field is text made from the path's
// bytes (invalid UTF-8 replaced by U+FFFD).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_git {

struct SourceRepository {
  // The given directory, canonical.
  std::string source_cwd;
  // Git's top level of the checkout, canonical.
  std::string repo_root;
  // The source cwd below the root, component by component; empty at the root.
  std::string relative_cwd;
  // What HEAD names (normally 40 or 64 hex digits, not checked here); empty
  // when only the repository was resolved.
  std::string head_oid;
  // Git's common directory, absolute and canonical: for a linked worktree
  // the main repository's git directory.
  std::string git_common_dir;

  bool operator==(const SourceRepository&) const = default;
};

// The identity without HEAD. Messages: "invalid source checkout: {}",
// "invalid git repository: {}", "invalid git common directory: {}" (each
// with the system's error), "source cwd is outside repository", and git's
// own failure text.
std::expected<SourceRepository, std::string> resolve_repository(std::string_view source_dir);

// The identity with HEAD; a repository without a commit fails with git's text.
std::expected<SourceRepository, std::string> resolve_source_identity(std::string_view source_dir);

// `path` below `root` (both canonical), component by component: "" when they
// are equal, none when `path` is not inside `root`.
std::optional<std::string> path_below(std::string_view path, std::string_view root);

// The texts with which a caller refuses an identity it resolved again.
// "invalid source repository: {}": a recorded or reported top level that
// cannot be canonicalised.
std::string invalid_source_repository_error(std::string_view os_error);
// "invalid Git common directory: {}": the common directory git reports.
std::string invalid_common_dir_error(std::string_view os_error);
// "invalid expected Git common directory: {}": the recorded one.
std::string invalid_expected_common_dir_error(std::string_view os_error);

}  // namespace vorlith_git
