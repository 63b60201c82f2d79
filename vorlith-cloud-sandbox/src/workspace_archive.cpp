#include "vorlith_cloud_sandbox/workspace_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "private_temp_dir.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kExcludedNames = {
    "out", ".git", "dist", "venv", ".next", "build", ".venv", "target", ".turbo", "coverage", "__pycache__",
    "node_modules"};

// lstat of `path`: its size when it is a regular file; none for anything
// else, a link included, or when it cannot be examined.
enum class EntryKind { Missing, Regular, Directory, Other };
EntryKind examine(const std::string& path, std::uint64_t& size) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<std::uint64_t>(st.st_size);
    return EntryKind::Regular;
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

bool has_excluded_component(std::string_view entry) {
  while (true) {
    auto slash = entry.find('/');
    if (is_excluded_upload_dir(entry.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    entry.remove_prefix(slash + 1);
  }
}

// git's list of tracked and untracked-not-ignored files; none when git cannot
// be started or fails. Once a file would pass the total, it and every later
// file are left out.
std::optional<std::vector<std::string>> list_with_git(const std::string& project_dir) {
  // As the user runs it: the files their own ignore rules leave out stay out.
  auto command = vorlith_git::plain_command(project_dir);
  command.args = {"ls-files", "-z", "--cached", "--others", "--exclude-standard"};
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  auto run = vorlith_git::run_git_with_limits(command, limits);
  if (!run || run->status != 0) return std::nullopt;

  std::vector<std::string> list;
  std::uint64_t total = 0;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    if (entry.empty() || !vorlith_core::utf8::is_valid(entry) || entry.starts_with('/') ||
        entry.find("..") != std::string_view::npos || entry.starts_with(".claude/worktrees/"))
      continue;
    if (has_excluded_component(entry)) continue;
    std::uint64_t size = 0;
    if (examine(project_dir + "/" + std::string(entry), size) != EntryKind::Regular) continue;
    if (size > kUploadFileLimit) continue;
    if (total + size > kUploadTotalLimit) break;
    list.emplace_back(entry);
    total += size;
  }
  return list;
}

// The walk used when git cannot list the project. At the total's bound only
// the rest of that directory is left out; later directories still add files
// that fit.
std::vector<std::string> list_with_walk(const std::string& project_dir) {
  struct Pending {
    std::string absolute;
    std::string relative;  // "" for the project itself
  };
  std::vector<std::string> list;
  std::uint64_t total = 0;
  std::vector<Pending> stack{{project_dir, ""}};
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir.absolute, ec);
    if (ec) continue;
    bool dir_is_claude = fs::path(dir.absolute).filename() == ".claude";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (is_excluded_upload_dir(name)) continue;
      // The list carries text paths; a name that is not UTF-8 cannot be sent.
      if (!vorlith_core::utf8::is_valid(name)) continue;
      std::string absolute = dir.absolute + "/" + name;
      std::string relative = dir.relative.empty() ? name : dir.relative + "/" + name;
      std::uint64_t size = 0;
      switch (examine(absolute, size)) {
        case EntryKind::Directory:
          if (dir_is_claude && name == "worktrees") break;
          stack.push_back({std::move(absolute), std::move(relative)});
          break;
        case EntryKind::Regular:
          if (size > kUploadFileLimit) break;
          if (total + size > kUploadTotalLimit) goto next_directory;
          list.push_back(std::move(relative));
          total += size;
          break;
        case EntryKind::Missing:
        case EntryKind::Other:
          break;
      }
    }
  next_directory:;
  }
  return list;
}

std::vector<std::string> inherited_environment_with(std::string entry) {
  std::vector<std::string> env;
  auto key = entry.substr(0, entry.find('=') + 1);
  for (char** e = ::environ; *e; ++e) {
    std::string_view current(*e);
    if (current.starts_with(key)) continue;
    env.emplace_back(current);
  }
  env.push_back(std::move(entry));
  return env;
}

}  // namespace

bool is_excluded_upload_dir(std::string_view name) {
  return std::find(kExcludedNames.begin(), kExcludedNames.end(), name) != kExcludedNames.end();
}

std::vector<std::string> workspace_upload_list(const std::string& project_dir) {
  auto listed = list_with_git(project_dir);
  std::vector<std::string> list = listed ? std::move(*listed) : list_with_walk(project_dir);
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::expected<std::optional<std::string>, std::string> build_workspace_upload_archive(
    const std::string& project_dir) {
  auto list = workspace_upload_list(project_dir);
  if (list.empty()) return std::optional<std::string>{};

  // The manifest and archive name the user's files and hold their contents:
  // they live in a directory only this user can enter, gone when we return.
  auto dir = detail::PrivateTempDir::make("vorlith-cloud-");
  if (!dir) return std::unexpected(fmt::format("write tar manifest failed: {}", dir.error().message()));
  auto id = vorlith_core::uuid::new_v4();
  if (!id) return std::unexpected(fmt::format("write tar manifest failed: {}", id.error().message()));
  auto uuid = vorlith_core::uuid::format_hyphenated(*id);
  fs::path manifest = dir->path() / fmt::format("vorlith-cloud-manifest-{}.bin", uuid);
  fs::path archive = dir->path() / fmt::format("vorlith-cloud-sync-{}.tar.gz", uuid);

  {
    std::string body;
    for (const auto& entry : list) {
      body += entry;
      body.push_back('\0');
    }
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("write tar manifest failed: {}",
                                                 std::error_code(errno, std::generic_category()).message()));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) return std::unexpected("write tar manifest failed: write error");
  }

  // GNU tar applies -C only to the names that follow it, so it comes before
  // the manifest; the members are the same relative paths either way.
  vorlith_platform::ProcessSpec spec;
  spec.program = "tar";
  spec.search_path = true;
  spec.argv = {"tar", "-C", project_dir, "--null", "-T", manifest.string(), "-czf", archive.string()};
  spec.env = inherited_environment_with("COPYFILE_DISABLE=1");
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  auto run = vorlith_platform::run_process(spec, limits);
  std::error_code ignored;
  fs::remove(manifest, ignored);
  if (!run) return std::unexpected(fmt::format("tar spawn failed: {}", run.error().message()));
  if (run->status != 0) {
    fs::remove(archive, ignored);
    auto err = vorlith_core::utf8::decode_lossy(run->err);
    return std::unexpected(
        fmt::format("tar archive creation failed: {}", vorlith_core::utf8::trim_white_space(err)));
  }

  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("read tar archive failed: {}",
                                              std::error_code(errno, std::generic_category()).message()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("read tar archive failed: read error");
  in.close();
  fs::remove(archive, ignored);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace vorlith_cloud_sandbox::cloud_pty
