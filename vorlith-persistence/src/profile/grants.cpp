/*
 * Loads, checks and saves the record of which workspace folders a profile has been granted.
 * Loading confirms that the caller's lock belongs to this profile, prepares the directories, then
 * reads the registry file and either accepts it whole or sets it aside and carries on with an
 * empty one. Persisting repeats the lock check, puts the new record into the authority's in-memory
 * list and writes the whole list out again. Both paths apply the same count and byte limits, so a
 * saved registry is not rejected for its size on the next start.
 */
#include "vorlith_persistence/profile/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "profile/sys.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_persistence/profile_store.hpp"
#include "profile/workspace_labels.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace vorlith_persistence::profile {

namespace fs = std::filesystem;
using Kind = WorkspaceAuthorityError::Kind;

std::string registry_text(const GrantRegistry& registry) { return vorlith_core::record::to_pretty_text(registry); }

vorlith_core::json::Result<GrantRegistry> parse_registry(std::string_view text) {
  return vorlith_core::record::from_text<GrantRegistry>(text);
}

// Holding some lock is not enough, since it may belong to another profile. For a profile root of
// /a/b/c only a lock whose path is /a/b/c/runtime.lock passes.
WorkspaceResult<void> verify_workspace_lock_owner(const fs::path& profile_root, const RuntimeLock& lock) {
  fs::path expected = profile_root / "runtime.lock";
  if (!same_path(expected.native(), lock.path().native()))
    return std::unexpected(WorkspaceAuthorityError::of(Kind::NotLockOwner));
  return {};
}

namespace {

constexpr std::string_view kLogTarget = "vorlith_persistence::grants";

// Why a decoded registry cannot be used, or nothing when it can.
std::optional<std::string> registry_fault(const GrantRegistry& registry, std::string_view internal_root) {
  if (registry.version != 1) return fmt::format("version {} is not supported", registry.version);
  if (registry.grants.size() > kMaxGrants)
    return fmt::format("{} grants exceed the limit of {}", registry.grants.size(), kMaxGrants);
  for (std::size_t i = 0; i < registry.grants.size(); ++i) {
    const auto& grant = registry.grants[i];
    // The prefix test runs both ways, because a granted folder may neither lie inside the internal
    // root nor contain it. With an internal root of /home/u/app, both /home/u/app/x and /home/u
    // are refused while /home/u/src passes. The last clause demands a git repository for
    // git_mutation grants and forbids one for other kinds.
    bool valid = validate_workspace_path(grant.path).has_value() &&
                 !path_starts_with(grant.path, internal_root) && !path_starts_with(internal_root, grant.path) &&
                 grant.anchor_device != 0 && grant.anchor_inode != 0 &&
                 (grant.kind == GrantKind::git_mutation) == grant.git_repository.has_value();
    // One bad entry condemns the whole registry; the index in the message counts from zero.
    if (!valid) return fmt::format("grant {} is invalid", i);
  }
  return std::nullopt;
}

// A Profile error that carries no payload falls through to InvalidRegistry, as does each kind not
// tested here.
WorkspaceAuthorityError from_store(ProfileStoreError error) {
  if (error.kind == ProfileStoreError::Kind::Profile && error.profile)
    return WorkspaceAuthorityError::from(std::move(*error.profile));
  if (error.kind == ProfileStoreError::Kind::Io)
    return WorkspaceAuthorityError::io(wlabels::kFilesystemOperation, std::move(error.io));
  return WorkspaceAuthorityError::of(Kind::InvalidRegistry);
}

// A registry that cannot be used would otherwise refuse every start of this
// profile: its bytes are kept beside it for inspection, and an empty
// registry takes its place so the user can grant folders again.
WorkspaceResult<void> set_aside_invalid_registry(const ProfileLayout& layout, int fd, std::string_view fault) {
  // The copy has to succeed before the write below, which replaces the registry under its own
  // name; a failed copy returns before that happens.
  auto copy = profile_store::quarantine_invalid_file(layout, kGrantRegistryFile, fd);
  if (!copy) return std::unexpected(from_store(std::move(copy.error())));
  if (auto ok = write_private_file(layout, kGrantRegistryFile, registry_text(GrantRegistry{})); !ok)
    return std::unexpected(WorkspaceAuthorityError::from(std::move(ok.error())));
  vorlith_core::log::warn(kLogTarget, "[workspace] set aside invalid workspace grant registry as {}: {}", *copy, fault);
  return {};
}

}  // namespace

