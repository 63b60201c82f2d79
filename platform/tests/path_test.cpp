// vorlith-tests: one thread
// Canonical paths over a real tree of directories and links in a temp dir.
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/path.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CanonicalPath, ResolvesLinksAndDotsOrGivesTheErrorNumber) {
  std::string pattern = (fs::temp_directory_path() / "vorlith-path-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  char resolved[PATH_MAX];
  // The temp directory may itself be reached through a link, so the root is resolved first;
  // otherwise the expected paths would not be canonical.
  ASSERT_NE(::realpath(pattern.c_str(), resolved), nullptr);
  const fs::path root = resolved;
  fs::create_directories(root / "real/inner");
  fs::create_directory_symlink(root / "real", root / "link");
  // The target is never created, so the link exists but resolving it gives ENOENT, just as for a
  // missing name.
  fs::create_symlink(root / "nowhere", root / "dangling");

  const std::string inner = (root / "real/inner").string();
  struct Case {
    std::string input;
    std::optional<std::string> expected;
    int error = 0;
  };
  // The first three inputs all lead to real/inner, the third also losing its dots and trailing
  // slash. The last passes a length of 2 to keep the NUL in the string; without it the input would
  // be the existing directory and would resolve.
  const std::vector<Case> cases{
      {inner, inner},
      {(root / "link/inner").string(), inner},
      {(root / "real/./inner/../inner/").string(), inner},
      {(root / "missing").string(), std::nullopt, ENOENT},
      {(root / "dangling").string(), std::nullopt, ENOENT},
      {(root / "real/inner").string() + std::string("\0x", 2), std::nullopt, EINVAL},
  };
  for (const auto& c : cases) {
    auto got = vorlith_platform::canonical_path(c.input);
    if (c.expected) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), std::error_code(c.error, std::system_category())) << c.input;
    }
  }
  // Removes the links themselves without following them.
  fs::remove_all(root);
}

}  // namespace
