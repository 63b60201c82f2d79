/*
 * Keeps the journal's record of a root turn's subagent threads in step with what Codex reports,
 * and stops those children. An inspection reads the loaded threads, links them to the root through
 * their parents and replays their start, commands and end into the journal. Subscribing resumes
 * the children that still run and checks that they did not change meanwhile. Stopping begins with
 * an inspection, then interrupts the remaining children one by one and commits each stop before
 * dropping that turn's answers and requests. Inspection and subscription run under a deadline, and
 * journal steps committed before a failure or timeout remain.
 */
#include "vorlith_machine/machine_runtime/descendants.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal_sql.hpp"
#include "machine_runtime/deadline.hpp"
#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/controller/turns.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_machine::machine_runtime::descendants {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using app_server::CodexController;
using app_server::ThreadSnapshot;
using app_server::TurnStatus;
using machine_attempts::MachineAttempt;
using machine_attempts::SessionDb;
using machine_descendants::NativeDescendant;
using nlohmann::json;

namespace {

Outcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

// parentThreadId, else the spawning thread its source names.
std::optional<std::string> parent_of(const ThreadSnapshot& thread) {
  if (thread.parentThreadId) return thread.parentThreadId;
  // Walks down source without copying it. {"subAgent": {"thread_spawn": {"parent_thread_id":
  // "t1"}}} gives "t1"; with {"subAgent": "x"} the second round meets a string instead of an
  // object and gives no parent.
  const json* at = &thread.source;
  for (const char* key : {"subAgent", "thread_spawn", "parent_thread_id"}) {
    if (!at->is_object()) return std::nullopt;
    auto found = at->find(key);
    if (found == at->end()) return std::nullopt;
    at = &*found;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// These spellings go into the replayed notification, and "inProgress" is also the text that
// journal rows are compared with.
std::string_view status_text(TurnStatus status) {
  switch (status) {
    case TurnStatus::Completed: return "completed";
    case TurnStatus::Interrupted: return "interrupted";
    case TurnStatus::Failed: return "failed";
    case TurnStatus::InProgress: return "inProgress";
  }
  // A value outside the enumerators counts as still running, so it is not reported as an end.
  return "inProgress";
}

// Records one made-up notification outside a run of journal steps. verify_child uses it for a
// turn's end that has to wait for the command ledger.
Outcome replay(const SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
               std::string_view method, const json& params) {
  auto ok = machine_descendants::record_native_descendants(db, dispatch_id, host_generation, method, params);
  if (!ok) return std::unexpected(ok.error().display());
  return {};
}

// Matches by thread alone, so a row for an older turn of the thread is enough to make it owned.
bool owned_thread(const std::vector<NativeDescendant>& rows, const std::string& thread_id) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.thread_id == thread_id; });
}

// Needs thread and turn to match. The pointer leads into rows and is valid as long as that vector
// is unchanged.
const NativeDescendant* find_row(const std::vector<NativeDescendant>& rows, const std::string& thread_id,
                                 const std::string& turn_id) {
  for (const auto& row : rows)
    if (row.thread_id == thread_id && row.turn_id == turn_id) return &row;
  return nullptr;
}

// What is left of a child once its thread is replayed, decided by its last
// turn's receipt: none when its commands are adopted and its end replayed,
// else the child's outcome.
std::optional<Outcome> after_thread_replay(const RootTask& root, const std::vector<NativeDescendant>& rows,
                                           const ThreadSnapshot& child) {
  // An engaged optional means the child is finished, with success or an error; nullopt means its
  // commands and end are still to be handled. Returning here for a thread without turns also keeps
  // verify_child from calling back() on an empty list.
  if (child.turns.empty()) return Outcome();
  const auto& last = child.turns.back();
  const NativeDescendant* row = find_row(rows, child.id, last.id);
  // rows was read before this pass began, so the replay of the thread cannot supply the missing
  // receipt.
  if (!row) return fail(kNoRootReceiptText);
  // A last turn that belongs to another root is left alone if the journal has it stopped and Codex
  // shows it ended. If either is not so, it might still be running under that other root, and the
  // inspection fails.
  if (row->root_turn_id != root.turn_id) {
    if (!row->processes_stopped || last.status == TurnStatus::InProgress) return fail(kOtherRootText);
    return Outcome();
  }
  // The journal says stopped but Codex shows the turn running, so the two contradict each other.
  // Stopped with a completed turn is fine and goes on to the replay.
  if (row->processes_stopped && last.status == TurnStatus::InProgress) return fail(kActiveAgainText);
  return std::nullopt;
}

