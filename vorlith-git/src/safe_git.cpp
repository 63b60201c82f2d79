/*
 * Pins a git executable together with the environment it is to run in. The path must be canonical
 * and name an executable regular file; its identity and stamp come from the same lstat, and the
 * environment is built from vetted variables only.
 */
#include "vorlith_git/safe_git.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/path.hpp"

namespace vorlith_git {
namespace {

bool has_control_byte(std::string_view text) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative.
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

GitEnvironment pinned_git_environment(const vorlith_platform::EnvLookup& env) {
  GitEnvironment out;
  auto path = env("PATH");
  bool path_ok = path && !path->empty() && path->size() <= kMaxGitVariableBytes;
  if (path_ok) {
    std::string_view rest(*path);
    for (;;) {
      auto colon = rest.find(':');
      auto entry = rest.substr(0, colon);
      // An empty entry means the current directory, so "/usr/bin:" is refused as a whole, like any
      // relative entry.
      if (entry.empty() || entry.front() != '/') {
        path_ok = false;
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // One bad entry discards the entire PATH; other variables that fail are simply left out.
  out.emplace("PATH", path_ok ? *path : std::string(kFallbackGitPath));
  for (auto name : kPinnedGitVariables) {
    auto value = env(name);
    if (value && !value->empty() && value->size() <= kMaxGitVariableBytes && !has_control_byte(*value))
      out.emplace(std::string(name), std::move(*value));
  }
  return out;
}

std::optional<SafeGit> pin_safe_git(std::string_view git_path, const vorlith_platform::EnvLookup& env) {
  // Its own canonical path: no link in any component, the file included.
  auto resolved = vorlith_platform::canonical_path(git_path);
  if (!resolved || *resolved != git_path) return std::nullopt;
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  return SafeGit{std::string(git_path), vorlith_platform::FileIdentity::of(st), pinned_git_environment(env),
                 SafeGitStamp::of(st)};
}

std::optional<SafeGit> pin_safe_git() { return pin_safe_git(kSafeGitPath, vorlith_platform::process_environment()); }

}  // namespace vorlith_git
