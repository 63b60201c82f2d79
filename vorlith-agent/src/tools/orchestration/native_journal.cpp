#include "vorlith_agent/tools/orchestration/native_journal.hpp"

#include "vorlith_agent/tools/builtin/history/native_dispatch.hpp"

namespace vorlith_agent::tools::orchestration {
namespace {

using nlohmann::json;

json opt_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json native_history_json(const NativeTaskHistoryPage& page) {
  json turns = json::array();
  for (const auto& message : page.messages)
    turns.push_back(json{{"seq", message.seq},
                         {"thread_id", message.thread_id},
                         {"turn_id", message.turn_id},
                         {"message_id", message.message_id},
                         {"role", message.role},
                         {"text", message.text},
                         {"source", message.source},
                         {"truncated", message.truncated}});
  return json{{"source", page.source},
              {"tile_id", page.tile_id},
              {"workspace_id", page.workspace_id},
              {"run_id", page.run_id},
              {"fork_id", page.fork_id},
              {"dispatch_id", page.dispatch_id},
              {"attempt", page.attempt},
              {"phase", page.phase},
              {"branch_status", page.branch_status},
              {"thread_id", opt_text(page.thread_id)},
              {"turn_id", opt_text(page.turn_id)},
              {"processes_stopped", page.processes_stopped},
              {"error", opt_text(page.error)},
              {"unresolved_controls", page.unresolved_controls},
              {"pending_controls", page.pending_controls},
              {"pending_interactions", page.pending_interactions},
              {"observed_through_seq", page.observed_through_seq},
              {"turns", std::move(turns)},
              {"turns_returned", page.turns_returned},
              {"next_before_seq", page.next_before_seq ? json(*page.next_before_seq) : json(nullptr)},
              {"complete_transcript", page.complete_transcript},
              {"legacy_response", opt_text(page.legacy_response)}};
}

std::expected<std::optional<NativeTaskHistoryPage>, std::string> native_history_page(const SessionDb&,
                                                                                     const NativeHistoryQuery&) {
  return std::nullopt;
}

std::expected<std::vector<NativeForkTile>, std::string> list_native_fork_tiles(const SessionDb&,
                                                                               const std::optional<std::string>&,
                                                                               const std::optional<std::string>&) {
  return std::vector<NativeForkTile>{};
}

std::optional<json> native_task_progress(const SessionDb&, const vorlith_core::types::TileInfo& tile,
                                         const std::optional<std::string>&) {
  // The journal's page for the tile's dispatch; none while it records none.
  const builtin::history::NativeHistoryRead read{std::nullopt};
  return builtin::history::native_dispatch_history(tile, read);
}

}  // namespace vorlith_agent::tools::orchestration
