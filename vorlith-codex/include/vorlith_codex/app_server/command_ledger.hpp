#pragma once
// Which turn owns each command the server runs. Before a stop may be
// confirmed the client must be able to name the owner of every command it
// has seen, so that it terminates exactly one turn's commands and can prove
// none is left unowned. A command is identified by (thread id, item id) and
// must always belong to the same turn; a ledger that saw one item under two
// turns, or had to drop an identity because it was full, can no longer vouch
// for ownership and stays untrustworthy for the rest of its connection.
//
// Two ledgers per connection: the live one, filled by the reader from the
// item notifications and shared behind a lock, and the host one, filled by
// the controller's owner from what it verified itself and merged with the
// live one before each stop confirmation.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_core/sync.hpp"

namespace vorlith_codex::app_server {

class AppServerConnection;

inline constexpr std::size_t kCommandLedgerBound = 4096;

inline constexpr std::string_view kCommandLedgerPoisonedText = "command ledger poisoned";
inline constexpr std::string_view kCommandObserverOrderText =
    "command observer must be installed once before any command";
inline constexpr std::string_view kLifecycleObserverOrderText = "native observer must be installed before execution";
inline constexpr std::string_view kHostLedgerChangedText = "command identity ledger changed or exceeded its bound";
inline constexpr std::string_view kLiveLedgerIncompleteText = "command identity ledger is incomplete or inconsistent";
inline constexpr std::string_view kHostLedgerBrokenText = "restore the Host command ledger before confirming stop";

struct CommandIdentity {
  std::string thread_id;
  std::string item_id;
  bool operator==(const CommandIdentity&) const = default;
};

struct CommandIdentityHash {
  std::size_t operator()(const CommandIdentity& identity) const noexcept;
};

// Command identity -> owning turn id.
using CommandOwners = std::unordered_map<CommandIdentity, std::string, CommandIdentityHash>;

// Told of each command the server reports for the first time: (thread id,
// turn id, item id). An error marks the live ledger incomplete; its text is
// dropped.
using CommandObserver =
    std::function<std::expected<void, std::string>(const std::string&, const std::string&, const std::string&)>;
// Told of each thread/started, turn/started and turn/completed: (method,
// params). An error marks the live ledger incomplete.
using LifecycleObserver = std::function<std::expected<void, std::string>(const std::string&, const nlohmann::json&)>;

// Raised in the caller when an earlier holder of the live ledger's lock
// unwound while holding it (an observer that threw, say); never returned as
// an error.
class CommandLedgerPoisoned : public std::runtime_error {
 public:
  CommandLedgerPoisoned() : std::runtime_error(std::string(kCommandLedgerPoisonedText)) {}
};

// The controller's own ledger. No lock: only the task that owns the
// controller touches it.
class HostCommandLedger {
 public:
  // The owning turn of one command, if the ledger holds it.
  std::optional<std::string> owner(const std::string& thread_id, const std::string& item_id) const;
  const CommandOwners& owners() const { return owners_; }
  // Set by a refused record; never cleared.
  bool broken() const { return broken_; }

 private:
  friend class CommandLedger;
  CommandOwners owners_;
  bool broken_ = false;
};

// The live ledger, one per connection. Every member takes the ledger's own
// lock; observers run under it, so they must be short and must not touch
// the ledger themselves.
class CommandLedger {
 public:
  // The reader's step for each started or completed command item.
  void observe_command(const std::string& thread_id, const std::string& turn_id, const std::string& item_id);
  // The reader's step for thread/started, turn/started and turn/completed.
  void observe_lifecycle(const std::string& method, const nlohmann::json& params);

  // Once, before any command has been seen and while the ledger is still
  // trustworthy.
  std::expected<void, std::string> install_command_observer(CommandObserver observer);
  // Once, while the ledger is empty and trustworthy; the machine runtime
  // installs it before the command observer.
  std::expected<void, std::string> install_lifecycle_observer(LifecycleObserver observer);

  // Set when the ledger can no longer vouch for ownership; never cleared.
  bool incomplete();
  std::size_t size();

  // Adds one verified identity to the host ledger; a second owner or a
  // full ledger breaks it.
  static std::expected<void, CodexError> record(HostCommandLedger& host, const std::string& thread_id,
                                                const std::string& turn_id, const std::string& item_id);
  // record, for an owner the journal kept from an earlier connection; each
  // id must first pass the task identity rule.
  static std::expected<void, CodexError> restore_owner(HostCommandLedger& host, const std::string& thread_id,
                                                       const std::string& turn_id, const std::string& item_id);
  // Merges the live ledger into the host ledger and says whether ownership
  // is complete. The live ledger's lock is held for the copy only.
  static std::expected<void, CodexError> verify_complete(CommandLedger& live, HostCommandLedger& host);

 private:
  struct State {
    CommandOwners owners;
    CommandObserver command_observer;
    LifecycleObserver lifecycle_observer;
    bool incomplete = false;
  };

  // Throws CommandLedgerPoisoned.
  vorlith_core::PoisonMutex<State>::Guard lock();

  vorlith_core::PoisonMutex<State> state_{std::in_place};
};

// Installs the machine runtime's command observer on a fresh connection,
// before it is taken into use.
std::expected<void, std::string> install_command_observer(AppServerConnection& connection, CommandObserver observer);
// Installs the machine runtime's lifecycle observer; before the command
// observer.
std::expected<void, std::string> install_lifecycle_observer(AppServerConnection& connection,
                                                            LifecycleObserver observer);

// The command item ids that (thread id, turn id) owns.
std::set<std::string> owned_command_items(const CommandOwners& owners, std::string_view thread_id,
                                          std::string_view turn_id);

}  // namespace vorlith_codex::app_server
