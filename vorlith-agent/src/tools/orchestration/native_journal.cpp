#include "vorlith_agent/tools/orchestration/native_journal.hpp"

#include "vorlith_agent/tools/builtin/history/native_dispatch.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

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

namespace {

namespace history = vorlith_machine::machine_history;

// The chat session's id as the journal compares it; an id that is not 32
// hex digits names no session.
std::optional<vorlith_persistence::session_db::RowId> session_row_id(const std::optional<std::string>& hex) {
  if (!hex) return std::nullopt;
  auto id = vorlith_persistence::session_db::parse_session_id_hex(*hex);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

std::expected<std::optional<NativeTaskHistoryPage>, std::string> native_history_page(const SessionDb& db,
                                                                                     const NativeHistoryQuery& query) {
  history::NativeHistoryScope scope{query.workspace_id, query.cwd, session_row_id(query.parent_session_id)};
  std::optional<std::string_view> expected;
  if (query.dispatch_id) expected = *query.dispatch_id;
  auto read = history::native_history_page(db, query.tile_id, expected, scope, query.before_seq,
                                           static_cast<std::int64_t>(query.turns));
  if (!read) return std::unexpected(read.error().display());
  if (!*read) return std::nullopt;
  const history::NativeHistoryPage& page = **read;
  NativeTaskHistoryPage out;
  out.source = page.source;
  out.tile_id = page.tile_id;
  out.workspace_id = page.workspace_id;
  out.run_id = page.run_id;
  out.fork_id = page.fork_id;
  out.dispatch_id = page.dispatch_id;
  out.attempt = page.attempt;
  out.phase = std::string(vorlith_machine::machine_attempts::as_str(page.phase));
  out.branch_status = page.branch_status;
  out.thread_id = page.thread_id;
  out.turn_id = page.turn_id;
  out.processes_stopped = page.processes_stopped;
  out.error = page.error;
  out.unresolved_controls = page.unresolved_controls;
  out.pending_controls = page.pending_controls;
  out.pending_interactions = page.pending_interactions;
  out.observed_through_seq = page.observed_through_seq;
  for (const auto& m : page.messages)
    out.messages.push_back({m.seq, m.thread_id, m.turn_id, m.message_id, m.role, m.text, m.source, m.truncated});
  out.turns_returned = static_cast<std::int64_t>(out.messages.size());
  if (page.has_more) out.next_before_seq = page.next_before_seq;
  // Every message of the dispatch is on this page: it starts at the newest
  // and nothing older is left.
  out.complete_transcript = !page.has_more && !query.before_seq;
  out.legacy_response = page.latest_response;
  return out;
}

std::expected<std::vector<NativeForkTile>, std::string> list_native_fork_tiles(
    const SessionDb& db, const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& parent_session_id) {
  std::optional<std::string_view> workspace;
  if (workspace_id) workspace = *workspace_id;
  auto rows = history::list_native_fork_tiles(db, workspace, session_row_id(parent_session_id));
  if (!rows) return std::unexpected(rows.error().display());
  std::vector<NativeForkTile> tiles;
  tiles.reserve(rows->size());
  for (auto& row : *rows) tiles.push_back({std::move(row.tile_id), std::move(row.label), std::move(row.cwd)});
  return tiles;
}

std::optional<json> native_task_progress(const SessionDb& db, const vorlith_core::types::TileInfo& tile,
                                         const std::optional<std::string>& parent_session_id) {
  // The newest message is all a progress entry shows of the history.
  namespace sdb = vorlith_persistence::session_db;
  history::NativeHistoryScope scope{std::nullopt, tile.cwd, session_row_id(parent_session_id)};
  auto read = history::native_history_page(db, tile.id, std::nullopt, scope, std::nullopt, 1);
  if (!read) return builtin::history::native_dispatch_history(tile, std::unexpected(std::move(read.error())));
  if (!*read) return builtin::history::native_dispatch_history(tile, std::nullopt);
  const history::NativeHistoryPage& page = **read;
  sdb::NativeHistoryPage shown;
  for (const auto& m : page.messages) shown.messages.push_back({m.role, m.text});
  shown.branch_status = page.branch_status;
  shown.workspace_id = page.workspace_id;
  shown.run_id = page.run_id;
  shown.fork_id = page.fork_id;
  shown.dispatch_id = page.dispatch_id;
  shown.thread_id = page.thread_id;
  shown.turn_id = page.turn_id;
  shown.phase = page.phase;
  shown.processes_stopped = page.processes_stopped;
  shown.pending_controls = page.pending_controls;
  shown.unresolved_controls = page.unresolved_controls;
  shown.pending_interactions = page.pending_interactions;
  shown.observed_through_seq = page.observed_through_seq;
  shown.error = page.error;
  return builtin::history::native_dispatch_history(tile, std::optional<sdb::NativeHistoryPage>(std::move(shown)));
}

}  // namespace vorlith_agent::tools::orchestration
