/*
 * Brings a source workspace's dependencies into a validation and clears them away afterwards.
 * prepare_node_modules pairs the source's node_modules directories with their places in the
 * checkout, and link_dependency_caches later copies those pairs and the Corepack cache and links
 * the Cargo caches, noting what it creates in the checkout in PreparedValidation.
 * release_prepared_validation removes the noted paths, then renames the runtime directory aside
 * and deletes it. The tree walks use explicit stacks instead of recursion and stop at a deadline
 * or at a limit on entries or steps.
 */
#include "vorlith_validator/dependencies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_validator/seams.hpp"

namespace vorlith_validator {
namespace {

using vorlith_platform::UniqueFd;
namespace fs = std::filesystem;

std::string os_error(int code) {
  return vorlith_platform::describe_os_error(std::error_code(code, std::generic_category()));
}

std::string join(const std::string& dir, std::string_view name) {
  // Keeps "/" and "a" from becoming "//a".
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool within(std::string_view path, std::string_view root) { return vorlith_git::path_below(path, root).has_value(); }

// Component-wise order of two absolute paths.
bool path_less(const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); }

// The entries of a directory, "." and ".." left out.
std::expected<std::vector<std::string>, int> list_directory_fd(int fd) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's stays open. The two share one read position, which is why the listing is rewound
  // before it starts.
  const int copy = ::dup(fd);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return std::unexpected(error);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

std::expected<std::vector<std::string>, int> list_directory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return list_directory_fd(fd.get());
}

enum class Kind { Missing, Directory, Link, Regular, Other };

// Looks at the entry itself, so a link is reported as Link whatever it points to. A missing entry
// is an ordinary answer, while other failures come back as an errno.
std::expected<Kind, int> kind_of(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    return std::unexpected(errno);
  }
  if (S_ISDIR(info.st_mode)) return Kind::Directory;
  if (S_ISLNK(info.st_mode)) return Kind::Link;
  if (S_ISREG(info.st_mode)) return Kind::Regular;
  return Kind::Other;
}

