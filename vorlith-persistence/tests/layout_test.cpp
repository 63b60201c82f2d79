// vorlith-tests: one thread
#include "vorlith_build/seams.hpp"
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;
using Kind = ProfileError::Kind;

// Each ".." removes the name before it; "." and doubled or trailing slashes vanish. /a/.. may end
// at the root, but /a/b/../../.. has three steps up for two names and is refused rather than held
// at the root.
TEST(NormalizeAbsolutePath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: traverses above the root
  } cases[] = {
      {"/", "/"}, {"/a/./b/../c/", "/a/c"}, {"//a", "/a"}, {"/a/..", "/"}, {"/a/b/../../..", nullptr}, {"/..", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_absolute_path(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->native(), c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().display(), "invalid data root: path traverses above the filesystem root");
    }
  }
}

TEST(ValidateProfileRelativePath, AcceptsPlainNamesOnly) {
  std::string longest(4096, 'a');
  // Splits the 4096 bytes into names of at most 100 characters, so the total length alone decides
  // the outcome. Starting at 100 keeps the first character an ordinary one, since a leading slash
  // is refused.
  for (std::size_t i = 100; i < longest.size(); i += 100) longest[i] = '/';
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"config.json", true}, {"a/./b", true}, {"a//b", true}, {"a/", true}, {longest, true},
      {longest + "a", false}, {"", false}, {"/abs", false}, {"./a", false}, {"a/../b", false}, {"..", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto r = validate_profile_relative_path(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    if (r) {
      // An accepted path is handed back as written: "a//b" and "a/" are not tidied up.
      EXPECT_EQ(r->native(), c.text);
    } else {
      EXPECT_EQ(r.error().display(), "invalid profile-relative path");
    }
  }
}

// Sixty-four characters are the most, and the first must be a letter or digit. Underscore and dash
// are allowed after that, while dots, slashes and bytes past ASCII are not.
TEST(ValidateProfileId, Rules) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), true}, {"a-B_9", true}, {"9lives", true}, {std::string(65, 'a'), false}, {"", false},
      {"_x", false}, {"-x", false}, {"caf\xC3\xA9", false}, {"a.b", false}, {"a/b", false},
  };
  for (const auto& c : cases) {
    auto r = validate_profile_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!r) {
      EXPECT_EQ(r.error().display(), "invalid isolated profile id");
    }
  }
}

TEST(ProfileLayout, PrimaryAndIsolatedRoots) {
  // The primary profile lives in the data root itself and has no id; an isolated one gets its own
  // folder under profiles, so their databases have different paths.
  auto primary = ProfileLayout::primary("/data/root");
  EXPECT_EQ(primary.profile_root(), "/data/root");
  EXPECT_FALSE(primary.profile_id());
  EXPECT_EQ(primary.session_db_path()->native(), "/data/root/sessions.db");

  auto isolated = ProfileLayout::isolated("/data/root", "work-1");
  ASSERT_TRUE(isolated);
  EXPECT_EQ(isolated->profile_root(), "/data/root/profiles/work-1");
  EXPECT_EQ(isolated->profile_id(), "work-1");
  EXPECT_EQ(isolated->session_db_path()->native(), "/data/root/profiles/work-1/sessions.db");

  // The id is checked when the layout is made, so a name that climbs out never becomes a path.
  EXPECT_EQ(ProfileLayout::isolated("/data/root", "../x").error().kind, Kind::InvalidProfileId);
}

TEST(ProfileError, DisplayTexts) {
  EXPECT_EQ(ProfileError::already_locked("/p/runtime.lock").display(), "profile is already locked: /p/runtime.lock");
  EXPECT_EQ(ProfileError::unsafe_path(labels::kReplacePrivateFile, "/p/x").display(),
            "replace private file rejected unsafe path: /p/x");
  // The system's own text is followed by the number of the error; ENOENT is 2.
  EXPECT_EQ(ProfileError::io_errno(labels::kPublishPrivateFile, "/p/x", ENOENT).display(),
            "publish private file at /p/x: No such file or directory (os error 2)");
  // Path bytes that are not UTF-8 are shown as the replacement character.
  EXPECT_EQ(ProfileError::unsafe_path(labels::kRemovePrivateFile, "/p/\xFF").display(),
            "remove private file rejected unsafe path: /p/\xEF\xBF\xBD");
}

