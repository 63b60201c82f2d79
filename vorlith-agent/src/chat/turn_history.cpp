#include "vorlith_agent/chat/turn_history.hpp"

#include <filesystem>

#include "platform/path.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_agent::chat {

namespace {

using runtime::agent_loop::SeqRange;

std::string unwrap_content(const std::string& stored) {
  auto value = vorlith_core::record::from_text<nlohmann::json>(stored);
  if (!value) return stored;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) {
    auto text = value->find("text");
    if (text != value->end() && text->is_string()) return text->get<std::string>();
  }
  return stored;
}

}  // namespace

TurnWorkspace turn_workspace(const vorlith_core::types::WorkspaceSnapshot* snapshot) {
  if (snapshot == nullptr || !snapshot->active_project) {
    return TurnWorkspace{"profile-chat-v1", "vorlith://profile-chat", "Vorlith"};
  }
  std::string path = *snapshot->active_project;
  if (auto canonical = vorlith_platform::canonical_path(path);
      canonical && vorlith_core::utf8::is_valid(*canonical)) {
    path = std::move(*canonical);
  }
  const std::filesystem::path as_path(path);
  const std::string last = as_path.filename().string();
  const bool normal = !last.empty() && last != "." && last != ".." && vorlith_core::utf8::is_valid(last);
  return TurnWorkspace{vorlith_persistence::session_db::WorkspaceIdentity::from_directory(as_path), path,
                       normal ? last : std::string("workspace")};
}

TurnHistory history_from_transcript(std::span<const vorlith_persistence::session_db::HistoryMessage> rows,
                                    std::span<const vorlith_persistence::session_db::CompactionRecord> compactions) {
  TurnHistory history;
  history.messages.reserve(rows.size());
  history.ranges.reserve(rows.size());
  for (const auto& row : rows) {
    history.messages.push_back({row.role == "system" ? std::string("user") : row.role, unwrap_content(row.content_json)});
    if (!row.is_compaction_summary) {
      history.ranges.push_back(SeqRange{true, row.seq, row.seq});
    } else if (!compactions.empty()) {
      history.ranges.push_back(SeqRange{true, compactions.back().from_seq, compactions.back().to_seq});
    } else {
      history.ranges.push_back(SeqRange{});
    }
  }
  return history;
}

void insert_recall(TurnHistory& history, std::vector<vorlith_core::types::ChatMessage> recalled) {
  if (recalled.empty()) return;
  std::size_t at = history.messages.size();
  while (at > 0 && history.messages[at - 1].role != "user") --at;
  if (at == 0) return;
  --at;
  const std::size_t count = recalled.size();
  history.messages.insert(history.messages.begin() + static_cast<std::ptrdiff_t>(at),
                          std::make_move_iterator(recalled.begin()), std::make_move_iterator(recalled.end()));
  if (!history.ranges.empty()) {
    history.ranges.insert(history.ranges.begin() + static_cast<std::ptrdiff_t>(std::min(at, history.ranges.size())),
                          count, SeqRange{});
  }
}

}  // namespace vorlith_agent::chat
