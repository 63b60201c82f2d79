#pragma once
// Native agent history copied into the chat tables so that observational
// memory can read it like any chat. Every row it creates has an id derived
// from the journal's own identities, never from time or chance, so a
// repeated import, or the same journal on another machine, yields the same
// rows.
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// Events taken from the journal by one import call, at most.
inline constexpr std::int64_t kNativeImportBatch = 100;

// The journal event kind whose messages are imported.
inline constexpr std::string_view kNativeHistoryEventKind = "machine_history_message";

// The first 16 bytes of SHA-256 over "vorlith-native-memory-v1" followed,
// for each part in order, by its byte length (8 bytes, little-endian) and
// its bytes. The length prefixes keep ("ab", "c") and ("a", "bc") apart.
RowId native_memory_id(std::initializer_list<std::string_view> parts);

// The ids of the rows an event becomes: one session per dispatch, one turn
// per native turn, one message per journal event.
RowId native_session_id(std::string_view workspace_id, std::string_view dispatch_id);
RowId native_turn_id(std::string_view workspace_id, std::string_view dispatch_id, std::string_view thread_id,
                     std::string_view turn_id);
RowId native_message_id(std::string_view workspace_id, std::string_view run_id, std::int64_t event_seq);

}  // namespace vorlith_persistence::session_db
