// Flow input commits and their anchors in real repositories: patches made
// with "git diff --binary" between real commits, a git on PATH that logs
// every run and each ref transaction before handing over to the real one,
// and children that crash between the steps.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/local_author.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "supervised_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using supervised_test::crashes_at;
using supervised_test::git_out;
using supervised_test::trimmed;
using supervised_test::Holder;
using supervised_test::read_whole;
using supervised_test::supervision_for;
using vorlith_git::FlowInputPatch;
using vorlith_git::GitSupervision;
using vorlith_testkit::commit_all;
using vorlith_testkit::git_in;
using vorlith_testkit::init_git_repo;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;
using vorlith_testkit::write_file;

std::string real_git() {
  std::stringstream path(std::getenv("PATH"));
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && ::access((dir + "/git").c_str(), X_OK) == 0) return dir + "/git";
  throw std::runtime_error("no git on PATH");
}

// Hashes the patch before moving it; hashing inside the braces after the move would see a
// moved-from string. The fingerprint therefore matches the text, and a refusal in a test comes
// from whatever else that test got wrong.
FlowInputPatch patch_of(std::string patch, std::string tree) {
  auto sha = vorlith_core::sha256_hex(patch);
  return FlowInputPatch{std::move(tree), std::move(patch), std::move(sha)};
}

// A repository with a baseline commit and a tip that changes a text file,
// adds a binary one and removes another; the input is the patch between
// them and the tip's tree. A git standing in on PATH logs every run's
// arguments to runs.log and each ref transaction (its standard input) to
// transactions.log, then runs the real git.
class FlowInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    init_git_repo(repo_);
    write_file(repo_ + "/a.txt", "one\ntwo\n");
    write_file(repo_ + "/gone.txt", "bye\n");
    write_file(repo_ + "/sub/keep.txt", "keep\n");
    commit_all(repo_, "base");
    base_ = rev("HEAD");
    base_tree_ = rev("HEAD^{tree}");
    write_file(repo_ + "/a.txt", "one\nthree\n");
    // The length is given because the literal starts with a NUL and would otherwise end there. It
    // is 4 control bytes, 6 letters and a final NUL, 11 in all.
    write_file(repo_ + "/bin.dat", std::string("\0\1\2\3binary\0", 11));
    fs::remove(repo_ + "/gone.txt");
    commit_all(repo_, "tip");
    tip_ = rev("HEAD");
    tip_tree_ = rev("HEAD^{tree}");
    // Kept byte for byte, with its final newline, because the fingerprint is taken over the exact
    // text.
    patch_ = git_out(repo_, {"diff", "--binary", base_, tip_});
    // Retirement insists on the resolved path of the common directory, so it is made canonical
    // here.
    common_ = fs::canonical(repo_ + "/.git").string();

    write_file(dir_ / "bin/git", fmt::format(R"(#!/bin/sh
printf '%s\n' "$*" >> '{0}'
case " $* " in
  *" update-ref "*) printf 'transaction\n' >> '{1}'; /usr/bin/tee -a '{1}' | '{2}' "$@"; exit $? ;;
esac
exec '{2}' "$@"
)",
                                             runs_log_, transactions_log_, real_git()));
    // A file without the execute bit would not be run as a command.
    fs::permissions(dir_ / "bin/git", fs::perms(0755));
    // An optional, so that PATH changes at this point and not when the fixture is constructed.
    path_.emplace("PATH", dir_ / "bin");
  }

  std::string rev(const std::string& what) { return trimmed(git_out(repo_, {"rev-parse", what})); }

  // Called right before the step under test, so the logs hold that step alone. The files are
  // removed rather than emptied, and tests then compare with "", so a log that was never written
  // has to read as empty.
  void clear_logs() {
    fs::remove(runs_log_);
    fs::remove(transactions_log_);
  }
  std::string runs() { return read_whole(runs_log_); }
  std::string transactions() { return read_whole(transactions_log_); }

  // Run, fork and attempt are fixed, so this finds anchors made for "run-1", "fork_a" and attempt
  // 1. The last part is input-0, input-1 or handoff.
  std::string anchor(std::string_view name) { return fmt::format("refs/vorlith/flow-inputs/run-1/fork_a/attempt-1/{}", name); }

  // nullopt means that the ref does not exist. A failed read returns nullopt too, but has already
  // failed the test, so it cannot pass for a missing ref.
  std::optional<std::string> held(const std::string& ref) {
    auto read = vorlith_git::read_direct_ref(repo_, ref, supervision_);
    EXPECT_TRUE(read) << read.error();
    return read.value_or(std::nullopt);
  }

  // May be called repeatedly: the same baseline, patch and tree give the same commit id. A failure
  // is reported here and returns an empty string, which is no object id.
  std::string apply_tip() {
    auto commit = vorlith_git::apply_flow_input_patch(repo_, base_, patch_of(patch_, tip_tree_), supervision_);
    EXPECT_TRUE(commit) << commit.error();
    return commit.value_or("");
  }

  TempDir dir_{"vorlith-flow-inputs"};
  std::string repo_ = dir_ / "repo";
  std::string runs_log_ = dir_ / "runs.log";
  std::string transactions_log_ = dir_ / "transactions.log";
  std::string base_, base_tree_, tip_, tip_tree_, patch_, common_;
  std::optional<ScopedEnv> path_;
  GitSupervision supervision_ = supervision_for(10min);
};

