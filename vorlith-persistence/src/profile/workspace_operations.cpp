/*
 * Carries out the workspace requests: recording grants for save targets, dropped paths and Git
 * folders, then listing, reading and saving under those grants, and preparing a demo folder. Each
 * operation first has the runtime lock's owner verified, then validates the path, and only then
 * touches the file system. Grants tie a path to the device and inode of an anchor folder, and
 * later operations pass these recorded numbers to the code that opens or publishes. Operations
 * that add a grant take the authority as mutable and finish through `GrantRegistry::persist`; the
 * others work on an `AuthorityView`.
 */
#include "vorlith_persistence/profile/workspace_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>

#include "platform/file_identity.hpp"
#include "profile/sys.hpp"
#include "profile/text.hpp"
#include "profile/workspace_errors.hpp"
#include "profile/workspace_labels.hpp"
#include "vorlith_persistence/profile/granted_files.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_persistence::profile {

using Kind = WorkspaceAuthorityError::Kind;

namespace {

WorkspaceResult<void> verify_owner(const WorkspaceAuthority& authority, const RuntimeLock& lock) {
  return verify_workspace_lock_owner(authority.layout().profile_root(), lock);
}

// The views point at string literals. A non-empty `folder` must also be listed in `kDemoChildren`,
// because the files are published after those folders have been made and nothing else here creates
// one.
struct DemoFile {
  std::string_view folder;  // empty: the demo folder itself
  std::string_view name;
  std::string_view contents;
};

// Created in this order, directly below the demo folder. No demo file goes into "public", so this
// code puts nothing there.
constexpr std::array<std::string_view, 4> kDemoChildren{"app", "components", "lib", "public"};

constexpr std::array<DemoFile, 5> kDemoFiles{{
    {"", "README.md",
     "# Vorlith Demo Workspace\n\nThis is a disposable demo project used to showcase the canvas workflow.\n"},
    {"", "package.json",
     "{\n  \"name\": \"vorlith-demo-workspace\",\n  \"private\": true,\n  \"version\": \"0.0.0\"\n}\n"},
    {"app", "page.tsx", "export default function DemoPage() {\n  return <main>Vorlith demo workspace</main>;\n}\n"},
    {"components", "Hero.tsx", "export function Hero() {\n  return <section>Demo hero component</section>;\n}\n"},
    {"lib", "demo.ts", "export const demoMessage = 'Hello from the Vorlith demo workspace';\n"},
}};

// An unset or empty TMPDIR falls back to /tmp. Resolving the root first means that the private
// state check and the grant both see the real location: on macOS, /tmp becomes /private/tmp. The
// buffer needs PATH_MAX bytes, as `realpath` gets no size to check against.
WorkspaceResult<std::string> temporary_root() {
  const char* configured = std::getenv("TMPDIR");
  std::string root = configured && *configured ? configured : "/tmp";
  char resolved[PATH_MAX];
  if (!::realpath(root.c_str(), resolved))
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kResolveTemporaryRoot, errno));
  return std::string(resolved);
}

// The demo folder must be ours: in a shared temporary folder another user
// could have made the name first.
WorkspaceResult<void> ensure_demo_directory(const std::string& demo) {
  struct stat st {};
  // `lstat` looks at the name itself, so a link is refused here even if it leads to a folder we
  // own.
  if (::lstat(demo.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(error(Kind::UnsafeLink));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(error(Kind::NotFileOrDirectory));
    return {};
  }
  // Only a missing name may lead to creation; any other failure, such as denied access, is
  // reported.
  if (errno != ENOENT) return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectDemoDirectory, errno));
  // EEXIST means that the name appeared after the first `lstat`. That is no error yet: the second
  // `lstat` below decides whether what is there now can be used.
  if (::mkdir(demo.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kCreateDemoDirectory, errno));
  if (::lstat(demo.c_str(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectDemoDirectory, errno));
  // A link fails the directory test too, since `lstat` does not follow it. Both a wrong type and a
  // wrong owner count as UnsafeLink at this point, because the name was absent a moment ago.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(error(Kind::UnsafeLink));
  return {};
}

