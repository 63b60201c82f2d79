#pragma once
// The native history of a dispatch: the user inputs the journal accepted
// and the assistant messages the native thread produced, as the host
// observed them. It has no table of its own: each message is one
// machine_history_message event of the run, written once per message id
// and never changed, so a page cursor stays valid while messages arrive.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

struct sqlite3;

namespace vorlith_machine::machine_history {

using vorlith_persistence::session_db::DbResult;
using vorlith_persistence::session_db::MachineAttemptPhase;
using vorlith_persistence::session_db::RowId;
using vorlith_persistence::session_db::SessionDb;
using vorlith_persistence::session_db::SessionDbError;
using vorlith_supervisor::MachineAttempt;

// Stored envelopes, one paged message and one page of messages, in bytes
// of compact JSON; and the most messages of a page.
inline constexpr std::size_t kMaxEnvelopeBytes = 16'384;
inline constexpr std::size_t kMaxPagedMessageBytes = 24'576;
inline constexpr std::size_t kMaxPageBytes = 49'152;
inline constexpr std::int64_t kMaxPageMessages = 50;
// The tile list's rows: 50 shown, a 51st telling that more exist.
inline constexpr std::size_t kNativeForkTileRows = 51;

// One message of a page, written with its keys in this order.
struct HistoryMessage {
  std::int64_t seq = 0;
  std::string thread_id;
  std::string turn_id;
  std::string message_id;
  std::string role;
  std::string text;
  std::string source;
  bool truncated = false;

  bool operator==(const HistoryMessage&) const = default;
};

// Who asks for a page.
struct NativeHistoryScope {
  std::optional<std::string> workspace_id;
  std::optional<std::string> cwd;
  std::optional<RowId> parent_session_id;
};

// One page of a tile's native history.
struct NativeHistoryPage {
  std::string tile_id;
  std::string dispatch_id;
  std::string run_id;
  std::string fork_id;
  std::string workspace_id;
  std::string branch_status;
  MachineAttemptPhase phase = MachineAttemptPhase::preparing;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  bool processes_stopped = false;
  // Ascending seq.
  std::vector<HistoryMessage> messages;
  // Older messages exist before the first one returned.
  bool has_more = false;
  // The oldest returned message's seq; meaningful when has_more.
  std::int64_t next_before_seq = 0;
  // The newest machine_response text, read only for a first page without
  // messages.
  std::optional<std::string> latest_response;
  std::int64_t pending_controls = 0;
  std::int64_t unresolved_controls = 0;
  std::int64_t pending_interactions = 0;
  std::int64_t observed_through_seq = 0;
  std::string source = "host_journal";
  // The attempt's number and error text, as the verified launch holds them.
  std::int64_t attempt = 0;
  std::optional<std::string> error;

  bool operator==(const NativeHistoryPage&) const = default;
};

// Records an assistant item of the turn the machine runtime follows, in
// one journal transaction; a repeated item with the same text is a no-op.
// The attempt must be running or uncertain on that thread and turn.
DbResult<void> ingest_native_history_message(const SessionDb& db, std::string_view dispatch_id,
                                             std::string_view host_generation, std::string_view thread_id,
                                             std::string_view turn_id, std::string_view item_id,
                                             std::string_view text);

// Records one message of the attempt inside the caller's transaction:
// ("assistant", "native_item") or ("user", "accepted_input"). Written
// once per message id; the same again is a no-op, different text or role
// a refusal. The stored text is cut to fit a 16 KiB envelope, with the
// digest of the whole text.
DbResult<void> record_history_message(sqlite3* db, const MachineAttempt& attempt, std::string_view thread_id,
                                      std::string_view turn_id, std::string_view message_id, std::string_view role,
                                      std::string_view text, std::string_view source);

// One page of the tile's native history, newest `limit` (1 to 50) messages
// before `before_seq` (all when absent), within 49,152 bytes; none when no
// attempt serves the tile. Read under one transaction, so messages, counts
// and observed_through_seq agree.
DbResult<std::optional<NativeHistoryPage>> native_history_page(const SessionDb& db, std::string_view tile_id,
                                                               std::optional<std::string_view> expected_dispatch_id,
                                                               const NativeHistoryScope& scope,
                                                               std::optional<std::int64_t> before_seq,
                                                               std::int64_t limit);

struct NativeForkTile {
  std::string tile_id;
  std::string label;
  std::string cwd;

  bool operator==(const NativeForkTile&) const = default;
};

// Up to 51 forks with a machine attempt in runs not dismissed, of the
// workspace when one is given, else of the parent session; newest attempt
// activity first, then tile id.
DbResult<std::vector<NativeForkTile>> list_native_fork_tiles(const SessionDb& db,
                                                             std::optional<std::string_view> workspace_id,
                                                             std::optional<RowId> parent_session_id);

// The next row of a query of three text columns, or none at the end of
// the rows. A failing step or a column that is not text (NULL included)
// also ends the rows, its error left in `error` for the caller to report
// instead of the rows.
std::optional<std::array<std::string, 3>> read_text_triple_row(vorlith_persistence::session_db::Statement& statement,
                                                               std::optional<SessionDbError>& error);

// Events taken from the journal by one import call, at most.
inline constexpr std::int64_t kNativeImportBatch = 100;

// Copies up to 100 not yet imported user and assistant messages of the
// workspace's completed native turns, oldest first, into the chat tables
// (vorlith_persistence's import_native_events), in one immediate
// transaction, all or nothing, so that observational memory reads them
// like any chat. Events at or before the workspace's observation clearing
// time are left alone. Returns how many events became messages.
DbResult<std::uint64_t> import_native_memory(const SessionDb& db, std::string_view workspace_id);

// Called by an ingest after its event is inserted and before its commit:
// where a crash test ends its process. None removes it.
void set_history_ingest_seam_for_tests(void (*seam)());

}  // namespace vorlith_machine::machine_history
