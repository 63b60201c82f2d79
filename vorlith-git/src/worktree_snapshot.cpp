#include "vorlith_build/seams.hpp"
#include "vorlith_git/worktree_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/path.hpp"
#include "line_endings.hpp"
#include "paths_matching.hpp"
#include "private_index_dir.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/attempt_identity.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

namespace vorlith_git {

namespace {

namespace utf8 = vorlith_core::utf8;

constexpr std::size_t kIndexUpdateCap = 8'192;
constexpr std::size_t kObjectIdCap = 128;
constexpr std::size_t kCheckCap = 8'192;
constexpr std::size_t kCatFileCap = 16;
constexpr std::size_t kSymbolicRefCap = 1'024;
constexpr int kZero[] = {0};
constexpr int kZeroOne[] = {0, 1};
constexpr int kZeroTwo[] = {0, 2};

constexpr std::string_view kIdentityMismatch = "canonical repository or branch identity mismatch";
constexpr std::string_view kEscapes = "snapshot path escapes repository or has unsupported type";
constexpr std::string_view kChangedSubmodules = "changed submodules are unsupported";
constexpr std::string_view kInventoryTooLarge = "repository path inventory exceeded 32 MiB";
constexpr std::string_view kInventoryTooMany = "repository path inventory exceeded 200,000 files";
constexpr std::string_view kNotUtf8Path = "repository path is not UTF-8";
constexpr std::string_view kChangedTooLarge = "changed-file metadata exceeded 64 KiB";
constexpr std::string_view kChangedBounds = "changed-file metadata bounds exceeded";
constexpr std::string_view kInvalidExclusion = "invalid dependency exclusion path";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool is_object_id(std::string_view oid) {
  if (oid.size() != 40 && oid.size() != 64) return false;
  for (char c : oid) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::expected<void, std::string> check_snapshot_oid(std::string_view oid) {
  if (!is_object_id(oid)) return fail("invalid frozen snapshot object id");
  return {};
}

// The base reaches git as a positional argument: anything but an object id
// (an option, a revision expression) is refused before git sees it.
std::expected<void, std::string> check_base_oid(std::string_view oid) {
  if (!is_object_id(oid)) return fail("invalid base object id");
  return {};
}

bool known_recipe(std::string_view recipe) {
  return recipe == kRecipeGitIntegrity || recipe == kRecipeProjectChecks || recipe == kRecipeNoEmptyDiff;
}

void crash_point(std::string_view point) {
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point(point);
#else
  (void)point;
#endif
}

// Deletes the anchor when the capture that wrote it fails or unwinds.
class AnchorRollback {
 public:
  AnchorRollback(std::string_view directory, std::string_view ref, std::string_view oid)
      : directory_(directory), ref_(ref), oid_(oid) {}
  AnchorRollback(const AnchorRollback&) = delete;
  AnchorRollback& operator=(const AnchorRollback&) = delete;
  ~AnchorRollback() {
    if (armed_) (void)delete_ref_checked(directory_, ref_, oid_);
  }
  void keep() { armed_ = false; }

 private:
  std::string directory_;
  std::string ref_;
  std::string oid_;
  bool armed_ = true;
};

// Splits at NUL bytes, skipping empty records.
template <class Visit>
std::expected<void, std::string> each_record(std::string_view listing, Visit&& visit) {
  std::size_t at = 0;
  while (at < listing.size()) {
    auto end = listing.find('\0', at);
    if (end == std::string_view::npos) end = listing.size();
    if (end > at) {
      if (auto ok = visit(listing.substr(at, end - at)); !ok) return ok;
    }
    at = end + 1;
  }
  return {};
}

// A run whose output passed its cap fails with the listing's own text.
std::expected<GitRunOutput, std::string> capped(GitRunResult run, std::string_view too_large) {
  if (run) return std::move(*run);
  if (run.error().code == GitRunError::Code::StdoutOverCap) return fail(too_large);
  return std::unexpected(std::move(run.error().message));
}

GitRunResult run_private(std::string_view directory, std::string_view index, std::span<const std::string_view> args,
                         std::size_t cap, const GitSupervision& supervision, std::span<const int> allowed = kZero) {
  return run_checked_coded(directory, index, args, allowed, cap, &supervision);
}

GitRunResult run_plain_checked(std::string_view directory, std::span<const std::string_view> args, std::size_t cap,
                               const GitSupervision& supervision, std::span<const int> allowed = kZero) {
  return run_checked_coded(directory, std::nullopt, args, allowed, cap, &supervision);
}

// One entry of the base as the private index lists it.
struct BaseEntry {
  std::string mode;
  std::string oid;
};
using BaseEntries = std::map<std::string, BaseEntry>;

// Path -> mode and object id of the private index's entries, in path order.
std::expected<BaseEntries, std::string> parse_base_entries(std::string_view listing,
                                                           const GitSupervision& supervision) {
  BaseEntries entries;
  auto parsed = each_record(listing, [&](std::string_view record) -> std::expected<void, std::string> {
    if (auto checked = supervision.check(); !checked) return checked;
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) return fail("invalid private index entry");
    const auto head = record.substr(0, tab);
    const auto path = record.substr(tab + 1);
    if (!utf8::is_valid(head)) return fail("invalid private index entry");
    if (!utf8::is_valid(path)) return fail("changed path is not UTF-8");
    // "mode oid stage": the first word is the mode, the second the object.
    std::string words[2];
    std::size_t at = 0;
    for (auto& word : words) {
      const auto start = head.find_first_not_of(" \t\n\r\f\v", at);
      if (start == std::string_view::npos) break;
      const auto stop = head.find_first_of(" \t\n\r\f\v", start);
      word = std::string(head.substr(start, stop == std::string_view::npos ? head.npos : stop - start));
      at = stop == std::string_view::npos ? head.size() : stop;
    }
    entries[std::string(path)] = BaseEntry{std::move(words[0]), std::move(words[1])};
    return {};
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return entries;
}

std::string join(std::string_view root, std::string_view path) {
  std::string full(root);
  full += '/';
  full += path;
  return full;
}

// The components of a relative path that git or a caller gave; none when
// one of them is "." or ".." or the path is absolute.
std::optional<std::vector<std::string_view>> ordinary_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(at, end - at);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

// Whether the entry may be hashed: a regular file or a symbolic link whose
// parent directory, links resolved, is still inside the root.
std::expected<void, std::string> check_snapshot_path(std::string_view root, std::string_view path) {
  auto parts = ordinary_components(path);
  if (!parts) return fail("unsafe snapshot path");
  if (parts->empty()) return fail(kEscapes);
  std::string full(root);
  for (auto part : *parts) {
    full += '/';
    full += part;
  }
  struct stat info {};
  if (::lstat(full.c_str(), &info) != 0) return std::unexpected(fmt::format("invalid snapshot path: {}", os_text(errno)));
  const auto slash = full.rfind('/');
  if (slash == std::string::npos || slash == 0) return fail("invalid snapshot path");
  auto parent = vorlith_platform::canonical_path(std::string_view(full).substr(0, slash));
  if (!parent) return std::unexpected(fmt::format("invalid snapshot parent: {}", parent.error().message()));
  if (!path_below(*parent, root) || !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) return fail(kEscapes);
  return {};
}

bool entry_present(std::string_view root, std::string_view path) {
  struct stat info {};
  return ::lstat(join(root, path).c_str(), &info) == 0;
}

// The directories on the way to the entries of one pass over the
// inventory, opened from the root one name at a time without following a
// link, and held while the next paths share them (git lists paths in
// order, so neighbours mostly do). An entry is then looked at with one
// call relative to its directory, instead of a lookup of its whole path
// and a resolution of its parent for each file. Only plain directories are
// walked: the parent of an entry reached this way is the root joined with
// the walked names, inside the root by construction. Anything else (a
// linked or missing directory, an unusual path, a root that is not its own
// canonical form) gives no directory, and the caller takes the path-based
// route, whose answers and messages stay the reference.
class DirectoryWalk {
 public:
  explicit DirectoryWalk(std::string_view root) {
    auto canonical = vorlith_platform::canonical_path(root);
    if (!canonical || *canonical != root) return;
    root_.reset(::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  // The held directory of the entry's parent and the entry's name in it
  // (pointing into `path`); none when the path cannot be walked.
  std::optional<std::pair<int, const char*>> locate(const std::string& path) {
    if (!root_ || path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos)
      return std::nullopt;
    const auto last = path.rfind('/');
    const std::string_view dirs =
        last == std::string::npos ? std::string_view() : std::string_view(path).substr(0, last);
    const char* name = path.c_str() + (last == std::string::npos ? 0 : last + 1);
    if (!ordinary_name(name)) return std::nullopt;
    std::size_t depth = 0;
    std::size_t at = 0;
    while (at < dirs.size()) {
      auto end = dirs.find('/', at);
      if (end == std::string_view::npos) end = dirs.size();
      const auto part = dirs.substr(at, end - at);
      if (!ordinary_name(part) || depth == kMaxHeld) return std::nullopt;
      if (depth < names_.size() && names_[depth] != part) {
        names_.resize(depth);
        held_.resize(depth);
      }
      if (depth == names_.size()) {
        const int parent = depth == 0 ? root_.get() : held_.back().get();
        vorlith_platform::UniqueFd opened(
            ::openat(parent, std::string(part).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened) return std::nullopt;
        names_.emplace_back(part);
        held_.push_back(std::move(opened));
      }
      ++depth;
      at = end + 1;
    }
    names_.resize(depth);
    held_.resize(depth);
    return std::pair{depth == 0 ? root_.get() : held_.back().get(), name};
  }

  // Lets go of the held directories; the next path is walked from the root.
  void forget() {
    names_.clear();
    held_.clear();
  }

 private:
  // Deeper paths take the path-based route: the held descriptors stay few.
  static constexpr std::size_t kMaxHeld = 64;

  static bool ordinary_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

  vorlith_platform::UniqueFd root_;
  std::vector<std::string> names_;
  std::vector<vorlith_platform::UniqueFd> held_;
};

// Whether the file system holds an entry at root/path (a final link not
// followed), looked at through the walk where it can.
bool entry_present(DirectoryWalk& walk, std::string_view root, const std::string& path) {
  if (auto at = walk.locate(path)) {
    struct stat info {};
    if (::fstatat(at->first, at->second, &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return entry_present(root, path);
}

// The entries of the inventory that the file system holds, as views of
// the inventory's own paths.
std::expected<std::unordered_set<std::string_view>, std::string> present_entries(
    std::string_view root, const std::vector<std::string>& inventory, const GitSupervision& supervision) {
  std::unordered_set<std::string_view> present;
  present.reserve(inventory.size());
  DirectoryWalk walk(root);
  for (const auto& path : inventory) {
    if (auto checked = supervision.check(); !checked) return std::unexpected(std::move(checked.error()));
    if (entry_present(walk, root, path)) present.insert(path);
  }
  return present;
}

// An entry hashed into the object store, waiting to be recorded in the
// private index.
struct HashedEntry {
  std::string mode;
  std::string oid;
  std::string path;
};

// An entry checked and opened, waiting for its object id. A regular file is
// held by the descriptor opened without following a final link, so what is
// hashed is the file that was checked, whatever its path names by then.
struct OpenedEntry {
  std::string mode;
  std::string path;
  // A symbolic link's target, hashed as it was read.
  std::string target;
  vorlith_platform::UniqueFd file;
  bool is_file() const { return static_cast<bool>(file); }
};

// The target of the link `name` in `dir`, read whole.
std::optional<std::string> read_link_at(int dir, const char* name, std::size_t size_hint) {
  std::string target(std::max<std::size_t>(size_hint + 1, 64), '\0');
  for (;;) {
    const auto got = ::readlinkat(dir, name, target.data(), target.size());
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The entry at root/path checked and opened through the walk: one look at
// the entry in its held directory, then the file opened or the link read
// relative to it. None whenever any of that does not go through, for the
// path-based route to decide.
std::optional<OpenedEntry> open_walked_entry(DirectoryWalk& walk, const std::string& path) {
  auto at = walk.locate(path);
  if (!at) return std::nullopt;
  const auto [dir, name] = *at;
  struct stat info {};
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  OpenedEntry opened;
  if (S_ISLNK(info.st_mode)) {
    auto target = read_link_at(dir, name, static_cast<std::size_t>(info.st_size));
    if (!target) return std::nullopt;
    opened.mode = "120000";
    opened.target = std::move(*target);
  } else if (S_ISREG(info.st_mode)) {
    opened.file.reset(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!opened.file) return std::nullopt;
    opened.mode = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? "100755" : "100644";
  } else {
    return std::nullopt;
  }
  opened.path = path;
  return opened;
}

// Checks the entry at root/path and opens it for hashing.
std::expected<OpenedEntry, std::string> open_entry(std::string_view root, std::string_view path) {
  if (auto ok = check_snapshot_path(root, path); !ok) return std::unexpected(std::move(ok.error()));
  const auto full = join(root, path);
  struct stat info {};
  if (::lstat(full.c_str(), &info) != 0) return std::unexpected(fmt::format("invalid snapshot path: {}", os_text(errno)));
  OpenedEntry opened;
  opened.path = std::string(path);
  if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(full, error);
    if (error) return std::unexpected(fmt::format("invalid symlink: {}", error.message()));
    opened.mode = "120000";
    opened.target = target.native();
  } else if (S_ISREG(info.st_mode)) {
    opened.mode = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? "100755" : "100644";
    opened.file.reset(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!opened.file) return std::unexpected(fmt::format("snapshot file: {}", os_text(errno)));
  } else {
    return fail("special files and submodules are unsupported");
  }
  return opened;
}

std::expected<OpenedEntry, std::string> open_entry(DirectoryWalk& walk, std::string_view root,
                                                   const std::string& path) {
  if (auto walked = open_walked_entry(walk, path)) return std::move(*walked);
  return open_entry(root, path);
}

// One "hash-object -w --stdin" fed `content` as it is.
std::expected<std::string, std::string> hash_content(std::string_view git_dir, std::string_view index,
                                                     GitInput content, const GitSupervision& supervision) {
  auto command = hardened_command(git_dir, index);
  command.arg("hash-object").arg("-w").arg("--stdin").arg("--no-filters");
  auto hashed = run_supervised(command, kObjectIdCap, std::move(content), &supervision);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  if (hashed->status != 0) return fail("git hash-object failed");
  if (!utf8::is_valid(hashed->out)) return fail("invalid object id");
  return std::string(utf8::trim_white_space(hashed->out));
}

// The entry's content hashed: the target of a link, or the file streamed
// from a second descriptor of it (the entry keeps its own, read again when
// its line endings are looked at).
std::expected<std::string, std::string> hash_one(std::string_view git_dir, std::string_view index,
                                                 const OpenedEntry& entry, const GitSupervision& supervision) {
  if (!entry.is_file()) return hash_content(git_dir, index, GitInput(entry.target), supervision);
  vorlith_platform::UniqueFd copy(::fcntl(entry.file.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(fmt::format("snapshot file: {}", os_text(errno)));
  if (::lseek(copy.get(), 0, SEEK_SET) < 0) return std::unexpected(fmt::format("snapshot file: {}", os_text(errno)));
  return hash_content(git_dir, index, GitInput(std::move(copy)), supervision);
}

// What a worktree snapshot needs to take a file's line endings as "git
// add" takes them there: the worktree whose attributes say how, and the
// base each path is compared with (the private index still holds the
// base's entries of the paths being hashed).
struct LineEndingView {
  std::string_view root;
  std::string_view index;
  const BaseEntries* base = nullptr;
};

constexpr std::string_view kLineEndingAttributes[] = {"text", "crlf", "eol", "filter", "working-tree-encoding"};
constexpr std::string_view kUnspecified = "unspecified";

// The worktree was checked out by git, which gives a text file the line
// endings its attributes ask for: a file the agent never touched holds
// CRLF where the base's blob holds LF. Hashed as its bytes are, it would
// read as changed; "git add" takes it back to LF, and so is it taken here:
// the files whose bytes are not their base's blob and hold a CRLF are
// hashed again, converted as git's own line-ending handling converts them
// on the way in. A path with a configured filter or a working-tree
// encoding keeps its bytes as they are: the filter is never run, and no
// conversion is guessed in its place.
std::expected<void, std::string> take_line_endings_as_git_adds(const LineEndingView& view, std::string_view git_dir,
                                                               const std::vector<OpenedEntry>& entries,
                                                               std::vector<std::optional<std::string>>& oids,
                                                               const GitSupervision& supervision) {
  struct Candidate {
    std::size_t at;
    detail::TextStats stats;
    detail::LineEndingAction action = detail::LineEndingAction::Binary;
  };
  std::vector<Candidate> candidates;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (!entries[at].is_file() || !oids[at]) continue;
    if (auto found = view.base->find(entries[at].path); found != view.base->end() && found->second.oid == *oids[at])
      continue;
    auto stats = detail::file_stats(entries[at].file.get());
    if (!stats) return std::unexpected(fmt::format("snapshot file: {}", stats.error().message()));
    if (stats->crlf > 0) candidates.push_back({at, *stats});
  }
  if (candidates.empty()) return {};

  std::string input;
  std::size_t cap = 0;
  for (const auto& candidate : candidates) {
    input += entries[candidate.at].path;
    input += '\0';
    // Path, attribute and value for each attribute; a value is a word of
    // an attributes line, which git reads up to 2,048 bytes at most.
    cap += std::size(kLineEndingAttributes) * (entries[candidate.at].path.size() + 2'048 + 32);
  }
  auto command = hardened_command(view.root);
  command.arg("check-attr").arg("-z").arg("--stdin");
  for (auto attribute : kLineEndingAttributes) command.arg(attribute);
  auto run = run_supervised(command, cap, GitInput(std::move(input)), &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return fail("failed to inspect Git worktree attributes");
  std::map<std::string, std::map<std::string, std::string>, std::less<>> values;
  {
    std::array<std::string_view, 3> group;
    std::size_t filled = 0;
    std::string_view rest(run->out);
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      if (end == std::string_view::npos) break;
      group[filled++] = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (filled < group.size()) continue;
      filled = 0;
      values[std::string(group[0])][std::string(group[1])] = std::string(group[2]);
    }
  }
  const auto value_of = [&](const std::string& path, std::string_view attribute) -> std::string_view {
    auto found = values.find(path);
    if (found == values.end()) return kUnspecified;
    auto value = found->second.find(std::string(attribute));
    return value == found->second.end() ? kUnspecified : std::string_view(value->second);
  };
  std::vector<std::string> guessed;
  for (auto& candidate : candidates) {
    const auto& path = entries[candidate.at].path;
    if (value_of(path, "filter") != kUnspecified || value_of(path, "working-tree-encoding") != kUnspecified) continue;
    // Only the way in counts here, which core.eol does not change.
    candidate.action =
        detail::line_ending_action(value_of(path, "text"), value_of(path, "crlf"), value_of(path, "eol"), false);
    const bool guess = candidate.action == detail::LineEndingAction::AutoLf ||
                       candidate.action == detail::LineEndingAction::AutoCrlf;
    if (guess && !detail::guessed_binary(candidate.stats)) guessed.push_back(path);
  }
  // A guessed text file is left as it is when the index's blob of it holds
  // a CR already; the base's blob stands in for the worktree's index.
  std::vector<std::string> base_with_cr;
  if (!guessed.empty()) {
    auto grep = hardened_command(view.root, view.index);
    grep.arg("grep").arg("--cached");
    auto found = detail::paths_holding_cr(std::move(grep), guessed, "failed to inspect Git worktree attributes",
                                          &supervision);
    if (!found) return std::unexpected(std::move(found.error()));
    base_with_cr = std::move(*found);
  }
  for (const auto& candidate : candidates) {
    const auto& entry = entries[candidate.at];
    const bool index_has_cr = std::ranges::find(base_with_cr, entry.path) != base_with_cr.end();
    if (!detail::converts_on_the_way_in(candidate.action, candidate.stats, index_has_cr)) continue;
    vorlith_platform::UniqueFd converted(::memfd_create("vorlith-snapshot-entry", MFD_CLOEXEC));
    if (!converted) return std::unexpected(fmt::format("snapshot file: {}", os_text(errno)));
    if (auto copied = detail::copy_converted(entry.file.get(), converted.get(), candidate.action); !copied)
      return std::unexpected(fmt::format("snapshot file: {}", copied.error().message()));
    if (::lseek(converted.get(), 0, SEEK_SET) < 0)
      return std::unexpected(fmt::format("snapshot file: {}", os_text(errno)));
    auto oid = hash_content(git_dir, view.index, GitInput(std::move(converted)), supervision);
    if (!oid) return std::unexpected(std::move(oid.error()));
    oids[candidate.at] = std::move(*oid);
  }
  return {};
}

// Open files hashed by one git: more would hold too many descriptors open.
constexpr std::size_t kHashBatch = 256;

#if defined(VORLITH_TEST_SEAMS)
std::atomic<std::size_t> g_hash_batch{kHashBatch};
#endif

std::size_t hash_batch_size() {
#if defined(VORLITH_TEST_SEAMS)
  return g_hash_batch.load(std::memory_order_relaxed);
#else
  return kHashBatch;
#endif
}

// The object ids of the open regular files `batch` (indices into
// `entries`) from one "hash-object -w --stdin-paths --no-filters", which
// reads each file through our descriptor's entry in /proc: opening that
// reaches the file we opened without following a link, never what the
// path names by now. None when that git failed or answered anything but
// one object id per file; the caller then hashes them one by one, which
// gives the same ids and reports a failure as that form does.
// Cancellation and the deadline end the batch with their message.
std::expected<std::optional<std::vector<std::string>>, std::string> hash_batch(
    std::string_view git_dir, std::string_view index, const std::vector<OpenedEntry>& entries,
    std::span<const std::size_t> batch, const GitSupervision& supervision) {
  const std::optional<std::vector<std::string>> none;
  std::string paths;
  const auto prefix = fmt::format("/proc/{}/fd/", ::getpid());
  paths.reserve(batch.size() * (prefix.size() + 8));
  for (auto at : batch) {
    paths += prefix;
    paths += std::to_string(entries[at].file.get());
    paths += '\n';
  }
  auto command = hardened_command(git_dir, index);
  command.arg("hash-object").arg("-w").arg("--stdin-paths").arg("--no-filters");
  auto run = run_supervised(command, kObjectIdCap * batch.size(), GitInput(std::move(paths)), &supervision);
  if (auto checked = supervision.check(); !checked) return std::unexpected(std::move(checked.error()));
  if (!run || run->status != 0 || !run->err.empty() || !utf8::is_valid(run->out)) return none;
  std::vector<std::string> oids;
  std::string_view out = run->out;
  while (!out.empty()) {
    const auto end = out.find('\n');
    if (end == std::string_view::npos) return none;
    const auto oid = out.substr(0, end);
    if (!is_object_id(oid)) return none;
    oids.emplace_back(oid);
    out.remove_prefix(end + 1);
  }
  if (oids.size() != batch.size()) return none;
  return oids;
}

// Hashes the opened entries in order and appends them to `hashed`; the
// regular files go to git in batches. On a failure the entries before the
// failing one are appended and its message returned, as hashing them one
// by one would have ended. With `line_endings`, files are taken as "git
// add" takes their line endings there.
std::expected<void, std::string> hash_entries(std::string_view git_dir, std::string_view index,
                                              std::vector<OpenedEntry>& entries, const GitSupervision& supervision,
                                              std::vector<HashedEntry>& hashed, const LineEndingView* line_endings) {
  std::vector<std::optional<std::string>> oids(entries.size());
  std::vector<std::size_t> files;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    // Only regular files are read through /proc: anything else that took
    // a checked file's place is left to the one-by-one form.
    struct stat info {};
    if (entries[at].is_file() && ::fstat(entries[at].file.get(), &info) == 0 && S_ISREG(info.st_mode))
      files.push_back(at);
  }
  if (files.size() > 1) {
    auto batched = hash_batch(git_dir, index, entries, files, supervision);
    if (!batched) return std::unexpected(std::move(batched.error()));
    if (*batched)
      for (std::size_t i = 0; i < files.size(); ++i) oids[files[i]] = std::move((**batched)[i]);
  }
  std::optional<std::string> failure;
  std::size_t hashed_count = entries.size();
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (!oids[at]) {
      auto one = hash_one(git_dir, index, entries[at], supervision);
      if (!one) {
        failure = std::move(one.error());
        hashed_count = at;
        break;
      }
      oids[at] = std::move(*one);
    }
  }
  for (std::size_t at = hashed_count; at < oids.size(); ++at) oids[at].reset();
  if (line_endings)
    if (auto taken = take_line_endings_as_git_adds(*line_endings, git_dir, entries, oids, supervision); !taken)
      return taken;
  for (std::size_t at = 0; at < hashed_count; ++at)
    hashed.push_back({std::move(entries[at].mode), std::move(*oids[at]), std::move(entries[at].path)});
  entries.clear();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Records the hashed entries in the private index with one git reading
// them from its input (`command`, "update-index -z --index-info"). That
// form passes over a path it refuses with a word on standard error where
// "--cacheinfo" fails, so on any complaint or failure the entries are
// recorded again one by one in order: recording an entry twice changes
// nothing, and a failure reads as the per-entry update reports it.
template <class Update>
std::expected<void, std::string> record_entries(std::vector<HashedEntry>& entries, GitCommand command,
                                                const GitSupervision& supervision, Update&& update) {
  if (entries.empty()) return {};
  std::string info;
  for (const auto& entry : entries) {
    info += entry.mode;
    info += ' ';
    info += entry.oid;
    info += '\t';
    info += entry.path;
    info += '\0';
  }
  auto run = run_supervised(command, kIndexUpdateCap, GitInput(std::move(info)), &supervision);
  if (!run || run->status != 0 || !run->err.empty()) {
    for (const auto& entry : entries) {
      const std::string_view args[] = {"update-index", "--add", "--cacheinfo", entry.mode, entry.oid, entry.path};
      auto updated = update(std::span<const std::string_view>(args));
      if (!updated) return std::unexpected(std::move(updated.error().message));
    }
  }
  entries.clear();
  return {};
}

// Entries hashed before their index records are written together: bounds
// the list held in memory (a few MiB), while a worktree of tens of
// thousands of files is still recorded by one git, each of which reads
// and rewrites the whole private index.
constexpr std::size_t kRecordBatch = 65'536;

// Hashes the entries of `inventory` that `wanted` accepts, in inventory
// order, from files under `root` (git runs in `git_dir`), and records them
// in the private index. A failure is reported after the entries before it
// were recorded, as entry by entry they would have been.
template <class Wanted, class Update>
std::expected<void, std::string> add_entries(std::string_view root, std::string_view git_dir, std::string_view index,
                                             const std::vector<std::string>& inventory, Wanted&& wanted,
                                             const GitCommand& batch, const GitSupervision& supervision,
                                             Update&& update,
                                             const LineEndingView* line_endings = nullptr) {
  std::vector<HashedEntry> hashed;
  std::vector<OpenedEntry> opened;
  DirectoryWalk walk(root);
  const auto settle = [&](std::expected<void, std::string> outcome) -> std::expected<void, std::string> {
    if (auto recorded = record_entries(hashed, batch, supervision, update); !recorded) return recorded;
    return outcome;
  };
  // The directories are walked afresh after every hashing git, so that none
  // is held across one: what the walk reached was inside the root moments
  // before, as with a path resolved for each file.
  const auto hash_opened = [&] {
    walk.forget();
    return hash_entries(git_dir, index, opened, supervision, hashed, line_endings);
  };
  for (const auto& path : inventory) {
    if (auto checked = supervision.check(); !checked) return checked;
    if (!wanted(path)) continue;
    auto entry = open_entry(walk, root, path);
    if (!entry) {
      // The entries before it are hashed first, as they were before it was
      // reached; their descriptors closed, it is tried once more, so that
      // only what the path itself holds can fail it.
      if (auto done = hash_opened(); !done) return settle(std::move(done));
      entry = open_entry(walk, root, path);
      if (!entry) return settle(std::unexpected(std::move(entry.error())));
    }
    opened.push_back(std::move(*entry));
    if (opened.size() >= hash_batch_size())
      if (auto done = hash_opened(); !done) return settle(std::move(done));
    if (hashed.size() >= kRecordBatch)
      if (auto recorded = record_entries(hashed, batch, supervision, update); !recorded) return recorded;
  }
  if (auto done = hash_opened(); !done) return settle(std::move(done));
  return record_entries(hashed, batch, supervision, update);
}

std::expected<std::string, std::string> write_tree(std::string_view directory, std::string_view index,
                                                   const GitSupervision& supervision) {
  const std::string_view args[] = {"write-tree"};
  auto run = run_private(directory, index, args, kObjectIdCap, supervision);
  if (!run) return std::unexpected(std::move(run.error().message));
  if (!utf8::is_valid(run->out)) return fail("invalid tree id");
  return std::string(utf8::trim_white_space(run->out));
}

std::expected<std::vector<std::string>, std::string> changed_paths(std::string_view directory,
                                                                   std::span<const std::string_view> args,
                                                                   const GitSupervision& supervision) {
  auto run = capped(run_plain_checked(directory, args, kChangedListingCap, supervision), kChangedTooLarge);
  if (!run) return std::unexpected(std::move(run.error()));
  return parse_changed_paths(run->out);
}

// The checked identity of a fork attempt's worktree, its root canonical.
std::expected<std::string, std::string> fork_root(std::string_view cwd, std::string_view expected_common_dir,
                                                  std::string_view run_id, std::string_view fork_id,
                                                  std::int64_t attempt, const GitSupervision& supervision) {
  auto verified = verify_fork_worktree(cwd, expected_common_dir, run_id, fork_id,
                                       static_cast<std::uint64_t>(attempt), supervision);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!*verified) return fail(kIdentityMismatch);
  return std::move((*verified)->root);
}

// The exclusions as relative paths below the checkout directory.
std::expected<std::set<std::string>, std::string> dependency_exclusions(std::string_view checkout_dir,
                                                                        std::span<const std::string> given) {
  std::set<std::string> exclusions;
  for (const auto& path : given) {
    if (path.empty()) return fail(kInvalidExclusion);
    std::string_view relative = path;
    if (path.starts_with('/')) {
      auto below = path_below(path, checkout_dir);
      if (!below) return fail("dependency exclusion is outside validation checkout");
      if (below->empty()) return fail(kInvalidExclusion);
      relative = std::string_view(path).substr(path.size() - below->size());
    }
    auto parts = ordinary_components(relative);
    if (!parts || parts->empty() || parts->back() != "node_modules") return fail(kInvalidExclusion);
    if (!utf8::is_valid(relative)) return fail("dependency exclusion path is not UTF-8");
    std::string normal;
    for (auto part : *parts) {
      if (!normal.empty()) normal += '/';
      normal += part;
    }
    exclusions.insert(std::move(normal));
  }
  return exclusions;
}

// A gitlink of the frozen tree is accepted in the checkout only as nothing
// or an empty directory.
std::expected<void, std::string> check_materialized_gitlink(std::string_view root, std::string_view path) {
  const auto full = join(root, path);
  struct stat info {};
  if (::lstat(full.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(fmt::format("inspect materialized gitlink: {}", os_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return fail(kChangedSubmodules);
  DIR* dir = ::opendir(full.c_str());
  if (!dir) return std::unexpected(fmt::format("inspect materialized gitlink: {}", os_text(errno)));
  bool empty = true;
  while (auto* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  if (!empty) return fail(kChangedSubmodules);
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_path_inventory(std::string_view listing) {
  if (listing.size() > kSnapshotListingCap) return fail(kInventoryTooLarge);
  std::vector<std::string> paths;
  auto parsed = each_record(listing, [&](std::string_view record) -> std::expected<void, std::string> {
    if (!utf8::is_valid(record)) return fail(kNotUtf8Path);
    if (paths.size() == kSnapshotMaxPaths) return fail(kInventoryTooMany);
    paths.emplace_back(record);
    return {};
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return paths;
}

std::expected<std::set<std::string>, std::string> parse_skip_worktree(std::string_view listing) {
  if (listing.size() > kSnapshotListingCap) return fail(kInventoryTooLarge);
  std::set<std::string> skipped;
  std::size_t accepted = 0;
  auto parsed = each_record(listing, [&](std::string_view record) -> std::expected<void, std::string> {
    if (accepted == kSnapshotMaxPaths) return fail(kInventoryTooMany);
    if (record.size() == 1 || record[1] != ' ') return fail("invalid tagged repository path");
    if (record[0] == 'S') {
      const auto path = record.substr(2);
      if (!utf8::is_valid(path)) return fail(kNotUtf8Path);
      skipped.emplace(path);
    }
    ++accepted;
    return {};
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return skipped;
}

std::expected<std::vector<std::string>, std::string> parse_changed_paths(std::string_view listing) {
  if (listing.size() > kChangedListingCap) return fail(kChangedTooLarge);
  std::vector<std::string> paths;
  std::size_t bytes = 0;
  auto parsed = each_record(listing, [&](std::string_view record) -> std::expected<void, std::string> {
    if (!utf8::is_valid(record)) return fail("changed path is not UTF-8");
    bytes += record.size();
    if (paths.size() == kMaxChangedFiles || bytes > kMaxChangedPathBytes) return fail(kChangedBounds);
    paths.emplace_back(record);
    return {};
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return paths;
}

bool excluded_by(std::string_view path, const std::set<std::string>& exclusions) {
  for (const auto& exclusion : exclusions) {
    if (path == exclusion) return true;
    if (path.size() > exclusion.size() && path.starts_with(exclusion) && path[exclusion.size()] == '/') return true;
  }
  return false;
}

std::expected<std::string, std::string> validation_snapshot_ref(std::string_view run_id, std::string_view fork_id,
                                                                std::int64_t attempt) {
  if (auto ok = check_attempt_id(run_id, "run id"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_attempt_id(fork_id, "fork id"); !ok) return std::unexpected(std::move(ok.error()));
  if (attempt < 1) return fail("invalid validation attempt");
  return fmt::format("refs/vorlith/validation/{}/{}/attempt-{}/snapshot", run_id, fork_id, attempt);
}

namespace {

GitRunResult run_with_work_tree_coded(std::string_view directory, std::string_view work_tree,
                                      std::string_view private_index, std::span<const std::string_view> args,
                                      std::size_t stdout_cap, const GitSupervision& supervision) {
  auto command = hardened_command(directory, private_index);
  command.set_env("GIT_WORK_TREE", work_tree);
  command.args_from(args);
  auto run = run_supervised_coded(command, stdout_cap, std::nullopt, &supervision);
  if (!run) return run;
  if (run->status != 0)
    return std::unexpected(
        GitRunError{GitRunError::Code::Other, fmt::format("git command failed: {}", utf8::decode_lossy(run->err))});
  return run;
}

}  // namespace

std::expected<GitRunOutput, std::string> run_with_work_tree(std::string_view directory, std::string_view work_tree,
                                                            std::string_view private_index,
                                                            std::span<const std::string_view> args,
                                                            std::size_t stdout_cap,
                                                            const GitSupervision& supervision) {
  auto run = run_with_work_tree_coded(directory, work_tree, private_index, args, stdout_cap, supervision);
  if (!run) return std::unexpected(std::move(run.error().message));
  return std::move(*run);
}

std::expected<void, std::string> verify_snapshot_tree(std::string_view directory, std::string_view oid,
                                                      const GitSupervision& supervision) {
  if (auto ok = check_snapshot_oid(oid); !ok) return ok;
  const std::string_view args[] = {"cat-file", "-t", oid};
  auto run = run_plain_checked(directory, args, kCatFileCap, supervision);
  if (!run) return std::unexpected(std::move(run.error().message));
  if (run->out != "tree\n") return fail("frozen snapshot object is not a tree");
  return {};
}

std::expected<void, std::string> delete_ref_checked(std::string_view directory, std::string_view ref,
                                                    std::string_view expected_oid) {
  auto deleted = run_hardened(directory, {"update-ref", "--no-deref", "-d", ref, expected_oid}, {0}, 0);
  if (deleted) return {};
  auto resolved = run_hardened(directory, {"rev-parse", "--verify", "--quiet", ref}, {0, 1}, kObjectIdCap);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto symbolic = run_hardened(directory, {"symbolic-ref", "--quiet", ref}, {0, 1}, kSymbolicRefCap);
  if (!symbolic) return std::unexpected(std::move(symbolic.error()));
  if (resolved->status != 0 && symbolic->status != 0) return {};
  return std::unexpected(std::move(deleted.error()));
}

std::expected<CapturedSnapshot, std::string> capture_snapshot(std::string_view worktree_root, std::string_view recipe,
                                                              std::string_view base_oid,
                                                              const GitSupervision& supervision,
                                                              std::string_view anchor_ref) {
  if (auto checked = supervision.check(); !checked) return std::unexpected(std::move(checked.error()));
  if (auto ok = check_base_oid(base_oid); !ok) return std::unexpected(std::move(ok.error()));
  auto private_dir = detail::PrivateIndexDir::create(".vorlith-snapshot-", 8, "private index");
  if (!private_dir) return std::unexpected(std::move(private_dir.error()));
  const auto index = private_dir->index();
  const auto root = worktree_root;

  {
    const std::string_view args[] = {"read-tree", base_oid};
    if (auto run = run_private(root, index, args, kIndexUpdateCap, supervision); !run)
      return std::unexpected(std::move(run.error().message));
  }
  std::vector<std::string> inventory;
  {
    const std::string_view args[] = {"ls-files", "--cached", "--others", "--exclude-standard", "-z"};
    auto run = capped(run_plain_checked(root, args, kSnapshotListingCap, supervision), kInventoryTooLarge);
    if (!run) return std::unexpected(std::move(run.error()));
    auto parsed = parse_path_inventory(run->out);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    inventory = std::move(*parsed);
  }
  std::set<std::string> skip_worktree;
  {
    const std::string_view args[] = {"ls-files", "--cached", "-t", "-z"};
    auto run = capped(run_plain_checked(root, args, kSnapshotListingCap, supervision), kInventoryTooLarge);
    if (!run) return std::unexpected(std::move(run.error()));
    auto parsed = parse_skip_worktree(run->out);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    skip_worktree = std::move(*parsed);
  }
  BaseEntries base;
  {
    const std::string_view args[] = {"ls-files", "--stage", "-z"};
    auto run = capped(run_private(root, index, args, kSnapshotListingCap, supervision), kInventoryTooLarge);
    if (!run) return std::unexpected(std::move(run.error()));
    auto parsed = parse_base_entries(run->out, supervision);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    base = std::move(*parsed);
  }
  auto present = present_entries(root, inventory, supervision);
  if (!present) return std::unexpected(std::move(present.error()));
  for (const auto& [path, entry] : base) {
    if (entry.mode != kModeGitlink) continue;
    const std::string_view args[] = {"diff",    "--quiet", "--no-ext-diff", "--no-textconv", "--no-renames",
                                     "--ignore-submodules=none", base_oid, "--", path};
    auto run = run_plain_checked(root, args, 0, supervision, kZeroOne);
    if (!run) return std::unexpected(std::move(run.error().message));
    if (run->status == 1) return fail(kChangedSubmodules);
  }
  for (const auto& [path, entry] : base) {
    if (auto checked = supervision.check(); !checked) return std::unexpected(std::move(checked.error()));
    if (present->contains(path) || skip_worktree.contains(path) || entry.mode == kModeGitlink) continue;
    const std::string_view args[] = {"update-index", "--remove", "--", path};
    if (auto run = run_private(root, index, args, kIndexUpdateCap, supervision); !run)
      return std::unexpected(std::move(run.error().message));
  }
  {
    GitCommand batch = hardened_command(root, index);
    batch.arg("update-index").arg("-z").arg("--index-info");
    const auto update = [&](std::span<const std::string_view> args) {
      return run_private(root, index, args, kIndexUpdateCap, supervision);
    };
    const auto wanted = [&](const std::string& path) {
      if (!present->contains(path)) return false;
      auto found = base.find(path);
      return found == base.end() || found->second.mode != kModeGitlink;
    };
    const LineEndingView line_endings{root, index, &base};
    if (auto added = add_entries(root, root, index, inventory, wanted, batch, supervision, update, &line_endings);
        !added)
      return std::unexpected(std::move(added.error()));
  }
  auto tree = write_tree(root, index, supervision);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const std::string& snapshot = *tree;

  std::vector<std::string> changed;
  {
    // git 2.39 has no "--default-prefix": "diff.noprefix=false" among the
    // hardened settings and the explicit prefixes give the same output.
    const std::string_view args[] = {"diff",        "--name-only",  "-z",         "--no-ext-diff",
                                     "--no-textconv", "--no-renames", "--src-prefix=a/", "--dst-prefix=b/",
                                     "--no-color",  "--no-relative", base_oid,    snapshot};
    auto listed = changed_paths(root, args, supervision);
    if (!listed) return std::unexpected(std::move(listed.error()));
    changed = std::move(*listed);
  }

  if (auto ok = verify_snapshot_tree(root, snapshot, supervision); !ok) return std::unexpected(std::move(ok.error()));
  {
    const std::string_view args[] = {"update-ref", "--no-deref", anchor_ref, snapshot};
    if (auto run = run_plain_checked(root, args, 0, supervision); !run) {
      (void)delete_ref_checked(root, anchor_ref, snapshot);
      return std::unexpected(std::move(run.error().message));
    }
  }
  AnchorRollback rollback(root, anchor_ref, snapshot);
  crash_point("git.snapshot.after_anchor");

  GitRunOutput check;
  {
    const std::string_view args[] = {"diff",         "--check",         "--no-ext-diff",   "--no-textconv",
                                     "--no-renames", "--src-prefix=a/", "--dst-prefix=b/", "--no-color",
                                     "--no-relative", base_oid,         snapshot};
    auto run = run_plain_checked(root, args, kCheckCap, supervision, kZeroTwo);
    if (!run) return std::unexpected(std::move(run.error().message));
    check = std::move(*run);
  }
  std::string patch;
  {
    const std::string_view args[] = {"diff",         "--binary",        "--no-ext-diff",   "--no-textconv",
                                     "--no-renames", "--src-prefix=a/", "--dst-prefix=b/", "--no-color",
                                     "--no-relative", base_oid,         snapshot};
    auto run = capped(run_plain_checked(root, args, kSnapshotPatchCap, supervision), "supervised patch exceeded 4 MiB");
    if (!run) return std::unexpected(std::move(run.error()));
    patch = std::move(run->out);
  }
  crash_point("git.snapshot.before_return");

  ValidationEvidence evidence;
  evidence.command = std::string(kSnapshotCheckCommand);
  const bool empty_diff_failed = recipe == kRecipeNoEmptyDiff && patch.empty();
  if (empty_diff_failed) {
    evidence.output = std::string(kEmptyDiffFailure);
  } else {
    const auto printed = utf8::decode_lossy(check.out) + utf8::decode_lossy(check.err);
    evidence.output = std::string(utf8::first_chars(printed, kEvidenceOutputChars));
  }
  if (check.exited_normally()) evidence.exit_code = check.status;
  evidence.success = check.status == 0 && !empty_diff_failed;
  evidence.changed_files = std::move(changed);
  rollback.keep();
  return CapturedSnapshot{std::move(evidence), std::move(patch), snapshot};
}

std::expected<CapturedSnapshot, std::string> capture_validation_snapshot(
    std::string_view validation_cwd, std::string_view expected_common_dir, std::string_view run_id,
    std::string_view fork_id, std::int64_t attempt, std::string_view recipe, std::string_view base_oid,
    GitSupervision::CancelCheck cancelled, std::chrono::steady_clock::duration timeout) {
  if (!known_recipe(recipe)) return fail("unknown validator recipe");
  auto supervision = GitSupervision::start(std::move(cancelled), timeout);
  if (!supervision) return std::unexpected(std::move(supervision.error()));
  // The identities are checked before any git run.
  auto anchor = validation_snapshot_ref(run_id, fork_id, attempt);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  if (auto ok = check_base_oid(base_oid); !ok) return std::unexpected(std::move(ok.error()));
  auto root = fork_root(validation_cwd, expected_common_dir, run_id, fork_id, attempt, *supervision);
  if (!root) return std::unexpected(std::move(root.error()));
  return capture_snapshot(*root, recipe, base_oid, *supervision, *anchor);
}

std::expected<std::string, std::string> capture_snapshot_excluding(const ValidationCheckout& checkout,
                                                                   std::span<const std::string> given_exclusions,
                                                                   GitSupervision::CancelCheck cancelled,
                                                                   std::chrono::steady_clock::duration timeout) {
  auto supervision = GitSupervision::start(std::move(cancelled), timeout);
  if (!supervision) return std::unexpected(std::move(supervision.error()));
  const std::string& root = checkout.root();
  const std::string& repo = checkout.worktree();
  const std::string& frozen = checkout.snapshot_oid();
  auto exclusions = dependency_exclusions(root, given_exclusions);
  if (!exclusions) return std::unexpected(std::move(exclusions.error()));
  if (auto ok = check_snapshot_oid(frozen); !ok) return std::unexpected(std::move(ok.error()));
  if (auto checked = supervision->check(); !checked) return std::unexpected(std::move(checked.error()));
  auto private_dir = detail::PrivateIndexDir::create(".vorlith-snapshot-", 8, "private index");
  if (!private_dir) return std::unexpected(std::move(private_dir.error()));
  const auto index = private_dir->index();
  const auto& sup = *supervision;

  {
    const std::string_view args[] = {"read-tree", frozen};
    if (auto run = run_private(repo, index, args, kIndexUpdateCap, sup); !run)
      return std::unexpected(std::move(run.error().message));
  }
  std::vector<std::string> inventory;
  {
    const std::string_view args[] = {"ls-files", "--cached", "--others", "--exclude-standard", "-z"};
    auto run = capped(run_with_work_tree_coded(repo, root, index, args, kSnapshotListingCap, sup), kInventoryTooLarge);
    if (!run) return std::unexpected(std::move(run.error()));
    auto parsed = parse_path_inventory(run->out);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    for (auto& path : *parsed)
      if (!excluded_by(path, *exclusions)) inventory.push_back(std::move(path));
  }
  BaseEntries base;
  {
    const std::string_view args[] = {"ls-files", "--stage", "-z"};
    auto run = capped(run_private(repo, index, args, kSnapshotListingCap, sup), kInventoryTooLarge);
    if (!run) return std::unexpected(std::move(run.error()));
    auto parsed = parse_base_entries(run->out, sup);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    base = std::move(*parsed);
  }
  for (const auto& entry : base)
    if (excluded_by(entry.first, *exclusions)) return fail("dependency exclusion overlaps the frozen snapshot");
  auto present = present_entries(root, inventory, sup);
  if (!present) return std::unexpected(std::move(present.error()));
  for (const auto& [path, entry] : base) {
    if (entry.mode != kModeGitlink) continue;
    if (auto ok = check_materialized_gitlink(root, path); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const auto& [path, entry] : base) {
    if (auto checked = sup.check(); !checked) return std::unexpected(std::move(checked.error()));
    if (present->contains(path) || entry.mode == kModeGitlink) continue;
    const std::string_view args[] = {"update-index", "--remove", "--", path};
    if (auto run = run_with_work_tree(repo, root, index, args, kIndexUpdateCap, sup); !run)
      return std::unexpected(std::move(run.error()));
  }
  {
    GitCommand batch = hardened_command(repo, index);
    batch.set_env("GIT_WORK_TREE", root);
    batch.arg("update-index").arg("-z").arg("--index-info");
    const auto update = [&](std::span<const std::string_view> args) {
      return run_with_work_tree_coded(repo, root, index, args, kIndexUpdateCap, sup);
    };
    const auto wanted = [&](const std::string& path) {
      if (!present->contains(path)) return false;
      auto found = base.find(path);
      return found == base.end() || found->second.mode != kModeGitlink;
    };
    if (auto added = add_entries(root, repo, index, inventory, wanted, batch, sup, update); !added)
      return std::unexpected(std::move(added.error()));
  }
  auto tree = write_tree(repo, index, sup);
  if (!tree) return std::unexpected(std::move(tree.error()));
  {
    const std::string_view args[] = {"diff",         "--name-only", "-z",   "--no-ext-diff", "--no-textconv",
                                     "--no-renames", "--no-color",  frozen, *tree};
    if (auto listed = changed_paths(repo, args, sup); !listed) return std::unexpected(std::move(listed.error()));
  }
  return std::move(*tree);
}

std::expected<void, std::string> pin_validation_snapshot(std::string_view validation_cwd,
                                                         std::string_view expected_common_dir,
                                                         std::string_view run_id, std::string_view fork_id,
                                                         std::int64_t attempt, std::string_view snapshot_oid,
                                                         GitSupervision::CancelCheck cancelled,
                                                         std::chrono::steady_clock::duration timeout) {
  auto supervision = GitSupervision::start(std::move(cancelled), timeout);
  if (!supervision) return std::unexpected(std::move(supervision.error()));
  auto anchor = validation_snapshot_ref(run_id, fork_id, attempt);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  if (auto ok = check_snapshot_oid(snapshot_oid); !ok) return ok;
  auto root = fork_root(validation_cwd, expected_common_dir, run_id, fork_id, attempt, *supervision);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto ok = verify_snapshot_tree(*root, snapshot_oid, *supervision); !ok) return ok;
  const std::string_view args[] = {"update-ref", "--no-deref", *anchor, snapshot_oid};
  if (auto run = run_plain_checked(*root, args, 0, *supervision); !run)
    return std::unexpected(std::move(run.error().message));
  return {};
}

std::expected<void, std::string> release_validation_anchor(std::string_view git_common_dir, std::string_view run_id,
                                                           std::string_view fork_id, std::int64_t attempt,
                                                           std::string_view snapshot_oid) {
  if (auto ok = check_snapshot_oid(snapshot_oid); !ok) return ok;
  auto anchor = validation_snapshot_ref(run_id, fork_id, attempt);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto canonical = vorlith_platform::canonical_path(git_common_dir);
  if (!canonical) return std::unexpected(invalid_common_dir_error(canonical.error().message()));
  auto reported = read_git_text(*canonical, {"rev-parse", "--git-common-dir"});
  if (!reported) return std::unexpected(std::move(reported.error()));
  auto resolved =
      vorlith_platform::canonical_path(reported->starts_with('/') ? *reported : join(*canonical, *reported));
  if (!resolved) return std::unexpected(invalid_common_dir_error(resolved.error().message()));
  if (*resolved != *canonical) return fail("validation anchor repository identity mismatch");
  return delete_ref_checked(*canonical, *anchor, snapshot_oid);
}

#if defined(VORLITH_TEST_SEAMS)
void test_seams::set_snapshot_hash_batch(std::size_t files) { g_hash_batch.store(files, std::memory_order_relaxed); }
void test_seams::reset_snapshot_hash_batch() { set_snapshot_hash_batch(kHashBatch); }
#endif

}  // namespace vorlith_git