TEST_F(FlowInputs, TheInputCommitFollowsFromItsBaselineAndTreeAlone) {
  // The raw bytes are compared, so even a refresh of the index that staged nothing would be
  // noticed.
  const auto index_before = read_whole(repo_ + "/.git/index");
  const auto written = apply_tip();
  EXPECT_EQ(read_whole(repo_ + "/.git/index"), index_before) << "the user's index is never touched";

  // The id is enough for this comparison, so false is passed. Tests that go on to anchor such a
  // commit pass true.
  auto computed = vorlith_git::write_flow_input_commit(repo_, base_, tip_tree_, false, supervision_);
  ASSERT_TRUE(computed) << computed.error();
  // Computing from the tree and applying the patch have to agree, since retirement is later given
  // a baseline and a tree, not the commit id.
  EXPECT_EQ(*computed, written);
  EXPECT_EQ(apply_tip(), written);

  // The same text hashed by git itself, built here from the format alone.
  const auto text = fmt::format(
      "tree {}\nparent {}\nauthor Vorlith <{}> 0 +0000\ncommitter Vorlith <{}> 0 +0000\n\nVorlith Flow input\n",
      tip_tree_, base_, vorlith_git::kLocalAuthorEmail, vorlith_git::kLocalAuthorEmail);
  // Without -w, hash-object just computes the id. The identity and the zero time are constants, so
  // neither the user's git configuration nor the clock can change it.
  EXPECT_EQ(trimmed(git_out(repo_, {"hash-object", "-t", "commit", "--stdin"}, text)), written);
  EXPECT_EQ(git_out(repo_, {"cat-file", "commit", written}), text) << "written with -w";

  // Another tree, or another baseline, is another commit.
  auto other_tree = vorlith_git::write_flow_input_commit(repo_, base_, base_tree_, false, supervision_);
  // Keeps the tree and changes the parent, where the case before keeps the parent and changes the
  // tree. Both parts therefore have to enter the id.
  auto other_base = vorlith_git::write_flow_input_commit(repo_, tip_, tip_tree_, false, supervision_);
  ASSERT_TRUE(other_tree && other_base);
  EXPECT_NE(*other_tree, written);
  EXPECT_NE(*other_base, written);
  EXPECT_NE(*other_tree, *other_base);
}

