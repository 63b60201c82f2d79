/*
 * Copies native journal events into the sessions, turns and messages tables under ids hashed from
 * the events' own fields. The same fields give the same ids and the inserts ignore rows that
 * exist, so events of one dispatch or turn share its rows and a repeated event adds no second
 * message. An event is then recorded in om_native_imports, whether it could be imported or not.
 * The import opens no transaction itself, so when it stops at an error, undoing the earlier events
 * is up to the caller's transaction.
 */
#include "vorlith_persistence/session_db/native_import.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_persistence::session_db {

namespace {

// Goes in front of every hashed id. Changing it would change the ids, and rows imported before
// would no longer be recognised.
constexpr std::string_view kIdDomain = "vorlith-native-memory-v1";

// The first event of a dispatch creates the session and sets started_at; later ones leave the row
// alone. OR IGNORE does not cover foreign key violations, which still fail.
constexpr std::string_view kInsertSession =
    "INSERT OR IGNORE INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) "
    "VALUES (?1, ?2, 'codex', 'native', 'native', 'completed', ?3, 'native-host')";
// ?4 serves as both start and end, and the first event seen for a turn decides them along with
// turn_seq. Observation windows select on the 'end_turn' stop reason, so imported turns can be
// observed.
constexpr std::string_view kInsertTurn =
    "INSERT OR IGNORE INTO turns (id, session_id, turn_seq, generation_id, started_at, ended_at, stop_reason) "
    "VALUES (?1, ?2, ?3, 1, ?4, ?4, 'end_turn')";
constexpr std::string_view kInsertMessage =
    "INSERT OR IGNORE INTO messages (id, session_id, turn_id, seq, role, content_json, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// A plain INSERT, unlike the three above: a conflict here is reported and not passed over.
constexpr std::string_view kRecordEvent = "INSERT INTO om_native_imports (run_id, event_seq) VALUES (?1, ?2)";

// What an importable payload carries; absent for one that can never import.
struct NativeMessage {
  std::string dispatch_id;
  std::string thread_id;
  std::string turn_id;
  std::string role;
  std::string text;
  nlohmann::json truncated;
};

// A missing member and one of another type both give nullopt; a number is not turned into text.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<NativeMessage> read_native_message(const NativeJournalEvent& event) {
  // From here on, a missing or wrongly typed required field makes the event unimportable. Empty
  // strings are accepted.
  if (!event.well_formed) return std::nullopt;
  // SQLite's check and this parser disagree at the margins (bytes that are
  // not UTF-8 inside a string, for one); either refusal means the payload
  // will never import, so it is skipped like any other malformed one.
  auto payload = nlohmann::json::parse(event.payload_json, nullptr, false);
  // The false passed to parse turns exceptions off, so a syntax error arrives as a discarded
  // value.
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  auto dispatch_id = string_member(payload, "dispatch_id");
  auto thread_id = string_member(payload, "thread_id");
  auto turn_id = string_member(payload, "turn_id");
  if (!dispatch_id || !thread_id || !turn_id) return std::nullopt;
  auto details = payload.find("details");
  if (details == payload.end() || !details->is_object()) return std::nullopt;
  auto role = string_member(*details, "role");
  if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
  auto text = string_member(*details, "text");
  if (!text) return std::nullopt;
  auto truncated = details->find("truncated");
  // "truncated" is optional and kept in whatever JSON type it has; null stands for an absent one.
  return NativeMessage{std::move(*dispatch_id), std::move(*thread_id), std::move(*turn_id), std::move(*role),
                       std::move(*text), truncated == details->end() ? nlohmann::json(nullptr) : *truncated};
}

// The message content: a generic object, so its keys are written in
// ascending byte order (the std::map of nlohmann::json) and compactly.
std::string content_json(const NativeJournalEvent& event, const NativeMessage& message) {
  nlohmann::json content = nlohmann::json::object();
  content["dispatch_id"] = message.dispatch_id;
  content["event_seq"] = event.seq;
  content["run_id"] = event.run_id;
  content["source"] = "native_item_journal";
  content["text"] = message.text;
  content["thread_id"] = message.thread_id;
  content["truncated"] = message.truncated;
  content["turn_id"] = message.turn_id;
  return content.dump();
}

std::span<const std::uint8_t> bytes_of(const RowId& id) { return {id.data(), id.size()}; }

// Runs a prepared insert once with what `bind` binds, leaving it ready for
// the next event.
DbResult<void> run_insert(Statement& statement, const auto& bind) {
  // Statements are reused across events. Each bind callback sets all the parameters of its
  // statement, so no value of the previous event is left over.
  statement.reset();
  if (auto ok = bind(statement); !ok) return std::unexpected(ok.error());
  if (auto step = statement.step(); !step) return std::unexpected(step.error());
  statement.reset();
  return {};
}