// Needs a child with at least one turn, since it describes the last one.
json turn_completed(const ThreadSnapshot& child) {
  const auto& last = child.turns.back();
  return {{"threadId", child.id}, {"turn", {{"id", last.id}, {"status", status_text(last.status)}}}};
}

// One child whose parent is verified: its thread replayed, its last turn's
// receipt checked, the turn's commands adopted and its end replayed, in
// that order. The journal writes go in one transaction, under one launch
// check, so that no other writer comes between them; a failure keeps what
// the writes before it recorded. Adopted commands enter the connection's
// ledger only once their owners are committed, so the end of such a turn
// is replayed after them, in a transaction of its own.
Outcome verify_child(const SessionDb& db, const std::string& host_generation, const std::string& dispatch_id,
                     CodexController& controller, const RootTask& root, const MachineAttempt& attempt,
                     const std::vector<NativeDescendant>& rows, const ThreadSnapshot& child) {
  // A thread that is not fully loaded could hide its real last turn, and one in another directory
  // than the attempt's does not belong to its work. Both are refused before anything is written.
  if (!child.fully_hydrated || !vorlith_persistence::profile::same_path(child.cwd, attempt.payload.cwd))
    return fail(kChangedWorkspaceText);
  // parentThreadId is present even without a value, as null; source goes along unchanged because
  // it may name the parent instead.
  json thread{{"id", child.id},
              {"parentThreadId", child.parentThreadId ? json(*child.parentThreadId) : json()},
              {"source", child.source},
              {"cwd", child.cwd}};
  const json started{{"thread", std::move(thread)}};
  // Decided from data already in hand, before the writes, but returned after them: the thread's
  // start is journalled even when the outcome is an error.
  const std::optional<Outcome> ends = after_thread_replay(root, rows, child);
  const auto owners =
      ends ? std::vector<machine_attempts::CommandOwner>() : command_owner_items(child.id, child.turns.back());
  const bool replay_end = !ends && child.turns.back().status != TurnStatus::InProgress;

  std::vector<std::string> stale;
  auto written = machine_attempts::run_journal_steps(
      db, dispatch_id, host_generation,
      [&](sqlite3* c, const MachineAttempt& current, machine_attempts::JournalSteps& steps) {
        // Starts from an empty list whenever this callback runs, so ids from an earlier run cannot
        // be forgotten by mistake.
        stale.clear();
        const auto replay = [&](std::string_view method, const json& params) {
          return steps.run([&]() -> machine_attempts::DbResult<machine_attempts::TransactionEnd> {
            auto recorded = machine_descendants::record_native_descendants(c, current, method, params);
            if (!recorded) return std::unexpected(std::move(recorded.error()));
            stale.insert(stale.end(), recorded->stale.begin(), recorded->stale.end());
            // A replay that changed nothing is rolled back, so inspecting the same child
            // repeatedly adds no commits for it.
            return recorded->changed ? machine_attempts::TransactionEnd::Commit
                                     : machine_attempts::TransactionEnd::Rollback;
          });
        };
        if (!replay("thread/started", started) || ends) return;
        if (!steps.run([&] { return machine_attempts::record_command_owners(c, current, owners); })) return;
        // Without commands there is no ledger to wait for, and the end can follow directly. With
        // commands it is left to the replay after enter_command_ledger.
        if (owners.empty() && replay_end) replay("turn/completed", turn_completed(child));
      });
  if (!written) return std::unexpected(written.error().display());
  // Comes after the journal has accepted the steps, and before ends is returned, so answers made
  // stale by the thread replay are dropped on that path too.
  machine_interactions::forget_answers(db, stale);
  if (ends) return *ends;
  // With no commands to adopt, a finished turn's end was already replayed among the steps above.
  if (owners.empty()) return Outcome();

  if (auto ok = enter_command_ledger(controller, owners); !ok) return std::unexpected(ok.error().display());
  if (replay_end) return replay(db, dispatch_id, host_generation, "turn/completed", turn_completed(child));
  return Outcome();
}

