// The winner patch review and apply on a real SQLite file holding a
// complete supervised run (the validation store's rows), a real profile
// directory with the frozen artifact and a real source checkout at the
// validated base.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sstream>
#include <thread>

#include "../../vorlith-supervisor/tests/review_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervised_runs/winner_apply.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_testkit/env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_supervised_runs;
using namespace supervisor_test;

std::string canonical_text(const fs::path& path) { return fs::canonical(path).string(); }

// Starts each test from the same state: a one-commit checkout on main, fork rows that point at it
// by canonical path, and the Branch patch frozen as the artifact. The helpers fold success and
// error into one string, so a test can compare a whole outcome with a single EXPECT_EQ.
class WinnerApply : public ReviewFixture<> {
 protected:
  WinnerApply() : ReviewFixture("vorlith-winner-apply") {}

  void SetUp() override {
    ReviewFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    profile = dir.path() / "profile";
    source = dir.path() / "src";
    fs::create_directories(source);
    git(source, "init -q -b main");
    git(source, "config user.name Tester");
    git(source, "config user.email tester@example.com");
    write_file(source / "README", "hello\n");
    // The length is given because the bytes begin with NUL; built from the bare literal, the
    // string would be empty.
    write_file(source / "data.bin", std::string("\x00\x01\x02\xFF", 4));
    git(source, "add -A");
    git(source, "commit -q -m base");
    base_oid = trimmed(git(source, "rev-parse HEAD"));
    // There is no WHERE, so every fork shares this checkout and base. It has to run after the
    // commit, since base_oid is the HEAD that an apply later compares with the checkout.
    run("UPDATE ensemble_forks SET source_cwd=?1,git_common_dir=?2,base_oid=?3", canonical_text(source),
        canonical_text(source / ".git"), base_oid);
    use_artifact(Branch::get().patch);
  }

  // Makes `bytes` the frozen artifact of every fork, as the validation
  // store records it, and writes it to the profile.
  void use_artifact(const std::string& bytes) {
    // Path, hash columns, stored patch and file on disk are all derived from the same bytes here.
    // A test that wants them to disagree writes to `artifact` afterwards.
    const std::string sha = vorlith_core::sha256_hex(bytes);
    for (const char* fork : {"g", "p", "x"}) {
      const std::string path = vorlith_supervisor::validation_artifact_path("r", fork, 1, sha);
      run("UPDATE ensemble_forks SET artifact_path=?2,artifact_sha256=?3 WHERE id=?1", fork, path, sha);
      // The cast makes the column a BLOB however the value was bound. Patches in these tests may
      // hold bytes that are not valid UTF-8, such as "a\xFF" followed by "b".
      run("UPDATE supervisor_validation_snapshots SET artifact_path=?2,artifact_sha256=?3,patch=CAST(?4 AS BLOB) "
          "WHERE fork_id=?1",
          fork, path, sha, std::string_view(bytes));
      write_file(profile / path, bytes);
    }
    // Tests change or delete the frozen file through this member, so it has to follow each new
    // artifact. It names the file of "g", the fork whose reservation the apply tests expect.
    artifact = profile / vorlith_supervisor::validation_artifact_path("r", "g", 1, sha);
  }

