/*
 * Prepares a source directory that has no history yet, so that later git work finds a commit to
 * start from. The inspection functions tell a caller what the directory and its index hold;
 * bootstrap_source_repository then initializes a repository where there is no ".git" and records
 * an empty commit. The git runs share the caller's supervision. The user's files are neither
 * staged nor changed; what is written is ".git" and a temporary index directory, which is removed
 * again.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_git/bootstrap.hpp"

#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "vorlith_core/utf8.hpp"
#include "vorlith_git/local_author.hpp"

namespace vorlith_git {
namespace {

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::string trimmed_err(const GitRunOutput& run) {
  return std::string(vorlith_core::utf8::trim_white_space(vorlith_core::utf8::decode_lossy(run.err)));
}

// The hardened command with nothing of the machine's own git set-up: no
// global or system configuration and no template directory, so that no
// hook, signing key or template file reaches the new repository.
GitCommand bootstrap_command(std::string_view dir, std::optional<std::string_view> private_index = std::nullopt) {
  auto command = hardened_command(dir, private_index);
  command.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  command.set_env("GIT_CONFIG_SYSTEM", "/dev/null");
  command.remove_env("GIT_TEMPLATE_DIR");
  return command;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Stops after three names, in whatever order the system lists them. That tells an empty directory
// from one with a single entry or several without reading a huge one, but the result must not be
// taken for the full listing.
std::expected<std::vector<std::string>, std::string> inspect_source_directory(std::string_view dir) {
  auto failed = [](int error) {
    return std::unexpected(
        fmt::format("{}: cannot inspect source directory: {}", kSourcePreparationFailed, os_text(error)));
  };
  std::unique_ptr<DIR, DirCloser> listing(::opendir(std::string(dir).c_str()));
  if (!listing) return failed(errno);
  std::vector<std::string> names;
  while (names.size() < 3) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Without the reset an older errno would turn a normal end into a failure.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return failed(errno);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

std::expected<bool, std::string> source_dir_holds_only_git(std::string_view dir) {
  auto names = inspect_source_directory(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  // {".git"} is true; an empty directory and {".git", "a.txt"} are false. Only the name counts, so
  // the ".git" file of a linked worktree passes too.
  return names->size() == 1 && names->front() == ".git";
}

bool names_include_git_dir(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), ".git") != names.end();
}

// Uses the hardened command without the overrides of bootstrap_command, and leaves a non-zero exit
// for the caller to judge.
std::expected<GitRunOutput, std::string> run_bootstrap_git(std::string_view dir,
                                                           std::initializer_list<std::string_view> args,
                                                           const GitSupervision& supervision) {
  auto command = hardened_command(dir);
  command.args_from(std::span<const std::string_view>(args.begin(), args.size()));
  return run_supervised(command, kGitValueCap, std::nullopt, &supervision);
}

std::expected<bool, std::string> source_index_is_empty(std::string_view dir, const GitSupervision& supervision) {
  auto run = run_bootstrap_git(dir, {"ls-files", "--cached"}, supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  // A failed listing also prints nothing on standard output, so the status has to be tested before
  // empty output may mean an empty index.
  if (run->status != 0)
    return std::unexpected(fmt::format("{}: cannot inspect the repository index", kSourcePreparationFailed));
  return run->out.empty();
}

// Callers must first make sure that HEAD has no commit yet: on an existing history the same commit
// would put an empty tree on top of it. A failure after the init leaves the new ".git" in place,
// and a repeated call then goes straight to the commit.
std::expected<void, std::string> bootstrap_source_repository(std::string_view dir, const GitSupervision& supervision) {
  struct stat git_entry {};
  if (::stat(fmt::format("{}/.git", dir).c_str(), &git_entry) != 0) {
    auto init = bootstrap_command(dir)
                    .arg("-c")
                    .arg("init.templateDir=")
                    .arg("-c")
                    .arg(fmt::format("init.defaultBranch={}", kBootstrapBranch))
                    .arg("init")
                    .arg("--template=")
                    .arg("--quiet");
    auto run = run_supervised(init, kGitValueCap, std::nullopt, &supervision);
    // A run that could not be completed returns the runner's error as it is; only git's own
    // refusal gets the preparation prefix and its standard error.
    if (!run) return std::unexpected(std::move(run.error()));
    if (run->status != 0)
      return std::unexpected(
          fmt::format("{}: cannot initialize repository: {}", kSourcePreparationFailed, trimmed_err(*run)));
  }
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point("git.bootstrap.after_init");
#endif

  // The commit goes through an index of its own that does not exist yet, so
  // the empty tree is committed whatever the repository's index holds, and
  // that index is neither read nor written.
  std::error_code temp_error;
  auto temp_root = std::filesystem::temp_directory_path(temp_error);
  if (temp_error)
    return std::unexpected(
        fmt::format("{}: cannot prepare the bootstrap index: {}", kSourcePreparationFailed, temp_error.message()));
  // mkdtemp writes the chosen name over the X's in this string, so the path is right only after
  // the call. A directory is made rather than a file because git takes a missing index as empty
  // but refuses a file of zero bytes.
  std::string index_dir = (temp_root / "vorlith-empty-index-XXXXXX").string();
  if (::mkdtemp(index_dir.data()) == nullptr)
    return std::unexpected(
        fmt::format("{}: cannot prepare the bootstrap index: {}", kSourcePreparationFailed, os_text(errno)));
  // Declared only once the directory exists, so each return from here on deletes it with all git
  // left inside. An error while deleting is ignored and does not change the result.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_index_dir{index_dir};

  auto index = index_dir + "/index";
  // The name and address are given here because the global and system configuration that normally
  // supply them are switched off. "--allow-empty" lets git commit without any content, and
  // "--no-verify" skips the pre-commit and commit-msg hooks a ".git" that was already there may
  // have.
  auto commit = bootstrap_command(dir, index)
                    .arg("-c")
                    .arg(fmt::format("user.name={}", kBootstrapUserName))
                    .arg("-c")
                    .arg(fmt::format("user.email={}", kLocalAuthorEmail))
                    .arg("-c")
                    .arg("commit.gpgsign=false")
                    .arg("commit")
                    .arg("--allow-empty")
                    .arg("--no-verify")
                    .arg("--quiet")
                    .arg("-m")
                    .arg(kBootstrapMessage);
  auto run = run_supervised(commit, kGitValueCap, std::nullopt, &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0)
    return std::unexpected(
        fmt::format("{}: cannot create the initial commit: {}", kSourcePreparationFailed, trimmed_err(*run)));
  return {};
}

}  // namespace vorlith_git