// Unlike kind_of this follows links, so a link to a directory counts as one.
bool is_existing_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Lexical: "." dropped, ".." takes the previous component away.
std::optional<std::string> normalise(const std::string& absolute) {
  // "/a/./b/../c" gives "/a/c" and "/" stays "/". "/.." gives nothing, as it would climb above the
  // root. The views point into `absolute`, and the file system is not consulted.
  std::vector<std::string_view> parts;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

// Recreates a link so that it leads to the same place within the copy. With source root /src and
// destination root /dst, a link to /src/a/b is written as /dst/a/b. A relative target is kept as
// it stands, since the copy has the same layout. The target must lie inside the source root, or
// nothing is created.
std::expected<void, std::string> copy_link(const std::string& source_path, const std::string& source_dir,
                                           const std::string& destination_path, const std::string& source_root,
                                           const std::string& destination_root, std::string_view label) {
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(source_path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(fmt::format("read {} symlink: {}", label, os_error(errno)));
    // readlink cuts a long target without saying so, so a completely filled buffer may hold only
    // part of it and is doubled for another try.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  const bool absolute = !target.empty() && target.front() == '/';
  std::optional<std::string> normalised;
  if (absolute) {
    normalised = normalise(target);
  } else {
    if (source_dir.empty()) return std::unexpected(std::string("dependency cache symlink has no parent"));
    // A relative target counts from the directory that holds the link: "../b" in /src/a means
    // /src/b.
    normalised = normalise(join(source_dir, target));
  }
  if (!normalised) return std::unexpected(std::string("dependency cache symlink has an invalid target"));
  if (!within(*normalised, source_root))
    return std::unexpected(std::string("dependency cache symlink escapes its source root"));
  // The check on the text alone misses a target that passes through another link leading outside,
  // so the resolved path is tested as well. A link that does not resolve, such as a dangling one,
  // is judged by its text only.
  if (auto resolved = vorlith_platform::canonical_path(source_path); resolved && !within(*resolved, source_root))
    return std::unexpected(std::string("dependency cache symlink resolves outside its source root"));
  std::string written;
  if (target.empty()) {
    written.clear();
  } else if (absolute) {
    const auto below = vorlith_git::path_below(*normalised, source_root).value_or("");
    // A link to the source root itself becomes a link to the destination root.
    written = below.empty() ? destination_root : join(destination_root, below);
  } else {
    written = target;
  }
  if (::symlink(written.c_str(), destination_path.c_str()) != 0)
    return std::unexpected(fmt::format("copy {} symlink: {}", label, os_error(errno)));
  return {};
}

// Copies one regular file, contents first and permissions last, and checks the deadline before,
// between chunks and after.
std::expected<void, std::string> copy_file(const std::string& source_path, const std::string& destination_path,
                                           const PreparationDeadline& deadline) {
  // c_str() would end at the NUL and name a different path.
  if (source_path.find('\0') != std::string::npos)
    return std::unexpected(std::string("dependency cache source contains NUL"));
  if (destination_path.find('\0') != std::string::npos)
    return std::unexpected(std::string("dependency cache destination contains NUL"));
  if (auto checked = deadline.check(); !checked) return checked;

  // If the entry was replaced by a link after the caller looked at it, O_NOFOLLOW makes the open
  // fail.
  UniqueFd in(::open(source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(fmt::format("open dependency cache file: {}", os_error(errno)));
  // O_EXCL refuses a file that already exists instead of overwriting it. The mode given here is
  // provisional; fchmod sets the final one below.
  UniqueFd out(::open(destination_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(fmt::format("create dependency cache file: {}", os_error(errno)));

  // A copy-on-write clone costs metadata only; without one the kernel
  // copies in chunks, and where it cannot, the bytes pass through a buffer.
  if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
    // Once cleared it stays cleared for this file, so a refused kernel copy is not tried again for
    // each chunk.
    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
      if (auto checked = deadline.check(); !checked) return checked;
      if (kernel_copy) {
        // Null offsets make the call advance both files' own positions. That is what lets the read
        // and write loop take over at the right byte if a later call is refused.
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kCopyChunkBytes, 0);
        if (n > 0) continue;
        if (n == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF ||
            error == EPERM) {
          // Nothing was written by a refused call; continue where it stopped.
          kernel_copy = false;
          continue;
        }
        return std::unexpected(fmt::format("write dependency cache file: {}", os_error(error)));
      }
      // Allocated only when the fallback is needed; an empty buffer would also make read return 0
      // and look like the end of the file.
      if (buffer.empty()) buffer.resize(kCopyChunkBytes);
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("read dependency cache file: {}", os_error(errno)));
      }
      if (n == 0) break;
      std::size_t done = 0;
      // write may accept less than it was given: after 300 of 1000 bytes, the next round offers
      // the remaining 700.
      while (done < static_cast<std::size_t>(n)) {
        const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(fmt::format("write dependency cache file: {}", os_error(errno)));
        }
        if (w == 0) return std::unexpected(std::string("write dependency cache file: failed to write whole buffer"));
        done += static_cast<std::size_t>(w);
      }
    }
  }
  struct stat info {};
  if (::lstat(source_path.c_str(), &info) != 0)
    return std::unexpected(fmt::format("inspect dependency cache permissions: {}", os_error(errno)));
  // Set on the open descriptor, and unlike the mode given to open not reduced by the umask. The
  // mask 07777 carries over the set-id and sticky bits along with the permissions.
  if (::fchmod(out.get(), info.st_mode & 07777) != 0)
    return std::unexpected(fmt::format("copy dependency cache permissions: {}", os_error(errno)));
  // A copy that finishes after the deadline, or after a cancellation, still counts as failed.
  return deadline.check();
}

// The most of a package.json or npm lock file that is read: a lock file
// larger than this lists packages.
constexpr std::size_t kNodeManifestByteLimit = 1 << 20;

// The two failures are kept apart because a missing manifest can be acceptable, while an
// unreadable one always means that packages may be needed.
enum class Manifest { Missing, Unreadable };