  std::string review(const std::string& fork = "g") {
    auto loaded = load_patch_review(*db, "r", fork, profile);
    return loaded ? patch_review_json(*loaded) : loaded.error();
  }
  std::string open_review(const std::string& fork = "g") {
    // Reads the hash stored at this moment, so a review opened after use_artifact is opened for
    // the new bytes and not for those from SetUp.
    auto sha = rows(*db, "SELECT artifact_sha256 FROM ensemble_forks WHERE id='" + fork + "'");
    auto opened = vorlith_supervisor::open_patch_review(*db, "r", fork, sha.at(0));
    return opened ? "opened" : opened.error().display();
  }
  // A null `cancel` means the apply runs without a cancel flag. Success gives the display name of
  // the outcome, such as "Applied", and failure gives the error text unchanged.
  std::string apply(std::shared_ptr<const std::atomic<bool>> cancel = nullptr) {
    auto applied = apply_winner_patch(*db, "r", profile, std::move(cancel));
    return applied ? std::string(vorlith_git::display(*applied)) : applied.error();
  }
  void set_changed_files(const std::string& text) {
    // The fork row and the validation snapshot both hold this list, so both are changed together
    // and neither can differ from the other.
    run("UPDATE ensemble_forks SET changed_files_json=?1", text);
    run("UPDATE supervisor_validation_snapshots SET changed_files_json=?1", text);
  }
  // Puts a git first on PATH that logs its arguments to "git-runs", runs
  // `before` (shell), then the real git.
  void spy_git(const std::string& before = "") {
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    std::string real_git;
    // The real git is found by absolute path, because the script runs with its own directory first
    // on PATH and a bare "git" would call the script again.
    for (const char* d : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (real_git.empty() && fs::exists(fs::path(d) / "git")) real_git = (fs::path(d) / "git").string();
    ASSERT_FALSE(real_git.empty());
    // `before` is pasted straight in front of the exec, so it has to end with a newline. The exec
    // replaces the shell, so the caller gets the real git's exit status and output.
    write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + (dir.path() / "git-runs").string() + "'\n" + before +
                                "exec '" + real_git + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    path_.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
  }
  // The spy's runs of the apply's own commands so far.
  int apply_git_runs() {
    // Each log line is the argument list of one run. The spaces around "apply" keep paths such as
    // "winner-apply" from counting, and a line that matches both tests still adds only one, since
    // || gives 0 or 1.
    std::istringstream runs(read_file(dir.path() / "git-runs"));
    int count = 0;
    for (std::string line; std::getline(runs, line);)
      count += line.find(" apply ") != std::string::npos || line.find("check-attr") != std::string::npos;
    return count;
  }
  // Empty until spy_git fills it. As a member it keeps the changed PATH in force after spy_git
  // returns, for the rest of the test.
  std::optional<vorlith_testkit::ScopedEnv> path_;

  Rows reservations() { return rows(*db, "SELECT run_id||' '||fork_id FROM supervisor_patch_apply_reservations"); }
  // Gives one row per run, "1" or "0", so comparing it with a single-element Rows also requires
  // that the database holds just one run.
  Rows applied_mark() { return rows(*db, "SELECT winner_patch_applied_at IS NOT NULL FROM ensemble_runs"); }
  std::string readme() { return read_file(source / "README"); }

  fs::path profile;
  fs::path source;
  fs::path artifact;
  // The commit made in SetUp. Tests that commit again on purpose update the database row but not
  // this member.
  std::string base_oid;
};

// ------------------------------------------------------------- resolving

TEST_F(WinnerApply, StoredPathsOutsideTheRootAreRefusedBeforeAnyFileAccess) {
  // No profile directory exists for these: a file access would fail otherwise.
  const fs::path missing = dir.path() / "no-profile";
  // The root has to be the first component as written. "validation-artifacts/r/../../x" starts
  // correctly but collapses to "x", and "./validation-artifacts/x" is refused although an inner
  // "." is accepted below.
  for (const char* stored : {"validation-artifacts/../x", "/abs", "other/x", "", "./validation-artifacts/x",
                             "validation-artifacts/r/../../x", "x/validation-artifacts/y"}) {
    SCOPED_TRACE(stored);
    auto resolved = resolve_validation_artifact(missing, stored);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "artifact is outside the Electron profile validation root");
  }
  // Repeated separators and inner "." components are normalised away.
  auto normalised = resolve_validation_artifact(profile, "validation-artifacts//r/./g/" + artifact.filename().string());
  ASSERT_TRUE(normalised) << normalised.error();
  // The result is the canonical path, so it still matches when the temporary directory itself is
  // reached through a link.
  EXPECT_EQ(*normalised, canonical_text(artifact));

