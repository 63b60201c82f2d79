// vorlith-tests: one thread
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_validator {
namespace {

using test::ValidationLayout;
using S = ValidationCheckStatus;

// Sets only the id and the status; cases that need another id or an exit code overwrite them
// afterwards.
ValidationCheckResult result_with(S status) {
  ValidationCheckResult r;
  r.check_id = "c";
  r.status = status;
  return r;
}

TEST(ValidatorTypes, OverallStatusRanksInfrastructureOverTimeoutOverFailure) {
  struct Case {
    std::vector<S> statuses;
    ValidationOutcome expected;
  };
  // The worst status decides, not the first one: Failed, TimedOut, Skipped gives TimedOut although
  // the failure comes earlier. A Skipped entry changes none of these outcomes.
  const std::vector<Case> cases{
      {{S::Passed, S::Failed, S::Skipped}, ValidationOutcome::Failed},
      {{S::Passed, S::Passed}, ValidationOutcome::Passed},
      {{S::Failed, S::TimedOut, S::Skipped}, ValidationOutcome::TimedOut},
      {{S::TimedOut, S::InfrastructureError}, ValidationOutcome::InfrastructureError},
      {{S::InfrastructureError, S::Skipped, S::Skipped}, ValidationOutcome::InfrastructureError},
  };
  for (const auto& c : cases) {
    std::vector<ValidationCheckResult> results;
    for (S s : c.statuses) results.push_back(result_with(s));
    EXPECT_EQ(overall_status(results), c.expected);
  }
}

TEST(ValidatorTypes, PreparationDeadlineFailsAtOnceWhenSpentOrCancelled) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // A zero budget is refused by create itself, so the caller gets no deadline object that has
  // already run out.
  auto spent = PreparationDeadline::create(flag, std::chrono::nanoseconds::zero());
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error(), "validation timed out during dependency preparation");

  auto running = PreparationDeadline::create(flag, std::chrono::seconds(30));
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->check());
  // A budget beyond the cap is the cap.
  auto capped = PreparationDeadline::create(flag, std::chrono::hours(5));
  ASSERT_TRUE(capped);
  // The clock is read again after create, so the right-hand side can only be later than the capped
  // deadline and the comparison has no race.
  EXPECT_LE(capped->deadline(), std::chrono::steady_clock::now() + kMaxPreparationBudget);

  // `running` was created while the flag was still false. It shares the flag, so its next check
  // sees the cancellation, and a new deadline with plenty of budget is refused as well.
  flag->store(true);
  EXPECT_EQ(running->check().error(), "validation cancelled during dependency preparation");
  auto cancelled = PreparationDeadline::create(flag, std::chrono::seconds(30));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "validation cancelled during dependency preparation");
}

TEST(ValidatorTypes, CanonicalPathsNameTheirRole) {
  ValidationLayout layout;
  // The second argument is the role that opens the error message; the same wording rules serve
  // directories and files.
  EXPECT_EQ(canonical_directory(layout.source + "/README", "worktree").error(), "worktree is not a directory");
  EXPECT_EQ(canonical_file(layout.source, "tool target").error(), "tool target is not a file");
  EXPECT_EQ(canonical_directory(layout.source + "/missing", "worktree").error(),
            "worktree unavailable: No such file or directory (os error 2)");
  std::filesystem::create_symlink(layout.source, layout.dir / "link");
  // The link is resolved, so the answer is the target's path. The comparison relies on the
  // temporary directory's own path containing no links.
  EXPECT_EQ(canonical_directory(layout.dir / "link", "worktree").value(), layout.source);
}

TEST(ValidatorTypes, ReportAnswersItsPlan) {
  ProjectValidationPlan plan;
  plan.schema_version = 1;
  plan.source_base_oid = std::string(40, 'a');
  plan.checks = {ValidationCheck{"lint", "npm", {"run", "lint"}, 60000},
                 ValidationCheck{"test", "npm", {"test"}, 60000}};
  // The results stand in plan order under the plan's ids: lint fails with exit code 2 and the
  // later test is skipped, which makes the whole report Failed.
  ValidationCheckResult failed = result_with(S::Failed);
  failed.check_id = "lint";
  failed.exit_code = 2;
  ValidationCheckResult skipped = result_with(S::Skipped);
  skipped.check_id = "test";
  const auto started = report_clock_ms();
  auto report = make_validation_report(plan, started, {failed, skipped});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->overall_status, ValidationOutcome::Failed);
  // Equality is allowed because both clock readings can fall in the same millisecond.
  EXPECT_GE(report->ended_at_ms, started);
  // validate returns the objection it finds, so an empty optional means the report fits its plan.
  EXPECT_EQ(report->validate(plan), std::nullopt);
}

