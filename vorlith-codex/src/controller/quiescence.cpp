/*
 * Decides whether the native server has come to rest at a given saved turn, and picks agent
 * messages out of raw history items. inspect_idle takes the set of loaded threads from
 * list_loaded_threads, reads each thread's history and background terminals, lists the threads
 * again, and repeats that pass to see that nothing moved. These are separate calls to a live
 * server, so no single reply describes one moment; agreement between the replies has to show it.
 * During the inspection, a reply that does not fit ends in an error, not in a partial answer.
 */
#include "vorlith_codex/controller/quiescence.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controller/pages.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_codex::controller {

// Keeps the order of the items. One that is not an object or has no string id is skipped without
// an error, so the result can be shorter than the input. Items of other types still go to
// agent_message_text, with `agent` false, and are dropped when it yields no text.
std::vector<AgentMessage> agent_messages(const std::vector<nlohmann::json>& items) {
  std::vector<AgentMessage> messages;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    const bool agent = type != item.end() && type->is_string() && type->get_ref<const std::string&>() == "agentMessage";
    if (auto text = agent_message_text(agent, item)) messages.push_back({id->get<std::string>(), std::move(*text)});
  }
  return messages;
}

}  // namespace vorlith_codex::controller

namespace vorlith_codex::app_server {

namespace {

constexpr int kLoadedThreadPageLimit = 100;
constexpr int kLoadedThreadPagesMax = 32;
constexpr std::size_t kLoadedThreadsMax = 128;

// The one member of a page read as a record; the cursor is judged by hand,
// since any shape of it has its own answer.
struct LoadedThreadPage {
  std::vector<std::string> data;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<LoadedThreadPage>("LoadedThreadPage", r::UnknownKeys::Skip,
                                                        r::field("data", &LoadedThreadPage::data));
    return d;
  }
};

}  // namespace

// Follows nextCursor from page to page and returns the set only once the cursor is absent or null;
// any failure on the way discards the ids gathered so far. The first request carries an explicit
// null cursor.
boost::asio::awaitable<std::expected<std::set<std::string>, CodexError>> CodexController::list_loaded_threads() {
  const auto failure = [](std::string text) { return std::unexpected(CodexError::protocol(std::move(text))); };
  std::set<std::string> threads;
  std::set<std::string> cursors;
  nlohmann::json cursor;
  for (int page = 1; page <= kLoadedThreadPagesMax; ++page) {
    nlohmann::json params = nlohmann::json::object();
    params["cursor"] = cursor;
    params["limit"] = kLoadedThreadPageLimit;
    auto result = co_await call("thread/loaded/list", std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto read = read_record<LoadedThreadPage>(*result);
    if (!read) co_return failure("invalid loaded thread inventory: " + read.error());
    for (auto& id : read->data) {
      if (auto valid = controller::CodexTaskIdentity::validate_id(id); !valid) co_return std::unexpected(valid.error());
      // The insert reports an id already seen on this page or an earlier one. The size is tested
      // after the insert, so 128 threads pass and the 129th fails.
      if (!threads.insert(std::move(id)).second || threads.size() > kLoadedThreadsMax)
        co_return failure("loaded thread inventory repeated an identity or exceeded its bound");
    }
    const nlohmann::json* next = nullptr;
    if (auto it = result->find("nextCursor"); it != result->end()) next = &*it;
    if (!next || next->is_null()) co_return threads;
    // Every cursor used is remembered: if the pages answer A, B and then A again, the third page
    // fails here instead of going round until the page bound.
    if (!next->is_string() || next->get_ref<const std::string&>().empty() ||
        !cursors.insert(next->get<std::string>()).second)
      co_return failure("loaded thread inventory has an invalid or repeated cursor");
    // A cursor still present on page 32 means the list is not finished, so the loop leaves for the
    // error below.
    if (page == kLoadedThreadPagesMax) break;
    cursor = *next;
  }
  co_return failure("loaded thread inventory exceeded its pagination bound");
}

namespace {

// Per loaded thread, in ascending order: its turns and their statuses.
using PassRecord = std::vector<std::pair<std::string, std::vector<std::pair<std::string, TurnStatus>>>>;

}  // namespace

boost::asio::awaitable<std::expected<void, CodexError>> CodexController::inspect_idle(
    controller::CodexTaskIdentity boundary, std::string project_directory) {
  const auto failure = [](std::string_view text) { return std::unexpected(CodexError::protocol(std::string(text))); };
  constexpr std::string_view kChanged = "native server changed during idle inspection";
  if (auto valid = boundary.validate(); !valid) co_return valid;
  auto inventory = co_await list_loaded_threads();
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  if (!inventory->contains(boundary.thread_id)) co_return failure("saved thread is not loaded in the original native server");

  PassRecord first_pass;
  for (int pass = 0; pass < controller::kIdlePasses; ++pass) {
    PassRecord record;
    for (const auto& thread_id : *inventory) {
      auto snapshot = co_await read_history(thread_id);
      if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
      const bool running = std::any_of(snapshot->turns.begin(), snapshot->turns.end(),
                                       [](const TurnSnapshot& turn) { return turn.status == TurnStatus::InProgress; });
      if (!snapshot->fully_hydrated || !controller::detail::is_quiescent(snapshot->status) || running)
        co_return failure("native server still has active or unverified thread work");
      // Only the boundary's own thread is held to the project directory and the saved turn, which
      // must be its last one. The other threads just have to be idle.
      if (thread_id == boundary.thread_id &&
          (!vorlith_persistence::profile::same_path(snapshot->cwd, project_directory) || snapshot->turns.empty() ||
           snapshot->turns.back().id != boundary.turn_id))
        co_return failure("native server contains a newer or changed task boundary");
      auto terminals = co_await list_background_terminals(thread_id);
      if (!terminals) co_return std::unexpected(std::move(terminals.error()));
      if (!terminals->empty()) co_return failure("native server still has background commands");
      auto& entry = record.emplace_back(thread_id, std::vector<std::pair<std::string, TurnStatus>>());
      for (const auto& turn : snapshot->turns) entry.second.emplace_back(turn.id, turn.status);
    }
    auto again = co_await list_loaded_threads();
    if (!again) co_return std::unexpected(std::move(again.error()));
    // A thread loaded or unloaded while this pass ran would have escaped its reads.
    if (*again != *inventory) co_return failure(kChanged);
    // The first pass has nothing to compare with. Later ones catch work that came and went between
    // reads: a turn started and finished in the gap is no longer InProgress, but its id makes the
    // records differ.
    if (pass > 0 && record != first_pass) co_return failure(kChanged);
    first_pass = std::move(record);
  }
  co_return std::expected<void, CodexError>();
}

}  // namespace vorlith_codex::app_server