  // A well-formed path gets past the text check and then fails on the missing root. The different
  // message shows that the refusals above were decided before the root was looked up.
  auto absent = resolve_validation_artifact(missing, "validation-artifacts/x");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("invalid validation artifact root: ")) << absent.error();
}

TEST_F(WinnerApply, LinksOutOfTheRootAndDirectoriesAreRefused) {
  write_file(profile / "secret.patch", "x");
  // The link's own path lies inside the root, so the text check passes it. Only after the link is
  // followed does the target turn out to be in the profile but outside validation-artifacts.
  fs::create_symlink(profile / "secret.patch", profile / "validation-artifacts" / "out.patch");
  fs::create_directories(profile / "validation-artifacts" / "dir.patch");
  auto out = resolve_validation_artifact(profile, "validation-artifacts/out.patch");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "artifact escaped the Electron profile validation root");
  auto directory = resolve_validation_artifact(profile, "validation-artifacts/dir.patch");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "artifact is not a regular profile-owned file");
  // Here the root exists and only the file is missing, which gives a different message from the
  // missing root in the test above.
  auto missing = resolve_validation_artifact(profile, "validation-artifacts/none.patch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid validation artifact: ")) << missing.error();
}

// ---------------------------------------------------------------- review

TEST_F(WinnerApply, ReviewShowsTheCheckedPatchUpToTheDisplayBound) {
  const auto& patch = Branch::get().patch;
  nlohmann::json shown = nlohmann::json::parse(review());
  // The expected values are computed from the patch, so this holds whether or not its bytes are
  // valid UTF-8. Both sides are dumped by the same library, which sorts object keys, so the order
  // written here does not matter.
  EXPECT_EQ(shown.dump(), nlohmann::json({{"artifact_sha256", vorlith_core::sha256_hex(patch)},
                                          {"display_lossy", !vorlith_core::utf8::is_valid(patch)},
                                          {"outside_symlinks", nlohmann::json::array()},
                                          {"patch", vorlith_core::utf8::decode_lossy(patch)}})
                              .dump());

  // A patch of exactly the bound is accepted whole, and one byte more is refused.
  std::string full(kPatchDisplayBound, 'a');
  use_artifact(full);
  auto loaded = load_patch_review(*db, "r", "g", profile);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->patch.size(), kPatchDisplayBound);
  EXPECT_FALSE(loaded->display_lossy);

  // The store bounds a frozen patch too: the file grew after it was stored.
  write_file(artifact, full + "a");
  // The grown file no longer matches its stored hash either, but the answer names the size, so the
  // bound is checked before the content.
  EXPECT_EQ(review(), "patch review artifact exceeds the display bound");

  use_artifact("diff\n");
  // Both texts are five bytes long, so only their content can tell them apart.
  write_file(artifact, "diff!");
  EXPECT_EQ(review(), "patch review artifact failed integrity check");

  // The literal is split because "\xFFb" would be read as one hex escape. The stray byte is shown
  // as U+FFFD (EF BF BD), while the hash is still that of the raw bytes.
  use_artifact("a\xFF" "b");
  EXPECT_EQ(review(), "{\"artifact_sha256\":\"" + vorlith_core::sha256_hex("a\xFF" "b") +
                          "\",\"display_lossy\":true,\"outside_symlinks\":[],\"patch\":\"a\xEF\xBF\xBD" "b\"}");

  // A link the patch makes that leads out of the checkout is named beside it.
  use_artifact(
      "diff --git a/l b/l\nnew file mode 120000\nindex 0000000..2d3e4c1\n--- /dev/null\n+++ b/l\n@@ -0,0 +1 @@\n"
      "+../x\n\\ No newline at end of file\n");
  // Mode 120000 marks a symbolic link. "l" sits at the top of the checkout, so a single ".." is
  // enough to lead out of it.
  EXPECT_EQ(nlohmann::json::parse(review())["outside_symlinks"].dump(), R"([{"path":"l","target":"../x"}])");
}