TEST(EnsureProfileLayout, HardensExistingRootsAndCreatesIsolatedOnes) {
  TempTree tree;
  // The mode is then set by hand to 0755, so the starting point does not depend on the umask. The
  // folders below it do not exist yet and have to be made at 0700.
  fs::create_directories(tree.data_root());
  ::chmod(tree.data_root().c_str(), 0755);

  auto isolated = ProfileLayout::isolated(tree.data_root(), "second");
  ASSERT_TRUE(isolated);
  ASSERT_TRUE(ensure_profile_layout(*isolated));
  EXPECT_EQ(mode_of(tree.data_root()), 0700u);
  EXPECT_EQ(mode_of(tree.data_root() / "profiles"), 0700u);
  EXPECT_EQ(mode_of(tree.data_root() / "profiles" / "second"), 0700u);
}

TEST(EnsureProfileLayout, RefusesLinkInPlaceOfProfileRoot) {
  TempTree tree;
  fs::create_directories(tree.data_root() / "profiles");
  fs::create_directories(tree.base() / "elsewhere");
  // The link leads to a real directory, so a check that followed it would succeed; the refusal
  // must come from looking at the entry itself.
  fs::create_directory_symlink(tree.base() / "elsewhere", tree.data_root() / "profiles" / "p1");

  auto layout = ProfileLayout::isolated(tree.data_root(), "p1");
  auto r = ensure_profile_layout(*layout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::UnsafePath);
  EXPECT_EQ(r.error().display(), "create private directory rejected unsafe path: " + layout->profile_root().string());
}

TEST(EnsurePrivateDirectory, FileInPlaceFailsWithFileExists) {
  TempTree tree;
  write_file(tree.data_root(), "not a folder");
  auto r = ensure_private_directory(tree.data_root());
  ASSERT_FALSE(r);
  // A plain file is reported as an Io error with its label and code, whereas a link in the same
  // place is an UnsafePath.
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_EQ(r.error().label, labels::kCreatePrivateDirectory);
  EXPECT_EQ(r.error().error.code, std::errc::file_exists);
}

TEST(EnsureProfileSubdirectory, MakesEachLevelPrivate) {
  TempTree tree;
  auto layout = ProfileLayout::primary(tree.data_root());
  // Makes the missing levels in one call. The mode is checked on both, since an inner private
  // folder would not show how the outer one was made.
  auto dir = ensure_profile_subdirectory(layout, "native-runtime/state");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tree.data_root() / "native-runtime" / "state");
  EXPECT_EQ(mode_of(tree.data_root() / "native-runtime"), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(ensure_profile_subdirectory(layout, "../x").error().kind, Kind::InvalidRelativePath);
}

