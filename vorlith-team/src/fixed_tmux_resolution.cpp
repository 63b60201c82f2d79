// Finding the one tmux executable the host will ever run, once, at start.
// A candidate that is simply not there is passed over; anything that looks
// tampered with ends the search, so a later candidate never stands in for a
// suspicious earlier one.
#include "vorlith_build/seams.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

#include "failure_text.hpp"
#include "fixed_tmux_candidates.hpp"
#include "platform/io.hpp"
#include "platform/path.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/authority_test_seams.hpp"

namespace vorlith_team::discovery {
namespace {

constexpr std::array<std::string_view, 4> kFixedCandidates{"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux",
                                                           "/opt/local/bin/tmux", "/usr/bin/tmux"};

// A search directory is only looked into, never listed: O_PATH needs no
// read permission on it.
constexpr int kSearchDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

#ifdef VORLITH_TEST_SEAMS
struct Seams {
  std::mutex mutex;
  std::optional<std::vector<std::string>> fixed_candidates;
  std::function<void(const std::string&)> reinspection_hook;
};
Seams& seams() {
  static Seams s;
  return s;
}
#endif

std::vector<std::string> fixed_candidates() {
#ifdef VORLITH_TEST_SEAMS
  std::lock_guard lock(seams().mutex);
  if (seams().fixed_candidates) return *seams().fixed_candidates;
#endif
  return {kFixedCandidates.begin(), kFixedCandidates.end()};
}

void before_reinspection([[maybe_unused]] const std::string& search_dir) {
#ifdef VORLITH_TEST_SEAMS
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(seams().mutex);
    hook = seams().reinspection_hook;
  }
  if (hook) hook(search_dir);
#endif
}

bool root_owned_and_not_shared_writable(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// With a merged /usr, /bin and /sbin are symbolic links to /usr/bin and
// /usr/sbin. Such a link is as trustworthy as its target when nobody but
// root could have made it or could replace it: the link is root's, in a
// directory only root can write, and it names a directory only root can
// write. The target's canonical path, or none for any other link.
std::optional<std::string> trusted_root_link_target(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != 0) return std::nullopt;
  auto slash = path.find_last_of('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat dir {};
  if (::stat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !root_owned_and_not_shared_writable(dir))
    return std::nullopt;
  auto target = vorlith_platform::canonical_path(path);
  if (!target) return std::nullopt;
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_owned_and_not_shared_writable(st))
    return std::nullopt;
  return std::move(*target);
}

// The path without trailing separators, so that the open judges the last
// component itself: "dir/" would have the system follow a link named dir.
std::string without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Two absolute paths name the same place component by component: repeated
// separators, "." components and a trailing separator make no difference.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

struct Candidate {
  std::string directory;  // where the "tmux" entry is looked up
  std::string path;       // the directory joined with "tmux"
};

std::string join_tmux(std::string_view directory) {
  std::string joined(directory);
  if (joined.back() != '/') joined += '/';
  joined += "tmux";
  return joined;
}

std::vector<Candidate> candidate_list(const std::optional<std::string>& path_variable) {
  std::vector<Candidate> out;
  std::vector<std::vector<std::string>> seen;
  auto add = [&](std::string path) {
    auto components = components_of(path);
    for (const auto& earlier : seen)
      if (earlier == components) return;
    seen.push_back(std::move(components));
    auto slash = path.find_last_of('/');
    std::string directory = without_trailing_slashes(std::string_view(path).substr(0, slash == 0 ? 1 : slash));
    out.push_back(Candidate{std::move(directory), std::move(path)});
  };
  if (path_variable) {
    std::string_view rest(*path_variable);
    for (;;) {
      auto colon = rest.find(':');
      auto entry = rest.substr(0, colon);
      if (!entry.empty() && entry.size() <= kMaxPinnedPathBytes && entry.front() == '/') add(join_tmux(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto& fixed : fixed_candidates()) add(std::move(fixed));
  return out;
}

std::expected<PinnedTmuxTmpdir, std::string> pin_tmux_tmpdir(const std::string& value) {
  if (value.empty() || value.size() > kMaxPinnedPathBytes || value.front() != '/')
    return std::unexpected(std::string("TMUX_TMPDIR must be a bounded absolute directory"));
  auto resolved = vorlith_platform::canonical_path(value);
  if (!resolved) return std::unexpected(with_os_error("resolve TMUX_TMPDIR", resolved.error()));
  auto opened = open_executable_search_dir(*resolved);
  if (!opened) return std::unexpected(opened.error());
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(with_os_error("inspect TMUX_TMPDIR", errno));
  PinnedTmuxTmpdir pinned;
  pinned.path = std::move(*resolved);
  pinned.descriptor = std::make_shared<const UniqueFd>(std::move(*opened));
  pinned.device = static_cast<std::int64_t>(st.st_dev);
  pinned.inode = static_cast<std::uint64_t>(st.st_ino);
  pinned.mode = static_cast<std::uint32_t>(st.st_mode);
  return pinned;
}

struct DirectoryLook {
  std::int64_t device;
  std::uint64_t inode;
  std::uint32_t mode;
  bool operator==(const DirectoryLook&) const = default;
};

DirectoryLook look_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint32_t>(st.st_mode)};
}

bool executable_and_not_shared_writable(std::uint32_t mode) { return (mode & 0111) != 0 && (mode & 022) == 0; }

// The pinned tmux of one candidate, none to try the next one, or the text
// that ends the resolution.
std::expected<std::optional<FixedTmux>, std::string> try_candidate(const Candidate& candidate) {
  using Outcome = std::optional<FixedTmux>;
  auto first_dir = open_executable_search_dir(candidate.directory);
  if (!first_dir) return Outcome();
  struct stat dir_st {};
  if (::fstat(first_dir->get(), &dir_st) != 0)
    return std::unexpected(with_os_error("inspect tmux search directory", errno));
  DirectoryLook first_look = look_of(dir_st);

  auto entry = inspect_tmux_search_entry(first_dir->get());
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || !(S_ISREG((*entry)->mode) || S_ISLNK((*entry)->mode))) return Outcome();

  auto resolved = vorlith_platform::canonical_path(candidate.path);
  if (!resolved) {
    if (resolved.error() == std::errc::no_such_file_or_directory) return Outcome();  // a dangling link
    return std::unexpected(with_os_error("resolve fixed tmux executable", resolved.error()));
  }
  if (resolved->size() > kMaxPinnedPathBytes)
    return std::unexpected(std::string("fixed tmux executable path exceeds the safety limit"));

  struct stat exe {};
  if (::lstat(resolved->c_str(), &exe) != 0)
    return std::unexpected(with_os_error("inspect fixed tmux executable", errno));
  if (!S_ISREG(exe.st_mode)) return std::unexpected(std::string("fixed tmux executable is not a regular file"));
  if (!executable_and_not_shared_writable(static_cast<std::uint32_t>(exe.st_mode)))
    return std::unexpected(std::string("fixed tmux executable permissions are unsafe"));

  // The checks above went partly by path; a fresh look through a new
  // descriptor catches a directory or entry swapped meanwhile.
  before_reinspection(candidate.directory);
  auto second_dir = open_executable_search_dir(candidate.directory);
  if (!second_dir) return std::unexpected(second_dir.error());
  if (::fstat(second_dir->get(), &dir_st) != 0)
    return std::unexpected(with_os_error("reinspect tmux search directory", errno));
  auto entry_again = inspect_tmux_search_entry(second_dir->get());
  if (!entry_again) return std::unexpected(entry_again.error());
  if (!*entry_again) return std::unexpected(std::string("tmux search entry disappeared"));
  if (look_of(dir_st) != first_look || **entry_again != **entry)
    return std::unexpected(std::string("tmux search authority changed during initialization"));

  FixedTmux fixed;
  fixed.executable_path = std::move(*resolved);
  fixed.executable_device = static_cast<std::int64_t>(exe.st_dev);
  fixed.executable_inode = static_cast<std::uint64_t>(exe.st_ino);
  fixed.executable_mode = static_cast<std::uint32_t>(exe.st_mode) & 0107777;
  return Outcome(std::move(fixed));
}

}  // namespace

