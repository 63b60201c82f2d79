#pragma once
// The git executable every git run uses and the only environment it is
// started with, both fixed once when the host starts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "platform/environment.hpp"
#include "platform/file_identity.hpp"

namespace vorlith_git {

inline constexpr std::string_view kSafeGitPath = "/usr/bin/git";
inline constexpr std::string_view kFallbackGitPath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::array<std::string_view, 7> kPinnedGitVariables{"HOME",   "USER",   "LOGNAME",      "TMPDIR",
                                                                     "LANG",   "LC_ALL", "SSH_AUTH_SOCK"};
// The longest PATH or variable value that is passed on.
inline constexpr std::size_t kMaxGitVariableBytes = 4096;

// The only environment git is started with, besides the runner's own settings.
using GitEnvironment = std::map<std::string, std::string>;

// What the executable was when it was pinned: a later look that finds
// another object, size or modification time finds another program.
struct SafeGitStamp {
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool operator==(const SafeGitStamp&) const = default;
  static SafeGitStamp of(const struct stat& st) noexcept {
    return {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  }
};

struct SafeGit {
  std::string executable;
  vorlith_platform::FileIdentity identity;
  GitEnvironment environment;
  SafeGitStamp stamp;
};

// PATH when every entry is absolute (else the fallback), plus each of the
// seven variables that is set, 1 to 4096 bytes and free of control bytes.
GitEnvironment pinned_git_environment(const vorlith_platform::EnvLookup& env);

// None unless `git_path` is its own canonical path and a regular file with
// an execute bit.
std::optional<SafeGit> pin_safe_git(std::string_view git_path, const vorlith_platform::EnvLookup& env);
// The same for kSafeGitPath and the process's environment.
std::optional<SafeGit> pin_safe_git();

}  // namespace vorlith_git
