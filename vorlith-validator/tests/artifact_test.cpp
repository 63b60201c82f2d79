// Publishing a validation's patch below a real artifact root in a temporary
// directory: the bounds and digests refused before anything is made, links
// and foreign files in the way, repeated and concurrent publications, and a
// publisher killed half-way whose rerun still ends with one good file.
#include "vorlith_build/seams.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_validator/artifact.hpp"
#include "vorlith_validator/seams.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// Folds both outcomes into one string, so that a failed expectation prints the actual error text.
std::string outcome(const std::expected<std::string, std::string>& published) {
  return published ? "ok" : published.error();
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets whole lists be compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own temporary directory and the path where the sample patch belongs. The
// artifact root is only named here, not created, so tests can check that a refused publication
// made nothing. The order of the fields matters: root needs dir, sha needs patch, and destination
// needs root and sha.
class ArtifactPublication : public ::testing::Test {
 protected:
  vorlith_testkit::TempDir dir{"vorlith-artifacts"};
  std::string root = dir / "data/validation-artifacts";
  std::string patch = "diff --git a/x b/x\n+new\n";
  std::string sha = vorlith_core::sha256_hex(patch);
  std::string destination = root + "/r/f0/1-" + sha + ".patch";

  // Takes the digest apart from the bytes, so that a test can pass a pair that does not match.
  std::string publish(const std::string& at, const std::string& bytes, const std::string& digest) {
    return outcome(publish_validation_artifact(root, at, digest, bytes));
  }
  std::string publish() { return publish(destination, patch, sha); }
};

TEST_F(ArtifactPublication, TheLargestPatchIsPublishedPrivatelyAndOneByteMoreIsRefusedBeforeAnythingIsMade) {
  // A fixed umask makes the modes below independent of the caller's. Under 022 a plain 0666 file
  // would end as 0644 and a 0777 directory as 0755, so 0600 and 0700 must come from the publisher
  // itself.
  const ::mode_t previous = ::umask(022);
  const std::string largest(kMaxArtifactBytes, 'p');
  const auto largest_sha = vorlith_core::sha256_hex(largest);
  const std::string too_large(kMaxArtifactBytes + 1, 'p');
  // The digest is correct for these bytes, so only the extra byte can cause the refusal. The next
  // case keeps a small patch and gives a digest that does not match it; both share one message.
  EXPECT_EQ(publish(destination, too_large, vorlith_core::sha256_hex(too_large)),
            "frozen artifact content failed integrity check");
  EXPECT_EQ(publish(destination, patch, std::string(64, '0')), "frozen artifact content failed integrity check");
  EXPECT_FALSE(fs::exists(root));

  const auto at = root + "/r/f0/1-" + largest_sha + ".patch";
  EXPECT_EQ(publish(at, largest, largest_sha), "ok");
  ::umask(previous);
  EXPECT_EQ(read_file(at), largest);
  struct stat st{};
  ASSERT_EQ(::stat(at.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& directory : {root, root + "/r", root + "/r/f0"}) {
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << directory;
  }
  // A single name also shows that no temporary file was left behind.
  EXPECT_EQ(names_in(root + "/r/f0"), std::vector<std::string>{"1-" + largest_sha + ".patch"});
}

TEST_F(ArtifactPublication, PathsOutsideTheRootOrNotNormalAreRefusedBeforeAnyDirectoryIsMade) {
  // The second case shares its leading text with the root, so a plain prefix comparison would let
  // it through. The paths with dot components do begin with the root and must be caught by their
  // components; the root itself leaves no component to name a file.
  const struct {
    std::string destination;
    std::string expected;
  } cases[] = {
      {dir / "elsewhere/1.patch", "artifact destination is outside its backend-owned root"},
      {dir / "data/validation-artifacts-2/1.patch", "artifact destination is outside its backend-owned root"},
      {root + "/../x", "artifact path must contain only normal relative components"},
      {root + "/r/../../x.patch", "artifact path must contain only normal relative components"},
      {root + "/r/./x.patch", "artifact path must contain only normal relative components"},
      {root, "artifact path must contain only normal relative components"},
      {"x.patch", "artifact destination has no parent"},
  };
  for (const auto& c : cases) EXPECT_EQ(publish(c.destination, patch, sha), c.expected) << c.destination;
  // Looks one level above the root, so even a parent directory made too early would show.
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(ArtifactPublication, TheSameBytesTwiceLeaveOneFileAndOtherBytesUnderTheNameAreRefused) {
  EXPECT_EQ(publish(), "ok");
  // Publishing again finds its own bytes in place and counts as success, which is what makes a
  // rerun harmless.
  EXPECT_EQ(publish(), "ok");
  EXPECT_EQ(names_in(root + "/r/f0"), std::vector<std::string>{fs::path(destination).filename().string()});

  // Another patch published under this name: a different size, then the
  // same size with other bytes.
  const std::string longer = patch + "more";
  // The digest fits the new bytes while the name still belongs to the first patch, so the refusal
  // comes from comparing with the file already there.
  EXPECT_EQ(publish(destination, longer, vorlith_core::sha256_hex(longer)),
            "existing content-addressed artifact has different size");
  std::string same_size = patch;
  // Changing 'd' to 'D' keeps the length, so the size test passes and the content has to be
  // compared.
  same_size[0] = 'D';
  EXPECT_EQ(publish(destination, same_size, vorlith_core::sha256_hex(same_size)),
            "existing content-addressed artifact failed integrity check");
  EXPECT_EQ(read_file(destination), patch);
  EXPECT_EQ(names_in(root + "/r/f0").size(), 1u);
}

TEST_F(ArtifactPublication, LinksAndForeignEntriesInTheWayAreRefused) {
  fs::create_directories(dir / "outside");
  // A link between the root and the artifact's directory.
  fs::create_directories(root + "/r");
  fs::create_directory_symlink(dir / "outside", root + "/r/f0");
  // Following the link would put the artifact into the outside directory; the last expectation of
  // this test checks that nothing arrived there.
  EXPECT_EQ(publish(), "artifact directory contains a symlink or non-directory");
  // Removes the link itself, not the directory it points to.
  fs::remove(root + "/r/f0");
  test::write_file(root + "/r/f0", "a file");
  EXPECT_EQ(publish(), "artifact directory contains a symlink or non-directory");
  fs::remove(root + "/r/f0");

  // A directory, then a link, where the artifact belongs.
  fs::create_directories(destination);
  EXPECT_EQ(publish(), "existing artifact is not a regular backend-owned file");
  fs::remove(destination);
  // The link's target holds exactly the right bytes, so a publisher that followed the link would
  // find a match. Only the kind of the entry can cause the refusal.
  test::write_file(dir / "outside/target", patch);
  fs::create_symlink(dir / "outside/target", destination);
  EXPECT_EQ(publish(), "existing artifact is not a regular backend-owned file");
  EXPECT_TRUE(fs::is_empty(dir / "outside") == false);

  // The root itself a link.
  fs::remove_all(root);
  // The remove_all above deletes the link at the destination without following it, so the target
  // file outside survives for the final check.
  fs::create_directory_symlink(dir / "outside", root);
  EXPECT_EQ(publish(), "artifact root is not a backend-owned directory");
  EXPECT_EQ(names_in(dir / "outside"), std::vector<std::string>{"target"});
}

TEST_F(ArtifactPublication, TwoPublishersAtOnceLeaveOneFileAndBothSucceed) {
  // Repeated because the outcome depends on timing. Each round starts without the data directory,
  // so the two publishers also race to create the directories.
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dir / "data");
    std::latch start(2);
    std::string results[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        // Holds each thread until both have arrived, so that the publications overlap as much as
        // possible.
        start.arrive_and_wait();
        // Each thread writes its own slot, and the slots are read only after both joins, so no
        // lock is needed.
        results[t] = publish();
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(results[0], "ok");
    EXPECT_EQ(results[1], "ok");
    EXPECT_EQ(names_in(root + "/r/f0"), std::vector<std::string>{fs::path(destination).filename().string()});
    EXPECT_EQ(read_file(destination), patch);
  }
}

#if defined(VORLITH_TEST_SEAMS)
// The publisher of a crash case: ends the process at the point named by
// VORLITH_TEST_ARTIFACT_CRASH while publishing below VORLITH_TEST_ARTIFACT_ROOT.
TEST(ArtifactPublicationCrash, DISABLED_Publisher) {
  // The DISABLED_ prefix keeps this out of an ordinary run; the test below starts it by name in a
  // child process and passes both variables.
  const char* root = std::getenv("VORLITH_TEST_ARTIFACT_ROOT");
  const char* point = std::getenv("VORLITH_TEST_ARTIFACT_CRASH");
  ASSERT_TRUE(root && point);
  // Any value other than "synced" selects the point after the move.
  const auto crash_at = std::string(point) == "synced" ? test_seams::Point::ArtifactTempSynced
                                                       : test_seams::Point::ArtifactMoved;
  test_seams::set_hook([crash_at](test_seams::Point reached, std::string_view) {
    // _exit runs no destructors or exit handlers, so nothing is tidied up, much as in a kill. Code
    // 42 tells this end from the 0 returned when the hook was never reached.
    if (reached == crash_at) ::_exit(42);
  });
  // Must stay the same bytes as the fixture's patch, since the parent publishes to the name
  // derived from them.
  const std::string patch = "diff --git a/x b/x\n+new\n";
  const auto sha = vorlith_core::sha256_hex(patch);
  (void)publish_validation_artifact(root, std::string(root) + "/r/f0/1-" + sha + ".patch", sha, patch);
  ::_exit(0);
}

TEST_F(ArtifactPublication, APublisherKilledHalfWayLeavesWhatTheRerunCompletes) {
  for (const std::string point : {"synced", "moved"}) {
    fs::remove_all(dir / "data");
    auto child = vorlith_testkit::run_self("ArtifactPublicationCrash.DISABLED_Publisher",
                                           {"VORLITH_TEST_ARTIFACT_ROOT=" + root, "VORLITH_TEST_ARTIFACT_CRASH=" + point});
    // Any other code means that the child did not stop at the chosen point, and the case would
    // prove nothing.
    EXPECT_EQ(child.wait(), 42) << point;
    EXPECT_EQ(publish(), "ok") << point;
    EXPECT_EQ(read_file(destination), patch) << point;
    const auto names = names_in(root + "/r/f0");
    const auto artifacts = std::count_if(names.begin(), names.end(), [](const auto& n) { return n.ends_with(".patch"); });
    EXPECT_EQ(artifacts, 1) << point;
    // The file a crash left before its move stays beside the artifact.
    const auto leftovers = std::count_if(names.begin(), names.end(), [](const auto& n) { return n.starts_with(".tmp"); });
    // Stopped at "synced", the child had written its temporary file but not moved it, so one stays
    // behind and the rerun neither reuses nor removes it. Stopped at "moved", the file already has
    // its final name, so none is left.
    EXPECT_EQ(leftovers, point == "synced" ? 1 : 0) << point;
  }
}
#endif

}  // namespace
}  // namespace vorlith_validator
