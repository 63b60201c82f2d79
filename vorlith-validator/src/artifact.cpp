/*
 * Stores a patch under a given path below an artifact root so that the final name never holds a
 * half-written file and an existing file is never replaced. Size, digest and path are checked
 * first, then the directories are made, then the bytes go to a synced temporary file in the
 * target's own directory, which is moved into place. When another publisher got there first, its
 * file is compared with the patch and accepted if identical, so publishing the same content twice
 * succeeds. Both outcomes end with a sync of the parent directory.
 */
#include "vorlith_validator/artifact.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/fs.hpp"
#include "platform/io.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "private_directories.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_validator/seams.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;
using vorlith_platform::UniqueFd;

constexpr unsigned kArtifactFileMode = 0600;
// Bounds the attempts at finding a free temporary name, so a crowded directory ends in an error
// and not an endless loop.
constexpr int kTemporaryNameLimit = 65536;

std::string os_error(int code) {
  return vorlith_platform::describe_os_error(std::error_code(code, std::generic_category()));
}
std::string os_error(std::error_code ec) { return vorlith_platform::describe_os_error(ec); }
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// A trailing separator in a path yields an empty last component, so a destination written like a
// directory is refused here along with "." and "..".
bool is_normal(const fs::path& component) {
  return !component.empty() && component != "." && component != ".." && !component.has_root_path();
}

// Outside means a component of the root is missing from the path or differs; NotNormal covers the
// root itself as well as a remainder with an unusable component.
enum class Placement { Below, Outside, NotNormal };

// Where `path` lies against `root`, component by component, and the
// relative components when below.
Placement relative_to(const fs::path& root, const fs::path& path, std::vector<fs::path>& relative) {
  auto r = root.begin();
  auto p = path.begin();
  // The comparison is purely lexical and goes by whole components: with root /r/a, the path /r/ab
  // is Outside because "ab" differs from "a", although the text begins alike.
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return Placement::Outside;
  }
  relative.assign(p, path.end());
  if (relative.empty()) return Placement::NotNormal;
  for (const auto& component : relative)
    if (!is_normal(component)) return Placement::NotNormal;
  return Placement::Below;
}

// Verifies an artifact another publisher put in place: its size, its bytes
// and their digest, then makes it durable as if it were our own.
std::expected<void, std::string> verify_existing(const std::string& destination, std::string_view expected_sha256,
                                                 std::string_view patch) {
  // O_NOFOLLOW makes the open fail when the last component is a symlink, so the bytes compared are
  // those of the artifact's own name.
  UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(os_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("existing artifact is not a regular backend-owned file");
  if (static_cast<std::uint64_t>(st.st_size) != patch.size())
    return fail("existing content-addressed artifact has different size");
  // The caller has already limited the patch to kMaxArtifactBytes. The one extra byte leaves room
  // to notice a file that grew after the size check, since its longer content then differs from
  // the patch.
  std::string bytes(kMaxArtifactBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = vorlith_platform::read_up_to(fd.get(), std::span<char>(bytes.data() + filled, bytes.size() - filled));
    if (!got) return fail(os_error(got.error()));
    // A read may return fewer bytes than asked for; only zero means the end of the file.
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  if (bytes != patch || vorlith_core::sha256_hex(bytes) != expected_sha256)
    return fail("existing content-addressed artifact failed integrity check");
  if (auto ec = vorlith_platform::full_sync(fd.get())) return fail(os_error(ec));
  return {};
}

// A new ".tmpXXXXXX" beside the artifact, created exclusively.
std::expected<std::pair<UniqueFd, std::string>, std::string> create_temporary(const fs::path& directory) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < kTemporaryNameLimit; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (auto filled = vorlith_platform::fill_random(random); !filled) return fail(os_error(filled.error()));
    std::string name = ".tmp";
    for (const auto byte : random) name += alphabet[byte % alphabet.size()];
    auto path = (directory / name).string();
    // O_EXCL is what guarantees a fresh file; the random letters merely make a collision unlikely,
    // and one that happens leads to another attempt.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kArtifactFileMode));
    if (fd) return std::pair{std::move(fd), std::move(path)};
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail("too many temporary files exist");
}

// Moves without replacing: the exclusive rename, or where the file system
// has none, a hard link and the removal of the temporary name. EEXIST when
// the destination was there first.
int move_exclusive(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  // These three errors mean that the exclusive rename is not supported here; any other, EEXIST
  // included, is the real result and goes to the caller.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  // linkat also refuses an existing destination with EEXIST, so the fallback keeps the no-replace
  // rule.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  ::unlink(from.c_str());
  // A failed unlink is not reported: the artifact has its name by now, and what stays behind is a
  // second link to the same file.
  return 0;
}

}  // namespace