WorkspaceResult<WorkspaceAuthority> load_workspace_grants(ProfileLayout layout, const RuntimeLock& lock) {
  if (auto ok = verify_workspace_lock_owner(layout.profile_root(), lock); !ok) return std::unexpected(ok.error());
  if (auto ok = ensure_profile_layout(layout); !ok) return std::unexpected(WorkspaceAuthorityError::from(ok.error()));

  char resolved[PATH_MAX];
  // realpath fails on a path that does not exist, so this must follow ensure_profile_layout.
  // Resolving symlinks gives registry_fault the real location to compare grants with.
  if (!::realpath(layout.data_root().c_str(), resolved))
    return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kResolveInternalRoot, errno));
  std::string internal_root(resolved);

  GrantRegistry registry;
  auto opened = open_existing_private_file(layout, kGrantRegistryFile);
  if (!opened) return std::unexpected(WorkspaceAuthorityError::from(std::move(opened.error())));
  // A missing registry is not an error: the inner optional is empty and the authority starts
  // without grants.
  if (*opened) {
    UniqueFd fd = std::move(**opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kFilesystemOperation, errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Failed system calls return an error and leave the registry alone. Only a problem with the
    // content fills this in and leads to the file being set aside.
    std::optional<std::string> fault;
    if (size > kMaxRegistryBytes) {
      fault = fmt::format("{} bytes exceed the limit of {} bytes", size, kMaxRegistryBytes);
    } else {
      std::string bytes;
      bytes.reserve(static_cast<std::size_t>(size) + 1);
      // The file can grow after fstat, so the read allows one byte beyond the limit. Getting that
      // extra byte proves the file is too large without reading the rest.
      if (int e = sys::read_up_to(fd.get(), bytes, kMaxRegistryBytes + 1); e != 0)
        return std::unexpected(WorkspaceAuthorityError::io_errno(wlabels::kFilesystemOperation, e));
      if (bytes.size() > kMaxRegistryBytes) {
        fault = fmt::format("more than {} bytes", kMaxRegistryBytes);
      } else if (auto parsed = parse_registry(bytes); !parsed) {
        fault = parsed.error().display();
      } else {
        fault = registry_fault(*parsed, internal_root);
        // Filled only when no fault was found, so after a set-aside it still equals the empty
        // registry that was written to disk.
        if (!fault) registry = std::move(*parsed);
      }
    }
    if (fault) {
      if (auto ok = set_aside_invalid_registry(layout, fd.get(), *fault); !ok) return std::unexpected(ok.error());
    }
  }
  return WorkspaceAuthority(std::move(layout), std::move(internal_root), std::move(registry));
}

WorkspaceResult<void> GrantRegistry::persist(WorkspaceAuthority& authority, const RuntimeLock& lock,
                                             GrantRecord record) {
  if (auto ok = verify_workspace_lock_owner(authority.layout().profile_root(), lock); !ok) return ok;
  auto& grants = authority.registry_.grants;
  auto same = [&](const GrantRecord& g) { return g.kind == record.kind && g.path == record.path; };
  // Loading does not reject duplicate entries, so several may match; all of them are counted here
  // and erased below.
  auto replaced = static_cast<std::size_t>(std::count_if(grants.begin(), grants.end(), same));
  // Replacing a grant must work even when the list is full. At the limit, granting the same kind
  // and path again leaves one slot free and passes, while a new path is refused.
  if (grants.size() - replaced >= kMaxGrants) return std::unexpected(WorkspaceAuthorityError::of(Kind::GrantLimit));
  // Must run before the push, because the predicate refers to record, whose path is moved away
  // there.
  std::erase_if(grants, same);
  grants.push_back(std::move(record));
  // Ordering by path and then kind makes the saved text independent of the order in which folders
  // were granted.
  std::stable_sort(grants.begin(), grants.end(), [](const GrantRecord& a, const GrantRecord& b) {
    if (a.path != b.path) return a.path < b.path;
    return static_cast<int>(a.kind) < static_cast<int>(b.kind);
  });

  std::string text = registry_text(authority.registry_);
  // Long paths can pass the byte limit while the count is still allowed. Loading would set such a
  // file aside, so it is refused before being written.
  if (text.size() > kMaxRegistryBytes) return std::unexpected(WorkspaceAuthorityError::of(Kind::GrantLimit));
  if (auto ok = write_private_file(authority.layout(), kGrantRegistryFile, text); !ok)
    return std::unexpected(WorkspaceAuthorityError::from(std::move(ok.error())));
  return {};
}

}  // namespace vorlith_persistence::profile
