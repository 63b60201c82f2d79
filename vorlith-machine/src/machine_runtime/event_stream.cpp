/*
 * Follows one turn of a dispatch from its first event until the attempt is completed or paused, or
 * the stream ends with an error text. run() is a loop that looks at the host's stop signal first,
 * then at an ended turn, the tick and one controller event, and sleeps when none of them has work.
 * Events and controls don't close the attempt themselves: they set a shared end status, and a
 * later pass of the loop completes the attempt from it. Helpers hand back an optional outcome,
 * where none means keep going and any value ends the stream. The free functions at the end decide
 * what counts as activity and write it to the journal at a limited rate.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_runtime/event_stream.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "journal_sql.hpp"
#include "machine_runtime/deadline.hpp"
#include "platform/build_deadline.hpp"
#include "vorlith_codex/app_server/events.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_machine/machine_interaction_recorder.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/controls.hpp"
#include "vorlith_machine/machine_runtime/descendants.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"
#include "vorlith_machine/machine_runtime/receipts.hpp"
#include "vorlith_machine/machine_runtime/relay.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace sdb = vorlith_persistence::session_db;
using app_server::CodexController;
using app_server::CodexError;
using app_server::CodexEvent;
using app_server::TurnStatus;
using journal_sql::failed;
using journal_sql::refused;
using machine_attempts::DbResult;
using machine_attempts::MachineAttempt;
using machine_attempts::MachineControl;
using machine_attempts::SessionDb;
using machine_attempts::TransactionEnd;
using nlohmann::json;
using vorlith_codex::controller::CodexTaskIdentity;

namespace {

// Added to the steady clock in stream_now(), which record_activity() uses. Ticks and deadlines
// read the steady clock directly, so a skew moves the activity limit and leaves them alone.
std::atomic<std::int64_t> clock_skew_ms{0};

SteadyTime stream_now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_skew_ms.load(std::memory_order_relaxed));
}

using Outcome = std::expected<void, std::string>;
// What one step decided: go on (none), or end the stream with the outcome.
using Step = std::optional<Outcome>;

Step end_with(std::string text) { return Outcome(std::unexpect, std::move(text)); }
// An engaged optional holding a success, which is not the same as std::nullopt: this one ends the
// stream, the other lets it go on.
Step end_successfully() { return Outcome(); }

// A string member of an object, or none.
const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // Points into the object itself, so the result is good as long as that JSON value lives and
  // isn't changed.
  return &it->get_ref<const std::string&>();
}

// What the stream needs of a completed item; an item/completed whose
// params did not read as an item still carries it when it names its
// thread and turn.
struct CompletedItem {
  std::string thread_id;
  std::string turn_id;
  std::string type;
  json item;
};

// Tries the typed notification first, then the untyped one with the same method name. None means
// it is another kind of notification, or one that names no thread or turn and so can't be matched
// to an owner.
std::optional<CompletedItem> completed_item(const app_server::CodexNotification& notification) {
  namespace n = app_server::notification;
  if (const auto* completed = std::get_if<n::ItemCompleted>(&notification))
    return CompletedItem{completed->params.threadId, completed->params.turnId, completed->params.item.type,
                         completed->item};
  const auto* other = std::get_if<n::Other>(&notification);
  if (!other || other->method != "item/completed") return std::nullopt;
  const auto* thread = string_member(other->params, "threadId");
  const auto* turn = string_member(other->params, "turnId");
  if (!thread || !turn) return std::nullopt;
  // Without an "item" member the params stand in for the item:
  // {"threadId":"t","turnId":"u","type":"agentMessage"} gives type agentMessage and the whole
  // object as item. A missing type becomes an empty string, which still counts as progress later
  // but not as a message.
  const json& item = other->params.contains("item") ? other->params.at("item") : other->params;
  const auto* type = string_member(item, "type");
  return CompletedItem{*thread, *turn, type ? *type : std::string(), item};
}

// The reason a failed turn carries: its error's message, else the error
// as the server wrote it.
std::optional<std::string> failure_reason(const std::optional<json>& error) {
  if (!error) return std::nullopt;
  // An empty message would tell the reader nothing, so {"message":"","code":5} yields the full
  // JSON text instead.
  if (const auto* message = string_member(*error, "message"); message && !message->empty()) return *message;
  return error->dump();
}

// How long the saved thread is read for a failed turn's reason; without
// it the turn fails all the same.
constexpr std::chrono::seconds kFailureReasonRead{5};

// Holds the state of one stream across its suspensions. The database, controller and stop watcher
// are held by reference and must outlive run(); the strings are owned. The thread and turn ids
// form a pair that changes when a control starts or finds another turn, so whatever describes a
// turn has to be reset with them.
class EventStream {
 public:
  EventStream(const SessionDb& db, std::string host_generation, std::string dispatch_id, CodexController& controller,
              HostStopWatcher& host_stop, std::string thread_id, std::string turn_id, std::string response_excerpt,
              std::optional<TurnStatus> end_status)
      : db_(db),
        generation_(std::move(host_generation)),
        dispatch_(std::move(dispatch_id)),
        controller_(controller),
        stop_(host_stop),
        thread_(std::move(thread_id)),
        turn_(std::move(turn_id)),
        excerpt_(std::move(response_excerpt)),
        end_status_(end_status) {}

  // Each branch that did some work starts the loop again instead of falling through, so the stop
  // signal is looked at between any two steps.
  asio::awaitable<Outcome> run() {
    using namespace asio::experimental::awaitable_operators;
    // The first tick is due at once.
    SteadyTime next_tick = std::chrono::steady_clock::now();
    for (;;) {
      // A sender that went away can no longer say stop: that is a stop,
      // not a change to wait for again and again.
      if (stop_.value() || stop_.sender_gone()) {
        co_return co_await closing();
      }
      // An ended turn doesn't close the attempt at once: a waiting control is claimed first,
      // because it may start a new turn and clear the end status.
      if (end_status_) {
        auto claimed = machine_attempts::dispatch_machine_control(db_, dispatch_, generation_, false);
        if (!claimed) co_return Outcome(std::unexpect, claimed.error().display());
        if (*claimed) {
          MachineControl control = std::move(**claimed);
          auto step = co_await deliver(std::move(control));
          if (step) co_return std::move(*step);
          continue;
        }
        // However the turn's failure was learnt, its reason is read once
        // from the saved thread before the attempt closes with it.
        if (*end_status_ == TurnStatus::Failed && !failure_read_) {
          // Set before the first suspension and kept when complete() can't close yet, so later
          // wake-ups try again without reading the thread once more.
          failure_read_ = true;
          // What the server sent already comes first: its word on the
          // turn's error may be there, when the turn ended before the
          // stream began.
          while (auto received = controller_.poll_event()) {
            // The end status is already set here, yet on_event() still notes errors and checks
            // turn completions, as both come before its early return for an ended turn.
            auto step = co_await on_event(std::move(*received));
            if (step) co_return std::move(*step);
          }
          failure_ = co_await saved_failure();
        }
        // With no outcome the pass falls through to the tick and the wait below, rather than
        // spinning on a completion that isn't possible yet.
        if (auto step = complete()) co_return std::move(*step);
      }

      if (stop_.has_changed()) {
        // Marked as seen before the top of the loop reads the value again, so a stop that arrives
        // between the two is still found by that read.
        stop_.mark_seen();
        continue;
      }
      if (const auto now = std::chrono::steady_clock::now(); now >= next_tick) {
        // Ticks missed while the stream was busy are skipped.
        while (next_tick <= now) next_tick += kStreamTick;
        auto step = co_await tick();
        if (step) co_return std::move(*step);
        continue;
      }
      // An event is taken only once it is there: a wait for one that loses
      // the race to the tick or the stop signal must not drop it.
      if (auto received = controller_.poll_event()) {
        auto step = co_await on_event(std::move(*received));
        if (step) co_return std::move(*step);
        continue;
      }
      auto executor = co_await asio::this_coro::executor;
      // Expires at an absolute time, so being woken early by an event doesn't push the tick back.
      asio::steady_timer timer(executor, next_tick);
      auto changed = stop_.changed();
      // As a tuple, the timer reports its cancellation as a value instead of throwing when another
      // wait wins the race.
      auto due = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto ready = controller_.event_ready();
      // Whatever woke the stream, the next pass looks at the signal, the
      // tick and the events in that order.
      (void)co_await (std::move(changed) || std::move(due) || std::move(ready));
    }
  }

 private:
  // Returns a fresh copy each time, because callers move it into coroutines that suspend while the
  // members stay in use.
  CodexTaskIdentity owned() const { return CodexTaskIdentity{thread_, turn_}; }
  bool is_owned(std::string_view thread_id, std::string_view turn_id) const {
    return thread_id == thread_ && turn_id == turn_;
  }

  // The ended turn closes the attempt; false (a continue or cancel of the
  // dispatch waits) is tried again at the next wake-up.
  Step complete() {
    // A status that can't be journalled as terminal ends the stream with an error before anything
    // is written.
    auto journalled = terminal_turn_status(*end_status_);
    if (!journalled) return end_with(std::move(journalled.error()));
    std::optional<std::string_view> reason;
    if (failure_) reason = *failure_;
    auto done = machine_attempts::complete_machine_attempt(db_, dispatch_, generation_, thread_, turn_, *journalled,
                                                           excerpt_, reason);
    if (!done) return end_with(done.error().display());
    if (*done) return end_successfully();
    return std::nullopt;
  }

  // Hands a claimed control to the controller and folds the result into the stream's state. A
  // failure or a finished dispatch ends the stream; the other results let the loop go on, perhaps
  // with a new turn or end status.
  asio::awaitable<Step> deliver(MachineControl control) {
    ControlResult result = co_await fail_control(db_, generation_, controller_, std::move(control));
    if (auto* failure = std::get_if<control_result::Failed>(&result)) co_return end_with(std::move(failure->reason));
    if (std::holds_alternative<control_result::Finished>(result)) co_return end_successfully();
    if (auto* status = std::get_if<control_result::Status>(&result)) {
      // A result without a status leaves the known one as it is; it doesn't mark an ended turn as
      // running again.
      if (status->status) end_status_ = status->status;
      co_return std::nullopt;
    }
    if (auto* started = std::get_if<control_result::NewTurn>(&result)) {
      thread_ = std::move(started->thread_id);
      turn_ = std::move(started->turn_id);
      // Everything that described the old turn is dropped, or its end status and failure reason
      // would close the new turn. The activity time and the token high water carry over.
      end_status_.reset();
      failure_.reset();
      failure_read_ = false;
      reported_failure_.reset();
      excerpt_.clear();
      co_return std::nullopt;
    }
    // The one alternative left after the checks above. std::get throws on any other, so a new kind
    // of result needs its own branch before this line.
    auto& reconciled = std::get<control_result::ReconciledTurn>(result);
    // Compared before the ids are overwritten below. For the same turn the excerpt and the failure
    // already read still hold and are kept; for another turn they are cleared.
    if (!is_owned(reconciled.thread_id, reconciled.turn_id)) {
      excerpt_.clear();
      failure_.reset();
      failure_read_ = false;
      reported_failure_.reset();
    }
    thread_ = std::move(reconciled.thread_id);
    turn_ = std::move(reconciled.turn_id);
    end_status_ = reconciled.status;
    if (reconciled.excerpt) excerpt_ = std::move(*reconciled.excerpt);
    co_return std::nullopt;
  }

  // The stop path, which ends the stream whatever happens. A claimed control is carried out and
  // settles the matter; otherwise the turn is cleaned up within a time limit, and the attempt is
  // then completed or paused.
  asio::awaitable<Outcome> closing() {
    auto claimed = machine_attempts::dispatch_machine_control(db_, dispatch_, generation_, true);
    if (!claimed) co_return Outcome(std::unexpect, claimed.error().display());
    if (*claimed) {
      MachineControl cancel = std::move(**claimed);
      ControlResult result = co_await fail_control(db_, generation_, controller_, std::move(cancel));
      if (auto* failure = std::get_if<control_result::Failed>(&result))
        co_return Outcome(std::unexpect, std::move(failure->reason));
      // Any result but a failure is a success here: the stream is ending, so a new turn or status
      // in the result isn't followed up.
      co_return Outcome();
    }
    auto identity = owned();
    const auto deadline = std::chrono::steady_clock::now() +
                          vorlith_platform::build_deadline(kStopAnswerWait, "VORLITH_TEST_NATIVE_STOP_ANSWER_MS");
    auto cleaning = cleanup_idle(db_, generation_, dispatch_, controller_, std::move(identity), std::nullopt);
    auto bounded = co_await detail::before_deadline(deadline, std::move(cleaning));
    // No answer in time leaves the attempt neither completed nor paused by this path; the caller
    // gets the error text.
    if (!bounded) co_return Outcome(std::unexpect, std::string(kStopNotAnsweredText));
    auto& cleaned = *bounded;
    if (!cleaned) co_return Outcome(std::unexpect, std::move(cleaned.error()));
    end_status_ = *cleaned;
    // An interrupted turn can go on later, so it is paused. A turn that ended in another way
    // before the stop took hold is completed with its own status, and is paused only if the
    // journal answers that it can't be completed yet.
    if (*cleaned != TurnStatus::Interrupted) {
      auto journalled = terminal_turn_status(*cleaned);
      if (!journalled) co_return Outcome(std::unexpect, std::move(journalled.error()));
      auto done = machine_attempts::complete_machine_attempt(db_, dispatch_, generation_, thread_, turn_, *journalled,
                                                             excerpt_);
      if (!done) co_return Outcome(std::unexpect, done.error().display());
      if (*done) co_return Outcome();
    }
    if (auto paused = machine_attempts::pause_machine_attempt(db_, dispatch_, generation_); !paused)
      co_return Outcome(std::unexpect, paused.error().display());
    co_return Outcome();
  }

  // Takes at most one control per tick and returns after it, since delivering it may have changed
  // the turn that the remaining steps would act on.
  asio::awaitable<Step> tick() {
    auto claimed = machine_attempts::dispatch_machine_control(db_, dispatch_, generation_, false);
    if (!claimed) co_return end_with(claimed.error().display());
    if (*claimed) {
      MachineControl control = std::move(**claimed);
      co_return co_await deliver(std::move(control));
    }
    // Once the turn has ended there are no requests to record or answers to relay for it; controls
    // are still claimed above.
    if (end_status_) co_return std::nullopt;
    auto step = co_await handle_requests();
    if (step) co_return step;
    auto identity = owned();
    auto relayed = co_await relay_answered_interaction(db_, generation_, dispatch_, controller_, std::move(identity));
    if (!relayed) co_return end_with(std::move(relayed.error()));
    co_return std::nullopt;
  }

  // The server's pending requests into the journal, and what it resolved.
  asio::awaitable<Step> handle_requests() {
    // Lives in this coroutine's frame, so the reference given to the controller stays good while
    // the call is suspended.
    machine_interactions::SessionInteractionJournal journal(db_);
    auto identity = owned();
    auto handled = co_await controller_.record_server_requests(journal, dispatch_, generation_, std::move(identity));
    if (!handled) co_return end_with(std::move(handled.error()));
    co_return std::nullopt;
  }

  Step activity() {
    if (auto ok = record_activity(db_, dispatch_, generation_, thread_, turn_, last_activity_at_); !ok)
      return end_with(std::move(ok.error()));
    return std::nullopt;
  }

  // Records progress for any completed item of the owned turn. An agent message with text also
  // goes into the history and becomes the excerpt, replacing that of an earlier message, so the
  // last one stands.
  Step item_completed(const CompletedItem& item) {
    std::optional<std::string> text;
    if (item.type == "agentMessage") {
      if (const auto* message = string_member(item.item, "text")) {
        const auto* id = string_member(item.item, "id");
        // The history entry is written under the item's id, so a message without one ends the
        // stream rather than being left out silently.
        if (!id) return end_with(std::string(kNoItemIdentityText));
        if (auto ok = machine_history::ingest_native_history_message(db_, dispatch_, generation_, thread_, turn_, *id,
                                                                     *message);
            !ok)
          return end_with(ok.error().display());
        // The excerpt is cut to a number of characters, not bytes, while the history and the
        // progress record get the whole message. It is set after the history write, so a failed
        // write leaves the old excerpt.
        excerpt_ = std::string(vorlith_core::utf8::first_chars(*message, machine_attempts::kMaxResponseChars));
        text = *message;
        machine_seam("stream.after_history_message");
      }
    }
    std::optional<std::string_view> progress;
    if (text) progress = *text;
    if (auto ok = machine_attempts::record_machine_progress(db_, dispatch_, generation_, thread_, turn_, progress); !ok)
      return end_with(ok.error().display());
    return std::nullopt;
  }

  asio::awaitable<Step> on_event(std::expected<CodexEvent, CodexError> received) {
    namespace n = app_server::notification;
    if (!received) {
      // An uncertain outcome means that events may be missing, which the saved thread can make
      // good; other controller errors end the stream.
      if (received.error().kind() == CodexError::Kind::UncertainOutcome) {
        co_return co_await recover_lost_events();
      }
      co_return end_with(client_error_text(received.error()));
    }
    // The request in the event isn't read here: it serves as a wake-up, and the controller records
    // what is pending, just as on a tick.
    if (std::holds_alternative<app_server::ServerRequest>(*received)) {
      co_return co_await handle_requests();
    }
    const auto& notification = std::get<app_server::CodexNotification>(*received);

    // Handled before the check for an ended turn, so a completion from an unknown turn or thread
    // is still caught after the owned turn is over.
    if (const auto* completed = std::get_if<n::TurnCompleted>(&notification)) {
      const auto& params = completed->params;
      if (params.threadId == thread_ && params.turn.id == turn_) {
        auto identity = owned();
        const TurnStatus expected = params.turn.status;
        auto cleaned = co_await cleanup_idle(db_, generation_, dispatch_, controller_, std::move(identity), expected);
        if (!cleaned) co_return end_with(std::move(cleaned.error()));
        // Takes the status that the cleanup settled on, not the one in the notification. The
        // attempt itself is closed by the next pass of run().
        end_status_ = *cleaned;
        co_return std::nullopt;
      }
      if (params.threadId == thread_) {
        // Another turn on the owned thread is accepted if it was stopped for a control. With t1/u2
        // owned, a late completion of t1/u1 passes when the journal knows of that stop, and ends
        // the stream when it doesn't.
        auto closed = machine_attempts::check_turn_stopped_for_control(db_, dispatch_, params.threadId, params.turn.id);
        if (!closed) co_return end_with(closed.error().display());
        if (!*closed) co_return end_with(std::string(kUnknownTurnText));
        co_return std::nullopt;
      }
      // A completion on another thread must belong to a descendant of this dispatch; otherwise the
      // stream ends rather than ignore work that nobody owns.
      auto descendant = machine_descendants::native_descendants_active(db_, dispatch_, generation_, params.threadId,
                                                                       params.turn.id, false);
      if (!descendant) co_return end_with(descendant.error().display());
      if (!*descendant) co_return end_with(std::string(kUnownedThreadText));
      co_return std::nullopt;
    }
    // Stays ahead of the return below, because run() drains waiting events after the end status is
    // set to find just this error.
    if (const auto* other = std::get_if<n::Other>(&notification)) note_turn_error(*other);
    if (end_status_) co_return std::nullopt;
    if (const auto* started = std::get_if<n::ItemStarted>(&notification)) {
      if (is_owned(started->params.threadId, started->params.turnId)) co_return activity();
      co_return std::nullopt;
    }
    if (auto item = completed_item(notification)) {
      if (is_owned(item->thread_id, item->turn_id)) co_return item_completed(*item);
      co_return std::nullopt;
    }
    if (const auto* usage = std::get_if<n::TokenUsageUpdated>(&notification)) {
      const auto& params = usage->params;
      if (!is_owned(params.threadId, params.turnId)) co_return std::nullopt;
      const auto& total = params.tokenUsage.total;
      // The high water is updated by the call even when it returns false, so it must run for each
      // usage report of the owned turn.
      if (usage_is_activity(usage_high_water_, total.outputTokens, total.reasoningOutputTokens)) co_return activity();
      co_return std::nullopt;
    }
    if (const auto* other = std::get_if<n::Other>(&notification)) {
      if (is_turn_delta(other->method, other->params, thread_, turn_)) co_return activity();
    }
    co_return std::nullopt;
  }

  // The server's word on an error of the owned turn that it will not
  // retry: the reason a failed turn ends with when its saved copy names
  // none.
  void note_turn_error(const app_server::notification::Other& other) {
    if (other.method != "error") return;
    const auto* thread = string_member(other.params, "threadId");
    const auto* turn = string_member(other.params, "turnId");
    if (!thread || !turn || !is_owned(*thread, *turn)) return;
    // A missing or non-boolean willRetry counts as no retry. Only an explicit true keeps the error
    // from being noted.
    if (auto retry = other.params.find("willRetry"); retry != other.params.end() && retry->is_boolean() &&
                                                     retry->get<bool>())
      return;
    if (auto error = other.params.find("error"); error != other.params.end())
      reported_failure_ = failure_reason(*error);
  }

  // What the saved thread says ended the owned turn, if it says.
  asio::awaitable<std::optional<std::string>> saved_failure() {
    // Copied because the read takes the string over, while the member is still needed to find the
    // turn and for later passes.
    std::string thread_id = thread_;
    auto reading = controller_.read_history(std::move(thread_id));
    auto read = co_await detail::before_deadline(std::chrono::steady_clock::now() + kFailureReasonRead,
                                                 std::move(reading));
    // Two ways to have no answer: the outer check is for the deadline, the inner one for a failed
    // read. Both fall back to the error the server reported, which may itself be none.
    if (!read || !*read) co_return reported_failure_;
    const auto& turns = (*read)->turns;
    auto found = std::find_if(turns.begin(), turns.end(),
                              [&](const app_server::TurnSnapshot& turn) { return turn.id == turn_; });
    if (found == turns.end()) co_return reported_failure_;
    auto saved = failure_reason(found->error);
    co_return saved ? saved : reported_failure_;
  }

  // Events were lost: the saved thread says where the turn stands.
  asio::awaitable<Step> recover_lost_events() {
    std::string thread_id = thread_;
    auto history = co_await controller_.read_history(std::move(thread_id));
    if (!history) co_return end_with(history.error().display());
    auto attempt = machine_attempts::load_machine_attempt(db_, dispatch_);
    if (!attempt) co_return end_with(attempt.error().display());
    // The history is used only if the attempt is still of this host generation, the working
    // directory matches and the thread was fully loaded. In a partly loaded thread, a turn that
    // isn't found below wouldn't prove that it is missing.
    if (attempt->host_generation != generation_ ||
        !vorlith_persistence::profile::same_path(history->cwd, attempt->payload.cwd) || !history->fully_hydrated)
      co_return end_with(std::string(kRecoveryMismatchText));
    auto found = std::find_if(history->turns.begin(), history->turns.end(),
                              [&](const app_server::TurnSnapshot& turn) { return turn.id == turn_; });
    if (found == history->turns.end()) co_return end_with(std::string(kSavedTurnMissingText));
    app_server::TurnSnapshot turn = *found;
    if (auto adopted = adopt_command_owners(db_, generation_, dispatch_, controller_, thread_, turn); !adopted)
      co_return end_with(adopted.error().display());
    auto root = owned();
    auto inspected =
        co_await descendants::inspect_descendants(db_, generation_, dispatch_, controller_, std::move(root));
    if (!inspected) co_return end_with(std::move(inspected.error()));
    // A status learnt earlier is kept; the history then serves just for the ownership and
    // descendant checks above.
    if (!end_status_) {
      auto identity = owned();
      auto reconciled = co_await receipts::reconcile_turn_history(db_, generation_, dispatch_, controller_,
                                                                  std::move(identity), std::move(turn));
      if (!reconciled) co_return end_with(std::move(reconciled.error()));
      end_status_ = reconciled->first;
      if (reconciled->second) excerpt_ = std::move(*reconciled->second);
    }
    co_return std::nullopt;
  }

  const SessionDb& db_;
  std::string generation_;
  std::string dispatch_;
  CodexController& controller_;
  HostStopWatcher& stop_;
  std::string thread_;
  std::string turn_;
  std::string excerpt_;
  // Set once the owned turn has ended. It turns the loop from following events to closing the
  // attempt.
  std::optional<TurnStatus> end_status_;
  // What the server said ended the owned turn, when it failed.
  std::optional<std::string> failure_;
  bool failure_read_ = false;
  // Kept apart from the reason above because it may arrive long before the turn ends; it is used
  // when the saved thread gives no reason.
  std::optional<std::string> reported_failure_;
  std::optional<SteadyTime> last_activity_at_;
  UsageMark usage_high_water_;
};

}  // namespace

// Keeps the highest value of each counter on its own. From no mark, (0,0) sets (0,0) and returns
// false; (10,4) returns true; (8,6) returns true because reasoning grew, and the mark becomes
// (10,6); a repeated (10,6) returns false.
bool usage_is_activity(UsageMark& mark, std::uint64_t output_tokens, std::uint64_t reasoning_tokens) {
  if (output_tokens == 0 && reasoning_tokens == 0) {
    // A zero report sets a first mark but doesn't lower an existing one, so a counter that drops
    // to zero and comes back isn't taken for new work.
    if (!mark) mark.emplace(0, 0);
    return false;
  }
  if (!mark) {
    mark.emplace(output_tokens, reasoning_tokens);
    return true;
  }
  const bool grew = output_tokens > mark->first || reasoning_tokens > mark->second;
  mark->first = std::max(mark->first, output_tokens);
  mark->second = std::max(mark->second, reasoning_tokens);
  return grew;
}

// Notes in the journal that the turn is alive, at most once per interval for a given
// last_activity_at. A call within the interval succeeds without touching the database.
std::expected<void, std::string> record_activity(const SessionDb& db, std::string_view dispatch_id,
                                                 std::string_view host_generation, std::string_view thread_id,
                                                 std::string_view turn_id,
                                                 std::optional<SteadyTime>& last_activity_at) {
  const SteadyTime now = stream_now();
  // A time before the last note counts as too early as well, so a clock moved back by the skew
  // doesn't cause a write.
  if (last_activity_at && (now < *last_activity_at || now - *last_activity_at < kActivityInterval)) return {};
  // The journal gets wall-clock time, while the limit above uses steady time, so a change of the
  // system clock can't open or block it.
  const std::int64_t now_ms = sdb::unix_time_ms();
  auto done = machine_attempts::run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        if (auto running = machine_attempts::require_running_phase(attempt.phase); !running)
          return failed<TransactionEnd>(std::move(running.error()));
        // Checked inside the transaction against the attempt as stored: activity is refused for
        // another thread or turn, and for a turn that already has a status.
        if (!attempt.thread_id || !attempt.turn_id || *attempt.thread_id != thread_id || *attempt.turn_id != turn_id ||
            attempt.turn_status)
          return refused<TransactionEnd>(kActivityOtherTurnText);
        // Stopped processes are not alive: nothing to note.
        if (attempt.processes_stopped) return TransactionEnd::Rollback;
        if (auto ok = machine_attempts::note_fork_activity(c, dispatch_id, now_ms, kActivityIntervalMs); !ok)
          return failed<TransactionEnd>(std::move(ok.error()));
        return TransactionEnd::Commit;
      });
  if (!done) return std::unexpected(done.error().display());
  // Moved forward only after the transaction went through, so a failed note doesn't hold back the
  // next try for a whole interval.
  last_activity_at = now;
  return {};
}

// True for streamed output of the given turn that has something in it. A delta of just "\n" is
// trimmed to nothing and doesn't count, nor does one that lacks a thread, turn or delta string.
bool is_turn_delta(std::string_view method, const json& params, std::string_view thread_id, std::string_view turn_id) {
  static constexpr std::string_view kDeltas[] = {"item/agentMessage/delta",           "item/plan/delta",
                                                 "item/reasoning/textDelta",          "item/reasoning/summaryTextDelta",
                                                 "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};
  if (std::find(std::begin(kDeltas), std::end(kDeltas), method) == std::end(kDeltas)) return false;
  const auto* thread = string_member(params, "threadId");
  const auto* turn = string_member(params, "turnId");
  const auto* delta = string_member(params, "delta");
  return thread && *thread == thread_id && turn && *turn == turn_id && delta &&
         !vorlith_core::utf8::trim_white_space(*delta).empty();
}

asio::awaitable<std::expected<void, std::string>> run_event_stream(const SessionDb& db, std::string host_generation,
                                                                   std::string dispatch_id, CodexController& controller,
                                                                   HostStopWatcher& host_stop, std::string thread_id,
                                                                   std::string turn_id, std::string response_excerpt,
                                                                   std::optional<TurnStatus> end_status) {
  // The stream lives in this coroutine's frame, so its members last as long as run() is suspended.
  // Passing an end status starts it with a turn that is already over, and the first pass goes on
  // to close it unless a stop comes first.
  EventStream stream(db, std::move(host_generation), std::move(dispatch_id), controller, host_stop,
                     std::move(thread_id), std::move(turn_id), std::move(response_excerpt), end_status);
  co_return co_await stream.run();
}

#if defined(VORLITH_TEST_SEAMS)
void advance_stream_clock_for_tests(std::chrono::milliseconds by) {
  // Adds to the earlier skew instead of replacing it: 500 ms and then 700 ms put the activity
  // clock 1200 ms ahead.
  clock_skew_ms.fetch_add(by.count(), std::memory_order_relaxed);
}
#endif

}  // namespace vorlith_machine::machine_runtime
