#include "vorlith_agent/tools/builtin/history/native_dispatch.hpp"

#include <string>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::tools::builtin::history {
namespace {

namespace sdb = vorlith_persistence::session_db;
using nlohmann::json;

json opt_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The opening of the newest assistant message: what the tile's agent said
// last, whatever came after it from the user or the tools.
json recent_output(const std::vector<sdb::NativeHistoryMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "assistant") return std::string(vorlith_core::utf8::first_chars(it->text, kRecentOutputChars));
  return nullptr;
}

}  // namespace

std::optional<json> native_dispatch_history(const vorlith_core::types::TileInfo& tile, const NativeHistoryRead& read) {
  if (!read) {
    return json{{"error", read.error().display()},
                {"id", tile.id},
                {"source", kHostJournalSource},
                {"state", "unknown"},
                {"title", tile.title}};
  }
  if (!*read) return std::nullopt;
  const sdb::NativeHistoryPage& page = **read;
  return json{{"agent_type", "codex"},
              {"branch_status", page.branch_status},
              {"cwd", opt_text(tile.cwd)},
              {"dispatch_id", page.dispatch_id},
              {"error", opt_text(page.error)},
              {"fork_id", page.fork_id},
              {"id", tile.id},
              {"observed_through_seq", page.observed_through_seq},
              {"pending_controls", page.pending_controls},
              {"pending_interactions", page.pending_interactions},
              {"processes_stopped", page.processes_stopped},
              {"recent_output", recent_output(page.messages)},
              {"run_id", page.run_id},
              {"source", kHostJournalSource},
              {"state", vorlith_core::record::Codec<sdb::MachineAttemptPhase>::name_of(page.phase)},
              {"thread_id", opt_text(page.thread_id)},
              {"title", tile.title},
              {"turn_id", opt_text(page.turn_id)},
              {"unresolved_controls", page.unresolved_controls},
              {"workspace_id", page.workspace_id}};
}

}  // namespace vorlith_agent::tools::builtin::history
