// vorlith-tests: one thread
// Pinning the git executable and its environment against real files: a
// temporary tree of executables, links and permission bits.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlith_git/safe_git.hpp"

namespace {

namespace fs = std::filesystem;

// A private directory, by its canonical path, removed with its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the name it chose over the six X's in place, so the string must be writable,
    // and afterwards `pattern` itself names the new directory.
    std::string pattern = (fs::temp_directory_path() / "vorlith-safe-git-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    char resolved[PATH_MAX];
    // The system's temporary directory may itself be reached through a link. Without resolving it
    // here, every path built from this root would be non-canonical and even the good git below
    // would be refused.
    EXPECT_NE(::realpath(pattern.c_str(), resolved), nullptr);
    path_ = resolved;
  }
  ~TempDir() {
    // The overload taking an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // `rest` has to be relative: joining an absolute path would replace the directory rather than
  // extend it.
  std::string operator/(std::string_view rest) const { return (path_ / rest).string(); }

 private:
  fs::path path_;
};

std::string make_dir(const std::string& path) {
  fs::create_directories(path);
  return path;
}

std::string make_file(const std::string& path, mode_t mode, std::string_view content = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream closes at the end of this statement, so the content is on file before the
  // mode changes and before anyone stats it.
  std::ofstream(path) << content;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);  // the umask does not apply to chmod
  return path;
}

void make_link(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The lookup owns its map, so it outlives the caller's temporary. An absent name gives nullopt
// while an empty value gives "", which lets the tests tell unset from empty.
vorlith_platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SafeGit, GitMustBeItsOwnCanonicalRegularExecutable) {
  TempDir tmp;
  std::string git = make_file(tmp / "bin/git", 0755);
  make_link(git, tmp / "bin/git-link");
  make_link(tmp / "bin", tmp / "bin-link");
  make_file(tmp / "bin/git-plain", 0644);
  make_dir(tmp / "bin/git-dir");
  auto env = env_of({{"PATH", "/usr/bin"}});

  auto pinned = vorlith_git::pin_safe_git(git, env);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->executable, git);
  EXPECT_EQ(pinned->identity.inode, static_cast<std::uint64_t>(stat_of(git).st_ino));
  EXPECT_EQ(pinned->identity, vorlith_platform::FileIdentity::of(stat_of(git)));
  EXPECT_EQ(pinned->environment, (vorlith_git::GitEnvironment{{"PATH", "/usr/bin"}}));

  // The first three reach the good executable through a final link, a linked directory and a `..`;
  // the others lack the execute bit, are a directory, or do not exist.
  for (const auto& path : {tmp / "bin/git-link", tmp / "bin-link/git", tmp / "bin/../bin/git", tmp / "bin/git-plain",
                           tmp / "bin/git-dir", tmp / "bin/missing"})
    EXPECT_FALSE(vorlith_git::pin_safe_git(path, env)) << path;
}

TEST(SafeGit, PathFallsBackUnlessEveryEntryIsAbsolute) {
  const std::string fallback(vorlith_git::kFallbackGitPath);
  // One bad entry discards the whole value, and an empty entry counts as bad at the start, middle
  // or end. Length is bounded too: "/" plus 4095 characters is 4096 bytes and is kept, one more
  // falls back.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"/" + std::string(4095, 'p'), "/" + std::string(4095, 'p')},
      {"/usr/bin::/bin", fallback},
      {"/usr/bin:", fallback},
      {":/usr/bin", fallback},
      {"/usr/bin:bin", fallback},
      {"./bin", fallback},
      {"", fallback},
      {"/" + std::string(4096, 'p'), fallback},
      {std::nullopt, fallback},
  };
  for (const auto& [path, expected] : cases) {
    std::map<std::string, std::string> vars;
    if (path) vars["PATH"] = *path;
    EXPECT_EQ(vorlith_git::pinned_git_environment(env_of(vars)).at("PATH"), expected) << path.value_or("(unset)");
  }
}

TEST(SafeGit, OnlyCleanValuesOfTheSevenVariablesAreCopied) {
  std::string longest(4096, 'v');
  auto environment = vorlith_git::pinned_git_environment(env_of({
      {"PATH", "/usr/bin"},
      {"HOME", "/home/u"},
      {"USER", "u\tx"},             // tab
      {"LOGNAME", "u\x7F"},         // DEL
      {"TMPDIR", ""},               // empty
      {"LANG", longest},            // 4096 bytes: kept
      {"LC_ALL", longest + "x"},    // 4097 bytes
      {"SSH_AUTH_SOCK", "/run/agent.sock"},
      {"GIT_DIR", "/elsewhere"},    // never copied
      {"LD_PRELOAD", "/x.so"},
  }));
  // Comparing the whole map also catches an extra variable. A refused value leaves its name out
  // entirely; only PATH has a fallback.
  EXPECT_EQ(environment, (vorlith_git::GitEnvironment{{"HOME", "/home/u"},
                                                       {"LANG", longest},
                                                       {"PATH", "/usr/bin"},
                                                       {"SSH_AUTH_SOCK", "/run/agent.sock"}}));
}

}  // namespace