TEST_F(FlowInputs, AnEmptyPatchGivesTheBaselinesTreeOnly) {
  auto same = vorlith_git::apply_flow_input_patch(repo_, base_, patch_of("", base_tree_), supervision_);
  ASSERT_TRUE(same) << same.error();
  // The result is a new commit on top of the baseline with the same tree, not the baseline itself.
  EXPECT_EQ(rev(*same + "^{tree}"), base_tree_);
  EXPECT_EQ(rev(*same + "^"), base_);

  // With no changes to apply, the tree stays the baseline's. Recording the tip's tree instead is
  // refused, just like a patch that leads elsewhere.
  auto other = vorlith_git::apply_flow_input_patch(repo_, base_, patch_of("", tip_tree_), supervision_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Flow input patch does not reproduce its frozen tree");
}

TEST_F(FlowInputs, PatchesThatDoNotFit) {
  // The patch of the tip applied to the tip's own parent tree is fine; to
  // a baseline it was not made from, it does not apply.
  auto foreign = vorlith_git::apply_flow_input_patch(repo_, tip_, patch_of(patch_, tip_tree_), supervision_);
  ASSERT_FALSE(foreign);
  // What follows this prefix is git's own message, which names the file and line, so it is not
  // compared.
  EXPECT_TRUE(foreign.error().starts_with("Flow input patch does not apply to its baseline: error: ")) << foreign.error();

  // A patch that applies but to another tree than the recorded one.
  auto wrong_tree = vorlith_git::apply_flow_input_patch(repo_, base_, patch_of(patch_, base_tree_), supervision_);
  ASSERT_FALSE(wrong_tree);
  EXPECT_EQ(wrong_tree.error(), "Flow input patch does not reproduce its frozen tree");

  // Ids are judged before git runs: a baseline that is an option, a tree
  // that is not an id.
  clear_logs();
  // Git would read a leading "--" as an option. The id check has to refuse it before it reaches a
  // command line, and the empty run log below covers both calls.
  EXPECT_EQ(vorlith_git::apply_flow_input_patch(repo_, "--help", patch_of(patch_, tip_tree_), supervision_).error(),
            "invalid frozen snapshot object id");
  EXPECT_EQ(vorlith_git::apply_flow_input_patch(repo_, base_, patch_of(patch_, "HEAD"), supervision_).error(),
            "invalid frozen snapshot object id");
  EXPECT_EQ(runs(), "");
}

// A new file whose patch is exactly 4,194,304 bytes long.
TEST_F(FlowInputs, APatchOfExactlyFourMebibytesIsTheLargestAccepted) {
  // 39,999 lines of 100 letters cost 102 bytes each in the patch, with the plus sign and the
  // newline: 4,079,898 bytes. The remaining 114,406 are left for the headers, the other files'
  // changes and the last line, which is stretched to fit.
  const std::size_t lines = 40'000;
  std::string patch;
  std::string content;
  std::size_t last = 20;
  // The first round measures the patch with a last line of 20 letters, and the gap to the limit is
  // added to that line. Each letter adds one byte, and the line count in the hunk header stays the
  // same, so the next round should land on the limit.
  for (int round = 0; round < 4; ++round) {
    content.clear();
    for (std::size_t i = 0; i + 1 < lines; ++i) content += std::string(100, 'x') + '\n';
    content += std::string(last, 'y') + '\n';
    write_file(repo_ + "/big.txt", content);
    git_in(repo_, {"add", "big.txt"});
    // Amending replaces the tip at HEAD, so tip_ and tip_tree_ no longer describe it. The tree is
    // read again from HEAD once the size fits.
    git_in(repo_, {"commit", "-q", "--amend", "--no-edit"});
    patch = git_out(repo_, {"diff", "--binary", base_, "HEAD"});
    if (patch.size() == vorlith_git::kMaxFlowInputPatch) break;
    last += vorlith_git::kMaxFlowInputPatch - patch.size();
  }
  // The loop may also run out of rounds, so the size is asserted before anything is concluded from
  // it.
  ASSERT_EQ(patch.size(), vorlith_git::kMaxFlowInputPatch);
  const auto tree = rev("HEAD^{tree}");
  auto accepted = vorlith_git::apply_flow_input_patch(repo_, base_, patch_of(patch, tree), supervision_);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(rev(*accepted + "^{tree}"), tree);

  clear_logs();
  // One byte over the limit with a fingerprint that fits the longer text, so the size alone is at
  // fault.
  auto over = patch_of(patch + "\n", tree);
  EXPECT_EQ(vorlith_git::apply_flow_input_patch(repo_, base_, over, supervision_).error(),
            "Flow input patch fingerprint or size is invalid");
  // The opposite case: the size is right and the digest has the same value, but it is spelled in
  // capitals. The fingerprint is compared as lowercase text.
  auto upper = patch_of(patch, tree);
  for (auto& c : upper.patch_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(vorlith_git::apply_flow_input_patch(repo_, base_, upper, supervision_).error(),
            "Flow input patch fingerprint or size is invalid");
  EXPECT_EQ(runs(), "") << "refused before any git";
}

TEST_F(FlowInputs, IdentityAndBoundsAreJudgedBeforeAnyGit) {
  // A real commit, so that no row can be refused because of the object it names.
  const auto commit = apply_tip();
  const std::vector<std::string> one{commit};
  const std::vector<std::string> five(5, commit);
  const std::string record(16, 'h');
  struct Case {
    std::string run, fork;
    std::uint64_t attempt;
    const std::vector<std::string>* inputs;
    // nullopt stands for a launch without a handoff. An empty string is a record of zero bytes,
    // and that is refused.
    std::optional<std::string> handoff;
    std::string message;
  };
  // Each row breaks one rule and keeps the rest valid. The numeric ones sit just past an edge: 129
  // characters against 128, attempt 0 and 1,000,001 against a range of 1 to 1,000,000, and a
  // record of 65,537 bytes against 65,536.
  const std::vector<Case> cases{
      {std::string(129, 'r'), "f", 1, &one, record, "invalid run id"},
      {"", "f", 1, &one, record, "invalid run id"},
      {"run/1", "f", 1, &one, record, "invalid run id"},
      {"run.1", "f", 1, &one, record, "invalid run id"},
      {"r", "", 1, &one, record, "invalid fork id"},
      {"r", "a/b", 1, &one, record, "invalid fork id"},
      {"r", "f", 0, &one, record, "invalid Flow input retention identity"},
      {"r", "f", 1'000'001, &one, record, "invalid Flow input retention identity"},
      {"r", "f", 1, &five, record, "invalid Flow input retention identity"},
      {"r", "f", 1, &one, std::string(), "Flow handoff record exceeds its bound"},
      {"r", "f", 1, &one, std::string(65'537, 'h'), "Flow handoff record exceeds its bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " run id of " + std::to_string(c.run.size()));
    clear_logs();
    // A view into the row's own string, which outlives both calls.
    std::optional<std::string_view> handoff;
    if (c.handoff) handoff = *c.handoff;
    auto reserved = vorlith_git::reserve_flow_input_anchors(repo_, c.run, c.fork, c.attempt, *c.inputs, handoff,
                                                            supervision_);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), c.message);
    // Reserving and verifying have to refuse the same input with the same words, and the empty log
    // after both shows that neither got as far as git.
    auto verified = vorlith_git::verify_flow_input_anchors(repo_, c.run, c.fork, c.attempt, *c.inputs, handoff,
                                                           supervision_);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.message);
    EXPECT_EQ(runs(), "");
  }
  EXPECT_EQ(vorlith_git::flow_run_base_ref(std::string(129, 'r'), base_).error(), "invalid run id");
  // The name is built from the run id alone, so the limit of 128 can be checked without creating a
  // ref.
  EXPECT_EQ(vorlith_git::flow_run_base_ref(std::string(128, 'r'), base_).value_or(""),
            "refs/vorlith/flow-runs/" + std::string(128, 'r') + "/base");

  // The largest record and the longest id are accepted.
  auto largest = vorlith_git::reserve_flow_input_anchors(repo_, std::string(128, 'r'), "f", 1'000'000, one,
                                                         std::string(65'536, 'h'), supervision_);
  EXPECT_TRUE(largest) << largest.error();
}

TEST_F(FlowInputs, ReservationCreatesOnceThenOnlyVerifies) {
  const auto input0 = apply_tip();
  // Passing true stores the commit, which an anchor needs: a ref has to point at an existing
  // object.
  auto other = vorlith_git::write_flow_input_commit(repo_, base_, base_tree_, true, supervision_);
  ASSERT_TRUE(other) << other.error();
  const std::vector<std::string> inputs{input0, *other};
  const std::string record = "{\"stage\":\"build\"}";

  // Reserved before the logs are cleared, so that its transaction does not appear in the first
  // expected text.
  ASSERT_TRUE(vorlith_git::reserve_flow_run_base(repo_, "run-1", base_, supervision_));
  clear_logs();
  auto first = vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_);
  ASSERT_TRUE(first) << first.error();
  auto blob = vorlith_git::fingerprint_handoff(repo_, record, false, supervision_);
  ASSERT_TRUE(blob);
  // All three refs are created in one transaction, so a crash cannot leave some of them behind.
  // The expected text also fixes the order: inputs by index, then the handoff.
  EXPECT_EQ(transactions(), fmt::format("transaction\nstart\ncreate {} {}\ncreate {} {}\ncreate {} {}\nprepare\ncommit\n",
                                        anchor("input-0"), input0, anchor("input-1"), *other, anchor("handoff"), *blob));
  EXPECT_EQ(held(anchor("input-0")), input0);
  EXPECT_EQ(held(anchor("input-1")), *other);
  EXPECT_EQ(held(anchor("handoff")), *blob);
  // The id was computed separately after the reservation. Reading the content back shows that the
  // reservation stored the blob and did not just name it.
  EXPECT_EQ(git_out(repo_, {"cat-file", "blob", *blob}), record) << "the handoff blob is stored";
  EXPECT_EQ(held("refs/vorlith/flow-runs/run-1/base"), base_);

  clear_logs();
  ASSERT_TRUE(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_));
  ASSERT_TRUE(vorlith_git::reserve_flow_run_base(repo_, "run-1", base_, supervision_));
  // The second round sends verify lines where the first sent create, so nothing is rewritten, but
  // a ref that changed in the meantime would still fail the transaction. The run's baseline has a
  // transaction of its own.
  EXPECT_EQ(transactions(), fmt::format("transaction\nstart\nverify {} {}\nverify {} {}\nverify {} {}\nprepare\ncommit\n"
                                        "transaction\nstart\nverify refs/vorlith/flow-runs/run-1/base {}\nprepare\ncommit\n",
                                        anchor("input-0"), input0, anchor("input-1"), *other, anchor("handoff"), *blob,
                                        base_));

  EXPECT_TRUE(vorlith_git::verify_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_));
  EXPECT_TRUE(vorlith_git::verify_flow_run_base(repo_, "run-1", base_, supervision_));
  // A run keeps the baseline it was first given. Another one is refused both when reserving and
  // when verifying, with a message that tells the two apart.
  EXPECT_EQ(vorlith_git::reserve_flow_run_base(repo_, "run-1", tip_, supervision_).error(),
            "Flow run baseline reference changed");
  EXPECT_EQ(vorlith_git::verify_flow_run_base(repo_, "run-1", tip_, supervision_).error(),
            "Flow run baseline reference changed before dispatch");
  // Nothing was reserved for run-2, and verification reports the missing ref just as it reports a
  // changed one.
  EXPECT_EQ(vorlith_git::verify_flow_run_base(repo_, "run-2", base_, supervision_).error(),
            "Flow run baseline reference changed before dispatch");
}

