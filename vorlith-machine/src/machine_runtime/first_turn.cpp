/*
 * Checks that a flow checkout on disk still matches its reserved inputs, records in the journal
 * that the first turn is starting, and then sends the prompt and stores the turn id it gets back.
 * await_flow_verification puts verify_flow_files on a pool worker, and that ends in
 * dispatch_first_turn, whose committed attempt has the shape start_first_turn takes. The waiting
 * coroutine and the worker share a release flag: once it is set, the worker's polls report
 * cancellation and a dispatch not yet begun is refused. Git work comes before the journal step,
 * and the repository lock spans both.
 */
#include "vorlith_machine/machine_runtime/first_turn.hpp"

#include <array>
#include <functional>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_git/flow_checkout.hpp"
#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_recovery.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/receipts.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_supervisor/dispatch/machine_launch.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

namespace vorlith_machine::machine_runtime {

namespace app_server = vorlith_codex::app_server;
namespace sdb = vorlith_persistence::session_db;
namespace profile = vorlith_persistence::profile;
using journal_sql::failed;
using journal_sql::refused;
using machine_attempts::DbResult;
using machine_attempts::MachineAttempt;
using machine_attempts::SessionDb;
using machine_attempts::TransactionEnd;
using vorlith_supervisor::FlowInputCheckout;

namespace {

using Launch = std::expected<MachineAttempt, std::string>;

// A null flag counts as not released, so a caller without a waiting task can pass none. The
// acquire load pairs with the release store in await_flow_verification.
bool released(const ReleaseFlag& release) { return release && release->load(std::memory_order_acquire); }

}  // namespace

// Journal step that makes the start of the turn durable before any prompt is sent. The checks and
// the phase change share one transaction, so what was checked is what the change is based on.
Launch dispatch_first_turn(const ReleaseFlag& release, const HostStopWatcher& host_stop, const SessionDb& db,
                           std::string_view dispatch_id, std::string_view host_generation,
                           const std::optional<FlowInputCheckout>& checkout) {
  // Looked at once, before the transaction opens. The transaction body reads neither flag, so a
  // stop that arrives later does not interrupt it.
  if (released(release) || host_stop.value()) return std::unexpected(std::string(kHostStoppedBeforeFirstTurnText));
  // Filled just before the body returns Commit, its one successful end, so the dereference after
  // the error check finds a value.
  std::optional<MachineAttempt> dispatched;
  auto done = machine_attempts::run_journal_transaction(
      db, dispatch_id, host_generation,
      [&](sqlite3* connection, const MachineAttempt& launch) -> DbResult<TransactionEnd> {
        // In this body refused carries a fixed text for a rule that says no, while failed passes
        // on the error of a call that could not answer.
        if (launch.phase != sdb::MachineAttemptPhase::thread_ready)
          return refused<TransactionEnd>("operation is not admissible in this phase");
        auto cancel = machine_attempts::pending_cancel_jobs(connection, launch);
        if (!cancel) return failed<TransactionEnd>(std::move(cancel.error()));
        if (*cancel) return refused<TransactionEnd>("task cancelled before first turn dispatch");
        auto authorised = vorlith_supervisor::load_launch_branch_job(connection, launch.launch_job_id, false);
        if (!authorised) return failed<TransactionEnd>(std::move(authorised.error()));
        if (!*authorised) return refused<TransactionEnd>("run no longer authorizes a new turn");
        // The caller loaded this checkout under an earlier lock that has since been let go, so it
        // is checked again on the connection that makes the change.
        if (auto same =
                vorlith_supervisor::verify_flow_checkout_before_dispatch(connection, launch.launch_job_id, checkout);
            !same)
          return failed<TransactionEnd>(std::move(same.error()));
        // Verifying a checkout takes git work, during which the launch lease can run out. Launches
        // without a checkout skip that work and this question.
        if (checkout) {
          auto held = machine_attempts::job_lease_is_held(connection, launch.launch_job_id, host_generation,
                                                          sdb::unix_time_ms());
          if (!held) return failed<TransactionEnd>(std::move(held.error()));
          if (!*held) return refused<TransactionEnd>("Flow launch lease expired before first turn dispatch");
        }
        if (auto moved = machine_attempts::record_turn_starting(connection, dispatch_id, sdb::unix_time_ms()); !moved)
          return failed<TransactionEnd>(std::move(moved.error()));
        // Read again after the update, so the event and the returned attempt show the row as it
        // now stands and not the copy loaded before the change.
        auto reread = vorlith_supervisor::load_persisted_machine_launch(connection, dispatch_id);
        if (!reread) return failed<TransactionEnd>(std::move(reread.error()));
        const nlohmann::json details{{"prompt_sha256", reread->prompt_sha256}};
        if (auto event =
                machine_attempts::machine_event_details(connection, *reread, "machine_turn_dispatch_started", details);
            !event)
          return failed<TransactionEnd>(std::move(event.error()));
        dispatched = std::move(*reread);
        return TransactionEnd::Commit;
      });
  if (!done) return std::unexpected(done.error().display());
  machine_seam("first_turn.after_dispatch_commit");
  return std::move(*dispatched);
}

// The worker may outlive this coroutine, so the lambda owns all it uses: both ids, a copy of the
// database handle, its own watcher and a share of the flag.
boost::asio::awaitable<Launch> await_flow_verification(BlockingPool& pool, const SessionDb& db, std::string dispatch_id,
                                                       std::string host_generation, const HostStopWatcher& host_stop) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  // However the wait ends (its result, a failure, or the task dropping it),
  // the worker is told it is on its own from now on.
  struct Release {
    ReleaseFlag flag;
    // For example, if the task is dropped while git runs, the frame is destroyed and the flag
    // turns true. The next verification_cancelled call then returns true, and dispatch_first_turn
    // refuses if it is reached after that.
    ~Release() { flag->store(true, std::memory_order_release); }
  } releasing{release};
  // std::function needs a copyable callable. Holding the watcher through a shared_ptr keeps the
  // lambda copyable whatever the watcher itself allows.
  std::function<Launch()> work = [dispatch_id = std::move(dispatch_id), host_generation = std::move(host_generation),
                                  db, watcher = std::make_shared<HostStopWatcher>(host_stop.clone()), release] {
    return flow_inputs::verify_flow_files(dispatch_id, host_generation, db, watcher->clone(), release);
  };
  auto result = co_await run_blocking<Launch>(pool, std::move(work));
  // Two results are nested here: the outer error means the pool could not run the work, the inner
  // one is the answer of verify_flow_files and is passed on unchanged.
  if (!result) co_return std::unexpected(std::string(kWorkerFailedPrefix) + result.error().display());
  co_return std::move(*result);
}

