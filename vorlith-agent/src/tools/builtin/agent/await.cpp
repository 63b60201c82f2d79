/*
 * Waits until each listed tile has a result, with cancellation or the deadline filling in what is
 * left. A tile with a recorded task delivery is judged by observe_task_completion; any other by
 * its transcript's state or, without a transcript, by the snapshot. Results are collected by tile
 * over repeated passes, then returned in the order of the request. One result with an error status
 * marks the whole call as an error.
 */
#include "vorlith_agent/tools/builtin/agent/await.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/compact_result.hpp"
#include "tools/builtin/agent/deadline.hpp"
#include "tools/builtin/arguments.hpp"
#include "vorlith_agent/tools/builtin/agent/ask.hpp"
#include "vorlith_agent/tools/builtin/agent/completion.hpp"

namespace vorlith_agent::tools::builtin::agent {
namespace {

namespace jsonl = vorlith_cli_agents::jsonl;
using nlohmann::json;

// The agent's last reply, or "" when there is none to read.
std::string last_reply(const std::optional<TileTranscript>& transcript) {
  if (!transcript) return {};
  auto reply = transcript->kind == jsonl::AgentKind::Claude ? jsonl::read_claude_last_response(transcript->path)
                                                            : jsonl::read_codex_last_response(transcript->path);
  return reply ? std::move(*reply) : std::string();
}

// Returns nullopt for a null snapshot or an unlisted tile, which is what lets await_agents tell
// "not_found" from "timeout".
std::optional<std::string> snapshot_state(const vorlith_core::types::WorkspaceSnapshot* snapshot,
                                          std::string_view tile_id) {
  if (snapshot == nullptr) return std::nullopt;
  for (const auto& tile : snapshot->tiles)
    if (tile.id == tile_id) return tile.state;
  return std::nullopt;
}

// "still_working" need not be listed: await_agents replaces it with "timeout" before it stores a
// result.
bool is_error_status(const json& object) {
  auto status = object.find("status");
  if (status == object.end() || !status->is_string()) return false;
  const auto& word = status->get_ref<const std::string&>();
  return word == "failed" || word == "timeout" || word == "not_found" || word == "cancelled" || word == "unverifiable";
}

}  // namespace

json await_result_object(std::string_view tile_id, std::string_view status, std::string_view text,
                         std::uint64_t duration_ms) {
  return json{{"duration_ms", duration_ms}, {"status", status}, {"text", text}, {"tile_id", tile_id}};
}

ToolResult await_agents(const vorlith_providers::ToolCall& call, const vorlith_core::types::WorkspaceSnapshot* snapshot,
                        const std::atomic<bool>* cancel) {
  std::vector<std::string> tiles;
  // Elements that are not strings are dropped, so ["a", 5] waits for "a" alone. A list with no
  // strings at all is reported as a missing argument.
  if (const json* listed = arguments::member(call.input, "tile_ids"); listed != nullptr && listed->is_array())
    for (const auto& element : *listed)
      if (element.is_string()) tiles.push_back(element.get<std::string>());
  if (tiles.empty()) return ToolResult::missing_argument(call.id, "tile_ids");
  const std::uint64_t timeout_ms = arguments::count(call.input, "timeout_ms").value_or(kDefaultAwaitTimeoutMs);

  // The sets and the result map hold views into tiles, so that vector must not change from here
  // on.
  std::set<std::string_view> once;
  std::vector<std::string_view> duplicates;
  // Beyond the message, uniqueness lets the loop end: for "a", "a" the map could hold one entry
  // and never reach the list's size of two.
  for (const auto& tile : tiles)
    if (!once.insert(tile).second) duplicates.push_back(tile);
  if (!duplicates.empty())
    return ToolResult::error(call.id, fmt::format("Duplicate tile_ids: {}. Each tile_id may appear at most once in a "
                                                  "single await_agents call.",
                                                  fmt::join(duplicates, ", ")));

  const auto start = Clock::now();
  const auto deadline = deadline_after(start, timeout_ms).value_or(Clock::time_point::max());
  std::map<std::string_view, json> results;
  // Tiles for which a task record or a state was found in some pass, even if it is gone by the
  // deadline.
  std::set<std::string_view> seen;
  for (;;) {
    if (is_cancelled(cancel)) {
      // Results gathered in earlier passes are kept; only the open tiles become "cancelled".
      for (const auto& tile : tiles)
        if (!results.contains(tile)) results.emplace(tile, await_result_object(tile, "cancelled", "", elapsed_ms(start)));
      break;
    }
    // Read once per pass and before the tiles are examined, so a timeout of 0 still looks at each
    // tile once. A pass that starts expired gives every open tile a result.
    const bool expired = Clock::now() >= deadline;
    for (const auto& tile : tiles) {
      if (results.contains(tile)) continue;
      if (auto observed = observe_task_completion(tile)) {
        seen.insert(tile);
        const bool final = observed->verdict != CompletionVerdict::StillWorking;
        // Skips the state check below on purpose: while a delivered task is unfinished, a resting
        // state alone must not count as done.
        if (!final && !expired) continue;
        json object = observed->to_json();
        object["duration_ms"] = elapsed_ms(start);
        if (!final) {
          // Only the status is replaced; the evidence and its reason stay, showing what was still
          // lacking when time ran out.
          object["status"] = "timeout";
          object["timeout_ms"] = timeout_ms;
        }
        results.emplace(tile, std::move(object));
        continue;
      }
      // One look at the agent serves both its state and, when the tile
      // closes, its last reply.
      const auto transcript = resolve_tile_jsonl(tile);
      const auto state = transcript ? std::optional(jsonl::read_transcript_state(transcript->path, transcript->kind).state)
                                    : snapshot_state(snapshot, tile);
      if (state) seen.insert(tile);
      if (state && is_resting_state(*state)) {
        results.emplace(tile, await_result_object(tile, "done", last_reply(transcript), elapsed_ms(start)));
      } else if (expired) {
        results.emplace(tile, await_result_object(tile, seen.contains(tile) ? "timeout" : "not_found",
                                                  last_reply(transcript), elapsed_ms(start)));
      }
    }
    if (results.size() == tiles.size()) break;
    sleep_within(deadline, kAwaitPassInterval);
  }

  json listed = json::array();
  bool is_error = false;
  // The map is sorted by tile id, so the list restores the caller's order: "t2", "t1" comes back
  // as "t2", "t1". at() finds each tile because both exits from the loop leave the map complete.
  for (const auto& tile : tiles) {
    json& object = results.at(tile);
    is_error = is_error || is_error_status(object);
    listed.push_back(std::move(object));
  }
  return compact_result(call.id, json{{"results", std::move(listed)}}, is_error);
}

}  // namespace vorlith_agent::tools::builtin::agent
