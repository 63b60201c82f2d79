/*
 * Checks workspace paths, turns them into grants and opens granted folders again later. A path is
 * validated as text, resolved, kept apart from the private state and stored with the device and
 * inode of its anchor folder. For access, the most specific directory grant is found, its anchor
 * is opened and compared with the stored identity, and the rest is walked one component at a time
 * without following links. Listings work on the resulting descriptor, with limits on the number of
 * names and on total size.
 */
#include "vorlith_persistence/profile/workspace_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <numeric>

#include "platform/file_identity.hpp"
#include "profile/text.hpp"
#include "profile/workspace_errors.hpp"
#include "profile/workspace_labels.hpp"
#include "vorlith_persistence/profile/git_records.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_persistence::profile {

using Kind = WorkspaceAuthorityError::Kind;

// Accepts an absolute path with at least one component after the root, all of them normal, and
// returns it unchanged rather than in a cleaned form. The root alone is refused. UTF-8 is not
// tested here; `validate_workspace_path_bytes` does that first.
WorkspaceResult<std::string> validate_workspace_path(std::string_view text) {
  // The emptiness test must come before `front()`. Refusing control bytes also rules out an
  // embedded zero byte, so later `c_str()` calls pass the whole path to the system.
  if (text.empty() || text.size() > kMaxWorkspacePathBytes || text::has_control_byte(text) || text.front() != '/')
    return std::unexpected(error(Kind::InvalidPath));
  auto parts = split_components(text);
  if (parts.size() < 2 || parts.front().kind != ComponentKind::Root) return std::unexpected(error(Kind::InvalidPath));
  // Starts at 1 because part 0 is the root, which was checked above.
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (parts[i].kind != ComponentKind::Normal) return std::unexpected(error(Kind::InvalidPath));
  return std::string(text);
}

WorkspaceResult<std::string> validate_workspace_path_bytes(std::string_view bytes) {
  if (!is_utf8(bytes)) return std::unexpected(error(Kind::InvalidPath));
  return validate_workspace_path(bytes);
}

WorkspaceResult<ParentAndName> split_parent_and_name(std::string_view path) {
  auto parts = split_components(path);
  if (parts.empty() || parts.back().kind != ComponentKind::Normal) return std::unexpected(error(Kind::InvalidPath));
  std::string name(parts.back().text);
  // The limit counts bytes, not characters: 255 pass, 256 are refused. Listings leave out longer
  // names by the same limit.
  if (name.size() >= 256) return std::unexpected(error(Kind::InvalidPath));
  auto parent = parent_path(path);
  if (!parent) return std::unexpected(error(Kind::InvalidPath));
  return ParentAndName{std::move(*parent), std::move(name)};
}

// Refuses both directions: a path inside the internal root, and one that contains it, since a
// grant for a parent folder would reach the private files as well. With the root at
// /data/app/private, both /data/app/private/x and /data are refused.
WorkspaceResult<void> check_private_state(std::string_view path, std::string_view internal_root) {
  if (path_starts_with(path, internal_root) || path_starts_with(internal_root, path))
    return std::unexpected(error(Kind::PrivateState));
  return {};
}

// Gives the real path of an existing folder. If `lstat` finds a link, the path is refused, while
// links in earlier components are resolved by `realpath`. The result can be longer than the input,
// so it is validated again.
WorkspaceResult<std::string> resolve_directory(std::string_view path) {
  std::string owned(path);
  struct stat st {};
  if (::lstat(owned.c_str(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectDirectory, errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(error(Kind::UnsafeLink));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  char resolved[PATH_MAX];
  if (!::realpath(owned.c_str(), resolved))
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kResolveDirectory, errno));
  return validate_workspace_path(resolved);
}

// Stores a read grant for a folder under its resolved path, anchored to the folder itself. Lock
// ownership is not verified here as a separate step; `register_workspace_path`,
// `register_dropped_path` and `ensure_demo_workspace` do it before they call.
WorkspaceResult<GrantedPath> grant_directory(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                             std::string_view path) {
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  auto resolved = resolve_directory(*checked);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto ok = check_private_state(*resolved, authority.internal_root()); !ok) return std::unexpected(ok.error());
  auto identity = directory_identity(*resolved);
  if (!identity) return std::unexpected(identity.error());
  // The file system may return names that are not UTF-8; such a folder cannot be granted.
  auto text = validate_workspace_path_bytes(*resolved);
  if (!text) return std::unexpected(text.error());
  GrantRecord record{GrantKind::directory_read, *text, identity->device, identity->inode, std::nullopt};
  if (auto ok = GrantRegistry::persist(authority, lock, std::move(record)); !ok) return std::unexpected(ok.error());
  return GrantedPath{std::move(*text), true};
}

