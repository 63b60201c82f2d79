#include "vorlith_git/patch_presence.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "private_index_dir.hpp"

namespace vorlith_git {

namespace {

// Listings of an index holding only the patch's files, and the complaints
// of a refresh of it: one line a path at most.
constexpr std::size_t kListingCap = 16u << 20;

// The outcome of one git run of the check: its output when it exited 0,
// none when git said no (or printed past its cap), or the runner's message.
std::expected<std::optional<std::string>, std::string> run_step(GitCommand command, std::optional<GitInput> input,
                                                                 const GitSupervision* supervision) {
  auto run = run_supervised_coded(command, kListingCap, std::move(input), supervision);
  if (!run) {
    if (run.error().code != GitRunError::Code::Other) return std::optional<std::string>();
    return std::unexpected(std::move(run.error().message));
  }
  if (run->status != 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(run->out));
}

std::set<std::string> nul_separated(std::string_view listing) {
  std::set<std::string> paths;
  while (!listing.empty()) {
    const auto end = listing.find('\0');
    if (end > 0) paths.emplace(listing.substr(0, end));
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
  }
  return paths;
}

}  // namespace

std::expected<bool, std::string> patch_already_present(const GitCommand& git, std::string_view patch,
                                                       std::span<const std::string_view> apply_options,
                                                       const GitSupervision* supervision) {
  auto private_dir = detail::PrivateIndexDir::create(".vorlith-presence-", 8, "private index");
  if (!private_dir) return std::unexpected(std::move(private_dir.error()));
  const std::string index = private_dir->index();
  // These runs only read the checkout: the user's file system monitor
  // has no say in what they find.
  const auto command = [&](bool private_index) {
    GitCommand made = git;
    made.arg("-c").arg("core.fsmonitor=false");
    if (private_index) made.set_env("GIT_INDEX_FILE", index);
    return made;
  };
  const auto apply = [&](std::string_view mode) {
    GitCommand made = command(mode == "--cached");
    made.arg("apply").args_from(apply_options);
    made.arg(mode).arg("-");
    return made;
  };

  // The pre-images, as the patch's "index" lines name them.
  auto ancestor = run_step(apply(std::string("--build-fake-ancestor=") + index), GitInput(std::string(patch)),
                           supervision);
  if (!ancestor) return std::unexpected(std::move(ancestor.error()));
  if (!*ancestor) return false;
  auto before = run_step(command(true).arg("ls-files").arg("-z"), std::nullopt, supervision);
  if (!before) return std::unexpected(std::move(before.error()));
  if (!*before) return false;
  // The post-images, the patch laid on exactly the lines it was made from.
  auto post = run_step(apply("--cached"), GitInput(std::string(patch)), supervision);
  if (!post) return std::unexpected(std::move(post.error()));
  if (!*post) return false;
  auto after = run_step(command(true).arg("ls-files").arg("-z"), std::nullopt, supervision);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after) return false;
  // Every post-image against the checkout's file, hashed as git adds it:
  // a fresh entry has no stat data, so each file is read and compared.
  auto refreshed = run_step(command(true).arg("update-index").arg("--refresh"), std::nullopt, supervision);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  if (!*refreshed) return false;
  // What the patch takes away must be gone.
  const auto kept = nul_separated(**after);
  for (const auto& path : nul_separated(**before)) {
    if (kept.contains(path)) continue;
    struct stat info {};
    const std::string full = git.directory + "/" + path;
    if (::lstat(full.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
  }
  return true;
}

}  // namespace vorlith_git