TEST_F(FlowInputs, AnAnchorHoldingSomethingElseStopsTheReservationBeforeAnyRef) {
  const auto input0 = apply_tip();
  auto other = vorlith_git::write_flow_input_commit(repo_, base_, base_tree_, true, supervision_);
  ASSERT_TRUE(other);
  // The conflict is placed on the second input. Had the refs been handled one at a time, input-0
  // would already exist when it was found.
  git_in(repo_, {"update-ref", anchor("input-1"), tip_});
  clear_logs();
  const std::vector<std::string> inputs{input0, *other};
  auto refused = vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, "record", supervision_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Flow input anchor differs from its reserved version");
  EXPECT_EQ(held(anchor("input-0")), std::nullopt);
  EXPECT_EQ(held(anchor("handoff")), std::nullopt);
  // The refusal comes from reading the refs, before any update-ref run is started.
  EXPECT_EQ(transactions(), "");

  // Removing the first conflict leaves the handoff as the sole wrong anchor, so the next call has
  // to get past the inputs to find it.
  git_in(repo_, {"update-ref", "-d", anchor("input-1")});
  git_in(repo_, {"update-ref", anchor("handoff"), tip_});
  EXPECT_EQ(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, "record", supervision_).error(),
            "Flow handoff anchor differs from its reserved content");
  EXPECT_EQ(held(anchor("input-0")), std::nullopt);

  // An id that is not a commit cannot be an input.
  const std::vector<std::string> tree_input{tip_tree_};
  EXPECT_EQ(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_b", 1, tree_input, std::nullopt, supervision_)
                .error(),
            "Flow input anchor requires a commit");
}