// Stores a read grant for one regular file. The anchor is the parent folder, not the file, so the
// grant is for a name within that folder and its record does not change when the file is replaced.
WorkspaceResult<GrantedPath> grant_opened_file(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                               std::string_view path) {
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  struct stat st {};
  if (::lstat(checked->c_str(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectOpenedFile, errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(error(Kind::UnsafeLink));
  if (!S_ISREG(st.st_mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  auto split = split_parent_and_name(*checked);
  if (!split) return std::unexpected(split.error());
  auto parent = resolve_directory(split->parent);
  if (!parent) return std::unexpected(parent.error());
  if (auto ok = check_private_state(*parent, authority.internal_root()); !ok) return std::unexpected(ok.error());
  // Rebuilt from the resolved parent, so the stored path can differ from the one passed in when a
  // parent component was a link.
  std::string file_path = join_path(*parent, split->name);
  auto identity = directory_identity(*parent);
  if (!identity) return std::unexpected(identity.error());
  auto text = validate_workspace_path_bytes(file_path);
  if (!text) return std::unexpected(text.error());
  GrantRecord record{GrantKind::file_read, *text, identity->device, identity->inode, std::nullopt};
  if (auto ok = GrantRegistry::persist(authority, lock, std::move(record)); !ok) return std::unexpected(ok.error());
  return GrantedPath{std::move(*text), false};
}

// The caller states what it expects, and a wrong guess is not corrected: a file passed with
// `is_folder`, or a folder without it, ends as NotFileOrDirectory.
WorkspaceResult<GrantedPath> register_workspace_path(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                                     std::string_view path, bool is_folder) {
  if (auto ok = verify_workspace_lock_owner(authority.layout().profile_root(), lock); !ok)
    return std::unexpected(ok.error());
  return is_folder ? grant_directory(authority, lock, path) : grant_opened_file(authority, lock, path);
}

// Picks the longest granted folder that is a prefix of `path`. With grants for /w and /w/app, the
// path /w/app/lib/a.ts is covered by /w/app and leaves lib/a.ts. The result points into `grants`,
// so it must not outlive them.
WorkspaceResult<CoveringGrant> find_covering_grant(std::span<const GrantRecord> grants, std::string_view path) {
  CoveringGrant best;
  for (const auto& grant : grants) {
    if (grant.kind != GrantKind::directory_read) continue;
    auto remaining = strip_path_prefix(path, grant.path);
    if (!remaining) continue;
    // The strict comparison keeps the first of several grants with equally long paths.
    if (!best.grant || grant.path.size() > best.grant->path.size()) {
      best.grant = &grant;
      best.remaining = std::move(*remaining);
    }
  }
  if (!best.grant) return std::unexpected(error(Kind::NotGranted));
  return best;
}

// ----------------------------------------------------------- anchored opens

WorkspaceResult<UniqueFd> open_grant_anchor(std::string_view anchor_path, std::uint64_t device, std::uint64_t inode) {
  std::string owned(anchor_path);
  // O_DIRECTORY and O_NOFOLLOW make the open fail if the last component is now a file or a link.
  UniqueFd fd(::open(owned.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kOpenGrantAnchor, errno));
  auto found = vorlith_platform::identity_of_fd(fd.get());
  if (!found)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectGrantAnchor, found.error().value()));
  // The path may name another folder by now. Comparing the identity of the opened descriptor, not
  // of the path, means that the folder checked is the one that is used.
  if (!found->same_object({.device = device, .inode = inode}) || !S_ISDIR(found->mode))
    return std::unexpected(error(Kind::UnsafeLink));
  return fd;
}

// Expects a single component: O_NOFOLLOW covers just the last part of a name, so links before a
// slash would be followed. `open_granted_directory` therefore splits its path first.
WorkspaceResult<UniqueFd> open_child_directory(int directory_fd, std::string_view name) {
  // `c_str()` ends at the first zero byte, so "a", a zero byte and "b" would open "a" instead.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(error(Kind::InvalidPath));
  std::string owned(name);
  int fd = ::openat(directory_fd, owned.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kOpenGrantedDirectory, errno));
  return UniqueFd(fd);
}

WorkspaceResult<UniqueFd> open_granted_directory(std::string_view anchor_path, std::string_view relative,
                                                 std::uint64_t device, std::uint64_t inode) {
  // Starts at the verified anchor and replaces `current` with each child in turn. Without any
  // components, the anchor itself is returned.
  auto current = open_grant_anchor(anchor_path, device, inode);
  if (!current) return current;
  for (const auto& component : split_components(relative)) {
    if (component.kind != ComponentKind::Normal) return std::unexpected(error(Kind::InvalidPath));
    auto next = open_child_directory(current->get(), component.text);
    if (!next) return next;
    *current = std::move(*next);
  }
  return current;
}

// ----------------------------------------------------------------- listings

WorkspaceResult<std::vector<GrantedDirectoryEntry>> list_granted_directory(int directory_fd,
                                                                           std::string_view display_base,
                                                                           bool refuse_links) {
  // The directory stream takes over its descriptor and closes it at the end, so it gets a
  // duplicate and the caller's stays open.
  int duplicate = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kDuplicateGrantedDirectory, errno));
  DIR* raw = ::fdopendir(duplicate);
  if (!raw) {
    // `close` may change `errno`, so it is saved first. A failed `fdopendir` has not taken the
    // duplicate, which therefore has to be closed by hand.
    int e = errno;
    ::close(duplicate);
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kListGrantedDirectory, e));
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> stream(raw);
  // The duplicate shares the caller's offset: start from the beginning even
  // when the caller's descriptor was read before.
  ::rewinddir(raw);
  // Belongs to the stream and is closed with it.
  int stream_fd = ::dirfd(raw);

  std::vector<GrantedDirectoryEntry> entries;
  std::size_t examined = 0;
  for (;;) {
    // `readdir` returns null both at the end and on failure; only a cleared `errno` tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(raw);
    if (!entry) {
      // A failing read is reported rather than passed off as the end of a
      // shorter folder.
      if (errno != 0) return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kListGrantedDirectory, errno));
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Counts names before the filters below, so a folder full of skipped entries is limited too.
    // Exactly `kMaxListingNames` names are accepted; one more fails the listing instead of cutting
    // it short.
    if (examined >= kMaxListingNames) return std::unexpected(error(Kind::FileTooLarge));
    ++examined;
    if (!is_utf8(name) || name.size() >= 256) continue;
    if (std::find(kListingExcludedNames.begin(), kListingExcludedNames.end(), name) != kListingExcludedNames.end())
      continue;
    struct stat st {};
    // An entry that vanished since `readdir` is simply left out. The lookup goes through the open
    // folder and does not follow links.
    if (::fstatat(stream_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      if (refuse_links) return std::unexpected(error(Kind::UnsafeLink));
      continue;
    }
    // Sockets, pipes and devices are not listed.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    // `name` points into the stream's own buffer, which the next `readdir` may overwrite, so the
    // entry keeps a copy.
    entries.push_back(GrantedDirectoryEntry{std::string(name), join_path(display_base, name), S_ISDIR(st.st_mode),
                                            name.front() == '.'});
  }
  return entries;
}

