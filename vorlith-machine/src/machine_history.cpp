/*
 * Stores native chat messages as journal events, serves them in pages, lists forked tiles and
 * imports finished turns into workspace memory. ingest_native_history_message ties a message to
 * the attempt's current turn, and record_history_message drops repeats by hash and trims the text
 * to the journal budget before appending the event. native_history_page reads such events back
 * through read_message and returns them oldest first with a cursor for the page before.
 * import_native_memory takes events of the same kind in bounded batches and leaves out those
 * already listed in om_native_imports. Paging and import each run in a single transaction, so
 * their reads agree with one another.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/native_import.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_machine::machine_history {

using namespace vorlith_persistence::session_db;
using machine_attempts::machine_dispatch_error;
using nlohmann::json;

namespace {

// Counted in bytes on the stored id. For a message id this includes the five bytes of "item:", so
// an item id above 295 bytes cannot be recorded.
constexpr std::size_t kMaxHistoryIdentityBytes = 300;
// Written with each history event and used by the import to find them; changing it would cut the
// import off from events already stored.
constexpr std::string_view kHistoryKind = "machine_history_message";

// The CASE keeps json_extract in the filter away from payloads that are not JSON, where it would
// fail the whole statement. Of the matching events, the one with the highest seq is taken.
constexpr std::string_view kLatestResponse =
    "SELECT json_extract(payload_json,'$.details.text') FROM supervisor_events WHERE run_id=?1 AND "
    "kind='machine_response' AND CASE WHEN json_valid(payload_json) THEN "
    "json_extract(payload_json,'$.dispatch_id')=?2 ELSE 0 END ORDER BY seq DESC LIMIT 1";
// A workspace takes precedence: the parent session is compared just when ?1 is null. With both
// null, the comparison with null is not true and no tile is listed. The tile id breaks ties
// between equal update times, which keeps the order stable.
constexpr std::string_view kForkTiles =
    "SELECT f.tile_id,f.label,json_extract(m.payload_json,'$.cwd') FROM machine_attempts m JOIN ensemble_forks f ON "
    "f.dispatch_id=m.dispatch_id JOIN ensemble_runs r ON r.id=f.run_id WHERE r.dismissed_at IS NULL AND "
    "((?1 IS NOT NULL AND r.workspace_id=?1) OR (?1 IS NULL AND r.parent_session_id=?2)) ORDER BY m.updated_at DESC,"
    "f.tile_id LIMIT 51";

// The payload is tested with json_valid before any json_extract sees it:
// SQLite may evaluate the turn lookup before the outer filter, and one
// payload that is not JSON would otherwise fail the statement, and with it
// every batch, for good. Such an event is still selected (with well_formed
// 0) so that it can be recorded as skipped. Ordering and limit take
// well-formed and malformed events alike, so a batch stays bounded.
constexpr std::string_view kImportableEvents = R"sql(
SELECT e.run_id, e.seq, e.payload_json, e.occurred_at, e.well_formed
FROM (
  SELECT se.run_id AS run_id, se.seq AS seq, se.payload_json AS payload_json, se.occurred_at AS occurred_at,
         json_valid(se.payload_json) AS well_formed
  FROM supervisor_events se JOIN ensemble_runs r ON r.id = se.run_id
  WHERE se.kind = ?2 AND r.workspace_id = ?1
    AND se.occurred_at > COALESCE((SELECT deleted_before FROM om_reflection_state WHERE workspace_id = ?1), 0)
    AND NOT EXISTS (SELECT 1 FROM om_native_imports i WHERE i.run_id = se.run_id AND i.event_seq = se.seq)
) e
WHERE NOT e.well_formed OR EXISTS (
  SELECT 1 FROM machine_native_turns t
  WHERE t.status = 'completed'
    AND t.dispatch_id = CASE WHEN e.well_formed THEN json_extract(e.payload_json, '$.dispatch_id') END
    AND t.thread_id = CASE WHEN e.well_formed THEN json_extract(e.payload_json, '$.thread_id') END
    AND t.turn_id = CASE WHEN e.well_formed THEN json_extract(e.payload_json, '$.turn_id') END)
ORDER BY e.occurred_at, e.run_id, e.seq
LIMIT ?3
)sql";

#if defined(VORLITH_TEST_SEAMS)
// Called between the history write and the commit; null means no hook.
void (*g_ingest_seam)() = nullptr;
#endif

// 1 to `max_bytes` bytes without a control character: no code point below
// U+0020, none from U+007F to U+009F (in UTF-8 the latter are 0x7F and
// 0xC2 followed by 0x80 to 0x9F).
bool is_history_identity(std::string_view id, std::size_t max_bytes) {
  if (id.empty() || id.size() > max_bytes) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // A C2 in last place has no following byte to test, so the index check comes first.
    if (byte == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Role and source are valid just as a pair: "assistant" with "accepted_input" is refused although
// both words are known. The rule is applied both when writing and when reading.
bool is_known_pairing(std::string_view role, std::string_view source) {
  return (role == "assistant" && source == "native_item") || (role == "user" && source == "accepted_input");
}

using journal_sql::failed;

// Runs a statement with one text parameter and returns its first column. An empty result is an
// error, so a zero in the answer really came from a row. It also serves for the last event seq,
// which is not a count.
DbResult<std::int64_t> count(Connection& connection, std::string_view sql, std::string_view bound) {
  Statement statement;
  if (auto ok = statement.prepare_cached(connection, sql); !ok) return failed<std::int64_t>(ok.error());
  if (auto ok = statement.bind(bound); !ok) return failed<std::int64_t>(ok.error());
  auto row = statement.step();
  if (!row) return failed<std::int64_t>(row.error());
  if (!*row) return failed<std::int64_t>(no_row_error());
  return statement.required_int64(0);
}

// The message as a page writes it, keys in the record's order.
std::string write_message(const HistoryMessage& m) {
  // This text is used to measure: native_history_page applies its byte limits to it and keeps the
  // HistoryMessage itself. The reserve is an estimate, as escaping can make the strings longer.
  std::string out;
  out.reserve(m.text.size() + m.thread_id.size() + m.turn_id.size() + m.message_id.size() + 128);
  out += "{\"seq\":";
  out += std::to_string(m.seq);
  out += ",\"thread_id\":";
  vorlith_core::json::append_string(out, m.thread_id);
  out += ",\"turn_id\":";
  vorlith_core::json::append_string(out, m.turn_id);
  out += ",\"message_id\":";
  vorlith_core::json::append_string(out, m.message_id);
  out += ",\"role\":";
  vorlith_core::json::append_string(out, m.role);
  out += ",\"text\":";
  vorlith_core::json::append_string(out, m.text);
  out += ",\"source\":";
  vorlith_core::json::append_string(out, m.source);
  out += m.truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
  return out;
}

// The pointer leads into object and is valid while that lives unchanged. A missing key and a value
// of another type both give null.
const std::string* string_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The message of a stored event, or the refusal naming what is wrong with
// it. Keys other than the eight (sha256 among them) are ignored.
DbResult<HistoryMessage> read_message(std::int64_t seq, std::string_view payload_json) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which is refused apart
  // from JSON of the wrong shape.
  json payload = json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return failed<HistoryMessage>(machine_dispatch_error("invalid native history event"));
  const auto invalid = [] { return failed<HistoryMessage>(machine_dispatch_error("invalid native history message")); };
  if (!payload.is_object()) return invalid();
  auto details = payload.find("details");
  if (details == payload.end() || !details->is_object()) return invalid();
  // These pointers lead into payload, so the strings are copied into the message before the
  // function returns.
  const auto* thread_id = string_member(payload, "thread_id");
  const auto* turn_id = string_member(payload, "turn_id");
  const auto* message_id = string_member(*details, "message_id");
  const auto* role = string_member(*details, "role");
  const auto* text = string_member(*details, "text");
  const auto* source = string_member(*details, "source");
  auto truncated = details->find("truncated");
  if (!thread_id || !turn_id || !message_id || !role || !text || !source || truncated == details->end() ||
      !truncated->is_boolean())
    return invalid();
  HistoryMessage message{seq, *thread_id, *turn_id, *message_id, *role, *text, *source, truncated->get<bool>()};
  // The stored event is not taken on faith: id lengths and the role and source pair are tested
  // again on reading.
  if (message.thread_id.empty() || message.thread_id.size() > kMaxHistoryIdentityBytes || message.turn_id.empty() ||
      message.turn_id.size() > kMaxHistoryIdentityBytes || message.message_id.empty() ||
      message.message_id.size() > kMaxHistoryIdentityBytes || !is_known_pairing(message.role, message.source))
    return failed<HistoryMessage>(machine_dispatch_error("invalid native history attribution"));
  return message;
}

}  // namespace

#if defined(VORLITH_TEST_SEAMS)
void set_history_ingest_seam_for_tests(void (*seam)()) { g_ingest_seam = seam; }
#endif

// An empty result means either the end of the rows or a failure, and just error tells them apart.
// The caller passes it in empty and must look at it after its loop.
std::optional<std::array<std::string, 3>> read_text_triple_row(Statement& statement,
                                                               std::optional<SessionDbError>& error) {
  auto more = statement.step();
  if (!more) {
    error = std::move(more.error());
    return std::nullopt;
  }
  if (!*more) return std::nullopt;
  std::array<std::string, 3> row;
  for (int i = 0; i < 3; ++i) {
    auto text = statement.required_text(i);
    if (!text) {
      error = std::move(text.error());
      return std::nullopt;
    }
    row[static_cast<std::size_t>(i)] = std::move(*text);
  }
  return row;
}

// Runs in the caller's transaction and appends at most one event. A message already stored with
// the same role and text is a success without a write.
DbResult<void> record_history_message(sqlite3* db, const MachineAttempt& attempt, std::string_view thread_id,
                                      std::string_view turn_id, std::string_view message_id, std::string_view role,
                                      std::string_view text, std::string_view source) {
  if (!is_history_identity(thread_id, kMaxHistoryIdentityBytes) ||
      !is_history_identity(turn_id, kMaxHistoryIdentityBytes) ||
      !is_history_identity(message_id, kMaxHistoryIdentityBytes) || !is_known_pairing(role, source))
    return failed<void>(machine_dispatch_error("invalid native history message identity"));
  try {
    // The hash covers the whole text, taken before any cut. Two long texts with the same kept
    // beginning still differ, and a repeat is recognised although its stored text was shortened.
    const std::string sha256 = vorlith_core::sha256_hex(text);
    const auto& launch = attempt.payload;
    {
      Statement same;
      if (auto ok = prepare_bound(same, db, statements::kHistoryMessage, launch.run_id, launch.dispatch_id, message_id,
                                  thread_id, turn_id);
          !ok)
        return ok;
      auto found = same.step();
      if (!found) return failed<void>(found.error());
      if (*found) {
        Row row(same);
        // The lookup goes by message, thread and turn, so a row found here with another role or
        // hash is the same message with new content. That is refused, and the stored event stays
        // as it was.
        if (row.lenient<std::string>(0) == role && row.lenient<std::string>(1) == sha256) return {};
        return failed<void>(machine_dispatch_error("native history message changed after observation"));
      }
    }

    // The envelope holds the text plus other fields, so more text than this could not fit. Cutting
    // first bounds the work of the first pass.
    std::string_view cut = vorlith_core::utf8::prefix_within_bytes(text, kMaxEnvelopeBytes);
    bool truncated = cut.size() < text.size();
    std::string envelope;
    // The size is measured after writing because escaping makes it hard to foresee: a newline, for
    // instance, takes two bytes in JSON. Each pass writes the whole envelope again with less text.
    for (;;) {
      json payload{{"details",
                    {{"message_id", message_id},
                     {"role", role},
                     {"sha256", sha256},
                     {"source", source},
                     {"text", cut},
                     {"truncated", truncated}}},
                   {"dispatch_id", launch.dispatch_id},
                   {"thread_id", thread_id},
                   {"turn_id", turn_id}};
      auto written = machine_attempts::dump_journal_json(payload);
      if (!written) return failed<void>(written.error());
      envelope = std::move(*written);
      if (envelope.size() <= kMaxEnvelopeBytes) break;
      // With no text left, the ids and the hash alone are over budget, and further halving could
      // not help.
      if (cut.empty()) return failed<void>(machine_dispatch_error("native history envelope exceeds journal budget"));
      // Halving keeps the passes few: 1000 bytes become at most 500, then 250. One byte becomes
      // zero, so the loop ends either with a fitting envelope or at the empty text.
      cut = vorlith_core::utf8::prefix_within_bytes(cut, cut.size() / 2);
      truncated = true;
    }
    auto seq = vorlith_supervisor::append_supervisor_event(db, launch.run_id, launch.fork_id, kHistoryKind, envelope,
                                                           unix_time_ms());
    if (!seq) return failed<void>(seq.error());
    return {};
  } catch (const std::exception& e) {
    // Building the JSON and copying strings can throw; this turns the exception into an ordinary
    // error result for the transaction code above.
    return failed<void>(machine_dispatch_error(e.what()));
  }
}

DbResult<void> ingest_native_history_message(const SessionDb& db, std::string_view dispatch_id,
                                             std::string_view host_generation, std::string_view thread_id,
                                             std::string_view turn_id, std::string_view item_id,
                                             std::string_view text) {
  // Checked before the prefix is added, since "item:" followed by an empty id would no longer look
  // empty.
  if (!is_history_identity(item_id, machine_attempts::kMaxNativeIdentityBytes))
    return failed<void>(machine_dispatch_error("invalid native item identity"));
  if (auto ok = machine_attempts::check_native_identities({thread_id, turn_id}); !ok) return ok;
  // An item "a1" is stored as "item:a1".
  const std::string message_id = "item:" + std::string(item_id);
  return machine_attempts::run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // An uncertain attempt may still deliver messages; the remaining phases are refused.
        const bool current_phase =
            attempt.phase == MachineAttemptPhase::running || attempt.phase == MachineAttemptPhase::uncertain;
        // An empty optional equals no string, so an attempt without a thread or turn id is refused
        // here as well. So are messages from sub-agent threads, whose ids differ from the
        // attempt's.
        if (attempt.thread_id != thread_id || attempt.turn_id != turn_id || !current_phase)
          return failed<TransactionEnd>(machine_dispatch_error("native message belongs to another execution"));
        // The running total is compared because sqlite3_changes keeps the count of the last write,
        // and so could not show that this call wrote nothing.
        const auto before = sqlite3_total_changes64(c);
        if (auto ok = record_history_message(c, attempt, thread_id, turn_id, message_id, "assistant", text,
                                             "native_item");
            !ok)
          return failed<TransactionEnd>(ok.error());
        // The same message seen before writes nothing: nothing to commit.
        if (sqlite3_total_changes64(c) == before) return TransactionEnd::Rollback;
#if defined(VORLITH_TEST_SEAMS)
        if (g_ingest_seam) g_ingest_seam();
#endif
        return TransactionEnd::Commit;
      });
}

// Returns the newest messages, or those before before_seq, together with the state of the attempt.
// An unknown tile gives an empty optional, while a scope that may not see the tile gives an error.
DbResult<std::optional<NativeHistoryPage>> native_history_page(const SessionDb& db, std::string_view tile_id,
                                                               std::optional<std::string_view> expected_dispatch_id,
                                                               const NativeHistoryScope& scope,
                                                               std::optional<std::int64_t> before_seq,
                                                               std::int64_t limit) {
  using Answer = std::optional<NativeHistoryPage>;
  // Refused before the connection is locked. The tile id length is in bytes.
  if (limit < 1 || limit > kMaxPageMessages || tile_id.empty() || tile_id.size() > 256)
    return failed<Answer>(machine_dispatch_error("invalid native history request"));

  auto locked = db.lock_connection();
  Connection& connection = locked.connection();
  sqlite3* c = locked.db();
  // Filled just at the end of a successful read, so the early exit for an unknown tile leaves it
  // empty.
  Answer answer;
  auto read = [&]() -> DbResult<TransactionEnd> {
    const auto fail = [](SessionDbError error) { return failed<TransactionEnd>(std::move(error)); };
    const auto refuse = [](std::string_view message) {
      return failed<TransactionEnd>(machine_dispatch_error(message));
    };

    std::string dispatch_id, run_workspace, branch_status;
    std::optional<std::string> run_parent, source_cwd;
    {
      Statement tile;
      if (auto ok = tile.prepare_cached(connection, statements::kTileAttempt); !ok) return fail(ok.error());
      if (auto ok = tile.bind(tile_id); !ok) return fail(ok.error());
      auto found = tile.step();
      if (!found) return fail(found.error());
      if (!*found) return TransactionEnd::Rollback;
      Row row(tile);
      dispatch_id = row.expect<std::string>(0, "dispatch_id");
      run_workspace = row.expect<std::string>(1, "workspace_id");
      // A null parent stays an empty optional, which the scope test below treats as no match.
      if (!tile.column_is_null(2)) run_parent = tile.column_blob(2);
      source_cwd = row.expect<std::optional<std::string>>(3, "source_cwd");
      branch_status = row.expect<std::string>(4, "status");
      if (auto error = row.take_error()) return fail(std::move(*error));
      // The columns were copied first, because stepping on replaces the current row. A second row
      // means the tile id leads to more than one attempt, and choosing one could show the wrong
      // history.
      auto second = tile.step();
      if (!second) return fail(second.error());
      if (*second) return refuse("native tile identity is ambiguous");
    }
    // A caller that pages with an older dispatch id is told to refresh, so pages of two dispatches
    // are not mixed.
    if (expected_dispatch_id && *expected_dispatch_id != dispatch_id)
      return refuse("native history dispatch changed; refresh task identity");
    if (scope.workspace_id && *scope.workspace_id != run_workspace) return refuse("native history workspace changed");

    // The reader need not know the host generation: it is loaded from the stored launch and then
    // used for the check.
    auto persisted = vorlith_supervisor::load_persisted_machine_launch(c, dispatch_id);
    if (!persisted) return fail(persisted.error());
    auto attempt = vorlith_supervisor::verify_native_launch_current(c, dispatch_id, persisted->host_generation);
    if (!attempt) return fail(attempt.error());
    const auto& launch = attempt->payload;

    // One matching scope is enough, and an empty scope sees nothing. A workspace id was already
    // found equal above, so its presence suffices here. The directory must match the launch's or
    // the source's exactly. Session ids are compared as bytes with a cast, since a char of 0x80 or
    // more can be negative and would not equal its unsigned counterpart.
    const bool visible =
        scope.workspace_id || (scope.cwd && (*scope.cwd == launch.cwd || (source_cwd && *scope.cwd == *source_cwd))) ||
        (scope.parent_session_id && run_parent &&
         std::equal(scope.parent_session_id->begin(), scope.parent_session_id->end(), run_parent->begin(),
                    run_parent->end(), [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    if (!visible) return refuse("native history target is outside the visible task or owning session");

    NativeHistoryPage page;
    page.tile_id = std::string(tile_id);
    page.dispatch_id = dispatch_id;
    page.run_id = launch.run_id;
    page.fork_id = launch.fork_id;
    page.workspace_id = run_workspace;
    page.branch_status = branch_status;
    page.phase = attempt->phase;
    page.thread_id = attempt->thread_id;
    page.turn_id = attempt->turn_id;
    page.processes_stopped = attempt->processes_stopped;
    page.attempt = launch.attempt;
    page.error = attempt->error;

    // Taken in the same transaction as the messages, and for the whole run, so it may lie beyond
    // the newest message on the page.
    auto observed = count(connection, statements::kLastEventSeq, launch.run_id);
    if (!observed) return fail(observed.error());
    page.observed_through_seq = *observed;

    {
      Statement rows;
      if (auto ok = rows.prepare_cached(connection, statements::kHistoryRows); !ok) return fail(ok.error());
      // One row more than asked for shows whether older messages exist. For a limit of 20, 21 rows
      // are requested; the 21st sets has_more and is not returned.
      if (auto ok = rows.bind(launch.run_id, dispatch_id, before_seq, limit + 1); !ok) return fail(ok.error());
      std::size_t page_bytes = 0;
      for (;;) {
        auto more = rows.step();
        if (!more) return fail(more.error());
        if (!*more) break;
        if (static_cast<std::int64_t>(page.messages.size()) >= limit) {
          page.has_more = true;
          break;
        }
        // One unreadable event fails the whole page; it is not dropped silently.
        auto message = read_message(rows.column_int64(0), rows.column_text(1));
        if (!message) return fail(message.error());
        std::string written = write_message(*message);
        // Shortens a single long message until its written form fits, and marks it truncated. The
        // written size is measured again each time, because escaping can make it much larger than
        // the text. The stored event is not altered.
        while (written.size() > kMaxPagedMessageBytes) {
          message->text = std::string(vorlith_core::utf8::prefix_within_bytes(message->text, message->text.size() / 2));
          message->truncated = true;
          written = write_message(*message);
        }
        // The first message is taken whatever the page limit, so a page makes progress. A message
        // left out here is not lost: the cursor is the seq of the last one taken, and the next
        // page starts below it.
        if (!page.messages.empty() && page_bytes + written.size() > kMaxPageBytes) {
          page.has_more = true;
          break;
        }
        page_bytes += written.size();
        page.messages.push_back(std::move(*message));
      }
    }
    // Must come before the reverse, while the last element is still the oldest. Rows read as 9, 7,
    // 4 give the cursor 4 and a page in the order 4, 7, 9. An empty page has no cursor.
    if (!page.messages.empty()) page.next_before_seq = page.messages.back().seq;
    std::reverse(page.messages.begin(), page.messages.end());

    // Each pair joins a count statement to the page field it fills; the three statements take the
    // dispatch id as their one parameter.
    for (auto [sql, slot] : {std::pair{vorlith_supervisor::statements::kOpenControlCount, &page.unresolved_controls},
                             std::pair{statements::kPendingControlJobCount, &page.pending_controls},
                             std::pair{statements::kOpenInteractionCount, &page.pending_interactions}}) {
      auto counted = count(connection, sql, dispatch_id);
      if (!counted) return fail(counted.error());
      *slot = *counted;
    }

    // A first page without messages falls back to the latest machine_response event. An empty page
    // reached with before_seq is simply the end of the history and gets no fallback.
    if (page.messages.empty() && !before_seq) {
      Statement latest;
      if (auto ok = latest.prepare_cached(connection, kLatestResponse); !ok) return fail(ok.error());
      if (auto ok = latest.bind(launch.run_id, dispatch_id); !ok) return fail(ok.error());
      auto found = latest.step();
      if (!found) return fail(found.error());
      if (*found) page.latest_response = Row(latest).lenient<std::string>(0);
    }
    answer = std::move(page);
    // The page only reads: nothing to commit.
    return TransactionEnd::Rollback;
  };
  // Deferred takes no write lock at the start, yet holds the statements to one view of the
  // database, so counts, messages and attempt state belong together.
  if (auto ok = run_in_transaction(c, TransactionKind::Deferred, read); !ok) return failed<Answer>(ok.error());
  return answer;
}

DbResult<std::vector<NativeForkTile>> list_native_fork_tiles(const SessionDb& db,
                                                             std::optional<std::string_view> workspace_id,
                                                             std::optional<RowId> parent_session_id) {
  auto locked = db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare_cached(locked.connection(), kForkTiles); !ok)
    return failed<std::vector<NativeForkTile>>(ok.error());
  // Both values are bound even when empty, since the statement itself chooses between them by
  // testing ?1 for null.
  if (auto ok = statement.bind(workspace_id, parent_session_id); !ok)
    return failed<std::vector<NativeForkTile>>(ok.error());
  std::vector<NativeForkTile> tiles;
  std::optional<SessionDbError> error;
  while (auto row = read_text_triple_row(statement, error))
    tiles.push_back({std::move((*row)[0]), std::move((*row)[1]), std::move((*row)[2])});
  // The loop also stops on a failure, so a partly filled list is discarded here instead of being
  // returned as complete.
  if (error) return failed<std::vector<NativeForkTile>>(std::move(*error));
  return tiles;
}

// Handles one batch of at most kNativeImportBatch events, so a larger backlog takes several calls.
DbResult<std::uint64_t> import_native_memory(const SessionDb& session_db, std::string_view workspace_id) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  NativeImportCounts counts;
  // Immediate takes the write lock before the select, so no other connection can write between
  // choosing the events and importing them.
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    Statement statement;
    if (auto ok = statement.prepare(db, kImportableEvents); !ok) return std::unexpected(ok.error());
    // The binds have all run by the time the first result is tested; the loop then reports the
    // first failure.
    for (auto ok : {statement.bind_text(1, workspace_id), statement.bind_text(2, kHistoryKind),
                    statement.bind_int64(3, kNativeImportBatch)})
      if (!ok) return std::unexpected(ok.error());
    // Rows are copied out to the end first, so the query has finished when import_native_events
    // does its own work on the same connection.
    std::vector<NativeJournalEvent> events;
    while (true) {
      auto row = statement.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      events.push_back(NativeJournalEvent{statement.column_text(0), statement.column_int64(1),
                                          statement.column_text(2), statement.column_int64(3),
                                          statement.column_int64(4) != 0});
    }
    auto imported = import_native_events(db, workspace_id, events);
    if (!imported) return std::unexpected(std::move(imported.error()));
    counts = *imported;
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  // Logged after the transaction succeeded, so a batch that was rolled back is not reported as
  // skipped.
  if (counts.skipped > 0)
    vorlith_core::log::warn(vorlith_persistence::session_db::kLogTarget,
                            "[session-db] native memory import skipped {} unusable journal events", counts.skipped);
  // Skipped events are not part of the result, so zero can mean an empty batch or one with nothing
  // usable in it.
  return counts.imported;
}

}  // namespace vorlith_machine::machine_history