TEST_F(FlowInputs, VerificationSeesEveryChangeBeforeDispatch) {
  const auto input0 = apply_tip();
  const std::vector<std::string> inputs{input0};
  const std::string record = "handoff record";
  ASSERT_TRUE(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_));
  ASSERT_TRUE(vorlith_git::verify_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_));

  const std::string changed = "Flow input or handoff reference changed before dispatch";
  // The altered record differs in its last letter and has the same length, so the content has to
  // be compared and not the size.
  EXPECT_EQ(vorlith_git::verify_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, "handoff recore", supervision_)
                .error(),
            changed);
  git_in(repo_, {"update-ref", anchor("input-0"), tip_});
  EXPECT_EQ(vorlith_git::verify_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_).error(),
            changed);
  // A deleted anchor gives the same message as one that was moved to another commit.
  git_in(repo_, {"update-ref", "-d", anchor("input-0")});
  EXPECT_EQ(vorlith_git::verify_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_).error(),
            changed);

  // A symbolic ref in an anchor's place is refused by every reader.
  git_in(repo_, {"symbolic-ref", anchor("input-0"), "refs/heads/main"});
  const std::string symbolic = "Flow input anchor became a symbolic reference";
  EXPECT_EQ(vorlith_git::verify_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_).error(),
            symbolic);
  EXPECT_EQ(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_).error(),
            symbolic);
  // Retirement is given the baseline and the tree of each input and works out the commit id from
  // them, so these two must be the pair the anchor was made from.
  const std::vector<vorlith_git::RetiringFlowInput> retiring{{base_, tip_tree_}};
  EXPECT_EQ(vorlith_git::retire_flow_inputs(common_, "run-1", "fork_a", 1, retiring, record, [] { return false; }, 1min)
                .error(),
            symbolic);
  EXPECT_EQ(rev("refs/heads/main"), tip_) << "the branch behind the link is untouched";
}