// Resumes the root's running children so that this connection follows them. The thread is read
// before and after the resume, and a difference between the readings is an error.
asio::awaitable<Outcome> subscribe_all(const SessionDb& db, std::string host_generation, std::string dispatch_id,
                                       CodexController& controller, RootTask root) {
  auto rows = machine_descendants::list_native_descendants(db, dispatch_id, host_generation);
  if (!rows) co_return std::unexpected(rows.error().display());
  for (const auto& row : *rows) {
    if (row.root_turn_id != root.turn_id || row.processes_stopped || row.status != "inProgress") continue;
    auto before = co_await controller.read_history(row.thread_id);
    if (!before) co_return std::unexpected(before.error().display());
    // The journal's running turn must still be the thread's last one; otherwise the row no longer
    // describes what would be resumed.
    if (before->turns.empty() || before->turns.back().id != row.turn_id) co_return fail(kChangedBeforeText);
    // The id is checked here because it goes into a raw call below instead of through a typed
    // identity.
    if (auto valid = vorlith_codex::controller::CodexTaskIdentity::validate_id(row.thread_id); !valid)
      co_return std::unexpected(valid.error().display());
    json params{{"threadId", row.thread_id}, {"excludeTurns", true}};
    auto acknowledged = co_await controller.call("thread/resume", std::move(params));
    if (!acknowledged) co_return std::unexpected(acknowledged.error().display());
    auto resumed = ThreadSnapshot::from_acknowledgement(*acknowledged);
    if (!resumed) co_return std::unexpected(resumed.error().display());
    auto after = co_await controller.read_history(row.thread_id);
    if (!after) co_return std::unexpected(after.error().display());
    // Compares id, directory, parent and source. Turns are left out because the resume request
    // asks for an answer without them.
    const auto same_thread = [&](const ThreadSnapshot& seen) {
      return seen.id == before->id && seen.cwd == before->cwd && seen.parentThreadId == before->parentThreadId &&
             seen.source == before->source;
    };
    if (!same_thread(*resumed) || !same_thread(*after)) co_return fail(kChangedDuringText);
    // If the thread ended with t3 before the resume and ends with t4 after it, a newer turn has
    // begun that the journal row does not cover, and the subscription fails.
    const bool same_last = before->turns.empty() ? after->turns.empty()
                                                 : !after->turns.empty() &&
                                                       after->turns.back().id == before->turns.back().id;
    if (!same_last) co_return fail(kNewerTurnText);
  }
  co_return Outcome();
}

}  // namespace

// Reads the histories first, then verifies children from the root outwards, so a child's replay
// comes after that of its parent.
asio::awaitable<Outcome> track_subagents(const SessionDb& db, std::string host_generation, std::string dispatch_id,
                                         CodexController& controller, RootTask root) {
  auto attempt = machine_attempts::load_machine_attempt(db, dispatch_id);
  if (!attempt) co_return std::unexpected(attempt.error().display());
  auto rows = machine_descendants::list_native_descendants(db, dispatch_id, host_generation);
  if (!rows) co_return std::unexpected(rows.error().display());

  auto loaded = co_await controller.list_loaded_threads();
  if (!loaded) co_return std::unexpected(loaded.error().display());
  // Kept in the inventory's ascending order; each entry leaves once verified.
  std::vector<ThreadSnapshot> kept;
  for (const auto& thread_id : *loaded) {
    if (thread_id == root.thread_id) continue;
    auto history = co_await controller.read_history(thread_id);
    if (!history) co_return std::unexpected(history.error().display());
    // A thread the journal owns must still name a parent. An unknown thread without one is kept,
    // but cannot be linked to the root and is passed over at the end.
    if (owned_thread(*rows, thread_id) && !parent_of(*history)) co_return fail(kLostParentText);
    kept.push_back(std::move(*history));
  }

  std::set<std::string> verified{root.thread_id};
  // Takes one child whose parent is verified, then starts again from the front. With kept = [a
  // under b, b under root], the first pass skips a and takes b, the second takes a, and the third
  // finds nothing and ends the loop.
  for (bool took = true; took;) {
    took = false;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      auto parent = parent_of(*it);
      if (!parent || !verified.contains(*parent)) continue;
      // Moved out before the erase, which invalidates the iterator; for the same reason the inner
      // loop is left after a child has been taken.
      ThreadSnapshot child = std::move(*it);
      kept.erase(it);
      if (auto ok = verify_child(db, host_generation, dispatch_id, controller, root, *attempt, *rows, child); !ok)
        co_return ok;
      // Follows a successful check, so a grandchild is not accepted through a parent that failed.
      verified.insert(child.id);
      took = true;
      break;
    }
  }
  // What remains has no chain to the root. That is an error for threads the journal owns; others
  // are unrelated threads loaded on the same server.
  for (const auto& left : kept)
    if (owned_thread(*rows, left.id)) co_return fail(kLostChainText);
  co_return Outcome();
}