// The JSON object in the regular file `path`, read within the bound.
std::expected<nlohmann::json, Manifest> read_manifest(const std::string& path) {
  // Non-blocking, so that a pipe in its place is refused rather than waited on.
  const int fd = vorlith_platform::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); });
  // A link in the file's place fails to open with ELOOP, not ENOENT, and so counts as unreadable.
  if (fd < 0) return std::unexpected(errno == ENOENT ? Manifest::Missing : Manifest::Unreadable);
  const UniqueFd file(fd);
  struct stat st{};
  // Checked on the open descriptor, so the answer is about the very file that is read next.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(Manifest::Unreadable);
  // One byte more than the limit: a file of exactly 1 MiB is accepted, and a longer one shows
  // itself by filling the extra byte, without relying on its reported size.
  std::string bytes(kNodeManifestByteLimit + 1, '\0');
  auto got = vorlith_platform::read_up_to(file.get(), bytes);
  if (!got || *got > kNodeManifestByteLimit) return std::unexpected(Manifest::Unreadable);
  bytes.resize(*got);
  vorlith_core::json::TextReader reader(bytes);
  nlohmann::json value;
  auto parsed = reader.parse_value(value);
  if (parsed) parsed = reader.end();
  if (!parsed || !value.is_object()) return std::unexpected(Manifest::Unreadable);
  return value;
}

// A member that is absent, or an empty object (or, for `workspaces`, an
// empty list).
bool names_nothing(const nlohmann::json& object, std::string_view key) {
  // `object` must be a JSON object, which read_manifest guarantees. A member of another type, such
  // as null or a string, counts as naming something, so an odd manifest leads to the answer that
  // packages are needed.
  const auto member = object.find(key);
  if (member == object.end()) return true;
  return (member->is_object() || member->is_array()) && member->empty();
}

