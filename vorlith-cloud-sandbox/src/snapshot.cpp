#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_sandbox/snapshot.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "private_temp_dir.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {
namespace {

namespace fs = std::filesystem;

std::atomic<std::size_t> archive_cap{kSnapshotArchiveCap};

std::expected<std::string, std::string> fresh_name(std::string_view pattern) {
  auto id = vorlith_core::uuid::new_v4();
  if (!id) return std::unexpected(fmt::format("snapshot temporary directory failed: {}", id.error().message()));
  return fmt::format(fmt::runtime(pattern), vorlith_core::uuid::format_hyphenated(*id));
}

// Git as the user runs it: the archive and the patch are the repository as
// the user's own configuration shows it (line endings, attributes, ignored
// files).
vorlith_git::GitCommand git(const fs::path& repository, std::vector<std::string> args) {
  auto command = vorlith_git::plain_command(repository.string());
  command.args = std::move(args);
  return command;
}

// git runs as long as the repository needs; the patch is not bounded here
// (callers bound the message they build).
vorlith_platform::RunLimits unbounded() {
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  return limits;
}

std::optional<std::string> read_whole(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  return bytes;
}

// The working tree's changes against HEAD: every change added to a private
// copy of the index, then the staged diff of that copy. Any failure only
// leaves the patch out.
std::optional<std::string> working_tree_patch(const fs::path& repository, const fs::path& index) {
  auto git_dir = vorlith_git::run_git_with_limits(git(repository, {"rev-parse", "--git-dir"}), unbounded());
  if (git_dir && git_dir->status == 0) {
    fs::path dir(std::string(vorlith_core::utf8::trim_white_space(git_dir->out)));
    if (dir.is_relative()) dir = repository / dir;
    std::error_code ec;
    if (fs::exists(dir / "index", ec) && fs::copy_file(dir / "index", index, ec)) {
      // The copy keeps the index's own time: git treats an entry written in
      // the same clock tick as its index as possibly stale and reads the
      // file again, and a fresh time on the copy would make such an entry
      // look clean, dropping a same-size change made right after it.
      const auto written = fs::last_write_time(dir / "index", ec);
      if (!ec) fs::last_write_time(index, written, ec);
    }
  }

  auto add = git(repository, {"add", "-A"});
  add.set_env("GIT_INDEX_FILE", index.string());
  (void)vorlith_git::run_git_with_limits(add, unbounded());

  // A configured external diff or textconv filter would replace the binary
  // patch with its own output.
  auto diff = git(repository, {"diff", "--cached", "--binary", "--no-ext-diff", "--no-textconv", "HEAD"});
  diff.set_env("GIT_INDEX_FILE", index.string());
  auto run = vorlith_git::run_git_with_limits(diff, unbounded());
  std::error_code ignored;
  fs::remove(index, ignored);
  if (!run || run->status != 0 || run->out.empty()) return std::nullopt;
  return vorlith_core::utf8::decode_lossy(run->out);
}

}  // namespace

std::expected<RepositorySnapshot, std::string> snapshot_repository_for_cloud(const fs::path& repository) {
  auto private_dir = detail::PrivateTempDir::make("vorlith-snapshot-");
  if (!private_dir) {
    return std::unexpected(fmt::format("snapshot temporary directory failed: {}", private_dir.error().message()));
  }
  auto archive_name = fresh_name("vorlith-export-{}.tar.gz");
  if (!archive_name) return std::unexpected(archive_name.error());
  const fs::path archive_path = private_dir->path() / *archive_name;

  auto archive =
      vorlith_git::run_git_with_limits(git(repository, {"archive", "--format=tar.gz", "-o", archive_path.string(), "HEAD"}),
                                       unbounded());
  std::error_code ignored;
  if (!archive) return std::unexpected(fmt::format("git archive spawn failed: {}", archive.error().message()));
  if (archive->status != 0) {
    fs::remove(archive_path, ignored);
    return std::unexpected(fmt::format("git archive create failed: {}",
                                       vorlith_core::utf8::trim_white_space(vorlith_core::utf8::decode_lossy(archive->err))));
  }
  std::string read_error;
  auto bytes = read_whole(archive_path, read_error);
  fs::remove(archive_path, ignored);
  if (!bytes) return std::unexpected(fmt::format("read archive failed: {}", read_error));
  if (bytes->size() > archive_cap.load(std::memory_order_relaxed)) {
    return std::unexpected(std::string("repository snapshot exceeds 6 MiB Cloud Burst transfer cap"));
  }
  RepositorySnapshot snapshot;
  snapshot.archive = vorlith_core::base64::encode(*bytes);
  bytes.reset();

  auto index_name = fresh_name("vorlith-export-idx-{}");
  if (index_name) snapshot.patch = working_tree_patch(repository, private_dir->path() / *index_name);
  return snapshot;
}

#ifdef VORLITH_TEST_SEAMS
void test_seams::set_snapshot_archive_cap(std::size_t bytes) { archive_cap.store(bytes, std::memory_order_relaxed); }
void test_seams::reset_snapshot_archive_cap() { archive_cap.store(kSnapshotArchiveCap, std::memory_order_relaxed); }
#endif

}  // namespace vorlith_cloud_sandbox::e2b_burst