TEST(ValidatorOutput, TailBufferKeepsTheLastBytesInOrder) {
  TailBuffer tail;
  tail.append("abc");
  EXPECT_EQ(tail.bytes(), "abc");
  EXPECT_FALSE(tail.dropped);
  std::string big;
  // A repeating alphabet makes misplaced bytes visible: a tail put together from the wrong
  // position would start at another letter.
  for (int i = 0; i < 70000; ++i) big += static_cast<char>('a' + i % 26);
  // In pieces that wrap around the ring, and in one piece larger than it.
  TailBuffer pieces;
  // 70000 bytes make eight full pieces of 8192 and a last one of 4464, which substr shortens by
  // itself.
  for (std::size_t at = 0; at < big.size(); at += 8192) pieces.append(std::string_view(big).substr(at, 8192));
  EXPECT_EQ(pieces.bytes(), big.substr(big.size() - kOutputTailBytes));
  EXPECT_TRUE(pieces.dropped);
  TailBuffer whole;
  // The earlier byte means the large append does not meet an empty buffer; it must be gone from
  // the result.
  whole.append("x");
  whole.append(big);
  EXPECT_EQ(whole.bytes(), big.substr(big.size() - kOutputTailBytes));
}

TEST(ValidatorOutput, OutputTailCutsForwardToACharacterBoundary) {
  EXPECT_EQ(output_tail("short"), std::make_pair(std::string("short"), false));
  std::string text;
  while (text.size() < 70000) text += "\xE2\x82\xAC";  // 3-byte characters
  // 23334 characters of three bytes give 70002 bytes, and this one makes 70003, more than the tail
  // may hold.
  text += "x";
  auto [tail, cut] = output_tail(text);
  EXPECT_TRUE(cut);
  EXPECT_LE(tail.size(), kOutputTailBytes);
  // Moving forward to the next character start drops at most two continuation bytes, so the tail
  // stays within three bytes of its bound.
  EXPECT_GE(tail.size(), kOutputTailBytes - 3);
  // UTF-8 continuation bytes have the form 10xxxxxx, so the first byte kept must not match 0x80
  // under the mask 0xC0.
  EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80);
  EXPECT_TRUE(vorlith_core::utf8::is_valid(tail));
}

TEST(ValidatorOutput, FinishedResultFollowsWaitStatusOrError) {
  const auto check = test::check_of("npm", {}, 1000);
  TailBuffer out, err;
  // The byte 0xFF never occurs in valid UTF-8; the result must carry U+FFFD, the bytes EF BF BD,
  // in its place.
  out.append("bad \xFF byte");
  struct Case {
    std::optional<int> wait_status;
    std::optional<CheckError> error;
    S status;
    std::optional<std::int32_t> exit_code;
    std::string stderr_tail;
    std::uint64_t duration_ms;
  };
  // Wait statuses are raw: 3 << 8 is an exit with code 3, while a bare SIGKILL means death by
  // signal and leaves no exit code. With a wait status the measured 1500 ms is reported as the
  // 1000 ms timeout; without one it stays 1500. Neither status nor error counts as a failed final
  // wait.
  const std::vector<Case> cases{
      {0, std::nullopt, S::Passed, 0, "", 1000},
      {3 << 8, std::nullopt, S::Failed, 3, "", 1000},
      {SIGKILL, std::nullopt, S::Failed, std::nullopt, "", 1000},
      {std::nullopt, CheckError{S::TimedOut, "validation check timed out"}, S::TimedOut, std::nullopt,
       "\nvalidation check timed out", 1500},
      {std::nullopt, std::nullopt, S::InfrastructureError, std::nullopt, "\nfinal wait failed", 1500},
  };
  for (const auto& c : cases) {
    // Measured a little past the timeout: only a check that ran out keeps
    // to its timeout.
    auto result = finish_check_result(check, 1500, c.wait_status, c.error, out, err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.stderr_tail, c.stderr_tail);
    EXPECT_EQ(result.duration_ms, c.duration_ms);
    EXPECT_EQ(result.stdout_tail, "bad \xEF\xBF\xBD byte");
    EXPECT_FALSE(result.stdout_truncated);
  }
  // The message counts towards the stream's bound.
  TailBuffer full;
  // Filled exactly to the bound, so nothing has been dropped yet. The newline and "boom" add five
  // bytes, which must push out the oldest output and set the truncation flag while the message
  // survives whole.
  full.append(std::string(kOutputTailBytes, 'e'));
  auto over = finish_check_result(check, 5, std::nullopt, CheckError{S::InfrastructureError, "boom"}, out, full);
  EXPECT_TRUE(over.stderr_truncated);
  EXPECT_EQ(test::last_line(over.stderr_tail), "boom");
  EXPECT_LE(over.stderr_tail.size(), kOutputTailBytes);
}

}  // namespace
}  // namespace vorlith_validator
