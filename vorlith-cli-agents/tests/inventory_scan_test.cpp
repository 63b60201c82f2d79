// vorlith-tests: one thread
// The bounded inventory scan on its own: roots, budgets and the deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vorlith_cli_agents/discovery/inventory.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace discovery = vorlith_cli_agents::discovery;
using discovery::ScanFailure;
using namespace std::chrono_literals;

// Creates the parent directories first, because an ofstream opens a file but makes no directory
// for it.
void write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Records the directory's device and inode numbers along with its path, so the directory has to
// exist at the call; SetUp has created both by then.
discovery::ScanRoot root_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {path, "", path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

class InventoryScan : public ::testing::Test {
 protected:
  vorlith_testkit::TempDir tmp{"vorlith-scan"};
  // tmp must stay declared above these two, since members are initialised in declaration order and
  // both paths are built from it.
  std::string home = tmp / "home";
  std::string project = tmp / "project";
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(project);
  }
};

TEST_F(InventoryScan, ReadsOnlyBeneathItsRootsAndBeforeItsDeadline) {
  write(home + "/f", "text");
  discovery::ScanContext context(root_of(home), std::nullopt, std::chrono::steady_clock::now() + 60s);
  EXPECT_EQ(discovery::read_bounded_text(context, home + "/f")->value(), "text");
  // Absence is a successful answer here: no value for a file, an empty list for a directory.
  EXPECT_FALSE(discovery::read_bounded_text(context, home + "/missing")->has_value());
  EXPECT_TRUE(discovery::list_bounded_dir(context, home + "/missing")->empty());
  EXPECT_EQ(discovery::read_bounded_text(context, project + "/f").error(), ScanFailure::Refused);
  // Shares the characters of home but lies in a sibling directory, so a plain string-prefix check
  // would let it through.
  EXPECT_EQ(discovery::read_bounded_text(context, home + "x/f").error(), ScanFailure::Refused);
  // 262'145 is one byte over 256 KiB; the file of exactly 262'144 bytes below is still read.
  write(home + "/big", std::string(262'145, 'x'));
  EXPECT_EQ(discovery::read_bounded_text(context, home + "/big").error(), ScanFailure::TooLarge);
  write(home + "/exact", std::string(262'144, 'x'));
  EXPECT_TRUE(discovery::read_bounded_text(context, home + "/exact"));
  // The byte 0xff occurs nowhere in valid UTF-8.
  write(home + "/bad", "\xff");
  EXPECT_EQ(discovery::read_bounded_text(context, home + "/bad").error(), ScanFailure::Failed);

  discovery::ScanContext late(root_of(home), std::nullopt, std::chrono::steady_clock::now() - 1ms);
  EXPECT_EQ(discovery::scan_cli_inventory(late, std::nullopt).error(), ScanFailure::DeadlineExceeded);
}

TEST_F(InventoryScan, TheByteBudgetCoversEveryRead) {
  for (int i = 0; i < 4; ++i) write(home + "/f" + std::to_string(i), std::string(262'144, 'x'));
  discovery::ScanContext context(root_of(home), std::nullopt, std::chrono::steady_clock::now() + 60s);
  // Four reads of 262'144 bytes come to 1'048'576, which uses up the context's budget, so the next
  // single byte is refused although that file is tiny.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(discovery::read_bounded_text(context, home + "/f" + std::to_string(i)));
  write(home + "/one", "y");
  EXPECT_EQ(discovery::read_bounded_text(context, home + "/one").error(), ScanFailure::TooLarge);
}

TEST_F(InventoryScan, WithoutAHomeRootOnlyTheProjectIsRead) {
  write(home + "/.claude/agents/u.md", "---\nname: u\n---\n");
  write(project + "/.claude/agents/p.md", "---\nname: p\n---\n");
  discovery::ScanContext context(std::nullopt, root_of(project), std::chrono::steady_clock::now() + 60s);
  auto inventory = discovery::scan_cli_inventory(context, project);
  ASSERT_TRUE(inventory);
  ASSERT_EQ(inventory->subagents.size(), 1u);
  EXPECT_EQ(inventory->subagents[0].name, "p");
}

}  // namespace
