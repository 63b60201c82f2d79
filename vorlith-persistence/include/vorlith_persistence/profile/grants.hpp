#pragma once
// The workspace grant registry: the folders and files the user granted,
// kept in "workspace-grants-v1.json" in the profile root, and the
// in-memory authority that holds it for the life of the host.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_core/record_tagged.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"
#include "vorlith_persistence/profile/workspace_error.hpp"

namespace vorlith_persistence::profile {

inline constexpr std::string_view kGrantRegistryFile = "workspace-grants-v1.json";
inline constexpr std::size_t kMaxGrants = 256;
inline constexpr std::size_t kMaxRegistryBytes = 524'288;

// In sorting order.
enum class GrantKind { directory_read, git_mutation, file_read, file_write };

// The recorded state of one small file.
struct GitFileRecord {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::string sha256;
  bool operator==(const GitFileRecord&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<GitFileRecord>(
        "GitFileRecord", r::UnknownKeys::Reject, r::field("device", &GitFileRecord::device),
        r::field("inode", &GitFileRecord::inode), r::field("size", &GitFileRecord::size),
        r::field("modified_seconds", &GitFileRecord::modified_seconds),
        r::field("modified_nanoseconds", &GitFileRecord::modified_nanoseconds),
        r::field("sha256", &GitFileRecord::sha256));
    return d;
  }
};

// What the ".git" entry of a repository root is.
namespace git_marker {
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct Directory {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Directory&) const = default;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe_variant<Directory>("GitMarkerRecord::Directory", r::UnknownKeys::Skip,
                                                         r::field("device", &Directory::device),
                                                         r::field("inode", &Directory::inode));
    return d;
  }
};
struct File {
  GitFileRecord file;
  bool operator==(const File&) const = default;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d =
        r::describe_variant<File>("GitMarkerRecord::File", r::UnknownKeys::Skip, r::field("file", &File::file));
    return d;
  }
};
}  // namespace git_marker

using GitMarkerRecord = std::variant<git_marker::Missing, git_marker::Directory, git_marker::File>;

}  // namespace vorlith_persistence::profile

template <>
struct vorlith_core::record::EnumNames<vorlith_persistence::profile::GrantKind> {
  using K = vorlith_persistence::profile::GrantKind;
  static constexpr std::string_view name = "GrantKind";
  static constexpr std::array<std::pair<std::string_view, K>, 4> variants{{
      {"directory_read", K::directory_read},
      {"git_mutation", K::git_mutation},
      {"file_read", K::file_read},
      {"file_write", K::file_write},
  }};
};

template <>
struct vorlith_core::record::TaggedEnum<vorlith_persistence::profile::GitMarkerRecord> {
  static const auto& tagged_description() {
    namespace r = vorlith_core::record;
    namespace m = vorlith_persistence::profile::git_marker;
    static const auto d = r::describe_tagged<vorlith_persistence::profile::GitMarkerRecord>(
        "GitMarkerRecord", "kind", r::unit_variant<m::Missing>("missing"), r::struct_variant<m::Directory>("directory"),
        r::struct_variant<m::File>("file"));
    return d;
  }
};

namespace vorlith_persistence::profile {

// The identity of a registered Git workspace.
struct GitRepositoryRecord {
  GitMarkerRecord marker;
  std::string repository_root_path;
  std::uint64_t repository_root_device = 0;
  std::uint64_t repository_root_inode = 0;
  std::optional<std::string> repository_relative_path;
  std::string git_dir_path;
  std::uint64_t git_dir_device = 0;
  std::uint64_t git_dir_inode = 0;
  std::string common_dir_path;
  std::uint64_t common_dir_device = 0;
  std::uint64_t common_dir_inode = 0;
  std::optional<GitFileRecord> common_dir_marker;
  bool operator==(const GitRepositoryRecord&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using G = GitRepositoryRecord;
    static const auto d = r::describe<G>(
        "GitRepositoryRecord", r::UnknownKeys::Reject, r::field("marker", &G::marker),
        r::field("repository_root_path", &G::repository_root_path),
        r::field("repository_root_device", &G::repository_root_device),
        r::field("repository_root_inode", &G::repository_root_inode),
        r::field("repository_relative_path", &G::repository_relative_path),
        r::field("git_dir_path", &G::git_dir_path), r::field("git_dir_device", &G::git_dir_device),
        r::field("git_dir_inode", &G::git_dir_inode), r::field("common_dir_path", &G::common_dir_path),
        r::field("common_dir_device", &G::common_dir_device), r::field("common_dir_inode", &G::common_dir_inode),
        r::omit_if_absent(r::field("common_dir_marker", &G::common_dir_marker)));
    return d;
  }
};

struct GrantRecord {
  GrantKind kind = GrantKind::directory_read;
  std::string path;
  std::uint64_t anchor_device = 0;
  std::uint64_t anchor_inode = 0;
  std::optional<GitRepositoryRecord> git_repository;
  bool operator==(const GrantRecord&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<GrantRecord>(
        "GrantRecord", r::UnknownKeys::Reject, r::field("kind", &GrantRecord::kind),
        r::field("path", &GrantRecord::path), r::field("anchor_device", &GrantRecord::anchor_device),
        r::field("anchor_inode", &GrantRecord::anchor_inode),
        r::omit_if_absent(r::field("git_repository", &GrantRecord::git_repository)));
    return d;
  }
};

class WorkspaceAuthority;

struct GrantRegistry {
  std::uint32_t version = 1;
  std::vector<GrantRecord> grants;
  bool operator==(const GrantRegistry&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<GrantRegistry>("GrantRegistry", r::UnknownKeys::Reject,
                                                     r::field("version", &GrantRegistry::version),
                                                     r::field("grants", &GrantRegistry::grants));
    return d;
  }

