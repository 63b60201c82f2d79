// Ending terminals and proving they ended. A tile id is reused, or a
// supervised tile retired, only once exactly the processes that belonged to
// it are proven gone; a process whose identity cannot be proven is never
// signalled. A failure leaves the tables as they were, so the next attempt
// repeats the proof.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "process_detail.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/process_group.hpp"
#include "vorlith_pty/tmux.hpp"

namespace vorlith_pty {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string errno_text() { return detail::os_error_text(errno); }

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// Signals a whole process group; an id that cannot name one is refused.
int signal_group(std::uint32_t group, int signal) {
  if (!detail::is_addressable_group(group)) {
    // Callers excuse only ESRCH, so EINVAL makes a refused id surface as a failed termination and
    // not as a group that has already gone.
    errno = EINVAL;
    return -1;
  }
  // The negated id makes kill address the whole group: 4242 becomes kill(-4242). An id of 1 would
  // turn into -1, which means every process the caller may signal, and 0 would mean the caller's
  // own group.
  return ::kill(-static_cast<pid_t>(group), signal);
}

}  // namespace

// A tile whose termination is still being proven goes on with that proof instead of detaching,
// because the erasures below would drop the identities the proof needs. The supervised check comes
// first, so a supervised tile is refused even when such a proof is pending.
std::expected<void, std::string> PtyManager::detach(const std::string& tile_id) {
  if (supervised_.contains(tile_id)) return failure("supervised PTY requires durable cancellation before detach");
  if (pending_tmux_terminations_.contains(tile_id)) return confirm_tmux_termination(tile_id);
  if (pending_confirmation_.contains(tile_id)) return confirm_or_abort(tile_id);
  // A tile without a session is not an error; its leftover records are cleared just the same.
  // Nothing is added to terminated_, since a detached tmux client leaves its tmux session running
  // and so proves no end.
  if (auto session = take_session(tile_id)) session->detach_client();
  forget_creation(tile_id);
  process_identities_.erase(tile_id);
  tmux_incarnations_.erase(tile_id);
  return {};
}

// Callers come here only after finding no process left to end. release() sends no signal, but it
// can block for about a second on the reader and another on the child.
void PtyManager::finish_termination(const std::string& tile_id) {
  const bool had_incarnation = tmux_incarnations_.contains(tile_id);
  if (auto session = take_session(tile_id)) session->release();
  forget_creation(tile_id);
  process_identities_.erase(tile_id);
  pending_confirmation_.erase(tile_id);
  // A supervised tmux tile stays supervised until its tmux session is proven gone.
  if (!had_incarnation) supervised_.erase(tile_id);
  // This entry lets later confirm, abort and replay calls succeed at once, without looking up a
  // pid that may by then belong to another process.
  terminated_.insert(tile_id);
}

// Repeating the call after success is harmless. A pending tmux proof is looked at before
// terminated_, so an entry there cannot cut that proof short.
std::expected<void, std::string> PtyManager::confirm_termination(const std::string& tile_id) {
  if (pending_tmux_terminations_.contains(tile_id)) return confirm_tmux_termination(tile_id);
  if (terminated_.contains(tile_id)) return {};
  if (PtySession* session = find_session(tile_id)) {
    if (session->tmux_backed) {
      if (!session->tmux_session_name) return failure("tmux-backed PTY is missing its exact session identity");
      auto incarnation = tmux_incarnations_.find(tile_id);
      if (incarnation == tmux_incarnations_.end())
        return failure("tmux-backed PTY is missing its incarnation identity");
      // The target is recorded before the first attempt. If the attempt fails, the next call finds
      // the name and incarnation in the pending table and no longer depends on the session still
      // being there.
      record_tmux_termination(tile_id, PendingTmuxTermination{*session->tmux_session_name, incarnation->second});
      return confirm_tmux_termination(tile_id);
    }
    auto identity = resolve_termination_identity(tile_id);
    if (!identity) return std::unexpected(identity.error());
    // An empty identity has two meanings: the resolver found the process gone and finished the
    // termination itself, or nothing is known about it. Only the entry in terminated_ tells
    // success from failure here.
    if (!*identity) {
      if (terminated_.contains(tile_id)) return {};
      return failure("no PTY process identity available for confirmed termination");
    }
    return replay_supervised_cancellation(tile_id, **identity);
  }
  if (tmux_available_) return failure("cannot confirm tmux termination after its incarnation identity was lost");
  return failure("cannot confirm PTY termination after ownership was lost and tmux is unavailable");
}