// What npm would install for the package in `dir`, if anything: its
// package.json declares no dependency of any kind and no workspaces (npm
// links every workspace into a node_modules it makes), and its npm lock
// files list no package beyond the root. Lock files of other package
// managers cannot be read here and count as listing packages.
bool directory_needs_no_packages(const std::string& dir, bool package_required) {
  // Only a clear "no such file" lets the test go on; a name that cannot be looked up counts as
  // present.
  for (const char* foreign : {"pnpm-lock.yaml", "pnpm-workspace.yaml", "yarn.lock", "bun.lock", "bun.lockb"}) {
    struct stat st{};
    if (::lstat(join(dir, foreign).c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  auto package = read_manifest(join(dir, "package.json"));
  // A missing package.json is accepted in the directories above the project, but not in the
  // project itself.
  if (!package && (package.error() == Manifest::Unreadable || package_required)) return false;
  if (package)
    for (const char* key : {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies", "workspaces"})
      if (!names_nothing(*package, key)) return false;
  for (const char* lock_name : {"package-lock.json", "npm-shrinkwrap.json"}) {
    auto lock = read_manifest(join(dir, lock_name));
    if (!lock && lock.error() == Manifest::Missing) continue;
    // A lock file that exists but cannot be read is treated like one that lists packages.
    if (!lock || !names_nothing(*lock, "dependencies")) return false;
    // In this table the root package has the empty key, while an installed one has a key such as
    // "node_modules/x". A single non-empty key is therefore enough to say no.
    if (const auto packages = lock->find("packages"); packages != lock->end()) {
      if (!packages->is_object()) return false;
      for (const auto& [key, entry] : packages->items())
        if (!key.empty()) return false;
    }
  }
  return true;
}

}  // namespace

// Walks checkout and source side by side and enters only directories that exist in both. It only
// collects pairs; copying is left to link_dependency_caches. `source_root` must already be
// canonical, because resolved paths are compared with it.
std::expected<std::vector<NodeDependencyPath>, std::string> prepare_node_modules(
    const std::string& source_root, const std::string& checkout_root, const PreparationDeadline& deadline) {
  std::vector<std::pair<std::string, std::string>> work{{source_root, checkout_root}};
  std::vector<NodeDependencyPath> layout;
  std::uint64_t examined = 0;
  const std::uint64_t limit = test_seams::node_discovery_directory_limit();
  while (!work.empty()) {
    const auto [source, checkout] = std::move(work.back());
    work.pop_back();
    if (auto checked = deadline.check(); !checked) return std::unexpected(checked.error());
    // Tested before the directory is listed: with a limit of 3, three directories are examined and
    // a fourth one waiting is an error. Pairs found so far are then dropped.
    if (examined >= limit)
      return std::unexpected(fmt::format("Node workspace discovery exceeded {} directories", kNodeDiscoveryDirectoryLimit));

    const auto source_modules = join(source, "node_modules");
    auto kind = kind_of(source_modules);
    if (!kind) return std::unexpected(fmt::format("inspect source node_modules: {}", os_error(kind.error())));
    if (*kind == Kind::Directory) {
      auto canonical = vorlith_platform::canonical_path(source_modules);
      if (!canonical)
        return std::unexpected(fmt::format("inspect source node_modules: {}",
                                           vorlith_platform::describe_os_error(canonical.error())));
      // The entry is a real directory, but a link higher up in its path could still lead out of
      // the workspace, so the resolved path is tested.
      if (!within(*canonical, source_root))
        return std::unexpected(std::string("source node_modules escapes the source workspace"));
      const auto checkout_modules = join(checkout, "node_modules");
      auto existing = kind_of(checkout_modules);
      if (!existing)
        return std::unexpected(fmt::format("inspect frozen node_modules path: {}", os_error(existing.error())));
      // Anything already there, even a dangling link, stops the preparation, so nothing in the
      // checkout is merged with or overwritten.
      if (*existing != Kind::Missing) return std::unexpected(std::string("frozen checkout already contains node_modules"));
      layout.push_back({std::move(*canonical), checkout_modules});
    } else if (*kind != Kind::Missing) {
      // A link or a plain file of this name is an error, not a directory without dependencies.
      return std::unexpected(std::string("source node_modules must be a real directory"));
    }

    auto names = list_directory(checkout);
    if (!names) return std::unexpected(fmt::format("inspect frozen workspace directory: {}", os_error(names.error())));
    ++examined;
    for (const auto& name : *names) {
      if (auto checked = deadline.check(); !checked) return std::unexpected(checked.error());
      // Packages inside node_modules have node_modules of their own, which come along when the
      // outer directory is copied.
      if (name == "node_modules") continue;
      const auto child = join(checkout, name);
      auto child_kind = kind_of(child);
      if (!child_kind) return std::unexpected(fmt::format("inspect frozen workspace entry: {}", os_error(child_kind.error())));
      // Links are not followed, so the walk cannot leave the checkout through one or run in
      // circles.
      if (*child_kind != Kind::Directory) continue;
      auto source_child = kind_of(join(source, name));
      // A source entry that is missing or cannot be inspected only ends the walk on this branch;
      // it is not an error.
      if (source_child && *source_child == Kind::Directory) work.emplace_back(join(source, name), child);
    }
  }
  // Gives a stable order, as directory listings come in none. Comparing by component puts "/a/b"
  // before "/a-b", where comparing plain text would do the opposite.
  std::sort(layout.begin(), layout.end(),
            [](const auto& a, const auto& b) { return path_less(a.checkout, b.checkout); });
  return layout;
}

// Fills in the request's Node fields from the two roots. Both are made canonical first, as
// prepare_node_modules needs, and one budget covers the whole search. The request comes back only
// on success, so a caller never sees it half filled.
std::expected<ValidatorRequest, std::string> node_workspace_roots(ValidatorRequest request,
                                                                  std::string_view checkout_root,
                                                                  std::string_view source_root,
                                                                  const CancelFlag& cancel,
                                                                  std::chrono::nanoseconds budget) {
  auto deadline = PreparationDeadline::create(cancel, budget);
  if (!deadline) return std::unexpected(deadline.error());
  auto checkout = canonical_directory(checkout_root, "Node workspace worktree root");
  if (!checkout) return std::unexpected(checkout.error());
  auto source = canonical_directory(source_root, "Node workspace source root");
  if (!source) return std::unexpected(source.error());
  auto layout = prepare_node_modules(*source, *checkout, *deadline);
  if (!layout) return std::unexpected(layout.error());
  request.node_dependency_layout = std::move(*layout);
  request.node_source_root = std::move(*source);
  request.node_worktree_root = std::move(*checkout);
  return request;
}

// For the root /w and the project /w/packages/app it examines /w, /w/packages and /w/packages/app,
// and one directory that needs packages settles the answer. A project outside the root gives
// false.
bool node_project_needs_no_packages(const std::string& node_root, const std::string& project_dir) {
  const auto below = vorlith_git::path_below(project_dir, node_root);
  if (!below) return false;
  // npm looks for packages in every directory from the project up, so a
  // manifest between the root and the project counts as much as its own.
  std::string dir = node_root;
  const fs::path relative(*below);
  auto next = relative.begin();
  for (;;) {
    while (next != relative.end() && (next->empty() || *next == ".")) ++next;
    // Nothing of the relative path is left, so `dir` is the project itself and must have a
    // package.json. If project and root are the same, this holds in the first round.
    const bool at_project = next == relative.end();
    if (!directory_needs_no_packages(dir, at_project)) return false;
    if (at_project) return true;
    dir = join(dir, next->string());
    ++next;
  }
}

std::vector<std::string> node_dependency_destinations(const std::vector<NodeDependencyPath>& layout) {
  std::vector<std::string> out;
  out.reserve(layout.size());
  for (const auto& pair : layout) out.push_back(pair.checkout);
  return out;
}

// Copies the contents of `source` into `destination`, which must already exist. The counters
// belong to the caller, so several calls can share one allowance. The two roots decide how far
// links may reach and may be wider than the directories being copied. On an error, what was copied
// so far stays in place.
std::expected<void, std::string> copy_dependency_cache(const std::string& source, const std::string& destination,
                                                       const std::string& source_root,
                                                       const std::string& destination_root, CopyCounters& counters,
                                                       std::uint64_t entry_limit, std::uint64_t byte_limit,
                                                       std::string_view label, const PreparationDeadline& deadline) {
  std::vector<std::pair<std::string, std::string>> work{{source, destination}};
  while (!work.empty()) {
    const auto [from, to] = std::move(work.back());
    work.pop_back();
    if (auto checked = deadline.check(); !checked) return checked;
    auto names = list_directory(from);
    if (!names) return std::unexpected(fmt::format("read {} directory: {}", label, os_error(names.error())));
    for (const auto& name : *names) {
      if (auto checked = deadline.check(); !checked) return checked;
      // Tested before the increment, which would otherwise wrap to 0 and slip under the limit.
      if (counters.entries == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(fmt::format("{} entry count overflow", label));
      // Files, directories and links all count: with a limit of 100 the hundredth entry is copied
      // and the next one is an error.
      if (++counters.entries > entry_limit)
        return std::unexpected(fmt::format("{} exceeded {} entries", label, entry_limit));
      const auto source_path = join(from, name);
      const auto destination_path = join(to, name);
      struct stat info {};
      if (::lstat(source_path.c_str(), &info) != 0)
        return std::unexpected(fmt::format("inspect {} entry: {}", label, os_error(errno)));
      if (S_ISDIR(info.st_mode)) {
        // The directory is made before it is queued, so it exists by the time its contents are
        // copied. One that already exists is an error and is not merged into.
        if (::mkdir(destination_path.c_str(), 0777) != 0)
          return std::unexpected(fmt::format("copy {} directory: {}", label, os_error(errno)));
        work.emplace_back(source_path, destination_path);
      } else if (S_ISLNK(info.st_mode)) {
        if (auto copied = copy_link(source_path, from, destination_path, source_root, destination_root, label);
            !copied)
          return copied;
      } else if (!S_ISREG(info.st_mode)) {
        // Pipes, sockets and devices have no contents that could be copied, and opening a pipe
        // could block.
        return std::unexpected(fmt::format("{} contains an unsupported special file", label));
      } else {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // Written as a subtraction because the sum itself could wrap and then pass the limit
        // below.
        if (counters.bytes > std::numeric_limits<std::uint64_t>::max() - size)
          return std::unexpected(fmt::format("{} size overflow", label));
        counters.bytes += size;
        // The size is added before the copy, so a file that would exceed the limit is not even
        // begun.
        if (counters.bytes > byte_limit) return std::unexpected(fmt::format("{} exceeded {} bytes", label, byte_limit));
        if (auto copied = copy_file(source_path, destination_path, deadline); !copied) return copied;
      }
    }
  }
  return {};
}

// Handles Corepack, Cargo and Node in turn, each only if its fields are set. The first error ends
// the call and leaves finished parts in place; only the Node directories are noted in
// created_paths.
std::expected<void, std::string> link_dependency_caches(PreparedValidation& prepared,
                                                        const PreparationDeadline& deadline) {
  if (prepared.corepack_cache_source && prepared.corepack_home) {
    CopyCounters counters;
    // Source and destination serve as their own roots here, so links in this cache may not lead
    // out of it.
    if (auto copied = copy_dependency_cache(*prepared.corepack_cache_source, *prepared.corepack_home,
                                            *prepared.corepack_cache_source, *prepared.corepack_home, counters,
                                            kCorepackEntryLimit, kCorepackByteLimit, "Corepack cache", deadline);
        !copied)
      return copied;
  }
  if (prepared.cargo_home && prepared.cargo_cache_source) {
    for (const std::string_view name : {"registry", "git"}) {
      if (auto checked = deadline.check(); !checked) return checked;
      const auto source = join(*prepared.cargo_cache_source, name);
      // A cache the account does not have is skipped, and no link is made for it.
      if (!is_existing_directory(source)) continue;
      const auto link = join(*prepared.cargo_home, name);
      auto kind = kind_of(link);
      if (!kind) return std::unexpected(fmt::format("inspect validation Cargo {} cache: {}", name, os_error(kind.error())));
      // A missing link is created. One that exists is accepted below if it resolves to the same
      // directory as the source, so a Cargo home that is already linked passes again.
      if (*kind == Kind::Missing) {
        if (::symlink(source.c_str(), link.c_str()) != 0)
          return std::unexpected(fmt::format("link Cargo {} cache into validation cache: {}", name, os_error(errno)));
        continue;
      }
      // A real directory or file in this place is refused, not replaced.
      if (*kind != Kind::Link)
        return std::unexpected(fmt::format("validation Cargo {} cache must be an owned cache link", name));
      auto linked = vorlith_platform::canonical_path(link);
      if (!linked)
        return std::unexpected(fmt::format("inspect linked Cargo {} cache: {}", name,
                                           vorlith_platform::describe_os_error(linked.error())));
      auto expected = vorlith_platform::canonical_path(source);
      if (!expected)
        return std::unexpected(fmt::format("inspect source Cargo {} cache: {}", name,
                                           vorlith_platform::describe_os_error(expected.error())));
      // Both sides are resolved first, so links along either path do not make equal places look
      // different.
      if (fs::path(*linked) != fs::path(*expected))
        return std::unexpected(fmt::format("validation Cargo {} cache points at an unexpected path", name));
    }
  }
  if (prepared.copy_node_modules) {
    // One set of counters for all pairs, so the limits bound the whole layout and not each
    // node_modules by itself.
    CopyCounters counters;
    for (const auto& pair : prepared.node_dependency_layout) {
      if (auto checked = deadline.check(); !checked) return checked;
      auto kind = kind_of(pair.checkout);
      if (!kind) return std::unexpected(fmt::format("inspect Node dependency destination: {}", os_error(kind.error())));
      // Looked at again although prepare_node_modules found it missing, since something may have
      // appeared in between.
      if (*kind != Kind::Missing) return std::unexpected(fmt::format("frozen checkout already contains {}", pair.checkout));
      if (::mkdir(pair.checkout.c_str(), 0777) != 0)
        return std::unexpected(fmt::format("create Node dependency destination: {}", os_error(errno)));
      // Noted straight after mkdir and before the copy, so that release_prepared_validation also
      // removes a copy that broke off halfway.
      prepared.created_paths.push_back(pair.checkout);
      // The roots are those of the whole workspace. A workspace link such as node_modules/app to
      // ../packages/app is therefore allowed, and in the copy it leads to the checkout's own
      // packages/app.
      if (auto copied = copy_dependency_cache(pair.source, pair.checkout, prepared.source_root, prepared.worktree_root,
                                              counters, kNodeEntryLimit, kNodeByteLimit, "Node dependency layout",
                                              deadline);
          !copied)
        return copied;
    }
  }
  return {};
}

// Takes the home directory from the user database, by real user id, and not from the HOME
// variable.
std::expected<std::string, std::string> real_account_home() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no hint, so the size starts at no less than 16384 bytes.
  std::size_t size = std::max<std::size_t>(16384, hint > 0 ? static_cast<std::size_t>(hint) : 0);
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry {};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small; it doubles until it reaches 16 MiB, after which the
    // error is reported.
    if (rc == ERANGE && size < (std::size_t{1} << 24)) {
      size *= 2;
      continue;
    }
    if (rc != 0) return std::unexpected(fmt::format("cannot resolve real account HOME: {}", os_error(rc)));
    // A call that succeeds without finding an entry leaves `found` null; that is reported as if a
    // file were missing.
    if (found == nullptr || entry.pw_dir == nullptr)
      return std::unexpected(fmt::format("cannot resolve real account HOME: {}", os_error(ENOENT)));
    return canonical_directory(entry.pw_dir, "real account HOME");
  }
}

// Uses the largest unit that gives at least 1 and adds the rest as a decimal fraction. 1500000000
// ns becomes "1.5s", and a budget of zero or less becomes "0ns".
std::string format_cleanup_budget(std::chrono::nanoseconds budget) {
  const auto ns = std::max<std::int64_t>(budget.count(), 0);
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  static constexpr Unit units[] = {{1000000000, "s"}, {1000000, "ms"}, {1000, "µs"}, {1, "ns"}};
  for (const auto& unit : units) {
    if (ns < unit.size && unit.size != 1) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const auto rest = ns % unit.size; rest != 0) {
      std::string fraction = std::to_string(rest);
      const auto digits = std::to_string(unit.size).size() - 1;
      // The zeros in front carry the place value: 1050000 ns is 1 ms with a rest of 50000, padded
      // to "050000" and trimmed to "05", which gives "1.05ms". Without the padding it would read
      // "1.5ms".
      fraction.insert(0, digits - fraction.size(), '0');
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return "0ns";
}

// Deletes a tree depth first without recursion. A directory comes to the top of the stack twice:
// first it is listed and its entries are pushed above it, and once those are gone it is removed
// itself. A path that does not exist is an error, and reaching a limit leaves the tree partly
// deleted.
std::expected<void, std::string> remove_tree_bounded(const std::string& path, std::chrono::nanoseconds budget,
                                                     std::uint64_t step_limit) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const auto deadline_error = [&] {
    return std::unexpected(fmt::format("cleanup exceeded {} deadline", format_cleanup_budget(budget)));
  };
  const auto cap_error = [&] { return std::unexpected(fmt::format("cleanup exceeded {} entry cap", step_limit)); };
  const auto failure = [](int code) { return std::unexpected(os_error(code)); };

  // Every entry is named relative to its parent's descriptor: a directory
  // replaced by a link after it was looked at is never entered through the
  // link, and nothing below it is reached by a path that could be
  // redirected.
  struct Entry {
    // Shared by all entries of one directory, so the descriptor stays open until the last of them
    // is popped and closes then.
    std::shared_ptr<UniqueFd> parent;
    std::string name;
    // For the test seam only; never used to reach the entry.
    std::string path;
    bool listed = false;
  };
  const fs::path whole(path);
  // A bare name has no parent path and is looked up in the current directory.
  const auto parent_path = whole.parent_path().empty() ? std::string(".") : whole.parent_path().string();
  auto top_parent = std::make_shared<UniqueFd>(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_parent->valid()) return failure(errno);
  std::vector<Entry> stack;
  stack.push_back({top_parent, whole.filename().string(), path});
  std::uint64_t steps = 0;
  while (!stack.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return deadline_error();
    // A file takes one step and a directory two, so a directory holding two files needs 4.
    if (++steps > step_limit) return cap_error();
    Entry& top = stack.back();
    struct stat info {};
    // Looked at afresh in every round and without following links, so a link is itself unlinked
    // and its target left alone.
    if (::fstatat(top.parent->get(), top.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
    if (S_ISDIR(info.st_mode) && top.listed) {
      if (::unlinkat(top.parent->get(), top.name.c_str(), AT_REMOVEDIR) != 0) return failure(errno);
      stack.pop_back();
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      auto self = std::make_shared<UniqueFd>(
          ::openat(top.parent->get(), top.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Each retry counts as a step, so an entry that keeps changing ends at the cap and not in an
      // endless loop.
      if (!self->valid()) {
        // Replaced by something else since the look: take it again.
        if (errno == ELOOP || errno == ENOTDIR) continue;
        return failure(errno);
      }
      // Set before the entries are pushed, because growing the stack can move its elements and
      // leave `top` dangling. The path is copied below for the same reason.
      top.listed = true;
      auto names = list_directory_fd(self->get());
      if (!names) return failure(names.error());
      const auto listed_path = top.path;
      for (auto& name : *names) {
        if (std::chrono::steady_clock::now() >= deadline) return deadline_error();
        // Every waiting entry needs at least one more step, so a listing too large for the cap is
        // given up here. With a cap of 4, a directory with two files passes, and a third file is
        // refused before anything in it is deleted.
        if (steps + stack.size() >= step_limit) return cap_error();
        auto child_path = listed_path + "/" + name;
        stack.push_back({self, std::move(name), std::move(child_path)});
      }
      test_seams::reached(test_seams::Point::TreeListed, listed_path);
      continue;
    }
    if (::unlinkat(top.parent->get(), top.name.c_str(), 0) != 0) return failure(errno);
    stack.pop_back();
  }
  return {};
}

// Renames the directory within its own parent and then deletes it under the new name. The rename
// frees the original name in one step, so a deletion that fails or runs out of budget leaves its
// remains only under the quarantine name.
std::expected<void, std::string> quarantine_runtime_dir(const std::string& runtime_dir) {
  fs::path runtime(runtime_dir);
  // A trailing slash leaves the last component empty: "/run/v/" is cut back to "/run/v". The root
  // itself is left as it is and refused below.
  while (!runtime.empty() && runtime.filename().empty() && runtime != runtime.root_path())
    runtime = runtime.parent_path();
  // Refuses "/" and also a bare relative name such as "v", which has no parent path to rename
  // within.
  if (!runtime.has_parent_path() || runtime.parent_path() == runtime)
    return std::unexpected(std::string("runtime has no parent"));
  const auto name = runtime.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("runtime has no name"));
  // For /run/v this gives /run/.v.quarantine- followed by the clock value, which keeps the remains
  // of separate runs apart.
  const auto quarantined = runtime.parent_path() / fmt::format(".{}.quarantine-{}", name, report_clock_ms());
  if (::rename(runtime.c_str(), quarantined.c_str()) != 0)
    return std::unexpected(fmt::format("runtime quarantine rename failed: {}", os_error(errno)));
  test_seams::reached(test_seams::Point::QuarantineRenamed, quarantined.string());
  return remove_tree_bounded(quarantined.string(), test_seams::quarantine_budget(), kQuarantineStepLimit);
}

// Created paths are removed as far as one shared budget allows, and failures there are not
// reported. The runtime directory is quarantined in any case, and the result is that of the
// quarantine alone.
std::expected<void, std::string> release_prepared_validation(const PreparedValidation& prepared) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& path : prepared.created_paths) {
    // Worked out anew for each path, so a slow removal leaves less time for those after it; once
    // nothing is left, the rest are skipped.
    const auto left = kCreatedPathsBudget - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::nanoseconds::zero()) break;
    (void)remove_tree_bounded(path, std::chrono::duration_cast<std::chrono::nanoseconds>(left), kCreatedPathStepLimit);
  }
  return quarantine_runtime_dir(prepared.runtime_dir);
}

}  // namespace vorlith_validator