// Hardens the folder through a descriptor that refuses a link and takes
// its identity from that same descriptor, so the folder whose mode was set
// is the one the anchor check later accepts.
WorkspaceResult<DirectoryIdentity> harden_demo_directory(const std::string& demo) {
  UniqueFd fd(::open(demo.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Also tightens a folder left from an earlier run: mode 0755 becomes 0700, which `mkdir` would
  // not do for an existing name.
  if (!fd || sys::retry_eintr([&] { return ::fchmod(fd.get(), 0700); }) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kHardenDemoDirectory, errno));
  auto found = vorlith_platform::identity_of_fd(fd.get());
  if (!found)
    return std::unexpected(
        WorkspaceAuthorityError::io_errno(wlabels::kInspectDirectoryIdentity, found.error().value()));
  if (!S_ISDIR(found->mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  return DirectoryIdentity{found->device, found->inode};
}

// Makes one child folder relative to the open demo folder, so a change to the demo path in between
// cannot redirect it. An existing child is accepted at first; it is then opened without following
// a link, and owner and mode are handled through that descriptor. The owner test comes before
// `fchmod`, so a folder of another user is refused rather than altered.
WorkspaceResult<void> ensure_demo_child(int demo_fd, std::string_view name) {
  std::string owned(name);
  if (::mkdirat(demo_fd, owned.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kCreateDemoChildDirectory, errno));
  auto child = open_child_directory(demo_fd, name);
  if (!child) return std::unexpected(child.error());
  struct stat st {};
  if (::fstat(child->get(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectDemoChildDirectory, errno));
  if (st.st_uid != ::geteuid()) return std::unexpected(error(Kind::UnsafeLink));
  if (sys::retry_eintr([&] { return ::fchmod(child->get(), 0700); }) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kHardenDemoChildDirectory, errno));
  return {};
}

}  // namespace

// Grants writing to one file that need not exist yet. Since a missing file has no inode to record,
// the grant is anchored to its parent folder, whose links are resolved before the target path is
// rebuilt from it.
WorkspaceResult<GrantedPath> register_save_target(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                                  std::string_view path) {
  if (auto ok = verify_owner(authority, lock); !ok) return std::unexpected(ok.error());
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  auto split = split_parent_and_name(*checked);
  if (!split) return std::unexpected(split.error());
  auto parent = resolve_directory(split->parent);
  if (!parent) return std::unexpected(parent.error());
  // The test is on the parent and works in both directions: with the internal root at
  // /data/app/private, saving /data/app/notes.txt is refused, because /data/app contains that
  // root.
  if (auto ok = check_private_state(*parent, authority.internal_root()); !ok) return std::unexpected(ok.error());

  std::string target = join_path(*parent, split->name);
  struct stat st {};
  // ENOENT is the normal case of a new file. An existing target must be a regular file, and a link
  // is refused rather than followed.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(error(Kind::UnsafeLink));
    if (!S_ISREG(st.st_mode)) return std::unexpected(error(Kind::NotFileOrDirectory));
  } else if (errno != ENOENT) {
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectSaveTarget, errno));
  }

  auto anchor = directory_identity(*parent);
  if (!anchor) return std::unexpected(anchor.error());
  // Validated again because resolving the parent can make the path longer than the one first
  // checked, and because the first check does not cover UTF-8.
  auto text = validate_workspace_path_bytes(target);
  if (!text) return std::unexpected(text.error());
  // Takes a copy of the text; the original is moved into the result only after `persist` has
  // succeeded.
  GrantRecord record{GrantKind::file_write, *text, anchor->device, anchor->inode, std::nullopt};
  if (auto ok = GrantRegistry::persist(authority, lock, std::move(record)); !ok) return std::unexpected(ok.error());
  return GrantedPath{std::move(*text), false};
}