std::vector<std::string> fixed_tmux_candidates(const std::optional<std::string>& path_variable) {
  std::vector<std::string> out;
  for (auto& candidate : candidate_list(path_variable)) out.push_back(std::move(candidate.path));
  return out;
}

std::expected<UniqueFd, std::string> open_executable_search_dir(std::string_view path) {
  // A path with an embedded NUL would silently open a shorter path.
  if (has_nul(path)) return std::unexpected(with_os_error("open fixed executable search directory", EINVAL));
  std::string owned(path);
  int fd = vorlith_platform::retry_eintr([&] { return ::open(owned.c_str(), kSearchDirFlags); });
  if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
    // A final symbolic link is refused by the open (the link itself is no
    // directory) unless it is one of root's merged-/usr links.
    int refused = errno;
    if (auto target = trusted_root_link_target(owned))
      fd = vorlith_platform::retry_eintr([&] { return ::open(target->c_str(), kSearchDirFlags); });
    else
      errno = refused;
  }
  if (fd < 0) return std::unexpected(with_os_error("open fixed executable search directory", errno));
  return UniqueFd(fd);
}

std::expected<std::optional<EntryIdentity>, std::string> inspect_tmux_search_entry(int directory_fd) {
  struct stat st {};
  if (::fstatat(directory_fd, "tmux", &st, AT_SYMLINK_NOFOLLOW) == 0)
    return EntryIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint32_t>(st.st_mode)};
  if (errno == ENOENT) return std::optional<EntryIdentity>();
  return std::unexpected(with_os_error("inspect fixed tmux search entry", errno));
}

std::expected<std::optional<FixedTmux>, std::string> resolve_fixed_tmux(const EnvLookup& env) {
  std::optional<PinnedTmuxTmpdir> tmpdir;
  if (auto value = env("TMUX_TMPDIR")) {
    auto pinned = pin_tmux_tmpdir(*value);
    if (!pinned) return std::unexpected(pinned.error());
    tmpdir = std::move(*pinned);
  }
  for (const auto& candidate : candidate_list(env("PATH"))) {
    auto found = try_candidate(candidate);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      (*found)->tmpdir = std::move(tmpdir);
      return found;
    }
  }
  return std::optional<FixedTmux>();
}

#ifdef VORLITH_TEST_SEAMS
namespace test_seams {
void set_fixed_tmux_candidates(std::optional<std::vector<std::string>> candidates) {
  std::lock_guard lock(seams().mutex);
  seams().fixed_candidates = std::move(candidates);
}
void set_tmux_reinspection_hook(std::function<void(const std::string& search_dir)> hook) {
  std::lock_guard lock(seams().mutex);
  seams().reinspection_hook = std::move(hook);
}
}  // namespace test_seams
#endif

}  // namespace vorlith_team::discovery
