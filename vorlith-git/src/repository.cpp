#include "vorlith_git/repository.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/path.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

std::optional<std::string> path_below(std::string_view path, std::string_view root) {
  if (path == root) return std::string();
  if (root == "/") {
    if (path.starts_with('/')) return std::string(path.substr(1));
    return std::nullopt;
  }
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    return std::string(path.substr(root.size() + 1));
  return std::nullopt;
}

namespace {

// The identity of the canonical directory `cwd` (its bytes), without HEAD.
std::expected<SourceRepository, std::string> resolve_canonical(const std::string& cwd) {
  using vorlith_core::utf8::decode_lossy;
  auto toplevel = read_git_value(cwd, {"rev-parse", "--show-toplevel"});
  if (!toplevel) return std::unexpected(std::move(toplevel.error()));
  auto root = vorlith_platform::canonical_path(*toplevel);
  if (!root) return std::unexpected(fmt::format("invalid git repository: {}", root.error().message()));
  auto common = read_git_value(cwd, {"rev-parse", "--git-common-dir"});
  if (!common) return std::unexpected(std::move(common.error()));
  std::string common_path = common->starts_with('/') ? *common : fmt::format("{}/{}", cwd, *common);
  auto common_dir = vorlith_platform::canonical_path(common_path);
  if (!common_dir)
    return std::unexpected(fmt::format("invalid git common directory: {}", common_dir.error().message()));
  auto relative = path_below(cwd, *root);
  if (!relative) return std::unexpected(std::string("source cwd is outside repository"));
  SourceRepository identity;
  identity.source_cwd = decode_lossy(cwd);
  identity.repo_root = decode_lossy(*root);
  identity.relative_cwd = decode_lossy(*relative);
  identity.git_common_dir = decode_lossy(*common_dir);
  return identity;
}

}  // namespace

std::expected<SourceRepository, std::string> resolve_repository(std::string_view source_dir) {
  auto cwd = vorlith_platform::canonical_path(source_dir);
  if (!cwd) return std::unexpected(fmt::format("invalid source checkout: {}", cwd.error().message()));
  return resolve_canonical(*cwd);
}

std::expected<SourceRepository, std::string> resolve_source_identity(std::string_view source_dir) {
  auto cwd = vorlith_platform::canonical_path(source_dir);
  if (!cwd) return std::unexpected(fmt::format("invalid source checkout: {}", cwd.error().message()));
  auto identity = resolve_canonical(*cwd);
  if (!identity) return identity;
  auto head = read_git_value(*cwd, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(std::move(head.error()));
  identity->head_oid = std::move(*head);
  return identity;
}

std::string invalid_source_repository_error(std::string_view os_error) {
  return fmt::format("invalid source repository: {}", os_error);
}

std::string invalid_common_dir_error(std::string_view os_error) {
  return fmt::format("invalid Git common directory: {}", os_error);
}

std::string invalid_expected_common_dir_error(std::string_view os_error) {
  return fmt::format("invalid expected Git common directory: {}", os_error);
}

}  // namespace vorlith_git
