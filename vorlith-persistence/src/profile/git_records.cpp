/*
 * Finds the git repository around a granted folder and records the identities of its root, git
 * folder and common folder, so that a later inspection can tell whether one was exchanged. The
 * search climbs from the folder to the nearest ".git", which may be a folder or a pointer file,
 * and then follows "commondir" if there is one. The record is hashed into a workspace id, and a
 * recheck inspects afresh and demands an equal record. The grant check at the end joins these
 * steps: lock owner, path, grant, id, recheck.
 */
#include "vorlith_persistence/profile/git_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_identity.hpp"
#include "profile/sys.hpp"
#include "profile/text.hpp"
#include "profile/workspace_errors.hpp"
#include "profile/workspace_labels.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace vorlith_persistence::profile {

using Kind = WorkspaceAuthorityError::Kind;

namespace {

// The value of a ".git" or "commondir" pointer: one trailing "\n", then one
// trailing "\r" removed; 1 to 4,096 bytes without control bytes.
WorkspaceResult<std::string_view> pointer_value(std::string_view value) {
  // The order matters: "x\r\n" becomes "x", while "x\n\r" loses only the "\r" and is refused for
  // the "\n" that remains. A second trailing newline is refused likewise.
  if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  if (value.empty() || value.size() > 4096 || text::has_control_byte(value))
    return std::unexpected(error(Kind::UnsafeLink));
  return value;
}

// Only joins; it does not resolve ".." or links. The inspection therefore passes the result
// through open_pointed_directory before using it.
std::string absolute_or_joined(std::string_view value, std::string_view base) {
  if (!value.empty() && value.front() == '/') return std::string(value);
  return join_path(base, value);
}

// What one stat call said about a metadata file. The reader below takes three of these, before the
// read, after it and by name, and compares them.
struct FileState {
  std::uint64_t device, inode;
  std::int64_t size;
  std::int64_t seconds, nanoseconds;
  nlink_t links;
  bool regular;

  static FileState of(const struct stat& st) {
    return FileState{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec), st.st_nlink, S_ISREG(st.st_mode)};
  }
  // A rewrite in place that keeps the size still shows in the modification time. Link count and
  // file type are not compared here, so the reader tests them separately.
  bool same_content_identity(const FileState& o) const {
    return device == o.device && inode == o.inode && size == o.size && seconds == o.seconds &&
           nanoseconds == o.nanoseconds;
  }
};

// Reads a small file and accepts the bytes only if the descriptor before the read, the descriptor
// after it and the name in the directory all describe the same unchanged file.
WorkspaceResult<std::optional<GitMetadataFile>> read_git_metadata_inner(int directory_fd, std::string_view name,
                                                                        std::uint64_t limit) {
  // openat stops at the first NUL, so "a\0b" would open "a", a different name from the one asked
  // for.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(error(Kind::InvalidPath));
  std::string owned(name);
  // Non-blocking so that a FIFO named ".git" or "commondir" cannot stall
  // the open; the regular-file checks below refuse it.
  UniqueFd fd(::openat(directory_fd, owned.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW a symbolic link as the final name fails with ELOOP. It is reported as a link
    // problem, not as a plain I/O error.
    if (errno == ELOOP) return std::unexpected(error(Kind::UnsafeLink));
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kOpenGitMetadata, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectGitMetadata, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  if (int e = sys::clear_nonblocking(fd.get()); e != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kOpenGitMetadata, e));
  // The first status only served to refuse other file types before the flag was cleared. This one,
  // taken just before the read, is the reference for the later comparisons.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectGitMetadata, errno));
  auto reference = FileState::of(st);
  // A second hard link would be another name through which the same file can be changed, so
  // exactly one link is demanded.
  if (!reference.regular || reference.links != 1) return std::unexpected(error(Kind::NotFileOrDirectory));
  if (reference.size < 0 || static_cast<std::uint64_t>(reference.size) > limit)
    return std::unexpected(error(Kind::FileTooLarge));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(reference.size) + 1);
  // Asking for one byte more than allowed tells a full file from one that grew after the size
  // check: with a limit of 10, 10 bytes pass and an 11th is refused.
  if (int e = sys::read_up_to(fd.get(), bytes, static_cast<std::size_t>(limit) + 1); e != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kReadGitMetadata, e));
  if (bytes.size() > limit) return std::unexpected(error(Kind::FileTooLarge));

  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kRecheckGitMetadata, errno));
  auto after = FileState::of(st);
  struct stat named {};
  // The descriptor stays on the old file when another is renamed over its name. Only a look by
  // name shows that, as a different inode.
  if (::fstatat(directory_fd, owned.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kRecheckGitMetadataPath, errno));
  auto by_name = FileState::of(named);
  if (!by_name.regular) return std::unexpected(error(Kind::NotFileOrDirectory));
  if (by_name.size < 0) return std::unexpected(error(Kind::FileTooLarge));
  // The reference must equal the state after the read, that state must equal the one by name, and
  // the byte count must equal the size. A file that was truncated, extended or replaced during the
  // read fails at least one of these.
  if (!after.regular || after.links != 1 || !after.same_content_identity(reference) ||
      bytes.size() != static_cast<std::uint64_t>(after.size) || !by_name.same_content_identity(after))
    return std::unexpected(error(Kind::UnsafeLink));

  GitMetadataFile file;
  file.bytes = std::move(bytes);
  file.device = by_name.device;
  file.inode = by_name.inode;
  file.size = static_cast<std::uint64_t>(by_name.size);
  file.modified_seconds = by_name.seconds;
  file.modified_nanoseconds = by_name.nanoseconds;
  return std::optional<GitMetadataFile>(std::move(file));
}

}  // namespace