DbResult<void> all_bound(std::initializer_list<DbResult<void>> results) {
  // The binds have already run when this is called; it picks the first failure in list order.
  for (const auto& result : results)
    if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

RowId native_memory_id(std::initializer_list<std::string_view> parts) {
  std::string input(kIdDomain);
  for (std::string_view part : parts) {
    std::uint64_t length = part.size();
    // Writes the length as eight bytes, lowest first: 300 gives 44, 1 and six zeros. Without
    // lengths, {"ab", "c"} and {"a", "bc"} would hash the same text; with them, one input holds 2
    // and 1 and the other 1 and 2.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(static_cast<std::uint8_t>(length >> (8 * i))));
    input.append(part);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // The length check makes sure the digest has the bytes that are copied into the id.
  if (EVP_Digest(input.data(), input.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
      digest_length < 16)
    throw std::runtime_error("SHA-256 is unavailable");
  RowId id{};
  // Keeps the leading bytes of the digest as the row id.
  std::copy_n(digest, id.size(), id.begin());
  return id;
}

// Session, turn and message ids hash two, four and three length-prefixed parts, so their hash
// inputs cannot coincide.
RowId native_session_id(std::string_view workspace_id, std::string_view dispatch_id) {
  return native_memory_id({workspace_id, dispatch_id});
}

// Holds the dispatch and the thread too, so the same turn_id in another thread becomes a separate
// turn.
RowId native_turn_id(std::string_view workspace_id, std::string_view dispatch_id, std::string_view thread_id,
                     std::string_view turn_id) {
  return native_memory_id({workspace_id, dispatch_id, thread_id, turn_id});
}

// Built from the event's position in its run and not from its text, so the same event maps to the
// same row.
RowId native_message_id(std::string_view workspace_id, std::string_view run_id, std::int64_t event_seq) {
  return native_memory_id({workspace_id, run_id, std::to_string(event_seq)});
}

DbResult<NativeImportCounts> import_native_events(sqlite3* db, std::string_view workspace_id,
                                                  std::span<const NativeJournalEvent> events) {
  // Prepared once for the whole batch; with no events, the call still reports a statement that
  // does not prepare.
  Statement session, turn, message, record;
  for (auto [statement, sql] : {std::pair{&session, kInsertSession}, std::pair{&turn, kInsertTurn},
                                std::pair{&message, kInsertMessage}, std::pair{&record, kRecordEvent}})
    if (auto ok = statement->prepare(db, sql); !ok) return std::unexpected(ok.error());

  NativeImportCounts counts;
  for (const NativeJournalEvent& event : events) {
    auto native = read_native_message(event);
    if (native) {
      const RowId session_id = native_session_id(workspace_id, native->dispatch_id);
      const RowId turn_id = native_turn_id(workspace_id, native->dispatch_id, native->thread_id, native->turn_id);
      const RowId message_id = native_message_id(workspace_id, event.run_id, event.seq);
      const std::string content = content_json(event, *native);
      // The session goes first, then the turn, then the message, because the later rows carry the
      // ids of the earlier ones.
      auto written = run_insert(session, [&](Statement& s) {
        return all_bound({s.bind_blob(1, bytes_of(session_id)), s.bind_text(2, workspace_id),
                          s.bind_int64(3, event.occurred_at)});
      });
      if (written)
        written = run_insert(turn, [&](Statement& s) {
          return all_bound({s.bind_blob(1, bytes_of(turn_id)), s.bind_blob(2, bytes_of(session_id)),
                            s.bind_int64(3, event.seq), s.bind_int64(4, event.occurred_at)});
        });
      if (written)
        written = run_insert(message, [&](Statement& s) {
          return all_bound({s.bind_blob(1, bytes_of(message_id)), s.bind_blob(2, bytes_of(session_id)),
                            s.bind_blob(3, bytes_of(turn_id)), s.bind_int64(4, event.seq),
                            s.bind_text(5, native->role), s.bind_text(6, content),
                            s.bind_int64(7, event.occurred_at)});
        });
      if (!written) return std::unexpected(written.error());
    }
    // A skipped event is recorded as well: its payload never changes, so
    // selecting it again could only crowd later events out of the batch.
    auto recorded = run_insert(record, [&](Statement& s) {
      return all_bound({s.bind_text(1, event.run_id), s.bind_int64(2, event.seq)});
    });
    // The record comes last, so an event whose rows could not be written is not marked as done.
    if (!recorded) return std::unexpected(recorded.error());
    // Counts events, not new rows: one whose rows were already there still counts as imported. The
    // two counts add up to the number of events.
    if (native)
      ++counts.imported;
    else
      ++counts.skipped;
  }
  return counts;
}

}  // namespace vorlith_persistence::session_db