std::expected<std::string, std::string> publish_validation_artifact(std::string_view artifact_root,
                                                                    std::string_view destination,
                                                                    std::string_view expected_sha256,
                                                                    std::string_view patch) {
  // Tested before the file system is touched, so content that does not match its digest leaves no
  // directory or temporary file behind.
  if (patch.size() > kMaxArtifactBytes || vorlith_core::sha256_hex(patch) != expected_sha256)
    return fail("frozen artifact content failed integrity check");

  const fs::path root(artifact_root);
  const fs::path target(destination);
  const fs::path parent = target.parent_path();
  if (!target.has_parent_path() || parent == target) return fail("artifact destination has no parent");

  std::vector<fs::path> relative;
  switch (relative_to(root, target, relative)) {
    case Placement::Outside: return fail("artifact destination is outside its backend-owned root");
    case Placement::NotNormal: return fail("artifact path must contain only normal relative components");
    case Placement::Below: break;
  }
  std::vector<fs::path> directories;
  // With the parent equal to the root there is nothing to create, and relative_to would report the
  // empty remainder as NotNormal.
  if (parent != root && parent != root / "") {
    switch (relative_to(root, parent, directories)) {
      case Placement::Outside: return fail("artifact directory is outside its backend-owned root");
      case Placement::NotNormal: return fail("artifact path must contain only normal relative components");
      case Placement::Below: break;
    }
  }

  if (auto made = create_private_directories(root.string()); !made) return fail("artifact root: " + os_error(made.error()));
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return fail("artifact root: " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("artifact root is not a backend-owned directory");

  fs::path walked = root;
  // One level at a time: for root /r and target /r/a/b/x, this visits /r/a and then /r/a/b.
  for (const auto& component : directories) {
    walked /= component;
    // lstat reports a symlink as itself, so a link in the chain fails the directory test even when
    // it points to a directory.
    if (::lstat(walked.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail("artifact directory contains a symlink or non-directory");
      continue;
    }
    if (errno != ENOENT) return fail("artifact directory: " + os_error(errno));
    // A concurrent publisher may make the same directory first; what
    // counts is what stands there afterwards.
    if (::mkdir(walked.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST)
      return fail("artifact directory: " + os_error(errno));
    if (::lstat(walked.c_str(), &st) != 0) return fail("artifact directory: " + os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail("artifact directory creation was redirected");
  }

  const std::string target_path = target.string();
  // A missing target is the normal case and passes. A regular file passes too and is dealt with
  // when the move reports EEXIST.
  if (::lstat(target_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail("existing artifact is not a regular backend-owned file");

  auto temporary = create_temporary(parent);
  if (!temporary) return std::unexpected(temporary.error());
  auto& [fd, temporary_path] = *temporary;
  // For failures while the temporary file still has its own name: removes it, then passes the
  // message on.
  auto discard = [&](std::string message) {
    ::unlink(temporary_path.c_str());
    return fail(std::move(message));
  };
  if (auto ec = vorlith_platform::write_all(fd.get(), patch)) return discard(os_error(ec));
  // The content must be synced before the move; otherwise a crash could leave the final name on a
  // file whose bytes never reached the disk.
  if (auto ec = vorlith_platform::full_sync(fd.get())) return discard(os_error(ec));
  fd.reset();
  test_seams::reached(test_seams::Point::ArtifactTempSynced, temporary_path);

  if (const int moved = move_exclusive(temporary_path, target_path); moved != 0) {
    // EEXIST is the only move error that can still end in success; the temporary copy is then no
    // longer needed, and the existing file decides.
    if (moved != EEXIST) return discard(os_error(moved));
    ::unlink(temporary_path.c_str());
    if (auto verified = verify_existing(target_path, expected_sha256, patch); !verified)
      return std::unexpected(verified.error());
  } else {
    test_seams::reached(test_seams::Point::ArtifactMoved, target_path);
  }

  // The rename or link is an entry in the directory, so syncing the file alone would not secure
  // it. If this fails the artifact stays in place, and a repeated call verifies it and syncs
  // again.
  UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return fail("artifact directory sync: " + os_error(errno));
  if (auto ec = vorlith_platform::full_sync(directory.get())) return fail("artifact directory sync: " + os_error(ec));
  return target_path;
}

}  // namespace vorlith_validator