// Chooses the kind of grant from what is on disk, as the caller does not say whether a file or a
// folder was dropped. The grant functions look at the path again themselves, so a change after
// this `lstat` meets their own checks.
WorkspaceResult<GrantedPath> register_dropped_path(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                                   std::string_view path) {
  if (auto ok = verify_owner(authority, lock); !ok) return std::unexpected(ok.error());
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  struct stat st {};
  if (::lstat(checked->c_str(), &st) != 0)
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kInspectDroppedPath, errno));
  if (S_ISDIR(st.st_mode)) return grant_directory(authority, lock, *checked);
  if (S_ISLNK(st.st_mode)) return std::unexpected(error(Kind::UnsafeLink));
  if (S_ISREG(st.st_mode)) return grant_opened_file(authority, lock, *checked);
  return std::unexpected(error(Kind::NotFileOrDirectory));
}

// Adds a `git_mutation` grant to a folder that already has a directory grant. The order matters:
// the present identity is compared with the granted one before the repository is inspected, and
// the new grant is stored only when the inspection succeeds.
WorkspaceResult<RegisteredGitWorkspace> register_git_workspace(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                                               std::string_view path) {
  if (auto ok = verify_owner(authority, lock); !ok) return std::unexpected(ok.error());
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  auto canonical = resolve_directory(*checked);
  if (!canonical) return std::unexpected(canonical.error());
  if (auto ok = check_private_state(*canonical, authority.internal_root()); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_workspace_path_bytes(*canonical); !ok) return std::unexpected(ok.error());

  auto identity = directory_identity(*canonical);
  if (!identity) return std::unexpected(identity.error());
  // Looked up by the resolved path, so the grant must have been stored in that form, as
  // `grant_directory` does. The pointer is last read before `persist`, which receives the
  // authority as mutable.
  const GrantRecord* grant = find_exact_directory_grant(authority.grants(), *canonical);
  if (!grant) return std::unexpected(error(Kind::NotGranted));
  // The folder at the granted path must still be the one the user granted.
  if (grant->anchor_device != identity->device || grant->anchor_inode != identity->inode)
    return std::unexpected(error(Kind::UnsafeLink));

  GitRepositoryRecord record;
  {
    // The inspection ends with this block, before the grant is persisted; only its record is kept.
    auto inspection = inspect_git_repository(*canonical, identity->device, identity->inode, authority.internal_root());
    if (!inspection) return std::unexpected(inspection.error());
    record = std::move(inspection->record);
  }
  // `record` is copied here because the returned workspace id still needs it below.
  GrantRecord mutation{GrantKind::git_mutation, *canonical, identity->device, identity->inode, record};
  if (auto ok = GrantRegistry::persist(authority, lock, std::move(mutation)); !ok) return std::unexpected(ok.error());
  return git_workspace_id(*canonical, identity->device, identity->inode, std::move(record), authority.internal_root());
}

// Lists a folder lying at or below a granted one. The entry paths are built on the path that the
// caller asked for, while the folder itself is reached from the grant's anchor. Links are left out
// of the result and do not make the listing fail.
WorkspaceResult<std::vector<GrantedDirectoryEntry>> list_workspace_directory(AuthorityView authority,
                                                                             const RuntimeLock& lock,
                                                                             std::string_view path) {
  if (auto ok = verify_workspace_lock_owner(authority.profile_root, lock); !ok) return std::unexpected(ok.error());
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  auto covering = find_covering_grant(authority.grants, *checked);
  if (!covering) return std::unexpected(covering.error());
  const GrantRecord& grant = *covering->grant;
  auto fd = open_granted_directory(grant.path, covering->remaining, grant.anchor_device, grant.anchor_inode);
  if (!fd) return std::unexpected(fd.error());
  auto entries = list_granted_directory(fd->get(), *checked, false);
  if (!entries) return entries;
  // The total does not depend on order, so an oversized listing is refused before any time is
  // spent on sorting.
  if (auto ok = check_listing_budget(*entries); !ok) return std::unexpected(ok.error());
  sort_directory_entries(*entries);
  return entries;
}