// Sends the prompt and records the resulting turn. It takes the attempt that dispatch_first_turn
// committed, because the journal has to show the start before the controller hears of it.
boost::asio::awaitable<std::expected<app_server::TurnSnapshot, std::string>> start_first_turn(
    const SessionDb& db, std::string host_generation, std::string dispatch_id, app_server::CodexController& controller,
    std::string thread_id, MachineAttempt launch) {
  auto started = co_await controller.start_turn(thread_id, launch.payload.prompt, launch.client_message_id);
  std::optional<app_server::TurnSnapshot> acknowledged;
  if (started) {
    acknowledged = std::move(*started);
  } else {
    // An error from start_turn does not prove that no turn began, since the reply alone may have
    // been lost. The thread is therefore searched for a receipt with the same prompt and client
    // message id.
    receipts::TurnBoundary boundary = receipts::FirstTurn{};
    auto receipt =
        co_await receipts::inspect_receipt(db, host_generation, dispatch_id, controller, thread_id,
                                           launch.payload.prompt, launch.client_message_id, std::move(boundary));
    // A failed search reports its own error. A search that finds nothing reports the original
    // start error, which tells more about the cause.
    if (!receipt) co_return std::unexpected(receipt.error().display());
    if (!*receipt) co_return std::unexpected(started.error().display());
    acknowledged = std::move(**receipt);
  }
  machine_seam("first_turn.before_acknowledgement");
  // From here a turn id is known. If storing it fails, the caller gets the error and not the
  // snapshot, although the controller has already named a turn.
  if (auto ok =
          machine_attempts::acknowledge_machine_turn(db, dispatch_id, host_generation, thread_id, acknowledged->id);
      !ok)
    co_return std::unexpected(ok.error().display());
  co_return std::move(*acknowledged);
}

