#pragma once
// The process-wide waiters of terminal-action receipts. An agent run that
// hands an action to the front end registers a waiter under the action's id
// and awaits the front end's receipt; the backend commands that carry the
// receipt (and the path an action may open) reach the waiter through here.
//
// An entry's waiter counts as there while its ReceiptReceiver exists: a
// cancelled turn drops its receiver, and the entry goes at the next
// registration or path lookup. The registry's lock is held for map
// operations only; paths are resolved before it is taken and receipts are
// handed over after it is released.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/types/action_receipt.hpp"

namespace vorlith_agent::delivery::action_receipt {

using vorlith_core::types::TerminalActionReceipt;

// The path an action will open once the front end asks for it: canonical,
// absolute, valid UTF-8, and a directory or a regular file as the action
// expects.
struct PendingWorkspacePath {
  std::string path;
  bool directory = false;
  bool operator==(const PendingWorkspacePath&) const = default;
};

namespace detail {
struct ReceiptChannel;
}

// The waiting half of one action's one-shot receipt channel.
class ReceiptReceiver {
 public:
  explicit ReceiptReceiver(std::shared_ptr<detail::ReceiptChannel> channel);
  ReceiptReceiver(ReceiptReceiver&&) noexcept = default;
  ReceiptReceiver& operator=(ReceiptReceiver&& other) noexcept;
  ReceiptReceiver(const ReceiptReceiver&) = delete;
  ReceiptReceiver& operator=(const ReceiptReceiver&) = delete;
  // The waiter is gone: a later delivery finds no one and answers false.
  ~ReceiptReceiver();

  // Completes on the awaiting coroutine's executor with the receipt, or with
  // none when the sending half went without one (its entry was replaced or
  // removed). Cancelling the awaiting coroutine ends the wait with
  // operation_aborted and leaves the waiter in place. One receive at a time.
  boost::asio::awaitable<std::optional<TerminalActionReceipt>> receive();

  // Without waiting: the receipt once it was handed over (taken out, so a
  // later call sees none), or `closed` when the sending half went without
  // one; neither while the front end has not answered. For a waiter on a
  // thread that polls instead of awaiting.
  struct Polled {
    std::optional<TerminalActionReceipt> receipt;
    bool closed = false;
  };
  Polled poll();

  // Stops waiting: from now on a delivery finds no waiter and answers false.
  // A receipt handed over before this and not yet received is returned, so
  // a receipt the front end was told was taken is never lost.
  std::optional<TerminalActionReceipt> close();

 private:
  void release();
  std::shared_ptr<detail::ReceiptChannel> channel_;
};

// "terminal-action-{call_id}-{n}", n from one process-wide counter whose
// first value is 1; an id is never drawn twice in a process.
std::string next_action_id(std::string_view call_id);

// Registers a waiter for `action_id` and returns its receiving half. Entries
// whose waiter is gone are dropped first; an entry under the same id is
// replaced, which closes its channel. When `action` (a JSON object) is a
// "create_frame" or "setup_dev_env" action naming an absolute directory, or
// an "open_file" action naming an absolute regular file, that path is kept
// for take_pending_workspace_path.
ReceiptReceiver prepare_action(std::string action_id, const nlohmann::json& action);

// The path a live waiter's action may open, handed out once: a second call
// for the same id gets none. An entry whose waiter is gone is dropped.
std::optional<PendingWorkspacePath> take_pending_workspace_path(std::string_view action_id);

// Drops the entry of `action_id`, if any.
void unregister_waiter(std::string_view action_id);

// Hands the receipt to the waiter of its action_id, ending that entry. True
// when a waiter took it; false when no entry was there or its waiter had
// gone (the receipt is dropped).
bool deliver_receipt(TerminalActionReceipt receipt);

}  // namespace vorlith_agent::delivery::action_receipt
