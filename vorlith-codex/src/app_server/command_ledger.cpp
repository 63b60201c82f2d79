/*
 * Keeps track of which turn owns each command, keyed by thread and item id. The live ledger is
 * filled under a lock as commands are observed and passes new ones to an optional observer; the
 * host ledger is a second record that verify_complete brings up to date from the live one. Either
 * can be marked as no longer complete, by `incomplete` or `broken_`, and nothing here clears those
 * marks. Observers have to be installed before the first command is recorded.
 */
#include "vorlith_codex/app_server/command_ledger.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "vorlith_codex/app_server/connection.hpp"
#include "vorlith_codex/controller.hpp"

namespace vorlith_codex::app_server {

std::size_t CommandIdentityHash::operator()(const CommandIdentity& identity) const noexcept {
  const std::size_t a = std::hash<std::string>{}(identity.thread_id);
  const std::size_t b = std::hash<std::string>{}(identity.item_id);
  // The mix depends on order, so swapping the thread and item ids normally gives another hash.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::optional<std::string> HostCommandLedger::owner(const std::string& thread_id, const std::string& item_id) const {
  auto it = owners_.find(CommandIdentity{thread_id, item_id});
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

// The other methods reach the state through here, so a poisoned lock stops them with an exception
// instead of letting them read half-changed data.
vorlith_core::PoisonMutex<CommandLedger::State>::Guard CommandLedger::lock() {
  auto guard = state_.lock();
  if (guard.poisoned()) throw CommandLedgerPoisoned();
  return guard;
}

void CommandLedger::observe_command(const std::string& thread_id, const std::string& turn_id,
                                    const std::string& item_id) {
  auto state = lock();
  if (state->owners.size() >= kCommandLedgerBound) {
    // Full: a known identity may still be confirmed, a new one is lost.
    auto it = state->owners.find(CommandIdentity{thread_id, item_id});
    // At the bound, seeing a recorded command again for its own turn changes nothing; an unknown
    // command or another turn marks the ledger incomplete.
    if (it == state->owners.end() || it->second != turn_id) state->incomplete = true;
    return;
  }
  // try_emplace keeps the first owner. If an item was recorded for turn A and is then seen for
  // turn B, A stays and the ledger becomes incomplete.
  auto [it, inserted] = state->owners.try_emplace(CommandIdentity{thread_id, item_id}, turn_id);
  if (!inserted) {
    if (it->second != turn_id) state->incomplete = true;
    return;
  }
  // Reached for newly added commands only, so a repeat is not reported twice. The observer runs
  // with the lock held, and its refusal marks the ledger incomplete but leaves the entry in place.
  if (state->command_observer && !state->command_observer(thread_id, turn_id, item_id)) state->incomplete = true;
}

void CommandLedger::observe_lifecycle(const std::string& method, const nlohmann::json& params) {
  auto state = lock();
  if (state->lifecycle_observer && !state->lifecycle_observer(method, params)) state->incomplete = true;
}

std::expected<void, std::string> CommandLedger::install_command_observer(CommandObserver observer) {
  {
    auto state = lock();
    // A command recorded earlier would never reach a late observer, so installing is refused once
    // there is an owner, a gap or an observer already.
    if (!state->command_observer && state->owners.empty() && !state->incomplete) {
      state->command_observer = std::move(observer);
      return {};
    }
  }
  // The refused observer is dropped outside the lock.
  return std::unexpected(std::string(kCommandObserverOrderText));
}

std::expected<void, std::string> CommandLedger::install_lifecycle_observer(LifecycleObserver observer) {
  {
    auto state = lock();
    if (!state->lifecycle_observer && state->owners.empty() && !state->incomplete) {
      state->lifecycle_observer = std::move(observer);
      return {};
    }
  }
  return std::unexpected(std::string(kLifecycleObserverOrderText));
}

bool CommandLedger::incomplete() { return lock()->incomplete; }

std::size_t CommandLedger::size() { return lock()->owners.size(); }

// Recording the same owner again succeeds without a change, so whole ledgers can be replayed. A
// different turn for a known command, or a new command at the bound, breaks the host ledger for
// good.
std::expected<void, CodexError> CommandLedger::record(HostCommandLedger& host, const std::string& thread_id,
                                                      const std::string& turn_id, const std::string& item_id) {
  CommandIdentity identity{thread_id, item_id};
  if (auto it = host.owners_.find(identity); it != host.owners_.end()) {
    if (it->second == turn_id) return {};
  } else if (host.owners_.size() < kCommandLedgerBound) {
    host.owners_.emplace(std::move(identity), turn_id);
    return {};
  }
  host.broken_ = true;
  return std::unexpected(CodexError::uncertain_outcome(std::string(kHostLedgerChangedText)));
}

std::expected<void, CodexError> CommandLedger::restore_owner(HostCommandLedger& host, const std::string& thread_id,
                                                             const std::string& turn_id, const std::string& item_id) {
  // All three ids are checked before anything is recorded, so an invalid one is refused without
  // marking the host ledger broken.
  for (const std::string* id : {&thread_id, &turn_id, &item_id}) {
    if (auto valid = controller::CodexTaskIdentity::validate_id(*id); !valid) return valid;
  }
  return record(host, thread_id, turn_id, item_id);
}

std::expected<void, CodexError> CommandLedger::verify_complete(CommandLedger& live, HostCommandLedger& host) {
  std::vector<std::pair<CommandIdentity, std::string>> copied;
  {
    auto state = live.lock();
    if (state->incomplete)
      return std::unexpected(CodexError::uncertain_outcome(std::string(kLiveLedgerIncompleteText)));
    // Copied so that the lock is not held while the host ledger is updated; commands observed
    // after this point are not covered by this check.
    copied.assign(state->owners.begin(), state->owners.end());
  }
  for (const auto& [identity, turn_id] : copied) {
    // Stops at the first conflict; owners recorded before it stay in the host ledger.
    if (auto recorded = record(host, identity.thread_id, turn_id, identity.item_id); !recorded) return recorded;
  }
  // Catches a break from an earlier call, which the loop above can pass over when the current
  // owners all agree.
  if (host.broken_) return std::unexpected(CodexError::uncertain_outcome(std::string(kHostLedgerBrokenText)));
  return {};
}

std::expected<void, std::string> install_command_observer(AppServerConnection& connection, CommandObserver observer) {
  const auto& ledger = connection.command_ledger();
  if (!ledger) return std::unexpected(std::string(kCommandObserverOrderText));
  return ledger->install_command_observer(std::move(observer));
}

std::expected<void, std::string> install_lifecycle_observer(AppServerConnection& connection,
                                                            LifecycleObserver observer) {
  const auto& ledger = connection.command_ledger();
  if (!ledger) return std::unexpected(std::string(kLifecycleObserverOrderText));
  return ledger->install_lifecycle_observer(std::move(observer));
}

std::set<std::string> owned_command_items(const CommandOwners& owners, std::string_view thread_id,
                                          std::string_view turn_id) {
  std::set<std::string> items;
  // The turn is the mapped value and not part of the key, so finding its items takes a scan of all
  // owners.
  for (const auto& [identity, owner] : owners)
    if (identity.thread_id == thread_id && owner == turn_id) items.insert(identity.item_id);
  return items;
}

}  // namespace vorlith_codex::app_server
