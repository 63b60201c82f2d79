#pragma once
// Store work a request does on a worker thread: a private connection to
// the session database file, opened for the one request, checked to be the
// file the shared handle opened, and run under the request's deadline and
// cancellation flag. And the small checks and writers that the handlers of
// such requests share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

struct MemoryEntryRecord;

// A bounded operation waits this long at most for another connection's lock.
inline constexpr int kBoundedBusyTimeoutMs = 25;

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// True once the flag is set or the monotonic clock has reached `deadline`.
bool deadline_reached(const CancelFlag& cancelled, std::chrono::steady_clock::time_point deadline);

// What a bounded operation runs: store code written against SessionDb, given
// a value whose connection is the operation's own.
using BoundedBody = std::function<DbResult<void>(const SessionDb&)>;

// Runs `body` on a private connection to `shared`'s database file: opened
// read-write, never created, refusing a linked file name, without SQLite's
// connection mutex; refused (Integrity) when the file's device or inode is
// no longer the one `shared` recorded; a 25 ms busy timeout, foreign keys
// enforced, and every statement interrupted once the flag is set or the
// deadline passes. Past the deadline before the start nothing is opened;
// the connection is closed on every way out. The value the body gets
// carries `shared`'s path, device id, identity and shared state, so rows it
// inserts get the same device id. `shared`'s connection is never locked.
DbResult<void> run_bounded_store_operation(const SessionDb& shared, const CancelFlag& cancelled,
                                           std::chrono::steady_clock::time_point deadline, const BoundedBody& body);

// Exactly 32 characters, each 0-9 or a-f: the text form of a row id.
bool is_hex_id(std::string_view text);
// The 16 bytes of a hex id (pairs of digits, high digit first); none for
// any other text.
std::optional<RowId> decode_hex_id(std::string_view text);
// At most 1,024 bytes, not blank after trimming Unicode white space, no NUL.
bool is_valid_namespace(std::string_view text);

// The entries as a compact JSON array, one object per entry in list order
// with the keys id, namespace, kind, content, source_session_id,
// source_message_id, confidence, importance, pinned, superseded_by,
// created_at and updated_at; absent and non-finite numbers are null.
std::string memory_entries_to_json(const std::vector<MemoryEntryRecord>& entries);
void append_memory_entries_json(std::string& out, const std::vector<MemoryEntryRecord>& entries);

}  // namespace vorlith_persistence::session_db