// Makes absence an empty optional instead of an error. The inspection relies on this to climb on
// when a level has no ".git", while other failures still stop it.
WorkspaceResult<std::optional<GitMetadataFile>> read_git_metadata(int directory_fd, std::string_view name,
                                                                  std::uint64_t limit) {
  auto result = read_git_metadata_inner(directory_fd, name, limit);
  if (!result && result.error().is_not_found()) return std::optional<GitMetadataFile>{};
  return result;
}

// Demands a single plain component, so that a name such as "a/b" or ".." cannot lead out of the
// open directory.
WorkspaceResult<std::optional<GitMetadataFile>> read_git_metadata_file(int directory_fd, std::string_view name) {
  auto parts = split_components(name);
  if (parts.size() != 1 || parts[0].kind != ComponentKind::Normal) return std::unexpected(error(Kind::InvalidPath));
  return read_git_metadata(directory_fd, name, kGitMetadataFileLimit);
}

// The hash covers a change that leaves identity, size and time as they were.
GitFileRecord git_file_record(const GitMetadataFile& file) {
  return GitFileRecord{file.device,           file.inode, file.size, file.modified_seconds, file.modified_nanoseconds,
                       text::sha256_hex(file.bytes)};
}

// stat follows links, so the answer is the identity of the folder the path leads to.
WorkspaceResult<DirectoryIdentity> directory_identity(std::string_view path) {
  std::string owned(path);
  struct stat st {};
  if (::stat(owned.c_str(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kFilesystemOperation, errno));
  auto found = vorlith_platform::FileIdentity::of(st);
  if (!S_ISDIR(found.mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  return DirectoryIdentity{found.device, found.inode};
}

// Describes the folder that is actually open, whatever its path names by now. The inspection fills
// its record from here for that reason.
WorkspaceResult<DirectoryIdentity> descriptor_directory_identity(int fd) {
  auto found = vorlith_platform::identity_of_fd(fd);
  if (!found)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectGitDirectory, found.error().value()));
  if (!S_ISDIR(found->mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  return DirectoryIdentity{found->device, found->inode};
}

// Empty text is accepted: the leading-slash test skips it and it has no components to refuse. It
// stands for the folder itself.
WorkspaceResult<std::string> validate_relative_path(std::string_view text) {
  if (text.size() > kMaxWorkspacePathBytes || text::has_control_byte(text) || (!text.empty() && text.front() == '/'))
    return std::unexpected(error(Kind::InvalidPath));
  for (const auto& c : split_components(text))
    if (c.kind != ComponentKind::Normal) return std::unexpected(error(Kind::InvalidPath));
  return std::string(text);
}

// For pointers that are a bare path, as in "commondir". The "gitdir: " prefix of a ".git" file is
// not handled here; the inspection strips that itself.
WorkspaceResult<std::string> parse_git_pointer(std::string_view bytes, std::string_view base) {
  if (!is_utf8(bytes)) return std::unexpected(error(Kind::UnsafeLink));
  auto value = pointer_value(bytes);
  if (!value) return std::unexpected(value.error());
  return absolute_or_joined(*value, base);
}

// ------------------------------------------------------------- inspection

namespace {

// Canonicalises a folder named by a pointer, keeps it out of private state
// and opens it against the identity it has now.
WorkspaceResult<std::pair<std::string, UniqueFd>> open_pointed_directory(std::string_view path,
                                                                          std::string_view internal_root) {
  // Resolving comes first because the private-state check must judge the real place, not a path
  // that reaches it through links.
  auto canonical = resolve_directory(path);
  if (!canonical) return std::unexpected(canonical.error());
  if (auto ok = check_private_state(*canonical, internal_root); !ok) return std::unexpected(ok.error());
  auto identity = directory_identity(*canonical);
  if (!identity) return std::unexpected(identity.error());
  // Opening with the identity just read ties the descriptor to that folder, should the path be
  // changed between the two calls.
  auto fd = open_grant_anchor(*canonical, identity->device, identity->inode);
  if (!fd) return std::unexpected(fd.error());
  return std::pair{std::move(*canonical), std::move(*fd)};
}

bool usable_record_path(const std::string& path) { return is_utf8(path) && validate_workspace_path(path).has_value(); }

}  // namespace

// Finding no repository is a success with a Missing marker, and then only the granted folder's
// descriptor is handed out. When one is found, the result also owns descriptors for the working
// root, the git folder and the common folder.
WorkspaceResult<GitRepositoryInspection> inspect_git_repository(std::string_view path, std::uint64_t anchor_device,
                                                                std::uint64_t anchor_inode,
                                                                std::string_view internal_root) {
  GitRepositoryInspection out;
  out.inspected_path = std::string(path);
  // The granted folder is opened against its stored anchor before any climbing, so a folder that
  // was replaced since the grant stops the inspection here.
  auto granted = open_grant_anchor(path, anchor_device, anchor_inode);
  if (!granted) return std::unexpected(granted.error());
  out.granted_folder = std::move(*granted);

  std::string current(path);
  std::string git_dir_path;
  // Holds the level being searched. When the loop ends with a find, it is the repository root and
  // later becomes working_root.
  UniqueFd level_fd;
  GitMarkerRecord marker = git_marker::Missing{};
  bool found = false;
  for (;;) {
    // Only the granted folder has a stored anchor; for the levels above, the present identity has
    // to serve.
    auto identity = directory_identity(current);
    if (!identity) return std::unexpected(identity.error());
    auto opened = open_grant_anchor(current, identity->device, identity->inode);
    if (!opened) return std::unexpected(opened.error());
    level_fd = std::move(*opened);

    // Any failure here, whether ".git" is absent, a file or a link, falls through to the metadata
    // read below, which sorts out the cases and reports the error.
    UniqueFd dot_git(::openat(level_fd.get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dot_git) {
      auto git_id = vorlith_platform::identity_of_fd(dot_git.get());
      if (!git_id)
        return std::unexpected(
            WorkspaceAuthorityError::io_errno(wlabels::kInspectGitDirectory, git_id.error().value()));
      if (!S_ISDIR(git_id->mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
      auto canonical = resolve_directory(join_path(current, ".git"));
      if (!canonical) return std::unexpected(canonical.error());
      // The canonical path is opened against the identity of the descriptor already held, so the
      // path that goes into the record belongs to the folder found at this level.
      auto git_fd = open_grant_anchor(*canonical, git_id->device, git_id->inode);
      if (!git_fd) return std::unexpected(git_fd.error());
      git_dir_path = std::move(*canonical);
      out.git_dir = std::move(*git_fd);
      marker = git_marker::Directory{git_id->device, git_id->inode};
      found = true;
      break;
    }

    auto file = read_git_metadata(level_fd.get(), ".git", kGitPointerFileLimit);
    if (!file) return std::unexpected(file.error());
    if (*file) {
      std::string_view bytes = (*file)->bytes;
      // The prefix "gitdir: " is 8 bytes long. A ".git" file without it ends the search with an
      // error; the climb does not go on past it.
      if (!is_utf8(bytes) || bytes.size() < 8 || bytes.substr(0, 8) != "gitdir: ")
        return std::unexpected(error(Kind::NotGitRepository));
      auto value = pointer_value(bytes.substr(8));
      if (!value) return std::unexpected(value.error());
      std::string pointed = absolute_or_joined(*value, current);
      // Checked as written and, inside open_pointed_directory, again after links are resolved, as
      // either form may lie in private state.
      if (auto ok = check_private_state(pointed, internal_root); !ok) return std::unexpected(ok.error());
      auto git_dir = open_pointed_directory(pointed, internal_root);
      if (!git_dir) return std::unexpected(git_dir.error());
      git_dir_path = std::move(git_dir->first);
      out.git_dir = std::move(git_dir->second);
      marker = git_marker::File{git_file_record(**file)};
      found = true;
      break;
    }

    auto parent = parent_path(current);
    // Stops at the top of the tree: from "/a/b" the levels are "/a/b", "/a" and "/", after which
    // there is no different parent to try.
    if (!parent || *parent == current || parent->empty()) break;
    current = std::move(*parent);
  }

  if (!found) {
    out.record = GitRepositoryRecord{};
    out.record.marker = git_marker::Missing{};
    return out;
  }

  GitRepositoryRecord& record = out.record;
  record.marker = std::move(marker);
  if (auto ok = check_private_state(current, internal_root); !ok) return std::unexpected(ok.error());
  auto root_identity = descriptor_directory_identity(level_fd.get());
  if (!root_identity) return std::unexpected(root_identity.error());
  record.repository_root_device = root_identity->device;
  record.repository_root_inode = root_identity->inode;

  // `current` came from `path` by dropping final components, so it should be a prefix:
  // "/w/repo/src" under "/w/repo" gives "src".
  auto relative = strip_path_prefix(path, current);
  if (!relative) return std::unexpected(error(Kind::UnsafeLink));
  if (!validate_relative_path(*relative) || !is_utf8(*relative)) return std::unexpected(error(Kind::InvalidPath));
  // Copied here because the next line moves the string away.
  record.repository_relative_path = *relative;
  out.relative_path = std::move(*relative);

  // For a ".git" folder this is the first such check; for a pointer file it repeats the one made
  // when the folder was opened.
  if (auto ok = check_private_state(git_dir_path, internal_root); !ok) return std::unexpected(ok.error());
  auto git_identity = descriptor_directory_identity(out.git_dir.get());
  if (!git_identity) return std::unexpected(git_identity.error());
  record.git_dir_device = git_identity->device;
  record.git_dir_inode = git_identity->inode;

  std::string common_dir_path;
  auto common_file = read_git_metadata(out.git_dir.get(), "commondir", kGitPointerFileLimit);
  if (!common_file) return std::unexpected(common_file.error());
  // Linked git worktrees keep a "commondir" file that names the shared git folder. Without one,
  // the git folder is its own common folder.
  if (!*common_file) {
    common_dir_path = git_dir_path;
    // Opened a second time so that git_dir and common_dir each own a descriptor and can be closed
    // independently.
    auto fd = open_grant_anchor(git_dir_path, git_identity->device, git_identity->inode);
    if (!fd) return std::unexpected(fd.error());
    out.common_dir = std::move(*fd);
  } else {
    // Relative to the git folder, not to the working root: "../.." in "/r/.git/worktrees/a" means
    // "/r/.git".
    auto pointed = parse_git_pointer((*common_file)->bytes, git_dir_path);
    if (!pointed) return std::unexpected(pointed.error());
    auto common = open_pointed_directory(*pointed, internal_root);
    if (!common) return std::unexpected(common.error());
    common_dir_path = std::move(common->first);
    out.common_dir = std::move(common->second);
    // Set only when the file exists, so the record also tells a repository with a "commondir" file
    // from one without.
    record.common_dir_marker = git_file_record(**common_file);
  }
  auto common_identity = descriptor_directory_identity(out.common_dir.get());
  if (!common_identity) return std::unexpected(common_identity.error());
  record.common_dir_device = common_identity->device;
  record.common_dir_inode = common_identity->inode;

  // All three paths are tested before the first goes into the record, and before the moves below
  // empty two of them.
  if (!usable_record_path(current) || !usable_record_path(git_dir_path) || !usable_record_path(common_dir_path))
    return std::unexpected(error(Kind::InvalidPath));
  record.repository_root_path = current;
  record.git_dir_path = std::move(git_dir_path);
  record.common_dir_path = std::move(common_dir_path);
  out.working_root = std::move(level_fd);
  return out;
}

// On success the caller gets freshly opened descriptors along with a record equal to the stored
// one. Since pointer files are recorded with time and hash, rewriting one makes the record differ.
WorkspaceResult<GitRepositoryInspection> recheck_git_repository(const RegisteredGitWorkspace& workspace) {
  auto fresh = inspect_git_repository(workspace.path, workspace.anchor_device, workspace.anchor_inode,
                                      workspace.internal_root);
  if (!fresh) return fresh;
  if (!(fresh->record == workspace.record)) return std::unexpected(error(Kind::UnsafeLink));
  return fresh;
}

// The id is a hash over a fixed sequence of fields. A change to their order, width or label gives
// existing workspaces other ids. The markers and internal_root are left out, so a rewritten
// pointer file keeps the id and is left for the recheck to notice.
RegisteredGitWorkspace git_workspace_id(std::string_view path, std::uint64_t anchor_device,
                                        std::uint64_t anchor_inode, GitRepositoryRecord record,
                                        std::string_view internal_root) {
  text::Sha256 h;
  // The length is spelled out because a view built from the bare literal would end before the NUL:
  // 24 visible bytes and the NUL make 25.
  h.update(std::string_view("vorlith-git-workspace-v1\0", 25));
  h.update(path);
  h.update_u64_le(anchor_device);
  h.update_u64_le(anchor_inode);
  h.update(record.repository_root_path);
  h.update_u64_le(record.repository_root_device);
  h.update_u64_le(record.repository_root_inode);
  // The leading byte keeps an absent path apart from an empty one: "\0" alone against "\1"
  // followed by nothing.
  if (record.repository_relative_path) {
    h.update(std::string_view("\1", 1));
    h.update(*record.repository_relative_path);
  } else {
    h.update(std::string_view("\0", 1));
  }
  h.update(record.git_dir_path);
  h.update_u64_le(record.git_dir_device);
  h.update_u64_le(record.git_dir_inode);
  h.update(record.common_dir_path);
  h.update_u64_le(record.common_dir_device);
  h.update_u64_le(record.common_dir_inode);
  RegisteredGitWorkspace out;
  out.path = std::string(path);
  out.workspace_id = h.hex_digest();
  // Moved only now, after the hash has read its fields.
  out.record = std::move(record);
  out.internal_root = std::string(internal_root);
  out.anchor_device = anchor_device;
  out.anchor_inode = anchor_inode;
  return out;
}

// Each failure gives the same answer, so the caller cannot learn from it whether the lock, the
// path, the grant or the repository was the cause.
std::expected<RegisteredGitWorkspace, std::string_view> check_workspace_grant(
    const WorkspaceAuthoritySnapshot& authority, std::string_view path) {
  auto denied = std::unexpected(kWorkspaceNotGranted);
  // The test for a lock comes first, as the owner check dereferences it.
  if (!authority.lock || !verify_workspace_lock_owner(authority.layout.profile_root(), *authority.lock)) return denied;
  auto checked = validate_workspace_path(path);
  if (!checked) return denied;
  const GrantRecord* grant = nullptr;
  for (const auto& g : authority.registry.grants) {
    // Only a git_mutation grant for this very path counts; a grant on a folder above it does not
    // cover it.
    if (g.kind == GrantKind::git_mutation && same_path(g.path, *checked)) {
      grant = &g;
      break;
    }
  }
  if (!grant || !grant->git_repository) return denied;
  // The id is computed from the record stored with the grant. The recheck then has to find an
  // equal record, so the id still fits when the fresh one takes its place.
  auto registered =
      git_workspace_id(grant->path, grant->anchor_device, grant->anchor_inode, *grant->git_repository, authority.internal_root);
  auto fresh = recheck_git_repository(registered);
  if (!fresh) return denied;
  registered.record = std::move(fresh->record);
  return registered;
}

}  // namespace vorlith_persistence::profile