// The artifact is read in pieces and held against the stored patch, which
// is shown when they are equal: an artifact that parts from it anywhere,
// ends early or goes on past it is refused, whichever piece that falls in.
TEST_F(WinnerApply, ReviewShowsTheStoredPatchOnlyForAnArtifactEqualToIt) {
  // Several pieces' worth of distinct lines.
  std::string stored;
  // Numbered lines make each stretch of the text different, so a piece that was skipped, repeated
  // or swapped would show in the comparison.
  for (int line = 0; stored.size() < 700 * 1024; ++line) stored += "+line " + std::to_string(line) + " of the patch\n";
  use_artifact(stored);
  auto loaded = load_patch_review(*db, "r", "g", profile);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->patch, stored);
  EXPECT_EQ(loaded->artifact_sha256, vorlith_core::sha256_hex(stored));

  // Writes 'x', or 'y' where the byte is already 'x', so the byte is sure to change while the
  // length stays the same.
  auto changed_at = [&](std::size_t at) {
    std::string bytes = stored;
    bytes[at] = bytes[at] == 'x' ? 'y' : 'x';
    return bytes;
  };
  // The offsets count in pieces of 256 KiB: 300 KiB falls in the second piece, and a cut at 512
  // KiB ends exactly with it, so the file runs out with no partial read to reveal it.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"first byte changed", changed_at(0)},
      {"changed in a later piece", changed_at(300 * 1024)},
      {"last byte changed", changed_at(stored.size() - 1)},
      {"ends a byte early", stored.substr(0, stored.size() - 1)},
      {"ends at a piece's end", stored.substr(0, 512 * 1024)},
      {"empty", ""},
      {"one byte more", stored + "+"},
      {"a piece more", stored + stored.substr(0, 256 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(artifact, c.bytes);
    EXPECT_EQ(review(), "patch review artifact failed integrity check");
  }
  // Putting the right bytes back makes the review pass again, so a refusal leaves no lasting mark
  // on the fork.
  write_file(artifact, stored);
  loaded = load_patch_review(*db, "r", "g", profile);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->patch, stored);
}

// ----------------------------------------------------------------- apply

TEST_F(WinnerApply, AnApplyNeedsAnOpenedReviewAndNoRejection) {
  // Without an opened review the apply is refused before it leaves a reservation, as the empty
  // table shows.
  EXPECT_EQ(apply(), "winner is not applyable: schema: patch review must be opened before application");
  EXPECT_EQ(reservations(), Rows{});
  EXPECT_EQ(open_review(), "opened");
  // The rejection comes after the review was opened, so the second refusal can only come from the
  // decision and not from a missing review.
  ASSERT_TRUE(vorlith_supervisor::record_patch_review_decision(*db, "r", "g",
                                                               vorlith_supervisor::PatchReviewAction::Rejected,
                                                               std::nullopt));
  EXPECT_EQ(apply(), "winner is not applyable: schema: winner validation outcome is not applyable");
  EXPECT_EQ(reservations(), Rows{});
  EXPECT_EQ(readme(), "hello\n");
}

