#pragma once
// Turning an empty source folder into a repository with one empty commit, so
// that worktrees and branches can be made from it. Only the git work lives
// here; deciding whether a folder may be bootstrapped is the caller's
// preflight, which uses the small queries below.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

// The first part of every bootstrap message.
inline constexpr std::string_view kSourcePreparationFailed = "source repository preparation failed";
inline constexpr std::string_view kBootstrapUserName = "Vorlith";
inline constexpr std::string_view kBootstrapMessage = "Initialize empty project";
inline constexpr std::string_view kBootstrapBranch = "main";

// The names of at most three entries of `dir` (as raw bytes, in the order
// the system lists them): enough to tell an empty folder, one holding only
// ".git" and any other apart. "{}: cannot inspect source directory: {}".
std::expected<std::vector<std::string>, std::string> inspect_source_directory(std::string_view dir);

// True when `dir` has exactly one entry and it is ".git".
std::expected<bool, std::string> source_dir_holds_only_git(std::string_view dir);

bool names_include_git_dir(const std::vector<std::string>& names);

// The hardened command with three or four arguments in `dir` under the
// supervision, with a stdout cap of kGitValueCap; the exit code is the
// caller's to judge.
std::expected<GitRunOutput, std::string> run_bootstrap_git(std::string_view dir,
                                                           std::initializer_list<std::string_view> args,
                                                           const GitSupervision& supervision);

// True when the index of the repository at `dir` lists no file. "{}: cannot
// inspect the repository index" when git fails.
std::expected<bool, std::string> source_index_is_empty(std::string_view dir, const GitSupervision& supervision);

// Creates the repository when `dir` has no ".git" (branch main), then makes
// one empty commit on the current branch through a private empty index,
// with neither templates, the user's global or system configuration, hooks
// nor signing having a say. Messages: "{}: cannot initialize repository:
// {}", "{}: cannot prepare the bootstrap index: {}", "{}: cannot create
// the initial commit: {}", or the runner's own.
std::expected<void, std::string> bootstrap_source_repository(std::string_view dir, const GitSupervision& supervision);

}  // namespace vorlith_git
