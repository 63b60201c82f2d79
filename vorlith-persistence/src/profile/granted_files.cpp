/*
 * Reads and saves files below granted folders through open directory descriptors that are tied to
 * a device and inode. A read goes from the grant to the descriptor of the file's parent folder,
 * then through one opener that takes regular files only, and ends with a bounded read whose state
 * is compared before and after. The search for project rule files climbs folder by folder on top
 * of that reader. A save writes a temporary file beside the target, syncs it, renames it over the
 * target and syncs the folder.
 */
#include "vorlith_persistence/profile/granted_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/file_identity.hpp"
#include "platform/fs.hpp"
#include "profile/publish_counter.hpp"
#include "profile/sys.hpp"
#include "profile/text.hpp"
#include "profile/workspace_errors.hpp"
#include "profile/workspace_labels.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/git_records.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_persistence::profile {

using Kind = WorkspaceAuthorityError::Kind;

namespace detail {
// A function-local static is initialised once even if threads race to it, and gives all callers in
// the process the same counter.
std::atomic<std::uint64_t>& publish_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}
}  // namespace detail

namespace {

// An empty path passes, since it has no components. read_project_rule_files needs that to start at
// the root; read_granted_text_file tests for emptiness itself.
bool all_plain_names(std::string_view relative) {
  for (const auto& c : split_components(relative))
    if (c.kind != ComponentKind::Normal) return false;
  return true;
}

// A file's state around a read. Two snapshots match when they describe the
// same regular file with the same permission bits, size and modification
// time; the link count is left out.
struct Snapshot {
  std::uint64_t device;
  // 16 bits are enough for the file type and the permission bits, the two parts used below.
  std::uint16_t mode;
  std::uint64_t inode;
  std::uint64_t size;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;

  static Snapshot of(const struct stat& st) {
    Snapshot s{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint16_t>(st.st_mode),
               static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size), std::nullopt};
    std::int64_t seconds = st.st_mtim.tv_sec;
    std::int64_t nanos = st.st_mtim.tv_nsec;
    // Brings a negative fraction into the normal range so that equal times compare equal: 10 s and
    // -1 ns become 9 s and 999,999,999 ns.
    if (nanos >= -999'999'999 && nanos <= -1) {
      seconds -= 1;
      nanos += 1'000'000'000;
    }
    if (nanos >= 0 && nanos <= 999'999'999) s.modified = std::pair{seconds, nanos};
    return s;
  }
  bool regular() const { return S_ISREG(mode); }
  bool matches(const Snapshot& o) const {
    return regular() && o.regular() && device == o.device && (mode & 07777) == (o.mode & 07777) &&
           inode == o.inode && size == o.size && modified == o.modified;
  }
};

// Where a workspace path's file lies: the folder to open (anchored) and the
// final name in it.
struct FileLocation {
  UniqueFd folder;
  std::string name;
};

// Splits off the last component and opens the rest below the grant: "src/a.txt" opens "src" and
// keeps "a.txt", while "a.txt" has an empty parent and opens the granted folder itself.
WorkspaceResult<FileLocation> locate_file_parent(std::string_view grant_path, std::string_view relative,
                                                 std::uint64_t device, std::uint64_t inode) {
  auto parts = split_components(relative);
  if (parts.empty() || parts.back().kind != ComponentKind::Normal) return std::unexpected(error(Kind::InvalidPath));
  std::string name(parts.back().text);
  std::string parent = parent_path(relative).value_or(std::string());
  auto folder = open_granted_directory(grant_path, parent, device, inode);
  if (!folder) return std::unexpected(folder.error());
  return FileLocation{std::move(*folder), std::move(name)};
}

// The file named by a workspace path: an exact file_read grant through its
// parent anchor, else the covering directory_read grant.
WorkspaceResult<FileLocation> locate_workspace_file(const std::vector<GrantRecord>& grants, std::string_view path) {
  // An exact file grant wins over a covering folder, and if its parent cannot be opened the error
  // is returned without trying the folder grants.
  for (const auto& grant : grants) {
    if (grant.kind != GrantKind::file_read || !same_path(grant.path, path)) continue;
    auto split = split_parent_and_name(grant.path);
    if (!split) return std::unexpected(split.error());
    // The anchor of a file grant belongs to the parent folder, not to the file. A file replaced by
    // a rename, as a save here does, thus stays readable under its grant.
    auto folder = open_grant_anchor(split->parent, grant.anchor_device, grant.anchor_inode);
    if (!folder) return std::unexpected(folder.error());
    return FileLocation{std::move(*folder), std::move(split->name)};
  }
  auto covering = find_covering_grant(grants, path);
  if (!covering) return std::unexpected(covering.error());
  // Nothing remaining means that the path is the granted folder itself, which cannot be read as a
  // file.
  if (covering->remaining.empty()) return std::unexpected(error(Kind::NotFileOrDirectory));
  return locate_file_parent(covering->grant->path, covering->remaining, covering->grant->anchor_device,
                            covering->grant->anchor_inode);
}

}  // namespace