// Differs from confirm_termination in how it reads a missing identity: if a last capture also
// finds no process, the creation counts as ended, where the other reports a failure.
std::expected<void, std::string> PtyManager::abort_raw_creation(const std::string& tile_id) {
  if (terminated_.contains(tile_id)) return {};
  if (is_tmux_backed(tile_id)) return failure("cannot abort a tmux-backed PTY as a raw creation");
  auto identity = resolve_termination_identity(tile_id);
  if (!identity) return std::unexpected(identity.error());
  if (*identity) return replay_supervised_cancellation(tile_id, **identity);
  if (terminated_.contains(tile_id)) return {};
  auto captured = capture_pty_process_identity(tile_id);
  if (!captured) return std::unexpected(captured.error());
  if (!*captured) {
    finish_termination(tile_id);
    return {};
  }
  return replay_supervised_cancellation(tile_id, **captured);
}

// Tries the sources in order: a fresh capture for a tile awaiting confirmation, then the recorded
// identity, then a capture from the live session. It can change the tables, since a pending tile
// whose process is gone is finished here and yields an empty result.
std::expected<std::optional<PtyProcessIdentity>, std::string> PtyManager::resolve_termination_identity(
    const std::string& tile_id) {
  if (pending_confirmation_.contains(tile_id)) {
    auto captured = capture_pty_process_identity(tile_id);
    if (!captured) return std::unexpected(captured.error());
    if (!*captured) {
      finish_termination(tile_id);
      return std::nullopt;
    }
    auto stable = stabilize_session_identity(**captured);
    if (!stable) return std::unexpected(stable.error());
    // Kept for later attempts: replay may clear pending_confirmation_ and then fail, after which
    // the recorded branch below is the one that finds this identity.
    process_identities_[tile_id] = *stable;
    return std::optional<PtyProcessIdentity>(std::move(*stable));
  }
  if (auto recorded = process_identities_.find(tile_id); recorded != process_identities_.end()) {
    auto current = inspect_process_identity(recorded->second.pid);
    if (!current) return std::unexpected(current.error());
    // A pid alone is not enough. If 4242 was recorded with one process_start and now shows
    // another, the number has been reused and the new process must not be taken for the tile's
    // leader.
    if (*current && (*current)->process_start == recorded->second.process_start) {
      auto stable = stabilize_session_identity(recorded->second);
      if (!stable) return std::unexpected(stable.error());
      return std::optional<PtyProcessIdentity>(std::move(*stable));
    }
    // With the leader gone or its pid reused, the old record is still returned, because its
    // descendants may be alive and replay checks each of them by itself.
    return std::optional<PtyProcessIdentity>(recorded->second);
  }
  if (sessions_.contains(tile_id)) return capture_pty_process_identity(tile_id);
  return std::nullopt;
}