WorkspaceResult<std::string> read_workspace_text_file(AuthorityView authority, const RuntimeLock& lock,
                                                      std::string_view path) {
  auto bytes = read_workspace_file(authority, lock, path, kWorkspaceTextReadLimit);
  if (!bytes) return bytes;
  // The test covers the complete contents, so a caller gets either all of the text or an error,
  // never a part of it.
  if (!is_utf8(*bytes)) return std::unexpected(error(Kind::NotUtf8));
  return bytes;
}

// Saving needs a `file_write` grant for this very path; a directory grant that covers it is not
// enough, as those have another kind and are passed over.
WorkspaceResult<void> save_workspace_text_file(AuthorityView authority, const RuntimeLock& lock, std::string_view path,
                                               std::string_view contents) {
  if (auto ok = verify_workspace_lock_owner(authority.profile_root, lock); !ok) return std::unexpected(ok.error());
  auto checked = validate_workspace_path(path);
  if (!checked) return std::unexpected(checked.error());
  const GrantRecord* grant = nullptr;
  for (const auto& candidate : authority.grants) {
    if (candidate.kind == GrantKind::file_write && same_path(candidate.path, *checked)) {
      grant = &candidate;
      break;
    }
  }
  if (!grant) return std::unexpected(error(Kind::NotGranted));
  // Parent and name come from the stored grant, not from the caller's spelling, so that they
  // belong to the anchor numbers passed along with them.
  auto split = split_parent_and_name(grant->path);
  if (!split) return std::unexpected(split.error());
  return publish_workspace_file(split->parent, split->name, grant->anchor_device, grant->anchor_inode, contents);
}

// The same profile root gives the same name every time, so a later run finds its folder again,
// while other profiles practically get their own. Sixteen hexadecimal digits keep 64 bits of the
// digest, and the whole name is 39 characters long.
std::string demo_workspace_name(const std::filesystem::path& profile_root) {
  return "vorlith-demo-workspace-" + text::sha256_hex(profile_root.native()).substr(0, 16);
}

// Can be repeated: existing folders are checked and reused, the files are published anew, and the
// read grant comes last. If a step fails, no grant is made, but folders and files created up to
// then stay on disk.
WorkspaceResult<GrantedPath> ensure_demo_workspace(WorkspaceAuthority& authority, const RuntimeLock& lock) {
  if (auto ok = verify_owner(authority, lock); !ok) return std::unexpected(ok.error());
  auto root = temporary_root();
  if (!root) return std::unexpected(root.error());
  std::string demo = join_path(*root, demo_workspace_name(authority.layout().profile_root()));
  // Done while nothing has been created yet, so a refused location leaves no trace.
  if (auto ok = check_private_state(demo, authority.internal_root()); !ok) return std::unexpected(ok.error());

  if (auto ok = ensure_demo_directory(demo); !ok) return std::unexpected(ok.error());
  auto identity = harden_demo_directory(demo);
  if (!identity) return std::unexpected(identity.error());
  {
    // Reopens the path and requires the identity just hardened, so a folder swapped in between
    // ends in an error before any child is made. The descriptor is needed for the children only.
    auto demo_fd = open_grant_anchor(demo, identity->device, identity->inode);
    if (!demo_fd) return std::unexpected(demo_fd.error());
    for (auto child : kDemoChildren)
      if (auto ok = ensure_demo_child(demo_fd->get(), child); !ok) return std::unexpected(ok.error());
    for (const auto& file : kDemoFiles) {
      // Files at the top are tied to the demo folder's device and inode; the others name their
      // child folder, which the loop above has made.
      auto published = file.folder.empty()
                           ? publish_workspace_file(demo, file.name, identity->device, identity->inode, file.contents)
                           : publish_into_directory(demo, file.folder, file.name, file.contents);
      if (!published) return std::unexpected(published.error());
    }
  }
  // The temporary root comes from the environment and may hold bytes that are not UTF-8, which a
  // grant cannot store.
  auto text = validate_workspace_path_bytes(demo);
  if (!text) return std::unexpected(text.error());
  return grant_directory(authority, lock, *text);
}

}  // namespace vorlith_persistence::profile