namespace {

// Opens `name` below the directory, non-blocking so that a FIFO cannot
// stall the open, and answers it only when it is a regular file, with the
// status that showed it.
WorkspaceResult<UniqueFd> open_regular_file(int directory_fd, std::string_view name, struct stat& st) {
  // A NUL would cut the name short at c_str and open another file than the one named.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(error(Kind::InvalidPath));
  std::string owned(name);
  UniqueFd fd(::openat(directory_fd, owned.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  // A final symbolic link fails here with ELOOP. read_project_rule_files recognises that case by
  // this label together with the error code, so the two must change together.
  if (!fd) return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kOpenGrantedFile, errno));
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectGrantedFile, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  return fd;
}

}  // namespace

// For callers that keep the descriptor. The status is needed only for the file type test and is
// dropped.
WorkspaceResult<UniqueFd> open_granted_file(int directory_fd, std::string_view name) {
  struct stat st {};
  auto fd = open_regular_file(directory_fd, name, st);
  if (!fd) return fd;
  // A descriptor handed out reads blocking, as any other would.
  if (int e = sys::clear_nonblocking(fd->get()); e != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kOpenGrantedFile, e));
  return fd;
}

// `limit` is inclusive. Reading and checking use the one descriptor, so the name is not looked up
// again afterwards.
WorkspaceResult<std::string> read_granted_file(int directory_fd, std::string_view name, std::uint64_t limit) {
  // The status the open took is the one the read is checked against: the
  // descriptor is the same, so a second look would tell nothing new. The
  // flag stays set, as the descriptor never leaves this read and the read
  // loop waits should a file system ever answer that a read would block.
  struct stat st {};
  auto fd = open_regular_file(directory_fd, name, st);
  if (!fd) return std::unexpected(fd.error());
  auto before = Snapshot::of(st);
  // Refuses a file that is already too large before memory is reserved for its size.
  if (before.size > limit) return std::unexpected(error(Kind::FileTooLarge));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(before.size) + 1);
  // One byte above the limit is requested so that growth after the size check shows: with a limit
  // of 4, a fifth byte leads to FileTooLarge and not to silently cut text.
  if (int e = sys::read_up_to(fd->get(), bytes, static_cast<std::size_t>(limit) + 1); e != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kReadGrantedFile, e));
  if (bytes.size() > limit) return std::unexpected(error(Kind::FileTooLarge));
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kReinspectGrantedFile, errno));
  // A write during the read could mix old and new bytes. A changed size, time or permission drops
  // the whole result.
  if (!before.matches(Snapshot::of(st))) return std::unexpected(error(Kind::UnsafeLink));
  return bytes;
}

WorkspaceResult<std::string> read_file_under_grant(std::string_view grant_path, std::string_view relative,
                                                   std::uint64_t anchor_device, std::uint64_t anchor_inode,
                                                   std::uint64_t limit) {
  auto location = locate_file_parent(grant_path, relative, anchor_device, anchor_inode);
  if (!location) return std::unexpected(location.error());
  return read_granted_file(location->folder.get(), location->name, limit);
}

// `relative` counts from the root, which may itself lie below the granted folder: root path "sub"
// and "a.txt" are read as "sub/a.txt" under the grant.
WorkspaceResult<std::string> read_granted_text_file(const GrantedRoot& root, std::string_view relative,
                                                    std::uint64_t limit) {
  // The emptiness test must come first, because front() needs at least one byte.
  if (relative.empty() || relative.size() > kMaxWorkspacePathBytes || text::has_control_byte(relative) ||
      relative.front() == '/' || !all_plain_names(relative))
    return std::unexpected(error(Kind::InvalidPath));
  std::string joined = join_path(root.root_relative_path, relative);
  auto bytes = read_file_under_grant(root.grant_path, joined, root.anchor_device, root.anchor_inode, limit);
  if (!bytes) return bytes;
  // One invalid sequence refuses the whole file; nothing is replaced or cut out.
  if (!is_utf8(*bytes)) return std::unexpected(error(Kind::NotUtf8));
  return bytes;
}

