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

// Copies up to 100 not yet imported user and assistant messages of the
// workspace's completed native turns, oldest first, into sessions, turns
// and messages under the ids above, in one immediate transaction, all or
// nothing. Each event taken is recorded so it is taken once: an imported
// one, and also one that can never import (a payload that is not JSON, or
// of the wrong shape or role), which is skipped rather than left to block
// every later batch. Events at or before the workspace's observation
// clearing time are left alone. Returns how many events became messages.
DbResult<std::uint64_t> import_native_memory(const SessionDb& db, std::string_view workspace_id);

}  // namespace vorlith_persistence::session_db
