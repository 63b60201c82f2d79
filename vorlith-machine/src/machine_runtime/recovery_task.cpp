/*
 * Checks that a recovery candidate's fork checkout still matches what its attempt records, and
 * only then passes the attempt to a dispatch body. run_recovery copies what the check needs into a
 * closure and runs it on the blocking pool when the task has one, otherwise inline. A failed check
 * is written to the journal and ends the task. After a passed check a paused attempt is activated
 * first, so the dispatch gets the attempt that activation returned.
 */
#include "vorlith_machine/machine_runtime/recovery_task.hpp"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/io.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_machine::machine_runtime::recovery {

namespace asio = boost::asio;
using vorlith_persistence::profile::same_path;
using vorlith_persistence::profile::strip_path_prefix;

std::expected<void, std::string> prepare_recovery_checkout(std::string source_cwd, std::string git_common_dir,
                                                           std::string run_id, std::string fork_id, std::string cwd,
                                                           std::uint64_t attempt, HostStopWatcher stop) {
  using Result = std::expected<void, std::string>;
  std::error_code ec;
  // Only the source is resolved through symlinks; cwd is compared as recorded. With source_cwd
  // /a/link pointing to /a/repo, a cwd of /a/repo is refused. A source that does not exist fails
  // here too, since canonical needs an existing path.
  const auto canonical_source = std::filesystem::canonical(source_cwd, ec);
  if (ec) return Result(std::unexpect, vorlith_platform::describe_os_error(ec));
  if (same_path(canonical_source.string(), cwd)) return Result(std::unexpect, std::string(kInSourceCheckoutText));

  // The guard reads the stop signal only for the instant of each test; it
  // refuses at once when the host already stops or the deadline passed.
  auto supervision = vorlith_git::GitSupervision::start([&stop] { return stop.value(); }, kRecoveryCheckDeadline);
  if (!supervision) return Result(std::unexpect, std::move(supervision.error()));

  // Two failures are kept apart: an error means the verification itself did not finish, an empty
  // value that it finished without a match for this run, fork and attempt.
  auto worktree = vorlith_git::verify_fork_worktree(cwd, git_common_dir, run_id, fork_id, attempt, *supervision);
  if (!worktree) return Result(std::unexpect, std::move(worktree.error()));
  if (!*worktree) return Result(std::unexpect, std::string(kIdentityMismatchText));
  auto source = vorlith_git::resolve_repository(source_cwd, &*supervision);
  if (!source) return Result(std::unexpect, std::move(source.error()));

  const auto relative = strip_path_prefix((*worktree)->cwd, (*worktree)->root);
  const std::string placed = relative ? *relative : std::string(kPrefixNotFoundText);
  // The fork needs a root of its own but the same place below it as the source. With root /w/f1
  // and cwd /w/f1/app the fork stands at app, so the source must stand at app in its repository
  // too. The source's cwd and git directory must equal the recorded strings exactly; the other
  // paths go through same_path.
  if (!same_path((*worktree)->cwd, cwd) || source->source_cwd != source_cwd ||
      source->git_common_dir != git_common_dir || same_path((*worktree)->root, source->repo_root) ||
      !same_path(placed, source->relative_cwd))
    return Result(std::unexpect, std::string(kCheckoutChangedText));
  return {};
}

asio::awaitable<void> run_recovery(RecoveryTask task, DispatchBody dispatch) {
  const std::string dispatch_id = task.candidate.attempt.payload.dispatch_id;
  const auto& payload = task.candidate.attempt.payload;
  // std::function needs a copyable callable, so the watcher sits behind a shared pointer. The
  // other captures are copies, which leaves the closure with no reference into this coroutine's
  // task while a pool thread runs it.
  std::function<std::expected<void, std::string>()> check =
      [source_cwd = task.candidate.source_cwd, git_common_dir = task.candidate.git_common_dir, run_id = payload.run_id,
       fork_id = payload.fork_id, cwd = payload.cwd, attempt = static_cast<std::uint64_t>(payload.attempt),
       stop = std::make_shared<HostStopWatcher>(task.stop.clone())] {
        return prepare_recovery_checkout(source_cwd, git_common_dir, run_id, fork_id, cwd, attempt, stop->clone());
      };

  std::expected<void, std::string> checked;
  if (task.blocking) {
    // The result has two layers: the outer error is the pool failing to run the check, the inner
    // one the check's own refusal. Both end up in checked and are journaled alike.
    auto ran = co_await run_blocking(*task.blocking, std::move(check));
    if (!ran)
      checked = std::unexpected(ran.error().display());
    else
      checked = std::move(*ran);
  } else {
    checked = check();
  }

  if (!checked) {
    // The next pass tries again after its cooldown; what went wrong is
    // the journal's to show. Nothing is left to report a write's failure to.
    if (task.candidate.attempt.phase == machine_attempts::MachineAttemptPhase::uncertain)
      (void)machine_attempts::mark_machine_attempt_uncertain(task.db, dispatch_id, task.host_generation,
                                                             checked.error());
    else
      (void)machine_attempts::record_machine_recovery_waiting(task.db, dispatch_id, task.host_generation,
                                                              checked.error());
    co_return;
  }
  machine_seam("recovery.after_check");
  // A check that passed while the service began to stop hands nothing on
  // and records nothing.
  if (task.stop.value()) co_return;

  machine_attempts::MachineAttempt attempt = task.candidate.attempt;
  // Only a paused attempt needs activation; an uncertain one goes on in the phase it has.
  if (attempt.phase == machine_attempts::MachineAttemptPhase::paused_before_start) {
    auto activated = machine_attempts::activate_machine_recovery(task.db, dispatch_id, task.host_generation);
    if (!activated) {
      (void)machine_attempts::record_machine_recovery_waiting(task.db, dispatch_id, task.host_generation,
                                                              activated.error().display());
      co_return;
    }
    // The copy taken from the candidate still says paused, so it must be replaced before the
    // handover.
    attempt = std::move(*activated);
  }
  // The stop watcher can be moved out only here, after its last reading above.
  DispatchTask handed{std::move(attempt),   task.host_generation, task.db,
                      std::move(task.stop), task.launcher,        task.blocking};
  co_await dispatch(std::move(handed));
}

}  // namespace vorlith_machine::machine_runtime::recovery