asio::awaitable<Outcome> inspect_descendants(const SessionDb& db, std::string host_generation, std::string dispatch_id,
                                             CodexController& controller, RootTask root) {
  // One time limit covers the whole walk, not each thread. The coroutine made below starts running
  // when it is awaited.
  const auto deadline = std::chrono::steady_clock::now() + kInspectionDeadline;
  auto tracking = track_subagents(db, std::move(host_generation), std::move(dispatch_id), controller, std::move(root));
  auto done = co_await detail::before_deadline(deadline, std::move(tracking));
  if (!done) co_return fail(kInspectionDeadlineText);
  // An empty optional meant the deadline; the Outcome inside may still be an error of the
  // inspection itself.
  co_return std::move(*done);
}

asio::awaitable<Outcome> subscribe_descendants(const SessionDb& db, std::string host_generation,
                                               std::string dispatch_id, CodexController& controller, RootTask root) {
  const auto deadline = std::chrono::steady_clock::now() + kSubscriptionDeadline;
  auto subscribing = subscribe_all(db, std::move(host_generation), std::move(dispatch_id), controller, std::move(root));
  auto done = co_await detail::before_deadline(deadline, std::move(subscribing));
  if (!done) co_return fail(kSubscriptionDeadlineText);
  co_return std::move(*done);
}

// Stops the root turn's children that the journal does not show as stopped. If interrupt_running
// is false, the first running child ends the call with an error, while children stopped earlier in
// the loop stay stopped.
asio::awaitable<Outcome> stop_descendants(const SessionDb& db, std::string host_generation, std::string dispatch_id,
                                          CodexController& controller, RootTask root, bool interrupt_running) {
  auto inspection = co_await inspect_descendants(db, host_generation, dispatch_id, controller, root);
  if (!inspection) co_return inspection;
  // Read after the inspection so that the rows include the starts and ends it has just replayed.
  auto rows = machine_descendants::list_native_descendants(db, dispatch_id, host_generation);
  if (!rows) co_return std::unexpected(rows.error().display());
  for (const auto& row : *rows) {
    // A child whose turn has ended is still handled here, because processes it started may outlive
    // the turn.
    if (row.root_turn_id != root.turn_id || row.processes_stopped) continue;
    if (row.status == "inProgress" && !interrupt_running) co_return fail(kChildRunningText);

    // The journal's owners pass the identity rule on their way back in, as
    // every other restore of the ledger does.
    if (auto ok = restore_command_ledger(db, dispatch_id, controller); !ok) co_return std::unexpected(ok.error());
    vorlith_codex::controller::CodexTaskIdentity child{row.thread_id, row.turn_id};
    auto stopped = co_await controller.interrupt_turn(std::move(child));
    if (!stopped) co_return std::unexpected(stopped.error().display());

    std::vector<std::string> stale;
    auto committed = machine_attempts::run_journal_transaction(
        db, dispatch_id, host_generation,
        [&](sqlite3* c, const MachineAttempt&) -> machine_attempts::DbResult<machine_attempts::TransactionEnd> {
          // Ownership is tested again inside the transaction, since the journal may have changed
          // while the interrupt was awaited.
          auto owned =
              machine_descendants::native_turn_under_root(c, dispatch_id, row.thread_id, row.turn_id, root.turn_id);
          if (!owned) return journal_sql::failed<machine_attempts::TransactionEnd>(std::move(owned.error()));
          if (!*owned) return journal_sql::refused<machine_attempts::TransactionEnd>(kStopOtherRootText);
          if (auto ok = machine_descendants::mark_native_turn_stopped(c, dispatch_id, row.thread_id, row.turn_id); !ok)
            return journal_sql::failed<machine_attempts::TransactionEnd>(std::move(ok.error()));
          auto made_stale =
              machine_interactions::stale_turn_interactions(c, dispatch_id, row.thread_id, row.turn_id);
          if (!made_stale) return journal_sql::failed<machine_attempts::TransactionEnd>(std::move(made_stale.error()));
          stale = std::move(*made_stale);
          return machine_attempts::TransactionEnd::Commit;
        });
    if (!committed) co_return std::unexpected(committed.error().display());
    machine_seam("descendants.after_child_stop");
    // Done after the commit: if the transaction failed, the interactions would still be open in
    // the journal and their answers still needed.
    machine_interactions::forget_answers(db, stale);
    app_server::discard_turn_requests(controller.connection(), row.thread_id, row.turn_id);
  }
  co_return Outcome();
}

}  // namespace vorlith_machine::machine_runtime::descendants