WorkspaceResult<std::string> read_workspace_file(AuthorityView authority, const RuntimeLock& lock,
                                                 std::string_view path, std::uint64_t limit) {
  // Lock ownership is settled before the path or the grants are looked at.
  if (auto ok = verify_workspace_lock_owner(authority.profile_root, lock); !ok) return std::unexpected(ok.error());
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  auto location = locate_workspace_file(authority.grants, *checked);
  if (!location) return std::unexpected(location.error());
  return read_granted_file(location->folder.get(), location->name, limit);
}

// ------------------------------------------------------------- rule files

namespace {

// Answers the first line that is neither blank nor starts with "#" after trimming: "# Rules\n\n
// Use tabs" gives "Use tabs". Text made up of headings and blank lines gives an empty summary.
std::string rule_summary(std::string_view content) {
  std::size_t pos = 0;
  while (pos <= content.size()) {
    std::size_t end = content.find('\n', pos);
    bool last = end == std::string_view::npos;
    std::string_view line = content.substr(pos, last ? std::string_view::npos : end - pos);
    // One past the end is what stops the loop after the last line. Text ending in a newline leaves
    // `pos` equal to the size, and the empty piece found there breaks out below.
    pos = last ? content.size() + 1 : end + 1;
    if (last && line.empty()) break;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    std::string cleaned;
    cleaned.reserve(line.size());
    for (char c : line) {
      auto b = static_cast<unsigned char>(c);
      // Tabs and other ASCII control bytes become spaces, which keeps the summary on one line.
      // Bytes from 0x80 up are left alone, so UTF-8 sequences stay whole.
      cleaned.push_back(b <= 0x20 || b == 0x7F ? ' ' : c);
    }
    return std::string(vorlith_core::utf8::first_chars(cleaned, kRuleFileSummaryChars));
  }
  return {};
}

// Cancellation is tested first and so wins when the deadline has passed as well. Reaching the
// deadline exactly already counts as too late.
WorkspaceResult<void> check_insight_stop(std::chrono::steady_clock::time_point deadline,
                                         const std::atomic<bool>& cancelled) {
  if (cancelled.load(std::memory_order_acquire)) return std::unexpected(error(Kind::InsightCancelled));
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(error(Kind::InsightDeadline));
  return {};
}

}  // namespace

// Looks for a rule file in `start`, then in each folder above it up to the root. The nearest
// folder wins over the preferred name: for "codex", a CLAUDE.md in "src" is taken before an
// AGENTS.md in the root.
WorkspaceResult<std::optional<ProjectRuleFile>> read_project_rule_files(
    const GrantedRoot& root, std::string_view start, std::string_view agent,
    std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancelled) {
  if (start.size() > kMaxWorkspacePathBytes || text::has_control_byte(start) ||
      (!start.empty() && start.front() == '/') || !all_plain_names(start))
    return std::unexpected(error(Kind::InvalidPath));
  std::array<std::string_view, 2> names;
  if (agent == "codex") names = {"AGENTS.md", "CLAUDE.md"};
  else if (agent == "claude") names = {"CLAUDE.md", "AGENTS.md"};
  else return std::unexpected(error(Kind::InvalidInsightAgent));

  std::string current(start);
  for (std::size_t level = 0;; ++level) {
    // Bounds the climb. The folder "a/b" needs three levels, "a/b", "a" and the root itself; a
    // start deeper than the bound ends in an error unless a file is found earlier.
    if (level >= kRuleFileLevels) return std::unexpected(error(Kind::FileTooLarge));
    if (auto ok = check_insight_stop(deadline, cancelled); !ok) return std::unexpected(ok.error());
    for (std::string_view name : names) {
      std::string relative = join_path(current, name);
      auto text = read_granted_text_file(root, relative, kRuleFileReadLimit);
      if (!text) {
        const auto& e = text.error();
        // A rule file that is a link (say CLAUDE.md pointing at AGENTS.md)
        // is not read through, and does not end the search either.
        bool link = e.kind == Kind::Io && e.label == wlabels::kOpenGrantedFile &&
                    e.error.code == std::errc::too_many_symbolic_link_levels;
        // These cases mean that there is no usable file under this name, so the next name or
        // folder is tried. The label in `link` limits it to the opening of the file itself.
        if (e.kind == Kind::UnsafeLink || e.kind == Kind::NotFileOrDirectory || e.is_not_found() || link) continue;
        // Other failures, such as a file that is too large or not UTF-8, end the search, so a rule
        // file further up does not quietly take its place.
        return std::unexpected(e);
      }
      // Tested again after the read, so that a result which arrives too late or after a cancel is
      // not handed out.
      if (auto ok = check_insight_stop(deadline, cancelled); !ok) return std::unexpected(ok.error());
      ProjectRuleFile found;
      found.file_name = std::string(name);
      found.content = std::string(vorlith_core::utf8::first_chars(*text, kRuleFileContentChars));
      // Taken from the shortened content, so the summary comes from text that the caller also
      // receives.
      found.summary = rule_summary(found.content);
      found.path = utf8_lossy(join_path(root.root_path, relative));
      return std::optional<ProjectRuleFile>(std::move(found));
    }
    // Stands after the two names so that the root is searched as well. Finding nothing there is a
    // success with an empty result.
    if (split_components(current).empty()) return std::optional<ProjectRuleFile>{};
    current = parent_path(current).value_or(std::string());
  }
}

