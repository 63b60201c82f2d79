#pragma once
// What the delegation tools ask the machine journal about native tasks
// (supervised branches run by the host's own execution service), in the
// one place that reads it: the machine journal's native history, shaped
// for the delegation tools.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools::orchestration {

using vorlith_persistence::session_db::SessionDb;

struct NativeHistoryQuery {
  std::string tile_id;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> workspace_id;
  // The visible tile's directory, when the snapshot shows the tile.
  std::optional<std::string> cwd;
  // The running chat's session id (32 lower-case hex characters).
  std::optional<std::string> parent_session_id;
  // Only messages whose journal sequence is below this one.
  std::optional<std::int64_t> before_seq;
  std::size_t turns = 5;
};

struct NativeHistoryMessage {
  std::int64_t seq = 0;
  std::string thread_id;
  std::string turn_id;
  std::string message_id;
  std::string role;
  std::string text;
  std::string source;
  bool truncated = false;
  bool operator==(const NativeHistoryMessage&) const = default;
};

// One page of a native dispatch's history, highest sequence first.
struct NativeTaskHistoryPage {
  std::string source;
  std::string tile_id, workspace_id, run_id, fork_id, dispatch_id;
  std::int64_t attempt = 0;
  std::string phase;
  std::string branch_status;
  std::optional<std::string> thread_id, turn_id;
  bool processes_stopped = false;
  std::optional<std::string> error;
  std::int64_t unresolved_controls = 0, pending_controls = 0, pending_interactions = 0, observed_through_seq = 0;
  std::vector<NativeHistoryMessage> messages;
  std::int64_t turns_returned = 0;
  std::optional<std::int64_t> next_before_seq;
  bool complete_transcript = false;
  std::optional<std::string> legacy_response;
  bool operator==(const NativeTaskHistoryPage&) const = default;
};

// The page as the model reads it (keys in byte order once written).
nlohmann::json native_history_json(const NativeTaskHistoryPage& page);

// A page, the journal's refusal text, or none when the tile is not a
// native task.
std::expected<std::optional<NativeTaskHistoryPage>, std::string> native_history_page(const SessionDb& db,
                                                                                     const NativeHistoryQuery& query);

struct NativeForkTile {
  std::string tile_id;
  std::string label;
  std::string cwd;
  bool operator==(const NativeForkTile&) const = default;
};

// At most kNativeForkRows forks with native attempts of the workspace, or
// without one of the chat session, newest activity first.
inline constexpr std::size_t kNativeForkRows = 51;
std::expected<std::vector<NativeForkTile>, std::string> list_native_fork_tiles(
    const SessionDb& db, const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& parent_session_id);

// The progress entry of the native task behind a tile-shaped record, or
// none when it is not one.
std::optional<nlohmann::json> native_task_progress(const SessionDb& db, const vorlith_core::types::TileInfo& tile,
                                                   const std::optional<std::string>& parent_session_id);

}  // namespace vorlith_agent::tools::orchestration