TEST_F(FlowInputs, RetirementDeletesWhatIsLeftAndMayBeRepeated) {
  const auto input0 = apply_tip();
  auto input1 = vorlith_git::apply_flow_input_patch(repo_, base_, patch_of("", base_tree_), supervision_);
  ASSERT_TRUE(input1);
  const std::vector<std::string> inputs{input0, *input1};
  const std::string record = "handoff";
  ASSERT_TRUE(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_));
  // Leaves the state of a retirement in which one ref is already gone: input-0 and the handoff
  // remain.
  git_in(repo_, {"update-ref", "-d", anchor("input-1")});

  // Listed in the order of the inputs, since the position decides which anchor an entry belongs
  // to: the first is input-0, the second input-1.
  const std::vector<vorlith_git::RetiringFlowInput> retiring{{base_, tip_tree_}, {base_, base_tree_}};
  clear_logs();
  auto retired = vorlith_git::retire_flow_inputs(common_, "run-1", "fork_a", 1, retiring, record, [] { return false; }, 1min);
  ASSERT_TRUE(retired) << retired.error();
  auto blob = vorlith_git::fingerprint_handoff(repo_, record, false, supervision_);
  // The missing input-1 is passed over without an error. The other deletes carry the id they
  // expect, so git refuses the transaction if a ref has moved since it was read.
  EXPECT_EQ(transactions(), fmt::format("transaction\nstart\ndelete {} {}\ndelete {} {}\nprepare\ncommit\n",
                                        anchor("input-0"), input0, anchor("handoff"), *blob));
  EXPECT_EQ(held(anchor("input-0")), std::nullopt);
  EXPECT_EQ(held(anchor("handoff")), std::nullopt);

  clear_logs();
  EXPECT_TRUE(vorlith_git::retire_flow_inputs(common_, "run-1", "fork_a", 1, retiring, record, [] { return false; }, 1min));
  // The repeat looks at the refs, as the log that is not empty shows, but has nothing left to
  // delete and starts no transaction.
  EXPECT_EQ(runs().find("update-ref"), std::string::npos);
  EXPECT_NE(runs(), "");

  // Nothing to retire touches nothing, not even the repository.
  clear_logs();
  // With no inputs and no record the call succeeds before it looks at the path, which does not
  // exist here.
  EXPECT_TRUE(vorlith_git::retire_flow_inputs(dir_ / "missing", "run-1", "fork_a", 1, {}, std::nullopt,
                                              [] { return false; }, 1min));
  EXPECT_EQ(runs(), "");

  // An anchor holding another commit is kept, and so is every other.
  ASSERT_TRUE(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, inputs, record, supervision_));
  // The anchors were just reserved again, so input-0 and the handoff are as expected and input-1
  // alone is foreign.
  git_in(repo_, {"update-ref", anchor("input-1"), tip_});
  EXPECT_EQ(vorlith_git::retire_flow_inputs(common_, "run-1", "fork_a", 1, retiring, record, [] { return false; }, 1min)
                .error(),
            "Flow input retirement anchor changed");
  // input-0 would have been deleted first. That it is still there shows that the anchors are
  // compared before any of them is removed.
  EXPECT_EQ(held(anchor("input-0")), input0);
}

