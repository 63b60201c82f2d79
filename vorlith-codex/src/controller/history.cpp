/*
 * Reads a thread's whole history from the server and refuses it unless it is consistent, then
 * hands out receipts and live events. read_history() first reads the thread without turns to learn
 * its mode, then either pages through the turns or takes them inline, and hydrate() fills in
 * missing items and checks identities. All pages of one read add to a single byte count in
 * HistoryRead. The fully_hydrated mark is set as the last step, and user_message_receipt() depends
 * on it to tell an absent message from an unread one. The event methods at the end merge
 * notifications, server requests and process exit into one stream.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_codex/controller/history.hpp"

#include <atomic>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "controller/pages.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_codex::controller {

namespace asio = boost::asio;
using app_server::TurnSnapshot;

namespace {

constexpr std::int64_t kInvalidRequestCode = -32600;

std::unexpected<CodexError> failure(std::string_view text) {
  return std::unexpected(CodexError::protocol(std::string(text)));
}

using detail::is_idle;

// What must not change between two reads of one thread.
bool same_thread(const ThreadSnapshot& a, const ThreadSnapshot& b) {
  // Status and turns are not compared, since they may differ between two reads of the same thread;
  // inspect_empty_history() checks both separately.
  return a.id == b.id && vorlith_persistence::profile::same_path(a.cwd, b.cwd) &&
         a.parentThreadId == b.parentThreadId && a.source == b.source && a.historyMode == b.historyMode;
}

// The server's refusal to list the turns of a thread no user message has
// reached yet.
bool not_materialized(const CodexError& error, std::string_view thread_id) {
  const auto& rpc = error.json_rpc_error();
  // The message is matched word for word, thread id included. A refusal worded otherwise counts as
  // an ordinary error and ends the read.
  return error.kind() == CodexError::Kind::JsonRpc && rpc && rpc->code == kInvalidRequestCode &&
         rpc->message == fmt::format("thread {} is not materialized yet; thread/turns/list is unavailable before "
                                     "first user message",
                                     thread_id);
}

nlohmann::json read_params(const std::string& thread_id, bool include_turns) {
  nlohmann::json params = nlohmann::json::object();
  params["threadId"] = thread_id;
  params["includeTurns"] = include_turns;
  return params;
}

nlohmann::json turn_page_params(const std::string& thread_id, const nlohmann::json& cursor) {
  nlohmann::json params = nlohmann::json::object();
  params["threadId"] = thread_id;
  params["cursor"] = cursor;
  params["limit"] = kHistoryPageLimit;
  // Oldest first, so appending page after page keeps the turns in order.
  params["sortDirection"] = "asc";
  params["itemsView"] = "full";
  return params;
}

nlohmann::json item_page_params(const std::string& thread_id, const std::string& turn_id, const nlohmann::json& cursor) {
  nlohmann::json params = nlohmann::json::object();
  params["threadId"] = thread_id;
  params["turnId"] = turn_id;
  params["cursor"] = cursor;
  params["limit"] = kHistoryPageLimit;
  params["sortDirection"] = "asc";
  return params;
}

// What dump() writes, counted instead of kept: a page is measured once and
// its text is never needed.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

std::size_t compact_length(const nlohmann::json& value) {
  auto output = std::make_shared<CountingOutput>();
  // The replace handler matters: the strict one throws on invalid UTF-8, while this one counts the
  // replacement character instead.
  nlohmann::detail::serializer<nlohmann::json> writer(output, ' ', nlohmann::json::error_handler_t::replace);
  // No pretty printing and no ASCII escaping, so the count is that of the compact UTF-8 text:
  // {"a":1} gives 7.
  writer.dump(value, false, false, 0);
  return output->count;
}

void add_saturating(std::uint64_t& bytes, std::uint64_t more) {
  // The comparison is arranged so that it cannot wrap itself. With bytes at max - 5 and more at
  // 10, max - 10 is the smaller, so the sum becomes max rather than 4, which would slip under the
  // byte bound.
  bytes = bytes > std::numeric_limits<std::uint64_t>::max() - more ? std::numeric_limits<std::uint64_t>::max()
                                                                    : bytes + more;
}

// The page accounting with the page's compact length measured beforehand,
// so that the page's entries can be moved out in between.
std::expected<std::optional<std::string>, CodexError> judge_page(std::size_t length, const nlohmann::json& result,
                                                                 HistoryCursors& cursors, std::uint64_t& bytes);

// The turns of a page, their items moved out of `result` rather than copied;
// the error is the reader's text, the same as for the page untouched.
std::expected<std::vector<TurnSnapshot>, std::string> take_turn_page(nlohmann::json& result) {
  // Runs parallel to the page's entries: items[i] belongs to data[i], and stays empty where an
  // entry has no item list.
  std::vector<std::vector<nlohmann::json>> items;
  if (result.is_object()) {
    if (auto data = result.find("data"); data != result.end() && data->is_array()) {
      items.resize(data->size());
      for (std::size_t i = 0; i < data->size(); ++i) {
        auto& entry = (*data)[i];
        nlohmann::json* list = nullptr;
        // An entry may be an object with named members or an array read by position, where the
        // third element holds the items.
        if (entry.is_object()) {
          if (auto it = entry.find("items"); it != entry.end() && it->is_array()) list = &*it;
        } else if (entry.is_array() && entry.size() >= 3 && entry[2].is_array()) {
          list = &entry[2];
        }
        // Only the contents leave; the member is still an array, so the reader below finds the
        // type it expects and merely has no items to copy.
        if (list) items[i] = std::move(list->get_ref<nlohmann::json::array_t&>());
      }
    }
  }
  auto turns = detail::read_page_data<TurnSnapshot>(result);
  if (!turns) return turns;
  // Puts the lists back by position, which works because the reader returns one turn per entry in
  // the same order.
  for (std::size_t i = 0; i < turns->size() && i < items.size(); ++i) (*turns)[i].items = std::move(items[i]);
  return turns;
}

// The history state one read builds up.
struct HistoryRead {
  // Holds references, so the controller and the id string must outlive the read. `bytes` runs on
  // across turn pages and item pages, which makes the bound apply to the thread rather than to one
  // listing.
  app_server::CodexController& controller;
  const std::string& thread_id;
  std::uint64_t bytes = 0;
};

// True when the server refused the first page as not materialized.
asio::awaitable<std::expected<bool, CodexError>> list_turns(HistoryRead& read, ThreadSnapshot& snapshot) {
  // Belongs to this listing alone; a cursor is compared only with those of the same list.
  HistoryCursors cursors;
  nlohmann::json cursor;
  for (int page = 0;; ++page) {
    auto result = co_await read.controller.call("thread/turns/list", turn_page_params(read.thread_id, cursor));
    // Only the first page may be refused this way. Once a page of turns has arrived, the same
    // error contradicts it and is passed on as a failure.
    if (!result && page == 0 && not_materialized(result.error(), read.thread_id)) co_return true;
    if (!result) co_return std::unexpected(std::move(result.error()));
    // Has to come before take_turn_page(), which empties the item lists; measured later, the page
    // would count for far less than the server sent.
    const std::size_t length = compact_length(*result);
    auto turns = take_turn_page(*result);
    if (!turns) co_return failure("invalid turn history: " + turns.error());
    for (auto& turn : *turns) snapshot.turns.push_back(std::move(turn));
    // Works although the items are gone, since only "nextCursor" is still needed from the result.
    auto next = judge_page(length, *result, cursors, read.bytes);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return false;
    // Pages count from 0. With a bound of 3, pages 0, 1 and 2 are read, and a further cursor on
    // page 2 is an error rather than a shortened history.
    if (page == kHistoryPagesMax - 1) co_return failure("turn history exceeded its page bound");
    cursor = std::move(**next);
  }
}

// Appends to turn.items and clears nothing, so the caller has to empty the list first.
asio::awaitable<std::expected<void, CodexError>> list_items(HistoryRead& read, TurnSnapshot& turn) {
  HistoryCursors cursors;
  nlohmann::json cursor;
  for (int page = 0;; ++page) {
    auto result = co_await read.controller.call("thread/items/list", item_page_params(read.thread_id, turn.id, cursor));
    if (!result) co_return std::unexpected(std::move(result.error()));
    const std::size_t length = compact_length(*result);
    nlohmann::json* data = nullptr;
    if (result->is_object()) {
      if (auto it = result->find("data"); it != result->end() && it->is_array()) data = &*it;
    }
    if (!data) co_return failure("invalid item history");
    for (auto& entry : *data) {
      const nlohmann::json* owner = nullptr;
      if (entry.is_object()) {
        if (auto it = entry.find("turnId"); it != entry.end() && it->is_string()) owner = &*it;
      }
      // Each entry must name the turn that was asked for, or items of another turn would be filed
      // under this one.
      if (!owner || owner->get_ref<const std::string&>() != turn.id)
        co_return failure("item history belongs to another turn");
      auto item = entry.find("item");
      // A missing item is kept as null instead of being skipped; hydrate() then refuses the
      // history because that item has no identity.
      turn.items.push_back(item == entry.end() ? nlohmann::json() : std::move(*item));
    }
    auto next = judge_page(length, *result, cursors, read.bytes);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return std::expected<void, CodexError>();
    if (page == kHistoryPagesMax - 1) co_return failure("item history exceeded its page bound");
    cursor = std::move(**next);
  }
}

// Every turn unique, complete and with unique items across the thread.
asio::awaitable<std::expected<void, CodexError>> hydrate(HistoryRead& read, ThreadSnapshot& snapshot) {
  // Needed for the inline read, whose size is set directly and has not passed through
  // judge_page().
  if (read.bytes > history_byte_bound()) co_return failure("thread history exceeded its byte bound");
  // Views into the snapshot, whose turns and accepted items stay put.
  std::unordered_set<std::string_view> turn_ids;
  std::unordered_set<std::string_view> item_ids;
  turn_ids.reserve(snapshot.turns.size());
  for (auto& turn : snapshot.turns) {
    if (auto valid = CodexTaskIdentity::validate_id(turn.id); !valid) co_return valid;
    if (!turn_ids.insert(turn.id).second) co_return failure("turn history contains duplicate identity");
    if (turn.itemsView == "notLoaded" || turn.itemsView == "summary") {
      // A summary may already hold some of the items. The full listing brings them again, and
      // keeping both would fail the duplicate check below.
      turn.items.clear();
      auto listed = co_await list_items(read, turn);
      if (!listed) co_return listed;
      // The items are now complete, so the view is made to agree with what the turn holds.
      turn.itemsView = "full";
    } else if (turn.itemsView != "full") {
      co_return failure("unsupported turn history view");
    }
    for (const auto& item : turn.items) {
      const nlohmann::json* id = nullptr;
      if (item.is_object()) {
        if (auto it = item.find("id"); it != item.end() && it->is_string()) id = &*it;
      }
      if (!id) co_return failure("history item has no identity");
      const auto& text = id->get_ref<const std::string&>();
      if (auto valid = CodexTaskIdentity::validate_id(text); !valid) co_return valid;
      // The set spans all turns: an item id that occurs once in each of two turns is refused just
      // as one repeated within a turn.
      if (!item_ids.insert(text).second) co_return failure("item history contains duplicate identity");
    }
  }
  // Reached only when every turn and item has passed; the error paths above leave the mark unset.
  snapshot.fully_hydrated = true;
  co_return std::expected<void, CodexError>();
}

// A thread whose turns the server will not list yet is read as empty only
// when it is idle, loaded, and the same on a second look.
asio::awaitable<std::expected<ThreadSnapshot, CodexError>> inspect_empty_history(HistoryRead& read,
                                                                                 const ThreadSnapshot& first,
                                                                                 bool first_had_turns) {
  constexpr std::string_view kNotIdle = "unmaterialized thread is not idle in the owned server";
  // The cheap test on data already at hand comes first. A thread that is running, or that showed
  // turns in its first read, cannot be taken as empty.
  if (!is_idle(first.status) || first_had_turns) co_return failure(kNotIdle);
  auto loaded = co_await read.controller.list_loaded_threads();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Being idle is not enough; the server must also list the thread among those it has loaded.
  if (!loaded->contains(read.thread_id)) co_return failure(kNotIdle);

  auto again = co_await read.controller.call("thread/read", read_params(read.thread_id, false));
  if (!again) co_return std::unexpected(std::move(again.error()));
  auto second = ThreadSnapshot::from_acknowledgement(*again);
  if (!second) co_return std::unexpected(std::move(second.error()));
  // The second read must show the same thread, still idle and still without turns, as a message
  // may have come in between the calls.
  if (!same_thread(first, *second) || !is_idle(second->status) || !second->turns.empty())
    co_return failure("unmaterialized thread changed during inspection");

  auto listed = co_await read.controller.call("thread/turns/list", turn_page_params(read.thread_id, nullptr));
  // Here the refusal is the wanted answer. A list that succeeds means the thread has materialized
  // since, and any other error leaves its state unknown.
  if (listed || !not_materialized(listed.error(), read.thread_id))
    co_return failure("thread materialized or changed during empty-history inspection");
  // Empty but complete: a receipt lookup on this snapshot may conclude that the message is not
  // there.
  second->fully_hydrated = true;
  co_return std::move(*second);
}

}  // namespace

std::expected<std::optional<std::string>, CodexError> history_page_cursor(const nlohmann::json& result,
                                                                          HistoryCursors& cursors,
                                                                          std::uint64_t& bytes) {
  // For a page that is still whole. The readers in this namespace measure first and call
  // judge_page() themselves, since they move entries out.
  return judge_page(compact_length(result), result, cursors, bytes);
}

#if defined(VORLITH_TEST_SEAMS)
namespace {
// Zero means that no test bound is set and the built-in one applies, so a bound of zero cannot be
// tested.
std::atomic<std::uint64_t> g_test_byte_bound{0};
}
void set_history_byte_bound_for_tests(std::uint64_t bound) { g_test_byte_bound.store(bound); }
std::uint64_t history_byte_bound() {
  const auto bound = g_test_byte_bound.load();
  return bound != 0 ? bound : kHistoryByteBound;
}
#else
std::uint64_t history_byte_bound() { return kHistoryByteBound; }
#endif

namespace {

std::expected<std::optional<std::string>, CodexError> judge_page(std::size_t length, const nlohmann::json& result,
                                                                 HistoryCursors& cursors, std::uint64_t& bytes) {
  // The page is charged before its cursor is looked at, so the last page counts too and an
  // oversized one is refused even when nothing follows it.
  add_saturating(bytes, length);
  if (bytes > history_byte_bound()) return failure("thread history exceeded its byte bound");
  if (!result.is_object()) return std::nullopt;
  auto next = result.find("nextCursor");
  // An absent or null cursor ends the list and is no error.
  if (next == result.end() || next->is_null()) return std::nullopt;
  // The insert does the check and the remembering in one step. For the cursors a, b, a the third
  // insert fails, which stops a listing that would go round for ever. An empty or non-string
  // cursor ends in the same error.
  if (next->is_string() && !next->get_ref<const std::string&>().empty() &&
      cursors.insert(next->get<std::string>()).second)
    return next->get<std::string>();
  return failure("thread history pagination did not advance");
}

}  // namespace

// Looks for the user message sent under a given client id and returns the thread and turn that
// took it. No value means the complete history lacks the message; an error means that the history
// cannot be judged or contradicts what was sent.
std::expected<std::optional<CodexTaskIdentity>, CodexError> user_message_receipt(const ThreadSnapshot& snapshot,
                                                                                 std::string_view client_message_id,
                                                                                 std::string_view frozen_text) {
  if (!snapshot.fully_hydrated) return failure("thread history is not fully hydrated");
  if (auto valid = CodexTaskIdentity::validate_id(client_message_id); !valid) return std::unexpected(valid.error());
  const auto string_member = [](const nlohmann::json& object, const char* key) -> const std::string* {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  std::optional<CodexTaskIdentity> accepted;
  for (const auto& turn : snapshot.turns) {
    for (const auto& item : turn.items) {
      if (!item.is_object()) continue;
      const auto* type = string_member(item, "type");
      const auto* client_id = string_member(item, "clientId");
      if (!type || *type != "userMessage" || !client_id || *client_id != client_message_id) continue;
      auto content = item.find("content");
      if (content == item.end() || !content->is_array()) return failure("invalid user message receipt");
      // The content has to be exactly one text part equal to the frozen text. The same words split
      // over two parts, or with an extra part beside them, do not match.
      const bool matches = content->size() == 1 && content->front().is_object() && [&] {
        const auto* part_type = string_member(content->front(), "type");
        const auto* text = string_member(content->front(), "text");
        return part_type && *part_type == "text" && text && *text == frozen_text;
      }();
      // A second message with the same client id is a conflict even if its text matches, because
      // there would be two turns to choose from. That is why the search goes on after the first
      // hit.
      if (!matches || accepted) return failure("client message receipt conflicts with its frozen request");
      accepted = CodexTaskIdentity{snapshot.id, turn.id};
    }
  }
  return accepted;
}

}  // namespace vorlith_codex::controller

namespace vorlith_codex::app_server {

namespace asio = boost::asio;

// Takes the id by value, so the string lives in the coroutine's frame, where HistoryRead refers to
// it across suspensions.
asio::awaitable<std::expected<ThreadSnapshot, CodexError>> CodexController::read_history(std::string thread_id) {
  using namespace controller;
  if (auto valid = CodexTaskIdentity::validate_id(thread_id); !valid) co_return std::unexpected(valid.error());
  // Read without turns to learn the history mode, which decides how the turns are fetched. It is
  // also the baseline that later reads are compared with.
  auto read_result = co_await call("thread/read", read_params(thread_id, false));
  if (!read_result) co_return std::unexpected(std::move(read_result.error()));
  auto first = ThreadSnapshot::from_acknowledgement(*read_result);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (first->id != thread_id) co_return failure("thread/read returned another thread");

  HistoryRead read{*this, thread_id};
  ThreadSnapshot snapshot;
  if (first->historyMode == "paginated") {
    const bool had_turns = !first->turns.empty();
    // A copy, as `first` is needed untouched by inspect_empty_history(). The turns it came with
    // are dropped because the listing delivers them from the start.
    snapshot = *first;
    snapshot.turns.clear();
    auto refused = co_await list_turns(read, snapshot);
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    if (*refused) {
      co_return co_await inspect_empty_history(read, *first, had_turns);
    }
  } else if (first->historyMode == "legacy") {
    auto inline_result = co_await call("thread/read", read_params(thread_id, true));
    if (!inline_result) co_return std::unexpected(std::move(inline_result.error()));
    // Replaces the count rather than adding to it: the whole history came in this one reply, and
    // hydrate() applies the bound and adds any item pages.
    read.bytes = compact_length(*inline_result);
    auto second = ThreadSnapshot::from_acknowledgement(*inline_result);
    if (!second) co_return std::unexpected(std::move(second.error()));
    // The mode was chosen from the first read, so the second must still describe the same thread
    // in the same mode.
    if (!same_thread(*first, *second)) co_return failure("thread changed while reading history");
    snapshot = std::move(*second);
  } else {
    co_return failure("unsupported thread history mode");
  }
  auto hydrated = co_await hydrate(read, snapshot);
  if (!hydrated) co_return std::unexpected(hydrated.error());
  co_return std::move(snapshot);
}

// Never suspends; no value means that nothing is ready yet. The sources are asked in a fixed
// order, notifications, then requests, then the exit signal, so what is already queued is
// delivered before the end is reported.
std::optional<std::expected<CodexEvent, CodexError>> CodexController::poll_event() {
  using Event = std::expected<CodexEvent, CodexError>;
  if (auto received = events_.poll()) {
    if (auto* notification = std::get_if<CodexNotification>(&*received)) return Event(std::move(*notification));
    // Lost events cannot be fetched again from the queue, so the outcome is reported as uncertain
    // and the caller is sent to the saved thread.
    if (auto* lost = std::get_if<EventLost>(&*received))
      return Event(std::unexpect,
                   CodexError::uncertain_outcome(fmt::format("lost {} Codex events; read the saved thread", lost->count)));
    if (std::holds_alternative<MessagesDropped>(*received))
      return Event(std::unexpect, CodexError::protocol(std::string(kMessageDroppedText)));
    return Event(std::unexpect, CodexError::disconnected());
  }
  bool ended = false;
  // A waiting request is returned first; `ended` is looked at only when there was none.
  if (auto request = requests_.poll(ended)) return Event(std::move(*request));
  if (ended) return Event(std::unexpect, CodexError::disconnected());
  // The signal stays fired once it has, so every later call ends here.
  if (!exit_.valid() || exit_.ready()) return Event(std::unexpect, CodexError::disconnected());
  return std::nullopt;
}

asio::awaitable<void> CodexController::event_ready() {
  using namespace asio::experimental::awaitable_operators;
  // Each completes at once when it has something (or has ended).
  co_await (events_.wait() || requests_.wait() || exit_.wait());
}

asio::awaitable<std::expected<CodexEvent, CodexError>> CodexController::next_event() {
  for (;;) {
    // Polls before waiting and again after each wake-up, since event_ready() tells that something
    // happened but not what, and takes nothing from the queues.
    if (auto event = poll_event()) co_return std::move(*event);
    co_await event_ready();
  }
}

}  // namespace vorlith_codex::app_server
