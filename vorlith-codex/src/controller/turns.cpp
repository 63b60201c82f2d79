/*
 * Starts, steers and stops turns, and before it confirms a stop accounts for the commands the turn
 * left running. interrupt_turn fills the controller's host ledger from the saved history and
 * merges the connection's live ledger into it, so that each background terminal can be traced to a
 * turn. It then interrupts the turn if needed, terminates the terminals that turn owns and lists
 * them again. An ownership gap gives an uncertain outcome, not a success, since a process might
 * still be running unseen.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_codex/controller/turns.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace vorlith_codex::controller {

namespace {

std::unexpected<CodexError> failure(std::string text) { return std::unexpected(CodexError::protocol(std::move(text))); }

// The id of an item that is a command execution, if it is one.
const std::string* command_item_id(const nlohmann::json& item) {
  // Each test guards the next, because get_ref throws on a value of another type. The pointer
  // returned refers into `item` and is valid only as long as that is.
  if (!item.is_object()) return nullptr;
  auto type = item.find("type");
  auto id = item.find("id");
  if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "commandExecution" ||
      id == item.end() || !id->is_string())
    return nullptr;
  return &id->get_ref<const std::string&>();
}

// Stops at the first refusal, leaving the commands recorded before it in the ledger. Recording the
// same command under the same turn again is accepted, which lets interrupt_turn call this twice
// for one turn.
std::expected<void, CodexError> record_commands(app_server::HostCommandLedger& host, const std::string& thread_id,
                                                const app_server::TurnSnapshot& turn) {
  for (const auto& item : turn.items) {
    if (const std::string* id = command_item_id(item)) {
      if (auto recorded = app_server::CommandLedger::record(host, thread_id, turn.id, *id); !recorded)
        return recorded;
    }
  }
  return {};
}

// Besides checking, this copies what the live ledger has seen into the host ledger, so it must run
// before owners are looked up. With no live ledger there is no way to know which commands were
// started, hence the uncertain outcome.
std::expected<void, CodexError> verify_ledger(CodexController& controller) {
  const auto& live = controller.connection().command_ledger();
  if (!live) return std::unexpected(CodexError::uncertain_outcome(std::string(app_server::kLiveLedgerIncompleteText)));
  return app_server::CommandLedger::verify_complete(*live, controller.host_command_ledger());
}

// The pointer refers into `thread`, so the snapshot has to stay alive and unchanged while it is
// used.
const app_server::TurnSnapshot* find_turn(const app_server::ThreadSnapshot& thread, const std::string& turn_id) {
  for (const auto& turn : thread.turns) {
    if (turn.id == turn_id) return &turn;
  }
  return nullptr;
}

// Both ids must match. Another turn finishing in the same thread does not end the wait.
bool ends_wait(const app_server::CodexEvent& event, const CodexTaskIdentity& identity) {
  const auto* notification = std::get_if<app_server::CodexNotification>(&event);
  if (!notification) return false;
  const auto* completed = std::get_if<app_server::notification::TurnCompleted>(notification);
  return completed && completed->params.threadId == identity.thread_id &&
         completed->params.turn.id == identity.turn_id;
}

}  // namespace

// Adds input to a turn that is already running. The expected turn id goes with the request, and
// the reply must name that same turn; a success without a matching turnId is reported as a
// failure.
boost::asio::awaitable<std::expected<void, CodexError>> steer_turn(CodexController& controller,
                                                                   CodexTaskIdentity identity, std::string input,
                                                                   std::optional<std::string> client_message_id) {
  if (auto valid = identity.validate(); !valid) co_return std::unexpected(valid.error());
  if (auto sized = app_server::check_input_size(input); !sized) co_return std::unexpected(sized.error());
  nlohmann::json params = nlohmann::json::object();
  params["threadId"] = identity.thread_id;
  params["expectedTurnId"] = identity.turn_id;
  params["input"] = app_server::text_input(input);
  if (client_message_id) {
    if (auto valid = CodexTaskIdentity::validate_id(*client_message_id); !valid)
      co_return std::unexpected(valid.error());
    params["clientUserMessageId"] = *client_message_id;
  }
  auto result = co_await controller.call("turn/steer", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const nlohmann::json* turn_id = nullptr;
  if (result->is_object()) {
    if (auto it = result->find("turnId"); it != result->end()) turn_id = &*it;
  }
  if (!turn_id || !turn_id->is_string() || turn_id->get_ref<const std::string&>() != identity.turn_id)
    co_return failure("turn/steer did not acknowledge the expected turn");
  co_return std::expected<void, CodexError>();
}

#if defined(VORLITH_TEST_SEAMS)
namespace {
std::atomic<std::chrono::milliseconds::rep> g_test_interrupt_wait{0};
}
void set_interrupt_wait_for_tests(std::chrono::milliseconds wait) { g_test_interrupt_wait.store(wait.count()); }
std::chrono::milliseconds interrupt_wait() {
  const auto wait = g_test_interrupt_wait.load();
  // Zero means that no override is set, so a test cannot ask for a wait of zero: it would get the
  // normal one.
  return wait != 0 ? std::chrono::milliseconds(wait) : std::chrono::milliseconds(kInterruptWait);
}
#else
std::chrono::milliseconds interrupt_wait() { return kInterruptWait; }
#endif

}  // namespace vorlith_codex::controller

namespace vorlith_codex::app_server {

namespace asio = boost::asio;
using controller::CodexTaskIdentity;

asio::awaitable<std::expected<TurnSnapshot, CodexError>> CodexController::start_turn(
    std::string thread_id, std::string input, std::optional<std::string> client_message_id) {
  if (auto valid = CodexTaskIdentity::validate_id(thread_id); !valid) co_return std::unexpected(valid.error());
  if (auto sized = check_input_size(input); !sized) co_return std::unexpected(sized.error());
  nlohmann::json params = nlohmann::json::object();
  params["threadId"] = std::move(thread_id);
  params["input"] = text_input(input);
  if (client_message_id) {
    if (auto valid = CodexTaskIdentity::validate_id(*client_message_id); !valid)
      co_return std::unexpected(valid.error());
    params["clientUserMessageId"] = std::move(*client_message_id);
  }
  auto result = co_await call("turn/start", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  static const nlohmann::json kNull;
  // A reply without a turn is read as null, so it goes through the same record check and error
  // text as a malformed one.
  const nlohmann::json* turn = &kNull;
  if (result->is_object()) {
    if (auto it = result->find("turn"); it != result->end()) turn = &*it;
  }
  auto snapshot = read_record<TurnSnapshot>(*turn);
  if (!snapshot) co_return std::unexpected(CodexError::protocol("invalid turn acknowledgement: " + snapshot.error()));
  // The record can be well formed and still carry an empty id, which could not name the turn in a
  // later steer or interrupt.
  if (snapshot->id.empty()) co_return std::unexpected(CodexError::protocol("turn/start returned an empty turn id"));
  co_return std::move(*snapshot);
}

// Works in a fixed order: establish who owns the commands, end the turn, terminate its terminals,
// then look again. A turn that is already finished skips the interrupt but not the rest, as its
// background commands can outlive it.
asio::awaitable<std::expected<controller::TurnStopReceipt, CodexError>> CodexController::interrupt_turn(
    CodexTaskIdentity identity) {
  const auto failure = [](std::string text) { return std::unexpected(CodexError::protocol(std::move(text))); };
  const auto unconfirmed = [](std::string text) {
    return std::unexpected(CodexError::uncertain_outcome(std::move(text)));
  };
  if (auto valid = identity.validate(); !valid) co_return std::unexpected(valid.error());
  const std::string& thread_id = identity.thread_id;
  const std::string& turn_id = identity.turn_id;

  auto history = co_await read_history(thread_id);
  if (!history) co_return std::unexpected(std::move(history.error()));
  // Records every turn of the thread, not just the one to stop, because commands of other turns
  // must be recognized later and left alone.
  for (const auto& turn : history->turns) {
    if (auto recorded = controller::record_commands(host_ledger_, thread_id, turn); !recorded)
      co_return std::unexpected(std::move(recorded.error()));
  }
  if (auto complete = controller::verify_ledger(*this); !complete) co_return std::unexpected(complete.error());
  const TurnSnapshot* found = controller::find_turn(*history, turn_id);
  if (!found) co_return failure("saved turn is missing; cannot identify its processes");
  // A copy, because the turn may be replaced below by a fresher read.
  TurnSnapshot saved = *found;

  if (saved.status == TurnStatus::InProgress) {
    if (auto valid = identity.validate(); !valid) co_return std::unexpected(valid.error());
    nlohmann::json params = nlohmann::json::object();
    params["threadId"] = thread_id;
    params["turnId"] = turn_id;
    auto result = co_await call("turn/interrupt", std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (!result->is_object()) co_return failure("invalid interrupt acknowledgement");

    // One deadline for the whole wait: unrelated events do not extend it.
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor,
                                std::chrono::steady_clock::now() + controller::interrupt_wait());
    for (;;) {
      // The wait takes nothing, so the deadline winning the race loses no
      // event; the event is taken only once it is there.
      auto event = poll_event();
      if (!event) {
        // The two waits race and the loser is cancelled; index 1 is the deadline. as_tuple hands
        // the timer's error back as a value, so its cancellation does not throw. When the event
        // side wins, the loop polls again to take the event.
        auto raced = co_await (event_ready() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 1) break;
        continue;
      }
      if (!*event) {
        // Events were lost: the second read below decides.
        if (event->error().kind() == CodexError::Kind::UncertainOutcome) break;
        co_return std::unexpected(std::move(event->error()));
      }
      if (controller::ends_wait(**event, identity)) break;
    }

    // However the wait ended, by completion, deadline or lost events, this read decides. After a
    // timeout the stop can still succeed if the turn is no longer InProgress.
    auto again = co_await read_history(thread_id);
    if (!again) co_return std::unexpected(std::move(again.error()));
    const TurnSnapshot* reread = controller::find_turn(*again, turn_id);
    if (!reread) co_return failure("interrupted turn is no longer readable");
    if (reread->status == TurnStatus::InProgress) co_return failure("turn is still active after interruption");
    saved = *reread;
  }

  // Commands may have started between the first read and the end of the turn. The ledger is
  // brought up to date again before ownership is worked out, or a late command would seem to have
  // no owner.
  if (auto recorded = controller::record_commands(host_ledger_, thread_id, saved); !recorded)
    co_return std::unexpected(std::move(recorded.error()));
  if (auto complete = controller::verify_ledger(*this); !complete) co_return std::unexpected(complete.error());
  const auto owned = owned_command_items(host_ledger_.owners(), thread_id, turn_id);

  auto terminals = co_await list_background_terminals(thread_id);
  if (!terminals) co_return std::unexpected(std::move(terminals.error()));
  std::vector<std::string> stopped;
  // Say item a belongs to this turn, b to another, and c to none. Then a is terminated, b is
  // passed over, and c ends the stop as unconfirmed, even if a was already terminated.
  for (const auto& terminal : *terminals) {
    if (!owned.contains(terminal.itemId)) {
      // Another turn's command keeps running; one nobody owns cannot be judged.
      if (!host_ledger_.owner(thread_id, terminal.itemId))
        co_return unconfirmed("a running command has no verified turn owner; stop is not confirmed");
      continue;
    }
    nlohmann::json params = nlohmann::json::object();
    params["threadId"] = thread_id;
    params["processId"] = terminal.processId;
    auto result = co_await call("thread/backgroundTerminals/terminate", std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    // Only the presence and type of the flag are required here. Whether the process is really gone
    // is judged from the second listing.
    auto terminated = result->is_object() ? result->find("terminated") : result->end();
    if (!result->is_object() || terminated == result->end() || !terminated->is_boolean())
      co_return failure("invalid process termination receipt");
    stopped.push_back(terminal.processId);
  }

  // Fetched anew after the terminations. Terminals of other turns may remain, but one owned by
  // this turn is a failure and one without an owner leaves the outcome uncertain.
  auto remaining = co_await list_background_terminals(thread_id);
  if (!remaining) co_return std::unexpected(std::move(remaining.error()));
  if (auto complete = controller::verify_ledger(*this); !complete) co_return std::unexpected(complete.error());
  for (const auto& terminal : *remaining) {
    auto owner = host_ledger_.owner(thread_id, terminal.itemId);
    if (!owner) co_return unconfirmed("a remaining command has no verified turn owner; stop is not confirmed");
    if (*owner == turn_id) co_return failure("turn ended but an owned background command is still running");
  }

  controller::TurnStopReceipt receipt;
  // thread_id and turn_id refer into identity, so it is moved only now, after their last use.
  receipt.identity = std::move(identity);
  receipt.status = saved.status;
  receipt.stopped_process_ids = std::move(stopped);
  receipt.messages = controller::agent_messages(saved.items);
  co_return receipt;
}

}  // namespace vorlith_codex::app_server
