/*
 * Names the step that failed when a workspace operation hits a system error. Callers pass one of
 * these constants together with `errno` to build an Io error, and the display text places it in
 * the middle of a sentence, so each is a lower-case verb phrase without punctuation. The views
 * refer to string literals, which live for the whole program.
 */
#pragma once
// Operation labels of the workspace authority's Io errors, shown as
// "workspace {} failed".
#include <string_view>

namespace vorlith_persistence::profile::wlabels {
inline constexpr std::string_view kResolveInternalRoot = "resolve internal root";
inline constexpr std::string_view kFilesystemOperation = "filesystem operation";
// `resolve_directory` uses this for its `lstat` and the next label for `realpath`, which tells a
// missing folder from one that fails to resolve.
inline constexpr std::string_view kInspectDirectory = "inspect directory";
inline constexpr std::string_view kResolveDirectory = "resolve directory";
inline constexpr std::string_view kInspectOpenedFile = "inspect opened file";
inline constexpr std::string_view kOpenGrantAnchor = "open grant anchor";
// The anchor was opened, but reading its device and inode failed; a mismatch in identity is an
// UnsafeLink error instead.
inline constexpr std::string_view kInspectGrantAnchor = "inspect grant anchor";
inline constexpr std::string_view kOpenGrantedDirectory = "open granted directory";
inline constexpr std::string_view kDuplicateGrantedDirectory = "duplicate granted directory";
// Covers both opening the directory stream and a read that fails midway.
inline constexpr std::string_view kListGrantedDirectory = "list granted directory";
inline constexpr std::string_view kOpenGrantedFile = "open granted file";
inline constexpr std::string_view kInspectGrantedFile = "inspect granted file";
inline constexpr std::string_view kReadGrantedFile = "read granted file";
inline constexpr std::string_view kReinspectGrantedFile = "reinspect granted file";
inline constexpr std::string_view kInspectSaveTarget = "inspect save target";
inline constexpr std::string_view kCreateTemporaryWorkspaceFile = "create temporary workspace file";
inline constexpr std::string_view kWriteTemporaryWorkspaceFile = "write temporary workspace file";
inline constexpr std::string_view kSyncTemporaryWorkspaceFile = "sync temporary workspace file";
inline constexpr std::string_view kPublishWorkspaceFile = "publish workspace file";
inline constexpr std::string_view kSyncWorkspaceDirectory = "sync workspace directory";
inline constexpr std::string_view kInspectDirectoryIdentity = "inspect directory identity";
inline constexpr std::string_view kResolveGrantedFile = "resolve granted file";
inline constexpr std::string_view kInspectGitDirectory = "inspect Git directory";
inline constexpr std::string_view kOpenGitMetadata = "open Git metadata";
inline constexpr std::string_view kInspectGitMetadata = "inspect Git metadata";
inline constexpr std::string_view kReadGitMetadata = "read Git metadata";
inline constexpr std::string_view kRecheckGitMetadata = "recheck Git metadata";
inline constexpr std::string_view kRecheckGitMetadataPath = "recheck Git metadata path";
inline constexpr std::string_view kInspectDroppedPath = "inspect dropped path";
inline constexpr std::string_view kResolveTemporaryRoot = "resolve temporary root";
inline constexpr std::string_view kCreateDemoDirectory = "create demo directory";
// Shared by the `lstat` before creation and the one after it.
inline constexpr std::string_view kInspectDemoDirectory = "inspect demo directory";
// Covers opening the demo folder as well as setting its mode, as both happen in one condition.
inline constexpr std::string_view kHardenDemoDirectory = "harden demo directory";
inline constexpr std::string_view kCreateDemoChildDirectory = "create demo child directory";
inline constexpr std::string_view kInspectDemoChildDirectory = "inspect demo child directory";
inline constexpr std::string_view kHardenDemoChildDirectory = "harden demo child directory";
}  // namespace vorlith_persistence::profile::wlabels