TEST_F(FlowInputs, RetirementChecksItsRepositoryAndWaitsForTheLockWithinItsTimeout) {
  const std::vector<vorlith_git::RetiringFlowInput> retiring{{base_, tip_tree_}};
  // Fixes everything but the repository path and the timeout, the two things varied here. No
  // handoff is passed, so input-0 is the one anchor concerned.
  auto retire = [&](const std::string& common, std::chrono::milliseconds timeout) {
    return vorlith_git::retire_flow_inputs(common, "run-1", "fork_a", 1, retiring, std::nullopt, [] { return false; },
                                           timeout);
  };
  EXPECT_TRUE(retire(common_ + "/nothing", 1min).error().starts_with("invalid Flow repository: "));
  // Leads to the right directory but is not its resolved spelling. The path is compared as text,
  // so a detour is refused even when it ends in the same place.
  EXPECT_EQ(retire(common_ + "/../.git", 1min).error(), "Flow input retirement repository path changed");
  fs::create_directories(dir_ / "plain");
  // The directory exists and lies inside the repository, but it is not the common directory the
  // refs belong to.
  EXPECT_EQ(retire(repo_ + "/sub", 1min).error(), "Flow input retirement repository changed");
  const std::vector<vorlith_git::RetiringFlowInput> five(5, {base_, tip_tree_});
  EXPECT_EQ(vorlith_git::retire_flow_inputs(common_, "run-1", "fork_a", 1, five, std::nullopt, [] { return false; }, 1min)
                .error(),
            "too many retiring Flow inputs");

  // apply_tip() gives the commit that follows from base_ and tip_tree_, the same pair that is
  // listed for retirement.
  ASSERT_TRUE(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, std::vector<std::string>{apply_tip()},
                                                      std::nullopt, supervision_));
  Holder holder(common_ + "/vorlith-supervisor.lock");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(retire(common_, 300ms).error(), "supervised snapshot timed out");
  // The lower bound shows that the call waited out its 300 ms and did not give up at the first
  // refusal of the lock.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // A timeout must leave the anchor in place, because nothing may be deleted without the lock.
  EXPECT_TRUE(held(anchor("input-0")));
  holder.release();
  EXPECT_TRUE(retire(common_, 1min));
  EXPECT_EQ(held(anchor("input-0")), std::nullopt);
}