TEST_F(WinnerApply, AppliesOnceAndRecordsIt) {
  ASSERT_EQ(open_review(), "opened");
  EXPECT_EQ(apply(), "Applied");
  EXPECT_EQ(readme(), "hello, branch\n");
  EXPECT_EQ(read_file(source / "src" / "main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(applied_mark(), Rows{"1"});
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='winner_patch_applied'"),
            Rows{"{\"approved\":true}"});
  // A successful apply keeps its reservation row, unlike the refusals tested below, which remove
  // theirs.
  EXPECT_EQ(reservations(), Rows{"r g"});

  // Answered from the record, without git or the artifact.
  spy_git();
  // With the artifact gone and git being watched, the second call can only succeed by reading the
  // stored mark. The spy creates its log on its first run, so a missing log means git was not
  // started.
  fs::remove(artifact);
  EXPECT_EQ(apply(), "AlreadyApplied");
  EXPECT_FALSE(fs::exists(dir.path() / "git-runs"));
  EXPECT_EQ(readme(), "hello, branch\n");
}

// A checkout that converts text for every path lands the validated bytes
// as they are when no CR byte is there to convert; the user's core.autocrlf
// has no say in the apply's git.
TEST_F(WinnerApply, TextAttributesWithoutCrBytesLandTheValidatedBytes) {
  write_file(source / ".gitattributes", "* text=auto\n");
  git(source, "add .gitattributes");
  git(source, "commit -q -m attributes");
  // Set in the checkout's own config. If the apply's git obeyed it, README would come out with
  // CRLF endings and the comparison below would fail.
  git(source, "config core.autocrlf true");
  // The attributes commit moved HEAD, so the stored base has to follow, or the apply would be
  // refused with "source checkout identity or HEAD changed".
  run("UPDATE ensemble_forks SET base_oid=?1", trimmed(git(source, "rev-parse HEAD")));
  ASSERT_EQ(open_review(), "opened");
  EXPECT_EQ(apply(), "Applied");
  EXPECT_EQ(readme(), "hello, branch\n");
  EXPECT_EQ(read_file(source / "src" / "main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(read_file(source / "data.bin"), std::string("\x00\x01\x03\xFE\x00", 5));
  EXPECT_EQ(applied_mark(), Rows{"1"});
}

// A file the checkout keeps with CRLF endings gets the validated lines in
// that form: read through git's conversion and written back through it,
// every other byte stays as it was. A file git converts in no way (binary)
// gets the validated bytes as they are.
TEST_F(WinnerApply, ACrlfCheckoutGetsTheValidatedLinesWithItsLineEndings) {
  write_file(source / ".gitattributes", "README text eol=crlf\n*.bin binary\n");
  git(source, "add .gitattributes");
  git(source, "commit -q -m attributes");
  // README was written with LF before the attribute existed. Deleting it and checking it out again
  // makes git write the CRLF form, which the next assertion confirms before the test relies on it.
  fs::remove(source / "README");
  git(source, "checkout -- README");
  ASSERT_EQ(readme(), "hello\r\n");
  run("UPDATE ensemble_forks SET base_oid=?1", trimmed(git(source, "rev-parse HEAD")));
  ASSERT_EQ(open_review(), "opened");
  EXPECT_EQ(apply(), "Applied");
  EXPECT_EQ(readme(), "hello, branch\r\n");
  EXPECT_EQ(read_file(source / "data.bin"), std::string("\x00\x01\x03\xFE\x00", 5));
  EXPECT_EQ(applied_mark(), Rows{"1"});
}

TEST_F(WinnerApply, APatchAppliedByHandIsRecordedAsAlreadyApplied) {
  ASSERT_EQ(open_review(), "opened");
  git(source, "apply '" + artifact.string() + "'");
  // The spy goes in after the patch was applied by hand, so that run is not counted below.
  spy_git();
  EXPECT_EQ(apply(), "AlreadyApplied");
  // The attribute check, the forward check and the two that build the
  // patch's post-image in an index of their own; no apply to the checkout.
  EXPECT_EQ(apply_git_runs(), 4);
  // The run is marked although this call changed nothing in the checkout: the answer came from
  // comparing contents, not from an earlier record.
  EXPECT_EQ(applied_mark(), Rows{"1"});
}

// A checkout where git's reverse check passes though the change never
// landed: block 2's value goes from 1 to 2, the user set it to 3, and
// block 3 already reads 2. The forward failure is the answer; the run is
// not marked and the file is left as it was.
TEST_F(WinnerApply, ALookAlikeOfThePatchIsNotRecordedAsApplied) {
  // Each block differs only in its v line, and the three context lines on either side of it are
  // the same everywhere. A hunk made for one block therefore also fits any other block with the
  // right value.
  auto blocks = [](std::initializer_list<const char*> values) {
    std::string text;
    for (const char* value : values) text += std::string("[block]\na\nb\nc\nv=") + value + "\nd\ne\nf\n";
    return text;
  };
  write_file(source / "f.txt", blocks({"0", "1", "0", "0"}));
  git(source, "add f.txt");
  git(source, "commit -q -m blocks");
  run("UPDATE ensemble_forks SET base_oid=?1", trimmed(git(source, "rev-parse HEAD")));
  write_file(source / "f.txt", blocks({"0", "2", "0", "0"}));
  const std::string patch = git(source, "diff --binary");
  git(source, "checkout -- f.txt");
  use_artifact(patch);
  // Forward, the hunk looks for v=1 and no block has it. In reverse it looks for v=2, misses block
  // 2, which now holds 3, and matches block 3 instead.
  write_file(source / "f.txt", blocks({"0", "3", "2", "0"}));
  write_file(dir.path() / "look-alike.patch", patch);
  // Confirms that the trap is really set: the echo runs only if git's reverse check exits with 0.
  ASSERT_EQ(trimmed(git(source, "apply --check --reverse '" + (dir.path() / "look-alike.patch").string() +
                                    "' && echo reverse-passes")),
            "reverse-passes");
  ASSERT_EQ(open_review(), "opened");
  const std::string answer = apply();
  EXPECT_TRUE(answer.starts_with("patch diverged: ")) << answer;
  EXPECT_EQ(applied_mark(), Rows{"0"});
  EXPECT_EQ(reservations(), Rows{});
  EXPECT_EQ(read_file(source / "f.txt"), blocks({"0", "3", "2", "0"}));
}

TEST_F(WinnerApply, AnEmptyArtifactIsMarkedWithoutGit) {
  use_artifact("");
  ASSERT_EQ(open_review(), "opened");
  spy_git();
  EXPECT_EQ(apply(), "Empty");
  // The log may hold other git commands, but none that checks attributes or applies a patch.
  EXPECT_EQ(apply_git_runs(), 0);
  EXPECT_EQ(applied_mark(), Rows{"1"});
  EXPECT_EQ(readme(), "hello\n");
}

TEST_F(WinnerApply, RefusalsBeforeTheApplyReleaseTheReservation) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expected;
    // Set when the message goes on with detail that the test does not pin down; then only its
    // beginning is compared.
    bool prefix = false;
  };
  // Each change breaks one condition alone. The eol=crlf case is refused because README still has
  // LF on disk, whereas the CRLF test above applies to a file already checked out in that form.
  const Case cases[] = {
      {"HEAD moved",
       [&] {
         write_file(source / "other", "x\n");
         git(source, "add other");
         git(source, "commit -q -m moved");
       },
       "source checkout identity or HEAD changed"},
      {"transforming attribute",
       [&] { write_file(source / ".gitattributes", "README text eol=crlf\n"); },
       "changed path uses unsupported Git worktree transform: README (eol)"},
      {"text conversion of a CR byte",
       [&] {
         write_file(source / ".gitattributes", "* text=auto\n");
         write_file(source / "README", "hello\r\n");
       },
       "changed path uses unsupported Git worktree transform: README (text)"},
      {"conflicting edit", [&] { write_file(source / "README", "edited\n"); }, "patch diverged: ", true},
      // The winner check of the reservation reads the metadata first.
      {"changed files not strings", [&] { set_changed_files("[1]"); },
       "winner is not applyable: integrity: schema: invalid changed files: ", true},
      {"artifact bytes changed",
       [&] {
         auto bytes = read_file(artifact);
         // Changes only the case of the first letter, so the length stays the same and only the
         // hash can reveal the change.
         bytes[0] = bytes[0] == 'd' ? 'D' : 'd';
         write_file(artifact, bytes);
       },
       "artifact SHA-256 mismatch"},
  };
  // One opened review serves all the cases and the final apply, so a refusal must not use it up.
  ASSERT_EQ(open_review(), "opened");
  const auto patch = read_file(artifact);
  const auto files = rows(*db, "SELECT changed_files_json FROM ensemble_forks WHERE id='g'").at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto answer = apply();
    if (c.prefix)
      EXPECT_TRUE(answer.starts_with(c.expected)) << answer;
    else
      EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(reservations(), Rows{});
    EXPECT_EQ(applied_mark(), Rows{"0"});
    // Back to the validated state.
    git(source, "reset -q --hard " + base_oid);
    // A hard reset leaves untracked files alone, so .gitattributes has to be removed by hand.
    // fs::remove just returns false for a file that is not there, so this works after every case.
    fs::remove(source / ".gitattributes");
    fs::remove(source / "other");
    set_changed_files(files);
    write_file(artifact, patch);
  }
  // With everything restored the apply succeeds, which shows that each refusal came from its own
  // change and that no earlier case left anything behind.
  EXPECT_EQ(apply(), "Applied");
}

