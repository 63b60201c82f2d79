// The paths the file and search tools keep away from, whatever the model
// asks: a process's environment and memory, which hold the host's keys and
// those of every other process of the user, and the host's own profile
// (its database, its stored key, its settings).
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "vorlith_agent/tools/builtin/fs.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_agent::tools::builtin::fs {
namespace {

namespace stdfs = std::filesystem;

struct ProfileRoot {
  std::string stored;    // as the handshake stored it
  std::string normal;    // the same, normalised lexically
  std::string resolved;  // with its links resolved
  std::string results;   // the spilled results' folder, resolved
  dev_t dev = 0;
  ino_t ino = 0;
  bool identified = false;
};

struct ProfileRootCache {
  std::mutex mutex;
  std::shared_ptr<const ProfileRoot> current;
};

// Never freed: the process leaves through _exit while tools may still run.
ProfileRootCache& profile_root_cache() {
  static auto* cache = new ProfileRootCache();
  return *cache;
}

// The process's profile root, resolved once for each value it takes; none
// before a handshake stored one.
std::shared_ptr<const ProfileRoot> profile_root() {
  auto root = vorlith_persistence::profile::process_data_root();
  if (!root) return nullptr;
  auto& cache = profile_root_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.current && cache.current->stored == root->native()) return cache.current;
  auto fresh = std::make_shared<ProfileRoot>();
  fresh->stored = root->native();
  fresh->normal = root->lexically_normal().native();
  if (char* real = ::realpath(root->c_str(), nullptr)) {
    fresh->resolved = real;
    std::free(real);
  } else {
    fresh->resolved = fresh->normal;
  }
  fresh->results = fresh->resolved + "/" + std::string(kSpilledResultsDirectory);
  struct stat st{};
  if (::stat(fresh->resolved.c_str(), &st) == 0) {
    fresh->dev = st.st_dev;
    fresh->ino = st.st_ino;
    fresh->identified = true;
  }
  cache.current = fresh;
  return fresh;
}

// Where the path leads: every link on the way resolved ("/proc/self",
// "/proc/thread-self" and "/dev/fd/N" are links too), the part that does
// not exist yet appended as written; a relative path is taken against the
// working directory.
std::string resolved(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  if (ec) return path;
  stdfs::path weak = stdfs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().native() : weak.native();
}

// A process's environment or memory: "environ" or "mem" in a directory of
// a proc file system, wherever it is mounted.
bool names_process_secret(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (name != "environ" && name != "mem") return false;
  if (path.starts_with("/proc/")) return true;
  const std::string parent = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : path.substr(0, slash);
  struct statfs on{};
  return ::statfs(parent.c_str(), &on) == 0 && on.f_type == PROC_SUPER_MAGIC;
}

bool inside(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root.back() == '/';
}

// An absolute path that lexical normalisation leaves as it is: no empty,
// "." or ".." segment and no trailing slash.
bool already_normal(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

namespace {

// The decision on a path, given as the tool got it and where it leads.
bool classify(const std::string& given, const std::string& target, PathUse use) {
  if (names_process_secret(target)) return true;
  auto root = profile_root();
  if (!root) return false;
  if (inside(target, root->resolved)) {
    if (use != PathUse::ReadFile) return true;
    return !(inside(target, root->results) && target.size() > root->results.size());
  }
  // A path written through the profile that leads out of it names the profile all the same.
  if (already_normal(given)) return inside(given, root->normal);
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(given, ec);
  return !ec && inside(absolute.lexically_normal().native(), root->normal);
}

}  // namespace

bool is_host_private_path(std::string_view path, PathUse use) {
  if (path.empty()) return false;
  const std::string given(path);
  if (names_process_secret(given)) return true;
  return classify(given, resolved(given), use);
}

bool is_host_private_file(std::string_view path, int fd, PathUse use) {
  if (path.empty()) return false;
  const std::string given(path);
  if (names_process_secret(given)) return true;
  // The kernel's name for what was opened: every link resolved, with no
  // walk of our own and no room for a link changed after the open.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/') return is_host_private_path(path, use);
  return classify(given, std::string(target, static_cast<std::size_t>(n)), use);
}

ToolResult refused_sensitive(std::string call_id, std::string_view doing, std::string_view path) {
  return ToolResult::error(std::move(call_id), fmt::format("Blocked: {} sensitive path '{}'", doing, path));
}

bool walk_reaches_host_private(const std::filesystem::path& directory) {
  auto root = profile_root();
  // Without a profile only a process's files are kept away, and the walks
  // never read those: they have no name a search reads.
  if (!root) return false;
  struct stat st{};
  if (::lstat(directory.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return is_host_private_path(directory.native());
  // Reached without a link, a directory is inside the profile only below
  // the profile's own root, which the walk meets first.
  return root->identified && st.st_dev == root->dev && st.st_ino == root->ino;
}

}  // namespace vorlith_agent::tools::builtin::fs