// --------------------------------------------------------------- publishing

WorkspaceResult<void> publish_workspace_file(std::string_view folder, std::string_view name,
                                             std::uint64_t anchor_device, std::uint64_t anchor_inode,
                                             std::string_view contents) {
  // The later steps work relative to this descriptor, so the temporary file, the rename and the
  // sync concern the same folder even if its path is changed meanwhile.
  auto dir = open_grant_anchor(folder, anchor_device, anchor_inode);
  if (!dir) return std::unexpected(dir.error());
  if (name.find('\0') != std::string_view::npos) return std::unexpected(error(Kind::InvalidPath));
  std::string target(name);

  // Stays empty for a new file, which then keeps the 0600 it is created with.
  std::optional<mode_t> replaced_mode;
  struct stat st {};
  // The look does not follow links, so a link in the target's place is refused as not regular
  // instead of being replaced.
  if (::fstatat(dir->get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
    // Only the read, write and execute bits carry over; set-user-id, set-group-id and sticky bits
    // do not.
    replaced_mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectSaveTarget, errno));
  }

  const auto pid = ::getpid();
  const std::string shown_name = utf8_lossy(name);
  std::string temporary;
  UniqueFd fd;
  // Only a name that is already taken leads to another try, with a new counter value: after
  // ".notes.md.vorlith-tmp-812-0" comes ".notes.md.vorlith-tmp-812-1". Any other error ends the
  // save at once.
  for (unsigned attempt = 0; attempt < 64 && !fd; ++attempt) {
    // Relaxed order is enough, as the counter only has to give distinct numbers and guards no
    // other data.
    auto counter = detail::publish_counter().fetch_add(1, std::memory_order_relaxed);
    temporary = fmt::format(".{}.vorlith-tmp-{}-{}", shown_name, pid, counter);
    if (temporary.find('\0') != std::string::npos) return std::unexpected(error(Kind::InvalidPath));
    // O_EXCL refuses an existing file or link of that name, so the contents go into a file that
    // this call created.
    fd.reset(::openat(dir->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST)
      return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kCreateTemporaryWorkspaceFile, errno));
  }
  if (!fd)
    return std::unexpected(WorkspaceAuthorityError::io(
        wlabels::kCreateTemporaryWorkspaceFile,
        SystemError::made(std::errc::file_exists, "temporary name budget exhausted")));

  // Closes and removes the temporary file before reporting. The error number comes in as an
  // argument because the calls made here may overwrite errno.
  auto fail = [&](std::string_view label, int e) -> WorkspaceResult<void> {
    fd.reset();
    ::unlinkat(dir->get(), temporary.c_str(), 0);
    return std::unexpected(WorkspaceAuthorityError::io_errno(label, e));
  };
  // A user's file keeps the permission bits it had; only new files are
  // owner-only.
  if (replaced_mode && sys::retry_eintr([&] { return ::fchmod(fd.get(), *replaced_mode); }) != 0)
    return fail(wlabels::kCreateTemporaryWorkspaceFile, errno);
  if (int e = sys::write_all(fd.get(), contents); e != 0) {
    // write_all answers -1 when the buffer could not be written whole and there is no errno to
    // report, so this error is built by hand instead of going through `fail`.
    if (e == -1) {
      fd.reset();
      ::unlinkat(dir->get(), temporary.c_str(), 0);
      return std::unexpected(WorkspaceAuthorityError::io(
          wlabels::kWriteTemporaryWorkspaceFile, SystemError::made(std::errc::io_error, "failed to write whole buffer")));
    }
    return fail(wlabels::kWriteTemporaryWorkspaceFile, e);
  }
  // The contents must reach the disk before the rename. Otherwise a crash could leave the target's
  // name on a file with missing data.
  if (auto ec = vorlith_platform::full_sync(fd.get())) return fail(wlabels::kSyncTemporaryWorkspaceFile, ec.value());
  fd.reset();
  // The rename swaps the target in one step within the folder, so a reader opening the name finds
  // either the old file or the complete new one.
  if (::renameat(dir->get(), temporary.c_str(), dir->get(), target.c_str()) != 0)
    return fail(wlabels::kPublishWorkspaceFile, errno);
  // Does not go through `fail`: the temporary name is gone and the target already replaced. An
  // error here means that the new file is in place but the folder's change may not survive a
  // crash.
  if (auto ec = vorlith_platform::full_sync(dir->get()))
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kSyncWorkspaceDirectory, ec.value()));
  return {};
}