  // Inserts `record` (replacing any grant of the same kind and path), sorts
  // the grants and rewrites the registry file. From the insertion on the
  // record stays in memory, also when the file cannot be written.
  static WorkspaceResult<void> persist(WorkspaceAuthority& authority, const RuntimeLock& lock, GrantRecord record);
};

// The registry file's text: two-space indented, members in declared order.
std::string registry_text(const GrantRegistry& registry);
// Strict reading of the registry file's text (whatever spacing and member
// order); the error is the reader's, for logs.
vorlith_core::json::Result<GrantRegistry> parse_registry(std::string_view text);

// A copy of the authority's state that a worker takes into its thread:
// read-only, with its own reference to the runtime lock.
struct WorkspaceAuthoritySnapshot {
  ProfileLayout layout;
  std::string internal_root;
  GrantRegistry registry;
  SharedRuntimeLock lock;
};

// The grants of one running host profile.
class WorkspaceAuthority {
 public:
  WorkspaceAuthority(ProfileLayout layout, std::string internal_root, GrantRegistry registry)
      : layout_(std::move(layout)), internal_root_(std::move(internal_root)), registry_(std::move(registry)) {}

  const ProfileLayout& layout() const { return layout_; }
  // The data root resolved through the file system at load: no grant may
  // lie inside it or contain it.
  const std::string& internal_root() const { return internal_root_; }
  const GrantRegistry& registry() const { return registry_; }
  const std::vector<GrantRecord>& grants() const { return registry_.grants; }

  // An independent copy for a worker thread, holding `lock` as well.
  WorkspaceAuthoritySnapshot copy_for_worker(SharedRuntimeLock lock) const {
    return WorkspaceAuthoritySnapshot{layout_, internal_root_, registry_, std::move(lock)};
  }

 private:
  friend struct GrantRegistry;
  ProfileLayout layout_;
  std::string internal_root_;
  GrantRegistry registry_;
};

// The grants and profile root that the workspace readers consult: the
// router's authority or a worker's copy of it.
struct AuthorityView {
  const std::filesystem::path& profile_root;
  const std::string& internal_root;
  const std::vector<GrantRecord>& grants;

  AuthorityView(const WorkspaceAuthority& authority)  // NOLINT: either form is accepted as is
      : profile_root(authority.layout().profile_root()),
        internal_root(authority.internal_root()),
        grants(authority.grants()) {}
  AuthorityView(const WorkspaceAuthoritySnapshot& snapshot)  // NOLINT
      : profile_root(snapshot.layout.profile_root()),
        internal_root(snapshot.internal_root),
        grants(snapshot.registry.grants) {}
};

// The workspace authority's proof of authority: the held lock must be the
// "runtime.lock" of `profile_root` (paths compared component by component).
WorkspaceResult<void> verify_workspace_lock_owner(const std::filesystem::path& profile_root, const RuntimeLock& lock);

// Reads the registry at the handshake; an absent file gives an empty
// registry. Content that cannot be used (not the format, over the size
// limit, a grant that fails its checks) is copied aside as
// "workspace-grants-v1.json.corrupt.{sha256}", replaced by an empty
// registry and logged; the load goes on without grants. A link or another
// non-regular file in its place still fails the load.
WorkspaceResult<WorkspaceAuthority> load_workspace_grants(ProfileLayout layout, const RuntimeLock& lock);

}  // namespace vorlith_persistence::profile

