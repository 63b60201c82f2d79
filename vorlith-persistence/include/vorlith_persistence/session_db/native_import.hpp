#pragma once
// Native agent history copied into the chat tables so that observational
// memory can read it like any chat. Every row it creates has an id derived
// from the journal's own identities, never from time or chance, so a
// repeated import, or the same journal on another machine, yields the same
// rows.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_persistence::session_db {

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

// One journal event offered for import: its run and sequence number, its
// payload and time, and whether SQLite found the payload to be JSON.
struct NativeJournalEvent {
  std::string run_id;
  std::int64_t seq = 0;
  std::string payload_json;
  std::int64_t occurred_at = 0;
  bool well_formed = false;
};

// How many events of one import became messages, and how many could never
// import.
struct NativeImportCounts {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
};

// Copies the user and assistant messages of `events` into sessions, turns
// and messages under the ids above, on `db` whose caller holds the lock and
// has begun the transaction, so a failed step leaves the caller to roll
// back all of it. Each event is recorded so it is taken once: an imported
// one, and also one that can never import (a payload that is not JSON, or
// of the wrong shape or role), which is skipped rather than left to block
// every later batch.
DbResult<NativeImportCounts> import_native_events(sqlite3* db, std::string_view workspace_id,
                                                  std::span<const NativeJournalEvent> events);

}  // namespace vorlith_persistence::session_db
