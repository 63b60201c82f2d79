#pragma once
// What a chat turn gives its model as history: the workspace the turn is
// stored under, the session's authoritative transcript as chat messages
// with the stored sequence ranges they stand for, and where recalled
// memory goes into it.
#include <span>
#include <string>
#include <vector>

#include "vorlith_agent/runtime/transcript.hpp"
#include "vorlith_core/types/chat_payload.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/history.hpp"

namespace vorlith_agent::chat {

struct TurnWorkspace {
  std::string key;
  std::string path;
  std::string name;
  bool operator==(const TurnWorkspace&) const = default;
};

// The active project's canonical directory, or the profile chat's fixed
// identity without one.
TurnWorkspace turn_workspace(const vorlith_core::types::WorkspaceSnapshot* snapshot);

struct TurnHistory {
  std::vector<vorlith_core::types::ChatMessage> messages;
  std::vector<runtime::agent_loop::SeqRange> ranges;
};

// One message per stored row: "system" sent as "user", the stored "text"
// (or JSON string) unwrapped, anything else as stored; each ranged at its
// seq, the compaction summary at the latest compaction's range.
TurnHistory history_from_transcript(std::span<const vorlith_persistence::session_db::HistoryMessage> rows,
                                    std::span<const vorlith_persistence::session_db::CompactionRecord> compactions);

// Puts `recalled` right before the last "user" message, keeping the ranges
// (when there are any) aligned with empty entries.
void insert_recall(TurnHistory& history, std::vector<vorlith_core::types::ChatMessage> recalled);

}  // namespace vorlith_agent::chat
