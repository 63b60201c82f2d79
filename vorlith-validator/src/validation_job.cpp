/*
 * Carries one leased validation job from its start to a stored outcome. It waits until the
 * branch's termination is confirmed, freezes the working tree as a snapshot or reloads the one
 * already stored, publishes the patch as an artifact, and runs the planned checks if the job has a
 * contract. The checks' report comes from a burst, a remote run or a local checkout, in that order
 * of preference. The lease is shared by all these steps: its stop flag interrupts work, its
 * cancellation flag turns many errors into a cancelled result, and its monitor is joined before an
 * outcome is written.
 */
#include "vorlith_validator/validation_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/analytics.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_validator/artifact.hpp"
#include "vorlith_validator/dependencies.hpp"
#include "vorlith_validator/remote_validation.hpp"
#include "vorlith_validator/seams.hpp"
#include "vorlith_validator/toolchain.hpp"
#include "vorlith_validator/validator.hpp"

namespace vorlith_validator {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative: a deadline already past yields zero, so callers can pass the result on as a time
// limit.
Clock::duration remaining_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

// Accepts the two lengths of a full Git object name in hex, 40 digits for SHA-1 and 64 for
// SHA-256. Abbreviated names and refs are refused.
bool is_tree_oid(std::string_view oid) {
  if (oid.size() != 40 && oid.size() != 64) return false;
  return std::all_of(oid.begin(), oid.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<ProjectValidationReport> take_burst_report(const RemoteValidation& remote,
                                                         const vorlith_supervisor::ValidationJobRow& job,
                                                         const ProjectValidationPlan& plan) {
  // The burst report is looked up by the plan's digest as well as by run, fork and attempt, so one
  // made for a different plan is not picked up.
  auto digest = vorlith_supervisor::encode_validation_plan(plan);
  if (!digest) return std::nullopt;
  auto report = remote.take_burst_report(job.run_id, job.fork_id, *digest, job.attempt);
  // A report that does not fit the plan is dropped without a word: the
  // checks then run as if no burst had been there.
  if (!report || report->validate(plan)) return std::nullopt;
  return report;
}

// The checkout's cwd below its root, or none when it lies outside.
std::optional<std::string> relative_inside(const std::string& root, const std::string& cwd) {
  // Works on the text of the paths without touching the disk, so symlinks are not resolved. With
  // root /w/a, a cwd of /w/a/x/y gives "x/y", /w/a itself gives an empty string, and /w/b gives
  // "../b" and so none.
  const auto relative = std::filesystem::path(cwd).lexically_relative(root);
  if (relative.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    parts.push_back(part.string());
  }
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : "/") + part;
  return joined;
}

// Lets two relative paths be compared by component, so spelling differences such as "x/./y/"
// against "x/y" don't count. A ".." is kept as a component.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "." || part.empty() || part == "/") continue;
    parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

std::expected<std::string, std::string> capture_checkout_snapshot(std::string_view expected_tree,
                                                                  const ValidationLease& lease,
                                                                  const vorlith_git::ValidationCheckout& checkout,
                                                                  std::span<const std::string> exclusions,
                                                                  Clock::time_point deadline, bool skip) {
  // Returning the expected tree reads as "unchanged" to the caller, so a skipped or cancelled
  // capture is not mistaken for a changed checkout.
  if (skip || lease.cancellation_requested()) return std::string(expected_tree);
  auto stop = lease.stop_flag();
  auto tree = vorlith_git::capture_snapshot_excluding(
      checkout, exclusions, [stop] { return stop->load(std::memory_order_acquire); }, remaining_until(deadline));
  if (tree) return tree;
  // A capture that fails because of a cancellation is no error either. Otherwise a lost lease is
  // reported ahead of the capture's own error, since it may be what caused the failure.
  if (lease.cancellation_requested()) return std::string(expected_tree);
  if (auto active = lease.ensure_active(); !active) return std::unexpected(active.error());
  return std::unexpected(tree.error());
}

// Serves the cancelled paths of run_validation_job: both callers request a stop first, and the
// budget is zero. It works from the job's own cwd because no frozen checkout is at hand, and it
// still yields a report in the plan's shape for the store.
std::expected<ProjectValidationReport, std::string> run_project_checks(const ProjectValidationPlan& plan,
                                                                       const vorlith_supervisor::ValidationJobRow& job,
                                                                       const CancelFlag& stop) {
  ValidatorRequest request;
  request.worktree = job.cwd;
  request.source = job.source_cwd;
  request.sandbox_exec = std::string(kSandboxLauncher);
  request.copy_node_modules = false;
  return run_frozen_plan(plan, request, stop, std::chrono::nanoseconds::zero());
}

std::expected<ProjectValidationReport, std::string> prepare_validation_checkout(
    const RemoteValidation& remote, std::string_view data_root, std::string_view git_common_dir,
    const vorlith_supervisor::ValidationJobRow& job, const ProjectValidationPlan& plan, std::string_view snapshot_tree,
    const ValidationLease& lease, Clock::time_point deadline) {
  // Comes before any checkout exists, so a usable burst report costs no Git work. The lease is
  // tested again because the lookup may have taken time.
  if (auto report = take_burst_report(remote, job, plan)) {
    if (auto active = lease.ensure_active(); !active) return std::unexpected(active.error());
    return std::move(*report);
  }
  const std::string checkouts_root = (std::filesystem::path(data_root) / kValidationCheckoutsDir).string();
  if (!is_tree_oid(snapshot_tree)) return std::unexpected(std::string("invalid frozen snapshot object id"));
  const auto stop = lease.stop_flag();
  auto supervision =
      vorlith_git::GitSupervision::start([stop] { return stop->load(std::memory_order_acquire); }, remaining_until(deadline));
  if (!supervision) return std::unexpected(supervision.error());
  // The attempt is cast to unsigned just below, where -1 would turn into 18446744073709551615.
  if (job.attempt < 0) return std::unexpected(std::string("invalid validation attempt"));
  auto checkout = vorlith_git::ValidationCheckout::create(checkouts_root, job.cwd, git_common_dir, job.run_id,
                                                          job.fork_id, static_cast<std::uint64_t>(job.attempt),
                                                          snapshot_tree, *supervision);
  if (!checkout) return std::unexpected(checkout.error());

  // Dependencies are provisioned from the live source repository, not from the frozen snapshot. It
  // must therefore still be the same repository, at the same base commit, as when the job was
  // recorded.
  auto source = vorlith_git::resolve_source_identity(job.source_cwd);
  if (!source) return std::unexpected(source.error());
  if (source->git_common_dir != git_common_dir)
    return std::unexpected(std::string("source repository identity changed before validation"));
  if (source->head_oid != job.base_oid)
    return std::unexpected(std::string("source base changed before dependency provisioning"));
  // The cwd must sit at the same place below both roots. If the job's source cwd is "pkg/app"
  // below its repository, the checkout's must be "pkg/app" too, or checks and dependencies would
  // refer to different directories.
  auto frozen_relative = relative_inside(checkout->root(), checkout->cwd());
  if (!frozen_relative) return std::unexpected(std::string("frozen validation cwd escapes checkout"));
  if (split_components(*frozen_relative) != split_components(source->relative_cwd))
    return std::unexpected(std::string("source and frozen validation cwd do not match"));

  auto remote_report =
      remote.run(checkout->cwd(), plan, job.agent_type == "e2b-sandbox", stop, lease.cancellation_flag());
  // Three outcomes are possible: an empty value means no remote run took place and the local path
  // follows, a held error ends the validation, and a held report is returned once the checkout has
  // been removed.
  if (remote_report) {
    if (!*remote_report) return std::unexpected(remote_report->error());
    if (auto active = lease.ensure_active(); !active) return std::unexpected(active.error());
    if (auto removed = vorlith_git::ValidationCheckout::remove(std::move(*checkout)); !removed)
      return std::unexpected(removed.error());
    return std::move(**remote_report);
  }

  auto request = prepare_validation_environment(
      data_root, ValidationEnvironmentJob{job.run_id, job.fork_id, job.attempt, job.source_cwd}, plan.checks,
      checkout->root(), checkout->cwd(), source->repo_root, stop,
      std::chrono::duration_cast<std::chrono::nanoseconds>(remaining_until(deadline)));
  if (!request) return std::unexpected(request.error());
  // Provisioned dependencies land inside the checkout. Both captures leave these destinations out,
  // or the provisioning itself would look like a change to the tree.
  const auto exclusions = node_dependency_destinations(request->node_dependency_layout);
  test_seams::reached(test_seams::Point::CheckoutPrepared, checkout->cwd());

  const auto started = Clock::now();
  // Taken after provisioning but before the checks, so a tree that already differs here was not
  // changed by a check.
  auto before = capture_checkout_snapshot(snapshot_tree, lease, *checkout, exclusions, deadline);
  if (!before) return std::unexpected(before.error());
  // The second snapshot needs about as long as the first; the checks never
  // get that time.
  const auto reserve = std::max<Clock::duration>(Clock::now() - started, std::chrono::seconds(1));
  // A tree changed before the checks makes their results meaningless, so the stop flag is raised.
  // The plan is still run below to obtain a report to carry the outcome.
  const bool mutated_before = *before != snapshot_tree;
  if (mutated_before || lease.cancellation_requested()) lease.request_stop();
  const auto now = Clock::now();
  // With 60 seconds left and a first capture of 4, the checks get 56. A capture of 0.2 seconds
  // still reserves a full second, and if no more than the reserve is left the checks get zero.
  const auto budget = deadline - now > reserve ? deadline - now - reserve : Clock::duration::zero();
  auto report =
      run_frozen_plan(plan, *request, stop, std::chrono::duration_cast<std::chrono::nanoseconds>(budget));
  if (!report) return std::unexpected(report.error());
  if (auto active = lease.ensure_active(); !active) return std::unexpected(active.error());
  // In these cases the outcome is already settled, so the second capture is skipped and the first
  // tree is handed back in its place.
  const bool skip_after = mutated_before || lease.cancellation_requested() ||
                          report->overall_status == ValidationOutcome::TimedOut;
  auto after = capture_checkout_snapshot(*before, lease, *checkout, exclusions, deadline, skip_after);
  if (!after) return std::unexpected(after.error());
  // A changed tree overrides whatever the checks reported, passes and timeouts alike. After a
  // skipped capture both values are the first tree, so only an earlier change can trigger this.
  if (*before != snapshot_tree || *after != snapshot_tree) report->overall_status = ValidationOutcome::MutatedWorktree;
  if (auto removed = vorlith_git::ValidationCheckout::remove(std::move(*checkout)); !removed)
    return std::unexpected(removed.error());
  return std::move(*report);
}

namespace {

std::string_view outcome_name(vorlith_supervisor::ValidationStoreResult result) {
  using R = vorlith_supervisor::ValidationStoreResult;
  switch (result) {
    case R::Passed: return "passed";
    case R::GitOnly: return "git_only";
    case R::Failed: return "failed";
    case R::TimedOut: return "timed_out";
    case R::MutatedWorktree: return "mutated_worktree";
    case R::InfrastructureError: return "infrastructure_error";
    // Results without a name here have no event below either; the empty event keeps
    // run_validation_job from tracking them.
    default: return {};
  }
}

std::string_view outcome_event(vorlith_supervisor::ValidationStoreResult result) {
  using R = vorlith_supervisor::ValidationStoreResult;
  switch (result) {
    case R::Passed:
    // A job without project checks that ends as GitOnly counts as passed in the event; the outcome
    // field still tells the two apart.
    case R::GitOnly: return "validation_passed";
    case R::TimedOut: return "validation_timed_out";
    case R::Failed:
    case R::MutatedWorktree:
    case R::InfrastructureError: return "validation_failed";
    default: return {};
  }
}

vorlith_git::ValidationEvidence cancelled_capture_evidence() {
  vorlith_git::ValidationEvidence evidence;
  evidence.command = "bounded frozen snapshot capture";
  evidence.output = "validation cancelled before frozen snapshot capture";
  evidence.success = false;
  return evidence;
}

// The check the outcome comes from: the first that ended other than passed
// or skipped, else (checks that passed but changed the checkout) the last
// that ran.
const ValidationCheckResult* deciding_result(const ProjectValidationReport& report) {
  const ValidationCheckResult* last_run = nullptr;
  for (const auto& result : report.results) {
    if (result.status == ValidationCheckStatus::Skipped) continue;
    if (result.status != ValidationCheckStatus::Passed) return &result;
    last_run = &result;
  }
  return last_run;
}

// What the command answers: the snapshot's Git evidence while it failed or
// nothing else decides; once project checks ran and did not pass, the
// deciding check's command line, exit code and output (its standard output
// tail, then its standard error tail), with success false. The changed
// files are always the snapshot's.
vorlith_git::ValidationEvidence outcome_evidence(vorlith_git::ValidationEvidence git,
                                                 const ProjectValidationPlan* plan,
                                                 const std::optional<ProjectValidationReport>& report) {
  if (!git.success || !plan || !report || report->overall_status == ValidationOutcome::Passed) return git;
  git.success = false;
  // The pointer refers into the report, so it is valid only while the caller keeps the report in
  // place. It is null when nothing ran, and the Git evidence then stays apart from its success
  // flag.
  const auto* result = deciding_result(*report);
  if (!result) return git;
  const auto check = std::find_if(plan->checks.begin(), plan->checks.end(),
                                  [&](const auto& planned) { return planned.id == result->check_id; });
  if (check != plan->checks.end()) {
    git.command = check->program;
    // Arguments are joined with plain spaces and no quoting. The line is for reading: an argument
    // "a b" can't be told from two arguments.
    for (const auto& arg : check->args) git.command += " " + arg;
  } else {
    git.command = result->check_id;
  }
  git.exit_code = result->exit_code;
  git.output = result->stdout_tail;
  // Keeps the two streams on separate lines: "ok" and "err" become "ok", a newline, "err". Nothing
  // is added if either is empty or the first already ends in a newline.
  if (!git.output.empty() && !result->stderr_tail.empty() && !git.output.ends_with('\n')) git.output += '\n';
  git.output += result->stderr_tail;
  return git;
}

}  // namespace

// The order of steps matters: termination first, then snapshot, pin, artifact, checks and result.
// A cancellation does not simply abort; it is normally carried through to a stored outcome, while
// lease, store and Git failures come back as errors.
std::expected<vorlith_git::ValidationEvidence, std::string> run_validation_job(
    const vorlith_persistence::session_db::SessionDb& db, const RemoteValidation& remote, std::string_view job_id,
    std::string_view lease_owner, std::string_view data_root, CancelFlag worker_cancel,
    const ValidationJobTimes& times) {
  auto start = vorlith_supervisor::load_validation_runner_start(db, job_id, lease_owner);
  if (!start) return std::unexpected(start.error().display());
  const auto job = std::move(start->job);
  const auto contract = std::move(start->contract);
  const std::int64_t planned_checks = contract ? static_cast<std::int64_t>(contract->plan.checks.size()) : 0;

  // Renewed once by hand before the lease object starts. The value returned says whether a
  // cancellation was already requested, which is passed on to the new lease below.
  auto renewed = vorlith_supervisor::renew_validation_lease(db, job_id, lease_owner);
  if (!renewed) return std::unexpected(renewed.error().display());
  auto lease = ValidationLease::start(db, std::string(job_id), std::string(lease_owner), worker_cancel);
  if (!lease) return std::unexpected(lease.error());
  if (*renewed) lease->mark_cancellation_requested();
  // A worker being cancelled raises only the stop flag. It is not marked as a cancellation of the
  // job, so the paths that complete a job as cancelled don't follow from it.
  if (worker_cancel && worker_cancel->load(std::memory_order_acquire)) lease->request_stop();

  vorlith_core::analytics::track("validation_started",
                                 {{"check_count", planned_checks}, {"recipe", job.validator_recipe}});

  const auto wait_deadline = Clock::now() + times.termination_wait;
  // The request is repeated on each round and its answer tells whether the termination is
  // complete. Because the clock is tested after it, even a wait of zero makes one request. Testing
  // the lease first ends the wait as soon as the lease is lost.
  for (;;) {
    if (auto active = lease->ensure_active(); !active) return std::unexpected(active.error());
    auto complete = vorlith_supervisor::request_validation_termination(db, job_id, lease_owner);
    if (!complete) return std::unexpected(complete.error().display());
    if (*complete) break;
    // The front end serves the termination from its control queue; one that
    // waits for this answer first never does, so the error says what it
    // still has to confirm.
    if (Clock::now() >= wait_deadline)
      return std::unexpected(fmt::format(
          "validation timed out waiting for confirmed branch termination: cancel_branch job {} is not complete; "
          "the front end confirms it with supervisor_confirm_cancel_job (after supervisor_claim_control_jobs and "
          "supervisor_begin_control_dispatch) while the validation waits",
          vorlith_supervisor::terminate_job(job.run_id, job.fork_id, job.attempt).id));
    std::this_thread::sleep_for(times.termination_poll);
  }
  if (!job.git_common_dir) return std::unexpected(std::string("missing canonical git identity"));
  const std::string& common_dir = *job.git_common_dir;

  // One deadline covers the capture, the pin, the checkout and the checks. Time spent on a slow
  // capture is therefore missing from the checks' budget.
  const auto snapshot_deadline = Clock::now() + times.snapshot_time;
  const auto stop = lease->stop_flag();
  auto stopped = [stop] { return stop->load(std::memory_order_acquire); };

  auto stored = vorlith_supervisor::load_validation_job_for_runner(db, job_id, lease_owner);
  if (!stored) return std::unexpected(stored.error().display());
  vorlith_supervisor::ValidationSnapshot snapshot;
  vorlith_git::ValidationEvidence evidence;
  // A snapshot already stored for this job is reused, not captured again, so the checks and the
  // artifact refer to the tree that was first frozen even if the working directory has changed
  // since.
  if (*stored) {
    snapshot = std::move(**stored);
    auto parsed = vorlith_git::ValidationEvidence::decode(snapshot.git_evidence_json);
    if (!parsed) return std::unexpected("invalid frozen Git evidence: " + parsed.error().display());
    evidence = std::move(*parsed);
  } else {
    test_seams::reached(test_seams::Point::SnapshotCapturing, job_id);
    auto captured = vorlith_git::capture_validation_snapshot(job.cwd, common_dir, job.run_id, job.fork_id,
                                                             job.attempt, job.validator_recipe, job.base_oid,
                                                             stopped, remaining_until(snapshot_deadline));
    if (!captured) {
      if (lease->cancellation_requested()) {
        // The monitor is joined before the job is completed as cancelled, and the lease is moved
        // from here on. The caller receives evidence with success false, not an error, because the
        // cancellation was recorded properly.
        if (auto joined = join_validation_lease_monitor(std::move(*lease)); !joined)
          return std::unexpected(joined.error());
        auto cancelled = vorlith_supervisor::complete_cancelled_validation(db, job_id, lease_owner);
        if (!cancelled) return std::unexpected(cancelled.error().display());
        return cancelled_capture_evidence();
      }
      if (auto active = lease->ensure_active(); !active) return std::unexpected(active.error());
      return std::unexpected(captured.error());
    }
    ValidationAnchorGuard guard(common_dir, job.run_id, job.fork_id, job.attempt, captured->snapshot_oid);
    // Ownership of the guard passes into the store call along with the snapshot; this function no
    // longer holds it afterwards. The evidence is moved out of the capture only once the store has
    // succeeded.
    auto recorded = store_validation_snapshot(*captured, db, job_id, lease_owner, std::move(guard));
    if (!recorded) return std::unexpected(recorded.error());
    snapshot = std::move(*recorded);
    evidence = std::move(captured->evidence);
    test_seams::reached(test_seams::Point::SnapshotStored, job_id);
  }

  // Runs for reused and fresh snapshots alike. Its stop callback is constantly false, so a
  // cancellation does not interrupt the pin; only the remaining time limits it.
  if (auto pinned = vorlith_git::pin_validation_snapshot(job.cwd, common_dir, job.run_id, job.fork_id, job.attempt,
                                                         snapshot.snapshot_oid, [] { return false; },
                                                         remaining_until(snapshot_deadline));
      !pinned)
    return std::unexpected(pinned.error());

  const std::string artifact_root = (std::filesystem::path(data_root) / kValidationArtifactsDir).string();
  const std::string destination = (std::filesystem::path(data_root) / snapshot.artifact_path).string();
  auto published = publish_validation_artifact(artifact_root, destination, snapshot.artifact_sha256, snapshot.patch);
  if (!published) return std::unexpected(published.error());
  // Checked before the acknowledgement, so the database never records an artifact as published
  // when it landed under another path than the snapshot's key.
  if (*published != destination)
    return std::unexpected(std::string("published artifact does not match frozen artifact key"));
  test_seams::reached(test_seams::Point::ArtifactPublished, destination);
  if (auto ok = vorlith_supervisor::acknowledge_validation_artifact(db, job_id, lease_owner, snapshot.artifact_sha256);
      !ok)
    return std::unexpected(ok.error().display());

  std::optional<ProjectValidationReport> report;
  if (contract) {
    if (lease->cancellation_requested()) {
      // The stop flag must be up before the checks are called, since that flag is what they
      // receive. The report they return lets the cancelled job go through the same storing step as
      // others.
      lease->request_stop();
      auto checked = run_project_checks(contract->plan, job, stop);
      if (!checked) return std::unexpected(checked.error());
      report = std::move(*checked);
    } else {
      auto checked = prepare_validation_checkout(remote, data_root, common_dir, job, contract->plan,
                                                 snapshot.snapshot_oid, *lease, snapshot_deadline);
      if (!checked) {
        // An error during a cancellation is most likely its consequence, so it is dropped and
        // replaced by a stopped run's report. Without a cancellation the error stands.
        if (!lease->cancellation_requested()) return std::unexpected(checked.error());
        lease->request_stop();
        checked = run_project_checks(contract->plan, job, stop);
        if (!checked) return std::unexpected(checked.error());
      }
      report = std::move(*checked);
    }
    test_seams::reached(test_seams::Point::ChecksReported, job_id);
  }
  const std::int64_t reported_checks = report ? static_cast<std::int64_t>(report->results.size()) : 0;

  // Built, like the count above, while the report is still whole; the store call below moves it
  // away.
  auto answer = outcome_evidence(std::move(evidence), contract ? &contract->plan : nullptr, report);

  // Joined before the result is stored, so the monitor no longer works on the lease while the job
  // is being finished. The lease object is moved from and must not be used below this point.
  if (auto joined = join_validation_lease_monitor(std::move(*lease)); !joined) return std::unexpected(joined.error());
  test_seams::reached(test_seams::Point::ResultStoring, job_id);
  auto result = vorlith_supervisor::store_validation_result(db, job_id, lease_owner, std::move(report));
  if (!result) return std::unexpected(result.error().display());
  // The outcome is stored; the anchor only kept the tree alive until then.
  (void)vorlith_git::release_validation_anchor(common_dir, job.run_id, job.fork_id, job.attempt,
                                               snapshot.snapshot_oid);
  if (const auto event = outcome_event(*result); !event.empty())
    vorlith_core::analytics::track(event, {{"check_count", reported_checks},
                                           {"outcome", std::string(outcome_name(*result))},
                                           {"recipe", job.validator_recipe}});
  return answer;
}

}  // namespace vorlith_validator
