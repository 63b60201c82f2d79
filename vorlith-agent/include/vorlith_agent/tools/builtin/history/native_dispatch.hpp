#pragma once
// The agent history of a tile whose work runs as a native dispatch: built
// from the machine journal's page for that dispatch instead of a terminal
// transcript. Nothing for a tile the journal does not know, so the history
// tool falls back to the transcripts.
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/native_history.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::tools::builtin::history {

// What the last assistant message shows of itself, in characters.
inline constexpr std::size_t kRecentOutputChars = 800;
inline constexpr std::string_view kHostJournalSource = "host_journal";

// The outcome of reading the journal for one tile: nothing when no native
// dispatch serves it.
using NativeHistoryRead = std::expected<std::optional<vorlith_persistence::session_db::NativeHistoryPage>,
                                        vorlith_persistence::session_db::SessionDbError>;

// The history object of `tile` (keys in byte order); a failed read gives
// the object that says the state is unknown and why. Nothing when the
// journal holds no dispatch for the tile.
std::optional<nlohmann::json> native_dispatch_history(const vorlith_core::types::TileInfo& tile,
                                                      const NativeHistoryRead& read);

}  // namespace vorlith_agent::tools::builtin::history