// Puts folders first, then compares lower-case names, then the exact bytes. The folder "b" thus
// precedes the files "A.txt" and "a.txt", whose lower-case forms are equal and whose order 0x41
// before 0x61 decides.
void sort_directory_entries(std::vector<GrantedDirectoryEntry>& entries) {
  if (entries.size() < 2) return;
  std::vector<std::string> lower;
  lower.reserve(entries.size());
  for (const auto& e : entries) lower.push_back(text::to_lower(e.name));
  // Sorts indices instead of entries, so that `lower[i]` keeps belonging to `entries[i]` and each
  // name is mapped once only.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    if (int c = lower[a].compare(lower[b]); c != 0) return c < 0;
    return entries[a].name < entries[b].name;
  });
  std::vector<GrantedDirectoryEntry> sorted;
  sorted.reserve(entries.size());
  // `order` holds each index once, so no entry is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

// Estimates the size of a listing as 2 plus, per entry, the bytes of name and path and 64 more.
// One entry "a.txt" at "/w/a.txt" gives 2 + 5 + 8 + 64 = 79. An overflow counts as too large, and
// a total equal to the budget still passes.
WorkspaceResult<void> check_listing_budget(const std::vector<GrantedDirectoryEntry>& entries) {
  std::uint64_t total = 2;
  for (const auto& e : entries) {
    std::uint64_t item = 0;
    if (__builtin_add_overflow(static_cast<std::uint64_t>(e.name.size()), static_cast<std::uint64_t>(e.path.size()),
                               &item) ||
        __builtin_add_overflow(item, std::uint64_t{64}, &item) || __builtin_add_overflow(total, item, &total))
      return std::unexpected(error(Kind::FileTooLarge));
  }
  if (total > kListingBudget) return std::unexpected(error(Kind::FileTooLarge));
  return {};
}

// Lists a folder below a granted root. Unlike `list_workspace_directory`, it fails on a link that
// passes the name filters, and it sorts only on request; otherwise the entries stay in the order
// `readdir` gave them.
WorkspaceResult<std::vector<GrantedDirectoryEntry>> list_granted_root_directory(const GrantedRoot& root,
                                                                                std::string_view relative,
                                                                                bool display_order) {
  auto checked = validate_relative_path(relative);
  if (!checked) return std::unexpected(checked.error());
  // The folder is opened relative to the grant, but shown relative to the root. With grant /w,
  // root /w/app and `relative` lib, it opens app/lib below /w and the entries begin with
  // /w/app/lib.
  std::string anchor_relative = join_path(root.root_relative_path, relative);
  std::string display_base = join_path(root.root_path, relative);
  auto fd = open_granted_directory(root.grant_path, anchor_relative, root.anchor_device, root.anchor_inode);
  if (!fd) return std::unexpected(fd.error());
  auto entries = list_granted_directory(fd->get(), display_base, true);
  if (!entries) return entries;
  if (auto ok = check_listing_budget(*entries); !ok) return std::unexpected(ok.error());
  if (display_order) sort_directory_entries(*entries);
  return entries;
}

}  // namespace vorlith_persistence::profile
