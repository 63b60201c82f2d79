/*
 * Brings the server's pending and resolved requests into the interaction journal for one dispatch.
 * It works from a snapshot of the connection's request table, passes resolutions on first to the
 * journal and then out of the table, and looks up the file changes an approval refers to in the
 * thread's history. That lookup suspends, so the table is checked again under its lock before the
 * result is stored, and a fresh snapshot supplies what is recorded. The first error ends the pass,
 * with earlier records already journaled.
 */
#include "vorlith_codex/controller/file_changes.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/file_changes.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"

namespace vorlith_codex::controller {

namespace {

using Clock = std::chrono::steady_clock;

// The pointer leads into `value` and holds only while that json is alive and unchanged. Null
// stands for a missing key, a member that is not a string and a value that is not an object alike.
const std::string* string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The in-progress file-change item of the request's turn in a complete
// history of the request's thread, normalized; none when it is not there.
std::optional<nlohmann::json> context_from_history(const app_server::ThreadSnapshot& history,
                                                   const std::string& thread_id, const std::string& turn_id,
                                                   const std::string& item_id) {
  // A partly read history could lack the item without that meaning anything, so it is not
  // searched.
  if (!history.fully_hydrated || history.id != thread_id) return std::nullopt;
  for (const auto& turn : history.turns) {
    if (turn.id != turn_id || turn.status != app_server::TurnStatus::InProgress) continue;
    for (const auto& item : turn.items) {
      const std::string* id = string_member(item, "id");
      if (!id || *id != item_id) continue;
      nlohmann::json context = nlohmann::json::object();
      context["threadId"] = thread_id;
      context["turnId"] = turn_id;
      context["item"] = item;
      return app_server::build_file_change_context(context);
    }
  }
  return std::nullopt;
}

}  // namespace

}  // namespace vorlith_codex::controller

namespace vorlith_codex::app_server {

namespace asio = boost::asio;
using controller::failure;
using controller::string_member;

asio::awaitable<std::expected<void, std::string>> CodexController::record_server_requests(
    controller::InteractionJournal& journal, std::string dispatch_id, std::string host_generation,
    controller::CodexTaskIdentity identity) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline for the whole call, not one per request: when the first lookup uses up the
  // budget, later approvals are recorded without their changes.
  const auto deadline = controller::Clock::now() + controller::kRecordingHistoryBudget;
  auto registry = connection_.server_requests();

  auto snapshot = server_requests_snapshot(connection_);
  if (!snapshot) co_return std::unexpected(snapshot.error().display());

  for (const ServerRequestRecord& record : *snapshot) {
    // An answered request is neither recorded again nor removed here; it stays in the table until
    // its state is Resolved.
    if (record.state == ServerRequestState::Answered) continue;

    if (record.state == ServerRequestState::Resolved) {
      if (auto resolved = journal.resolve(dispatch_id, host_generation, record.id); !resolved)
        co_return std::unexpected(std::move(resolved.error()));
      // Forgotten only once the journal holds the resolution, so a refused
      // one is tried again by the next call.
      auto table = registry->lock();
      auto it = table->entries.find(server_request_key(record.id));
      // The state is read again under the lock, as the entry now under this key may be a newer
      // request than the one in the snapshot.
      if (it != table->entries.end() && it->second.state == ServerRequestState::Resolved) table->entries.erase(it);
      continue;
    }

    const std::string* thread_id = string_member(record.params, "threadId");
    if (!thread_id) co_return failure(controller::kNoThreadIdentityText);
    const std::string* turn_id = string_member(record.params, "turnId");
    if (!turn_id) co_return failure(controller::kNoTurnIdentityText);
    // A request of another thread or turn is accepted only if the journal knows that turn as live
    // under the same dispatch and generation.
    if (*thread_id != identity.thread_id || *turn_id != identity.turn_id) {
      auto live = journal.native_turn_live(dispatch_id, host_generation, *thread_id, *turn_id);
      if (!live) co_return std::unexpected(std::move(live.error()));
      if (!*live) co_return failure(controller::kAnotherExecutionText);
    }

    if (!record.context_ready) {
      std::optional<nlohmann::json> context;
      const std::string* item_id = string_member(record.params, "itemId");
      const auto left = deadline - controller::Clock::now();
      if (item_id && left > controller::Clock::duration::zero()) {
        // A slow or failed read is no failure: the approval is recorded
        // without its changes, and only declining it is then possible.
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, left);
        // Whichever finishes first cancels the other. Index 0 means the read ended in time, which
        // includes ending with an error, so the history is tested once more below.
        auto read = co_await (read_history(*thread_id) || timer.async_wait(asio::use_awaitable));
        if (read.index() == 0) {
          auto& history = std::get<0>(read);
          if (history) context = controller::context_from_history(*history, *thread_id, *turn_id, *item_id);
        }
      }
      // The reader went on meanwhile: the context belongs only to the very
      // request it was looked up for.
      auto table = registry->lock();
      auto it = table->entries.find(server_request_key(record.id));
      if (it == table->entries.end()) co_return failure(controller::kFileApprovalGoneText);
      auto& entry = it->second;
      // An id can be used again for a different request. Method and parameters must match as well,
      // or one approval would be shown with the changes of another.
      if (entry.id != record.id || entry.method != record.method || entry.params != record.params)
        co_return failure(controller::kFileApprovalChangedText);
      // A request answered or resolved during the read is left as it is. For a pending one the
      // ready flag is set even when no context was found, so the next call does not read the
      // history again. The lock ends with this block, before the next snapshot is taken.
      if (entry.state == ServerRequestState::Pending) {
        entry.file_change_context = std::move(context);
        entry.context_ready = true;
      }
    }

    // The copy in `record` is older than the context just stored and may have been overtaken while
    // the read was suspended, so the journal gets its data from a new snapshot.
    auto fresh = server_requests_snapshot(connection_);
    if (!fresh) co_return std::unexpected(fresh.error().display());
    const ServerRequestRecord* current = nullptr;
    for (const auto& candidate : *fresh)
      if (candidate.state == ServerRequestState::Pending && !server_request_changed(candidate, record)) {
        current = &candidate;
        break;
      }
    // No longer pending, or replaced, so there is nothing left to ask. A request resolved in the
    // meantime is handled by the next call if it is still in the table.
    if (!current) continue;

    controller::PendingInteraction pending{dispatch_id,     host_generation, current->id,
                                           current->method, current->params, current->file_change_context};
    if (auto recorded = journal.record(pending); !recorded) co_return std::unexpected(std::move(recorded.error()));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace vorlith_codex::app_server