TEST_F(FlowInputs, TheSourceIsTheRecordedRepository) {
  const auto root = fs::canonical(repo_).string();
  // The recorded working directory is a link to "sub". It resolves to the root plus the relative
  // path, so going through a link is accepted as long as it ends at the recorded place.
  fs::create_directory_symlink(repo_ + "/sub", dir_ / "link");
  vorlith_git::FlowSource source{dir_ / "link", root, "sub", base_, common_};
  auto resolved = vorlith_git::resolve_flow_source(source, supervision_);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, root);

  // Changes one field of a copy, so each expectation starts from the source that resolved above.
  // Success gives "ok", which none of the expected errors equals.
  auto with = [&](auto change) {
    auto changed = source;
    change(changed);
    auto result = vorlith_git::resolve_flow_source(changed, supervision_);
    return result ? std::string("ok") : result.error();
  };
  // "link" is the name the source was reached by, not where it lies in the repository. The
  // relative path is compared after links are resolved.
  EXPECT_EQ(with([](auto& s) { s.relative_cwd = "link"; }), "Flow source repository identity changed");
  EXPECT_EQ(with([&](auto& s) { s.git_common_dir = dir_ / "other/.git"; }), "Flow source repository identity changed");
  EXPECT_EQ(with([&](auto& s) { s.repository_root = root + "/sub"; }), "Flow source repository identity changed");
  // Three kinds of wrong baseline follow three routes: a tree exists but has the wrong type,
  // "--all" is refused by the check of the id's form, and forty e's pass that check but name no
  // object, so git itself fails.
  EXPECT_EQ(with([&](auto& s) { s.base_oid = tip_tree_; }), "Flow baseline must be a commit");
  EXPECT_EQ(with([&](auto& s) { s.base_oid = "--all"; }), "invalid frozen snapshot object id");
  EXPECT_TRUE(with([&](auto& s) { s.source_cwd = dir_ / "missing"; }).starts_with("invalid Flow source: "));
  EXPECT_TRUE(with([&](auto& s) { s.base_oid = std::string(40, 'e'); }).starts_with("git command failed: "));

  // Another repository at the same place: the common directory differs.
  init_git_repo(dir_ / "other");
  write_file(dir_ / "other/sub/x", "x");
  commit_all(dir_ / "other");
  // Directory and root are changed together and agree with each other, and "sub" exists there too.
  // The recorded common directory is left as the first repository's.
  source.source_cwd = dir_ / "other/sub";
  source.repository_root = fs::canonical(dir_ / "other").string();
  EXPECT_EQ(vorlith_git::resolve_flow_source(source, supervision_).error(), "Flow source repository identity changed");
}

// A host that dies between the input commit and its anchors, or after
// retirement's transaction, is finished by the rerun with the same ids.
TEST_F(FlowInputs, CrashesBetweenTheStepsAreFinishedByTheRerun) {
  const std::string record = "handoff";
  std::string first_commit;
  // The child dies after the input commit is stored but before its refs are written. The commit is
  // then an unreferenced object, and no anchor may exist.
  ASSERT_TRUE(crashes_at("git.flow_inputs.before_anchor_transaction", [&] {
    auto supervision = supervision_for(10min);
    auto commit = vorlith_git::apply_flow_input_patch(repo_, base_, patch_of(patch_, tip_tree_), supervision);
    // _exit skips destructors, so the child does not clean up the fixture it shares with the
    // parent.
    if (!commit) ::_exit(1);
    (void)vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, std::vector<std::string>{*commit},
                                                  record, supervision);
  }));
  EXPECT_EQ(held(anchor("input-0")), std::nullopt);
  EXPECT_EQ(held(anchor("handoff")), std::nullopt);

  // The rerun repeats both steps from the start. The commit left by the child does no harm,
  // because the same content has the same id.
  const auto commit = apply_tip();
  ASSERT_TRUE(vorlith_git::reserve_flow_input_anchors(repo_, "run-1", "fork_a", 1, std::vector<std::string>{commit},
                                                      record, supervision_));
  auto computed = vorlith_git::write_flow_input_commit(repo_, base_, tip_tree_, false, supervision_);
  // "?" is no object id, so a failed computation cannot match the anchor.
  EXPECT_EQ(held(anchor("input-0")), computed.value_or("?"));

  const std::vector<vorlith_git::RetiringFlowInput> retiring{{base_, tip_tree_}};
  // This time the crash comes after the transaction was committed, so the deletion is already in
  // effect although the caller never had an answer.
  ASSERT_TRUE(crashes_at("git.flow_inputs.after_retire_transaction", [&] {
    (void)vorlith_git::retire_flow_inputs(common_, "run-1", "fork_a", 1, retiring, record, [] { return false; }, 1min);
  }));
  EXPECT_EQ(held(anchor("input-0")), std::nullopt);
  // The lock died with the child.
  clear_logs();
  // The short timeout would run out if the lock were still held. With the anchors gone, the rerun
  // succeeds without another transaction.
  EXPECT_TRUE(vorlith_git::retire_flow_inputs(common_, "run-1", "fork_a", 1, retiring, record, [] { return false; }, 10s));
  EXPECT_EQ(transactions(), "");
}

}  // namespace