// The order is to identify the client, kill the tmux session, wait for the client to go, and only
// then clear the tables. A failure at an earlier step leaves the pending entry in place for a
// retry.
std::expected<void, std::string> PtyManager::confirm_tmux_termination(const std::string& tile_id) {
  auto pending = pending_tmux_terminations_.find(tile_id);
  if (pending == pending_tmux_terminations_.end()) return failure("no pending tmux termination identity");
  const PendingTmuxTermination target = pending->second;

  std::optional<ProcessIdentity> client;
  if (PtySession* session = find_session(tile_id)) {
    auto status = pty_child_status(session->child);
    if (!status) return std::unexpected(status.error());
    if (*status) {
      const std::uint32_t pid = **status;
      auto inspected = inspect_process_identity(pid);
      if (!inspected) return std::unexpected(inspected.error());
      // The pid is read again after the inspection, because the client may have exited in between.
      // Only if the child still runs under the same pid does the inspected identity belong to it;
      // if the second status is empty, client stays unset and the wait below is skipped.
      session = find_session(tile_id);
      if (!session) return failure("tmux client disappeared during ownership check");
      auto again = pty_child_status(session->child);
      if (!again) return std::unexpected(again.error());
      if (*inspected && *again && **again == pid) client = **inspected;
    }
  }

  // An incarnation that is already gone counts as success, so a retry after a client that was slow
  // to exit passes this step and goes back to waiting.
  if (auto killed = kill_tmux_session_exact(tmux_available_, target.session_name, target.incarnation); !killed)
    return killed;

  if (client) {
    const auto start = Clock::now();
    for (;;) {
      auto now = inspect_process_identity(client->pid);
      if (!now) return std::unexpected(now.error());
      // The whole identity is compared, so a new process under the client's old pid ends the wait
      // instead of prolonging it to the limit.
      if (!*now || **now != *client) break;
      if (Clock::now() - start >= 2s) return failure("tmux client did not exit after exact server termination");
      std::this_thread::sleep_for(25ms);
    }
  }

  if (auto session = take_session(tile_id)) session->release();
  forget_creation(tile_id);
  process_identities_.erase(tile_id);
  pending_confirmation_.erase(tile_id);
  pending_tmux_terminations_.erase(tile_id);
  tmux_incarnations_.erase(tile_id);
  // Erased without the condition finish_termination has, because at this point the tmux session
  // itself is proven gone.
  supervised_.erase(tile_id);
  terminated_.insert(tile_id);
  return {};
}

std::expected<void, std::string> kill_supervised_tmux_session(PtyManager& manager, const std::string& tile_id,
                                                              const std::string& expected_incarnation) {
  if (auto pending = manager.pending_tmux_terminations_.find(tile_id);
      pending != manager.pending_tmux_terminations_.end()) {
    // The expected incarnation must match whichever record knows the tile. A pending entry must
    // also carry the tile id as its session name, or the request is for something else and is
    // refused.
    if (pending->second.session_name == tile_id && pending->second.incarnation == expected_incarnation)
      return manager.confirm_tmux_termination(tile_id);
    return failure("tmux session incarnation changed before termination");
  }
  if (PtySession* session = manager.find_session(tile_id); session && session->tmux_backed) {
    auto incarnation = manager.tmux_incarnations_.find(tile_id);
    if (incarnation == manager.tmux_incarnations_.end())
      return failure("tmux-backed PTY is missing its incarnation identity");
    if (incarnation->second == expected_incarnation) return manager.confirm_termination(tile_id);
    return failure("tmux session incarnation changed before termination");
  }
  // With no pending entry and no tmux-backed session here, the tmux server is asked directly. The
  // incarnation selects what is killed; tile_id serves only for the error text.
  return kill_tmux_session_exact(manager.tmux_available_, tile_id, expected_incarnation);
}

// ---- cancellation replay of a raw tile's process groups

namespace {

// Proves a group before it is signalled: true when every member is the
// tile's own, false when the group emptied since it was found (its last
// member exited between the listing and the check, so there is nothing
// left to signal and the process is gone, which is what the replay wants).
std::expected<bool, std::string> validate_or_gone(std::uint32_t group, const PtyProcessIdentity& record) {
  auto owned = verify_group_ownership(group, record);
  if (owned) return true;
  auto members = list_process_group(group);
  if (members && members->empty()) return false;
  // A listing that fails is not read as an empty group; the ownership error goes back to the
  // caller and stops the replay.
  return std::unexpected(owned.error());
}

}  // namespace

