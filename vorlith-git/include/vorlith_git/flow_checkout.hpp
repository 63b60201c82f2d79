#pragma once
// A downstream Flow attempt's worktree as its inputs' checkout: HEAD on the
// input commit, the index holding exactly its tree, every file of the tree
// present with its content, type and owner-execute bit, and nothing else in
// the worktree. Missing files are written without git's checkout machinery
// (no filters, attributes, hooks or submodules): streamed into a private
// staging directory, then published by hard link, so a file appears in the
// checkout only complete and with its final mode.
#include <expected>
#include <string>
#include <string_view>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

// The prefix of a staging directory's name; six random characters follow.
inline constexpr std::string_view kFlowInputStagingPrefix = "vorlith-flow-input-";

// Walks `path` below `root` one component at a time, every step a real
// directory (a symbolic link is refused, never followed); with `create`, a
// missing directory is made. `root` itself is never examined.
std::expected<void, std::string> flow_checkout_path(std::string_view root, std::string_view path, bool create);

// Compares the checkout's files with the tree `expected_tree` of
// `object_repository`; with `materialize`, writes the missing ones through a
// staging directory made in `staging_parent` (same file system as the
// checkout). Without it, a missing file is an error.
std::expected<void, std::string> materialize_flow_inputs(std::string_view object_repository,
                                                         std::string_view checkout_directory,
                                                         std::string_view expected_tree,
                                                         std::string_view staging_parent, bool materialize,
                                                         const GitSupervision& supervision);

// The whole check of a checkout: HEAD, the index's tree, the files (written
// when `materialize` allows) and no untracked file, ignored ones included.
std::expected<void, std::string> confirm_flow_input_checkout(std::string_view object_repository,
                                                             std::string_view checkout_directory,
                                                             std::string_view expected_tree,
                                                             std::string_view expected_head,
                                                             std::string_view staging_parent, bool materialize,
                                                             const GitSupervision& supervision);

}  // namespace vorlith_git