namespace flow_inputs {

// Polled by the git supervision. The two in-memory signals are read on each call, the database at
// most once per kCancellationCheckInterval.
bool verification_cancelled(VerificationState& state) {
  if (released(state.release)) return true;
  if (state.host_stop.value()) return true;
  const auto now = std::chrono::steady_clock::now();
  // last_check starts at the creation time of the state, so the first database question comes one
  // full interval after verification begins.
  if (now - state.last_check < kCancellationCheckInterval) return false;
  // Set before the query, so a query that fails also uses up its interval.
  state.last_check = now;
  auto pending = machine_attempts::check_prestart_cancellation(*state.db, state.dispatch_id, state.host_generation);
  // A query that fails counts as cancelled: without an answer the verification does not go on.
  return !pending || *pending;
}

namespace {

using Text = std::expected<void, std::string>;

// The source identity every input must share with the checkout; exactly
// one code input when there are inputs.
bool same_source(const FlowInputCheckout& checkout) {
  std::size_t code = 0;
  for (const auto& input : checkout.input.manifest.inputs) {
    if (input.is_code_input) ++code;
    if (input.base_oid != checkout.base_oid || input.git_common_dir != checkout.git_common_dir ||
        input.source_cwd != checkout.source_cwd)
      return false;
  }
  // With no inputs the loop has not run and code is 0, which passes. One code input beside two
  // others passes; two code inputs, or inputs with none, do not.
  return checkout.input.manifest.inputs.empty() ? code == 0 : code == 1;
}

// Snapshot trees in manifest order, duplicates kept. With context version 2 and three inputs this
// gives three ids; with version 3, or none set, it gives an empty list and the later tree checks
// have nothing to visit.
std::vector<std::string> retained_trees(const vorlith_supervisor::FlowInputManifest& manifest) {
  std::vector<std::string> trees;
  const auto version = manifest.context_version;
  if (version && (*version == 1 || *version == 2))
    for (const auto& input : manifest.inputs) trees.push_back(input.snapshot_oid);
  return trees;
}

// `git cat-file -t {oid}` must print exactly `type` and a line feed.
Text object_has_type(std::string_view dir, std::string_view oid, std::string_view type, std::string_view otherwise,
                     const vorlith_git::GitSupervision& supervision) {
  const std::array<std::string_view, 3> args{"cat-file", "-t", oid};
  const std::array<int, 1> exits{0};
  auto out = vorlith_git::run_checked(dir, std::nullopt, args, exits, 16, &supervision);
  if (!out) {
    // A stop or the deadline is what it is, not a missing object.
    if (auto live = supervision.check(); !live) return std::unexpected(std::move(live.error()));
    return std::unexpected(std::string(otherwise));
  }
  // The comparison takes in the line feed, so "tree\n" passes for type tree, while "blob\n" or a
  // bare "tree" yields the caller's text.
  if (out->out != std::string(type) + "\n") return std::unexpected(std::string(otherwise));
  return {};
}

// Steps that need the git layer: the checkout still holds exactly the
// reserved inputs. Runs under `supervision` and the repository lock the
// caller holds through the journal step.
Text check_checkout(const FlowInputCheckout& checkout, const std::optional<vorlith_supervisor::FlowHandoff>& handoff,
                    const vorlith_git::SourceRepository& source, const vorlith_git::GitSupervision& supervision) {
  const auto& manifest = checkout.input.manifest;
  // The attempt is cast to an unsigned 64-bit number below. A value of -1 would turn into
  // 18446744073709551615 and name a different attempt.
  if (manifest.attempt < 0) return std::unexpected(std::string(kCheckoutIdentityText));
  auto worktree =
      vorlith_git::verify_fork_worktree(checkout.cwd, checkout.git_common_dir, manifest.run_id, manifest.fork_id,
                                        static_cast<std::uint64_t>(manifest.attempt), supervision);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  if (!*worktree) return std::unexpected(std::string(kCheckoutIdentityText));
  const auto& fork = **worktree;

  // The worktree must sit where the checkout says and must be neither the source directory nor the
  // source repository root, or the turn would work in the user's own files.
  if (!profile::same_path(fork.cwd, checkout.cwd) || profile::same_path(fork.cwd, checkout.source_cwd) ||
      profile::same_path(fork.root, source.repo_root))
    return std::unexpected(std::string(kCheckoutPathText));
  // The fork has to open at the same place inside the tree as the source. With root /w/f and cwd
  // /w/f/app the remainder is app, which must equal source.relative_cwd.
  auto below = profile::strip_path_prefix(fork.cwd, fork.root);
  if (!below) return std::unexpected(std::string(kPrefixNotFoundText));
  if (!profile::same_path(*below, source.relative_cwd)) return std::unexpected(std::string(kCheckoutPathText));

  const std::string& top = source.repo_root;
  // Without a code input the checkout stands on the base commit. With one, the expected commit is
  // built again from the base and the snapshot; same_source has already limited the loop to a
  // single such input.
  std::string expected_commit = checkout.base_oid;
  for (const auto& input : manifest.inputs)
    if (input.is_code_input) {
      auto commit =
          vorlith_git::write_flow_input_commit(top, checkout.base_oid, input.snapshot_oid, false, supervision);
      if (!commit) return std::unexpected(std::move(commit.error()));
      expected_commit = std::move(*commit);
    }
  // A checkout with no recorded commit fails just like one with a different commit.
  if (!checkout.input.materialized_commit_oid || *checkout.input.materialized_commit_oid != expected_commit)
    return std::unexpected(std::string(kInputCommitText));

  const auto trees = retained_trees(manifest);
  auto commits = flow_checkout::input_commit_ids(top, checkout.base_oid, trees, supervision);
  if (!commits) return std::unexpected(std::move(commits.error()));
  for (const auto& tree : trees)
    if (auto ok = object_has_type(top, tree, "tree", kRetainedTreeText, supervision); !ok) return ok;
  if (auto ok = object_has_type(top, checkout.base_oid, "commit", kBaselineText, supervision); !ok) return ok;
  if (auto ok = vorlith_git::verify_flow_run_base(top, manifest.run_id, checkout.base_oid, supervision); !ok) return ok;
  // Stays empty without a handoff. Otherwise it views text owned by the handoff, which the caller
  // keeps alive through this call.
  std::optional<std::string_view> record;
  if (handoff) record = handoff->record;
  if (auto ok = vorlith_git::verify_flow_input_anchors(top, manifest.run_id, manifest.fork_id,
                                                       static_cast<std::uint64_t>(manifest.attempt), *commits, record,
                                                       supervision);
      !ok)
    return ok;

  // The ^{tree} suffix makes git resolve the commit to its tree, so the worktree can be compared
  // by content as well as by commit.
  const std::string revision = expected_commit + "^{tree}";
  const std::array<std::string_view, 2> args{"rev-parse", revision};
  const std::array<int, 1> exits{0};
  auto printed = vorlith_git::run_checked(top, std::nullopt, args, exits, 128, &supervision);
  if (!printed) return std::unexpected(std::move(printed.error()));
  auto tree = vorlith_git::parse_object_id(printed->out);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (auto ok = vorlith_git::confirm_flow_input_checkout(top, fork.root, *tree, expected_commit, fork.root, false,
                                                         supervision);
      !ok)
    return ok;
  // Asks once more at the end, so a stop or deadline that fell during the last steps is not
  // reported as success.
  return supervision.check();
}

}  // namespace

// Runs on the pool worker in three stages: read the launch and its checkout under the database
// lock, verify the files under the repository lock, then dispatch while that second lock is still
// held.
Launch verify_flow_files(std::string dispatch_id, std::string host_generation, SessionDb db, HostStopWatcher host_stop,
                         ReleaseFlag release) {
  std::optional<FlowInputCheckout> checkout;
  {
    // The block ends this lock before git starts. The cancellation poll and the dispatch each go
    // to the database again by themselves.
    auto locked = db.lock_connection();
    auto launch = vorlith_supervisor::verify_native_launch_current(locked.db(), dispatch_id, host_generation);
    if (!launch) return std::unexpected(launch.error().display());
    // Both conditions must hold: the thread is ready and no turn id is stored, so a launch that
    // already has a turn does not get another first one.
    if (launch->phase != sdb::MachineAttemptPhase::thread_ready || launch->turn_id)
      return std::unexpected(vorlith_supervisor::flow_dependency_error(kUnstartedTurnText).display());
    auto loaded = vorlith_supervisor::load_flow_input_checkout(locked.db(), launch->launch_job_id);
    if (!loaded) return std::unexpected(loaded.error().display());
    checkout = std::move(*loaded);
  }
  // The supervision callback keeps a reference to this state, so it is declared earlier and
  // destroyed later than the supervision. host_stop is moved in here; from now on it is read
  // through state.
  VerificationState state{dispatch_id,          host_generation, &db,
                          std::move(host_stop), release,         std::chrono::steady_clock::now()};
  if (!checkout) return dispatch_first_turn(release, state.host_stop, db, dispatch_id, host_generation, checkout);

  if (!same_source(*checkout)) return std::unexpected(std::string(kSourceIdentityText));
  auto handoff = vorlith_supervisor::build_flow_handoff(checkout->input.manifest, checkout->input.manifest_sha256);
  if (!handoff) return std::unexpected(handoff.error().display());

  auto supervision =
      vorlith_git::GitSupervision::start([&state] { return verification_cancelled(state); }, kVerificationTimeout);
  if (!supervision) return std::unexpected(std::move(supervision.error()));
  auto source = vorlith_git::resolve_repository(checkout->source_cwd, &*supervision);
  if (!source) return std::unexpected(std::move(source.error()));
  // The directory is resolved afresh and must lead to the same paths as when the inputs were
  // reserved. A repository moved or replaced since then stops the launch here.
  if (source->source_cwd != checkout->source_cwd || source->git_common_dir != checkout->git_common_dir)
    return std::unexpected(std::string(kSourceChangedText));
  // Held across the journal step, so no other change of the host's refs
  // and worktrees falls between the check and the dispatch.
  auto lock = vorlith_git::lock_repository(checkout->git_common_dir, *supervision);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto ok = check_checkout(*checkout, *handoff, *source, *supervision); !ok)
    return std::unexpected(std::move(ok.error()));
  return dispatch_first_turn(release, state.host_stop, db, dispatch_id, host_generation, checkout);
}

}  // namespace flow_inputs

namespace flow_checkout {

// One commit id per tree, in the order given, so callers can match them by position. An empty span
// succeeds with an empty list; the first error ends the loop and no partial list is returned.
std::expected<std::vector<std::string>, std::string> input_commit_ids(std::string_view git_dir,
                                                                      std::string_view base_oid,
                                                                      std::span<const std::string> trees,
                                                                      const vorlith_git::GitSupervision& supervision) {
  std::vector<std::string> ids;
  ids.reserve(trees.size());
  for (const auto& tree : trees) {
    auto id = vorlith_git::write_flow_input_commit(git_dir, base_oid, tree, false, supervision);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace flow_checkout

}  // namespace vorlith_machine::machine_runtime