// For callers without a stored anchor. The identity is taken from the folder as it stands now, so
// it covers only the time between this stat and the open in publish_workspace_file.
WorkspaceResult<void> publish_into_directory(std::string_view root, std::string_view folder, std::string_view name,
                                             std::string_view contents) {
  std::string joined = join_path(root, folder);
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectDirectoryIdentity, errno));
  auto folder_id = vorlith_platform::FileIdentity::of(st);
  if (!S_ISDIR(folder_id.mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  return publish_workspace_file(joined, name, folder_id.device, folder_id.inode, contents);
}

// ---------------------------------------------------------------- aliases

WorkspaceResult<std::vector<std::string>> resolve_granted_file(AuthorityView authority, const RuntimeLock& lock,
                                                               std::string_view path,
                                                               const std::vector<std::string>& candidates) {
  if (auto ok = verify_workspace_lock_owner(authority.profile_root, lock); !ok) return std::unexpected(ok.error());
  // Each candidate costs a path resolution, so their number is bounded before any work is done.
  if (candidates.size() > kMaxAliasCandidates) return std::unexpected(error(Kind::InvalidPath));
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  for (const auto& candidate : candidates)
    if (!validate_workspace_path(candidate)) return std::unexpected(error(Kind::InvalidPath));

  {
    // Opening the file shows that a grant reaches it and that it is regular. The descriptors serve
    // no further purpose and close at the end of this block.
    auto location = locate_workspace_file(authority.grants, *checked);
    if (!location) return std::unexpected(location.error());
    auto fd = open_granted_file(location->folder.get(), location->name);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
      return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectGrantedFile, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  }

  char resolved[PATH_MAX];
  // Resolves links in every component, so that two different spellings of the same place compare
  // equal as text.
  if (!::realpath(checked->c_str(), resolved))
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kResolveGrantedFile, errno));
  std::string canonical(resolved);
  std::vector<std::string> aliases;
  for (const auto& candidate : candidates) {
    char candidate_resolved[PATH_MAX];
    if (!::realpath(candidate.c_str(), candidate_resolved)) continue;
    // Returns the candidate as the caller spelled it, not the resolved form, and keeps the order
    // of the list.
    if (canonical == candidate_resolved) aliases.push_back(candidate);
  }
  return aliases;
}

// Compares the path text exactly, without same_path and without regard to folders above. The
// pointer refers into the caller's span and is valid only as long as those records stay in place;
// it is null when nothing matches.
const GrantRecord* find_exact_directory_grant(std::span<const GrantRecord> grants, std::string_view path) {
  for (const auto& grant : grants)
    if (grant.kind == GrantKind::directory_read && grant.path == path) return &grant;
  return nullptr;
}

}  // namespace vorlith_persistence::profile