TEST_F(WinnerApply, AFailedReleaseIsReportedBesideTheRefusal) {
  ASSERT_EQ(open_review(), "opened");
  write_file(source / "README", "edited\n");
  git(source, "commit -q -am moved");
  // Makes the release fail after the HEAD check has already refused the apply. The answer has to
  // keep the first reason and add the second, and the row stays in the table.
  set_winner_apply_seams_for_tests({.fail_release = "sqlite: disk I/O error"});
  EXPECT_EQ(apply(), "source checkout identity or HEAD changed; reservation release failed: sqlite: disk I/O error");
  // The seams are global to the process, so they are cleared here or later tests would run with
  // them.
  set_winner_apply_seams_for_tests({});
  EXPECT_EQ(reservations(), Rows{"r g"});
}

// ------------------------------------------------------------------ lock

TEST_F(WinnerApply, TheLockIsOwnerOnlyAndOneRunAppliesOnce) {
  ASSERT_EQ(open_review(), "opened");
  std::string answers[2];
  {
    // Leaving the scope joins both threads, so the answers are complete before they are read.
    std::jthread first([&] { answers[0] = apply(); });
    std::jthread second([&] { answers[1] = apply(); });
  }
  // Either thread may win the lock. Sorting puts "AlreadyApplied" before "Applied", so the checks
  // do not depend on which one did.
  std::sort(std::begin(answers), std::end(answers));
  EXPECT_EQ(answers[0], "AlreadyApplied");
  EXPECT_EQ(answers[1], "Applied");
  EXPECT_EQ(readme(), "hello, branch\n");

  const fs::path locks = profile / "supervised-artifacts" / "locks";
  struct stat st{};
  ASSERT_EQ(::stat(locks.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((profile / "supervised-artifacts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The lock is named after the hash of the git common directory and not after the run, so two
  // runs on the same repository compete for the same file.
  const fs::path file = locks / (vorlith_core::sha256_hex(canonical_text(source / ".git")) + ".lock");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A handshake with the seam: the holder sets g_held once it is inside the lock, then waits there
// until the test sets g_let_go.
std::atomic<bool> g_held{false};
std::atomic<bool> g_let_go{false};

TEST_F(WinnerApply, ASecondRunOnTheRepositoryReservesOnlyAfterTheFirst) {
  // A second complete run "r2" whose winner uses the same checkout.
  run("INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
      "parent_session_id,winner_fork_id,policy_json) VALUES('r2','ws','p','consensus','complete',1,1,?1,'g2','{}')",
      kParentSession);
  run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,dispatch_id,"
      "cwd,source_cwd,git_common_dir,base_oid,artifact_path,artifact_sha256,changed_files_json) "
      "VALUES('g2','r2','tile-g2','l','codex','t','running',1,1,'d-g2','/w',?1,?2,?3,'validation-artifacts/x','00','[]')",
      canonical_text(source), canonical_text(source / ".git"), base_oid);
  ASSERT_EQ(open_review(), "opened");
  // Only run "r" is held up. "r2" returns at once, so anything that delays it is the lock itself.
  set_winner_apply_seams_for_tests({.inside_lock = [](std::string_view run_id) {
    if (run_id != "r") return;
    g_held = true;
    while (!g_let_go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }});
  std::string first;
  std::string second;
  std::atomic<bool> second_done{false};
  {
    std::jthread holder([&] { first = apply(); });
    while (!g_held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Started only once g_held is set, so the first run is sure to own the lock before the second
    // asks for it.
    std::jthread waiter([&] {
      auto answer = apply_winner_patch(*db, "r2", profile);
      second = answer ? std::string(vorlith_git::display(*answer)) : answer.error();
      second_done = true;
    });
    // While the first holds the lock, the second has not reached its
    // reservation: it would fail at once there (its winner is not done).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // These are EXPECT and not ASSERT: an early return would skip g_let_go, and the jthread
    // destructors would then wait forever for a holder that never leaves.
    EXPECT_FALSE(second_done);
    // The holder has no row yet either, so a reservation is made only after the lock is taken and
    // this seam has passed.
    EXPECT_EQ(reservations(), Rows{});
    g_let_go = true;
  }
  set_winner_apply_seams_for_tests({});
  EXPECT_EQ(first, "Applied");
  EXPECT_TRUE(second.starts_with("winner is not applyable: ")) << second;
}

// ---------------------------------------------------------------- cancel

TEST_F(WinnerApply, CancellingKillsAHungGitAndReleasesTheReservation) {
  ASSERT_EQ(open_review(), "opened");
  // A git that hangs in the forward check.
  spy_git("for a in \"$@\"; do [ \"$a\" = --check ] && exec sleep 600; done\n");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::string answer;
  const auto started = std::chrono::steady_clock::now();
  {
    std::jthread applier([&] { answer = apply(cancel); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The pause before this gives the apply time to reach the hanging check, so the flag has to
    // stop a child that is already running and not just prevent its start.
    cancel->store(true);
  }
  EXPECT_EQ(answer, "supervised snapshot cancelled");
  // The fake git would sleep for 600 seconds, so ending within five minutes means it was cut short
  // and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  EXPECT_EQ(reservations(), Rows{});
  EXPECT_EQ(readme(), "hello\n");
}

// ----------------------------------------------------------------- crash

// Runs apply_winner_patch in a child that dies at `seam`.
void apply_in_dying_child(const fs::path& db_path, const fs::path& profile, WinnerApplySeams seams) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The exit code tells the parent what happened: 0 comes from the seam, 3 means the database did
  // not open, and 4 means the apply returned without reaching the seam. _exit runs no destructors,
  // so nothing is released on the way out, as in a crash.
  if (pid == 0) {
    // The child opens its own connection, because an SQLite connection must not be carried across
    // a fork.
    auto opened = vorlith_persistence::session_db::SessionDb::open(db_path);
    if (!opened) ::_exit(3);
    set_winner_apply_seams_for_tests(seams);
    (void)apply_winner_patch(*opened, "r", profile);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WinnerApply, ARerunAfterACrashFinishesTheSameReservation) {
  ASSERT_EQ(open_review(), "opened");
  // Dies with the reservation stored but the checkout untouched. The rerun has to take up the same
  // row instead of being refused by it.
  apply_in_dying_child(path(), profile, {.after_reservation = [](std::string_view) { ::_exit(0); }});
  EXPECT_EQ(reservations(), Rows{"r g"});
  EXPECT_EQ(readme(), "hello\n");
  EXPECT_EQ(apply(), "Applied");
  EXPECT_EQ(readme(), "hello, branch\n");
  EXPECT_EQ(applied_mark(), Rows{"1"});
}

TEST_F(WinnerApply, ARerunAfterACrashBeforeTheMarkFindsThePatchApplied) {
  ASSERT_EQ(open_review(), "opened");
  // Dies when the files have changed but the mark is not yet set, so the database alone cannot
  // tell that the patch landed; the rerun has to find that out from the checkout.
  apply_in_dying_child(path(), profile, {.after_apply = [](std::string_view) { ::_exit(0); }});
  EXPECT_EQ(readme(), "hello, branch\n");
  EXPECT_EQ(applied_mark(), Rows{"0"});
  // The dead holder's lock went with it: this does not wait.
  EXPECT_EQ(apply(), "AlreadyApplied");
  EXPECT_EQ(applied_mark(), Rows{"1"});
}

}  // namespace