// Inside a check scope a directory checked once is not checked again, by
// the layout or a copy of it; when the last scope ends, every call checks
// (and so hardens or makes) its directories again.
TEST(ProfileLayout, DirectoryCheckScopeChecksEachDirectoryOnce) {
  TempTree tree;
  auto layout = ProfileLayout::primary(tree.data_root());
  // Copied before the scope is opened, so the checks below show that the scope reaches copies that
  // already exist.
  auto copy = layout;
  {
    // Kept in a named variable, because the checks are skipped only while the scope object lives.
    auto scope = layout.check_directories_once();
    ASSERT_TRUE(ensure_profile_subdirectory(layout, "flows"));
    ::chmod(tree.data_root().c_str(), 0755);
    ::chmod((tree.data_root() / "flows").c_str(), 0755);
    // Both folders were loosened to 0755 after their first check. That they stay so is the proof
    // that this call did not look at them again.
    ASSERT_TRUE(ensure_profile_subdirectory(copy, "flows"));
    EXPECT_EQ(mode_of(tree.data_root()), 0755u);
    EXPECT_EQ(mode_of(tree.data_root() / "flows"), 0755u);
    // A directory first met inside the scope is still checked once.
    fs::create_directories(tree.data_root() / "templates");
    ::chmod((tree.data_root() / "templates").c_str(), 0755);
    ASSERT_TRUE(ensure_profile_subdirectory(copy, "templates"));
    EXPECT_EQ(mode_of(tree.data_root() / "templates"), 0700u);
  }
  ASSERT_TRUE(ensure_profile_subdirectory(copy, "flows"));
  EXPECT_EQ(mode_of(tree.data_root()), 0700u);
  EXPECT_EQ(mode_of(tree.data_root() / "flows"), 0700u);
  // With no scope open nothing is remembered, so folders that have disappeared are made anew.
  fs::remove_all(tree.data_root());
  ASSERT_TRUE(ensure_profile_subdirectory(layout, "flows"));
  EXPECT_EQ(mode_of(tree.data_root() / "flows"), 0700u);
}

// Hardening an existing directory and refusing what is not one take
// different roads; both must end as before.
TEST(EnsurePrivateDirectory, ExistingDirectoryHardenedAndLinksRefused) {
  TempTree tree;
  fs::create_directories(tree.data_root());
  ::chmod(tree.data_root().c_str(), 0777);
  ASSERT_TRUE(ensure_private_directory(tree.data_root()));
  EXPECT_EQ(mode_of(tree.data_root()), 0700u);
  // The target has just been accepted and is at 0700, so the link is the sole reason for the
  // refusal that follows.
  fs::create_directory_symlink(tree.data_root(), tree.base() / "link");
  auto r = ensure_private_directory(tree.base() / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::UnsafePath);
}

#if defined(VORLITH_TEST_SEAMS)
TEST(ProcessDataRoot, LifecycleAndLogs) {
  // The data root is one value for the whole process, so the test clears it at the start and again
  // at the end to stay independent of the others.
  reset_process_data_root_for_tests();
  EXPECT_EQ(process_data_root().error(), "Electron Host data root is not configured");
  EXPECT_EQ(logs_dir().error(), "Electron Host data root is not configured");
  EXPECT_EQ(set_process_data_root("relative/root").error(), "Process data root must be an absolute path");
  EXPECT_EQ(set_process_data_root("").error(), "Process data root must be an absolute path");

  TempTree tree;
  fs::create_directories(tree.base() / "real");
  fs::create_directory_symlink(tree.base() / "real", tree.base() / "link");
  EXPECT_EQ(set_process_data_root((tree.base() / "link").string()).error(), "Process data root must be a real directory");
  // A folder cannot be made below a plain file, so creation fails. Only the start of the message
  // is compared, as the rest depends on the system.
  write_file(tree.base() / "file", "");
  EXPECT_TRUE(set_process_data_root((tree.base() / "file" / "below").string()).error().starts_with(
      "Failed to create data root: "));
  EXPECT_FALSE(process_data_root()) << "a failed set leaves the value unchanged";

  ASSERT_TRUE(set_process_data_root(tree.data_root().string()));
  EXPECT_EQ(*process_data_root(), tree.data_root());

  // An existing "logs" entry is returned as it is, even a file.
  write_file(tree.data_root() / "logs", "x");
  EXPECT_EQ(*logs_dir(), tree.data_root() / "logs");
  // The file has to go before the log is written, since routing.jsonl needs logs to be a
  // directory. The first append makes it, and each append ends its entry with a newline.
  fs::remove(tree.data_root() / "logs");

  routing::append_routing_log(R"({"a":1})");
  routing::append_routing_log(R"({"b":2})");
  EXPECT_EQ(read_file(tree.data_root() / "logs" / "routing.jsonl"), "{\"a\":1}\n{\"b\":2}\n");
  reset_process_data_root_for_tests();
}
#endif

}  // namespace