// Collects the groups of recorded processes that are still alive, proves them, sends SIGTERM, and
// sends SIGKILL to those that outlast the wait. The tile is marked terminated only at the end, so
// a failure on the way lets a later call start again.
std::expected<void, std::string> PtyManager::replay_supervised_cancellation(const std::string& tile_id,
                                                                            const PtyProcessIdentity& record) {
  if (terminated_.contains(tile_id)) return {};
  const std::uint32_t leader = record.pid;
  bool owned = false;
  if (PtySession* session = find_session(tile_id)) {
    if (session->child.pid() <= 0 || static_cast<std::uint32_t>(session->child.pid()) != leader)
      return failure("tile is owned by a different PTY during cancellation replay");
    owned = true;
  }
  auto leader_now = inspect_process_identity(leader);
  if (!leader_now) return std::unexpected(leader_now.error());
  // The session's child is gone or its pid reused, so the session is released now even though
  // descendants may still run. process_identities_ is kept, as a retry needs it to find them.
  if (owned && (!*leader_now || (*leader_now)->process_start != record.process_start)) {
    if (auto session = take_session(tile_id)) session->release();
    forget_creation(tile_id);
    pending_confirmation_.erase(tile_id);
  }

  std::vector<std::uint32_t> groups;
  auto note_group = [&](std::uint32_t pid) -> std::expected<void, std::string> {
    auto inspected = inspect_process_identity(pid);
    if (!inspected) return std::unexpected(inspected.error());
    if (!*inspected) return {};
    auto recorded = is_recorded_process(pid, record);
    if (!recorded) return std::unexpected(recorded.error());
    // One entry per group: leader 4242 and a child 4250 in group 4242 give a single entry, while a
    // child that moved to its own group 4250 adds a second. A pid that no longer belongs to a
    // recorded process adds nothing.
    if (*recorded && std::find(groups.begin(), groups.end(), (*inspected)->pgid) == groups.end())
      groups.push_back((*inspected)->pgid);
    return {};
  };
  if (auto noted = note_group(leader); !noted) return noted;
  for (const auto& descendant : record.descendants)
    if (auto noted = note_group(descendant.pid); !noted) return noted;

  if (groups.empty()) {
    // No recorded process is left, but the leader's old group may hold members the record does not
    // know, and those cannot be claimed, so the replay fails. The system does not hand out a pid
    // while a group with that id exists, so a leader pid in use by a new process means the old
    // group is gone.
    if (!*leader_now) {
      auto exists = process_group_exists(leader);
      if (!exists) return std::unexpected(exists.error());
      if (*exists) {
        auto members = list_process_group(leader);
        if (!members) return std::unexpected(members.error());
        if (!members->empty()) return failure("cannot confirm PTY process-group ownership during cancellation replay");
      }
    }
    finish_termination(tile_id);
    return {};
  }

  // Every group is proven before the first signal goes out.
  std::vector<std::uint32_t> proven;
  for (auto group : groups) {
    auto owned_group = validate_or_gone(group, record);
    if (!owned_group) return failure(fmt::format("failed to validate PTY group {}: {}", group, owned_group.error()));
    if (*owned_group) proven.push_back(group);
  }
  groups = std::move(proven);
  for (auto group : groups)
    if (signal_group(group, SIGTERM) != 0 && errno != ESRCH)
      return failure(fmt::format("failed to terminate PTY group {}: {}", group, errno_text()));
  std::vector<std::uint32_t> survivors;
  for (auto group : groups) {
    auto gone = reap_process_group(group, 2);
    if (!gone) return failure(fmt::format("failed waiting for PTY group {}: {}", group, gone.error()));
    // Survivors are only noted here, so every group gets its wait after SIGTERM before the first
    // SIGKILL goes out.
    if (!*gone) survivors.push_back(group);
  }
  if (!survivors.empty()) {
    for (auto group : survivors) {
      auto members = list_process_group(group);
      if (!members) return failure(fmt::format("failed to inspect PTY group {}: {}", group, members.error()));
      if (members->empty()) continue;
      // Ownership is proven a second time because the group's members may have changed during the
      // wait; the earlier proof does not cover SIGKILL.
      auto owned_group = validate_or_gone(group, record);
      if (!owned_group) return failure(fmt::format("failed to validate PTY group {}: {}", group, owned_group.error()));
      if (!*owned_group) continue;
      if (signal_group(group, SIGKILL) != 0 && errno != ESRCH)
        return failure(fmt::format("failed to kill PTY group {}: {}", group, errno_text()));
    }
    for (auto group : survivors) {
      auto gone = reap_process_group(group, 1);
      if (!gone) return failure(fmt::format("failed waiting for PTY group {}: {}", group, gone.error()));
      if (!*gone) return failure(fmt::format("persisted PTY process group {} did not exit", group));
    }
  }
  finish_termination(tile_id);
  return {};
}

}  // namespace vorlith_pty
