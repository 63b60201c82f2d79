/*
 * Writes rows to `feedback_events` along two paths. `insert_feedback` checks a record against the
 * rules of its kind, makes the id and the time itself, takes the session lock and returns the new
 * id. The two event inserts are given a Connection and a time by their caller, take no lock, and
 * end in one shared statement with a fixed kind. On both paths the statement is stepped only after
 * the binds have succeeded, so a failed bind writes nothing.
 */
#include "vorlith_persistence/session_db/feedback.hpp"

#include <span>

#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace vorlith_persistence::session_db {

namespace {

// One complete JSON value of any kind, white space around it allowed.
bool is_json_document(std::string_view text) {
  // `skip_value` takes one value and `end` then refuses leftovers: `{} {}` fails although its
  // first value is complete.
  vorlith_core::json::TextReader reader(text);
  return reader.skip_value() && reader.end();
}

// The table has no CHECK constraints: these rules are the only guard.
DbResult<void> validate(const NewFeedback& feedback) {
  const std::string& kind = feedback.target_kind;
  if (kind.empty()) return std::unexpected(SessionDbError::schema("feedback target_kind must not be empty"));
  if (kind == kFeedbackCompaction || kind == kFeedbackMemoryRecall || kind == kFeedbackReflectionInsight) {
    if (!feedback.score) return std::unexpected(SessionDbError::schema(kind + " feedback must carry a score"));
    // An absent score was ruled out just above, so the dereference holds. -1, 0 and 1 pass; 2 is
    // refused.
    if (*feedback.score < -1 || *feedback.score > 1)
      return std::unexpected(SessionDbError::schema("feedback score must be -1 / 0 / 1"));
    return {};
  }
  if (kind == kFeedbackAutoMetric) {
    // A metric's score, when one is given, is stored as it comes.
    if (!feedback.metric_payload_json)
      return std::unexpected(SessionDbError::schema("auto_metric feedback must carry metric_payload_json"));
    // Any complete value passes, so `5` or `[]` is stored too; code that reads payloads has to
    // test for an object itself.
    if (!is_json_document(*feedback.metric_payload_json))
      return std::unexpected(SessionDbError::schema("auto_metric metric_payload_json must be valid JSON"));
    return {};
  }
  return std::unexpected(SessionDbError::schema("unknown feedback target_kind: " + kind));
}

template <class T, class Bind>
DbResult<void> bind_optional(Statement& statement, int index, const std::optional<T>& value, Bind bind) {
  // An absent value is bound as null, so the column holds NULL and not a zero or an empty text.
  return value ? bind(statement, index, *value) : statement.bind_null(index);
}

std::span<const std::uint8_t> bytes_of(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Both ids arrive as raw bytes, not as hex text, and are stored as blobs. `validate` is not run on
// this path: the score is stored as given.
DbResult<void> insert_reflection_insight(sqlite3* db, std::string_view device_id, std::string_view target_id,
                                         std::optional<std::string_view> session_id,
                                         std::int64_t score, std::optional<std::string_view> comment,
                                         std::int64_t created_at) {
  const RowId id = new_row_id();
  Statement insert;
  if (auto ok = insert.prepare(db, "INSERT INTO feedback_events (id, target_kind, target_id, session_id, score, "
                                   "comment, metric_payload_json, created_at, device_id) "
                                   "VALUES (?1, 'reflection_insight', ?2, ?3, ?4, ?5, NULL, ?6, ?7)");
      !ok)
    return ok;
  // The braced list runs all seven binds, in order, before the loop looks at a result; the loop
  // then returns the earliest failure.
  for (auto ok : {insert.bind_blob(1, id), insert.bind_blob(2, bytes_of(target_id)),
                  session_id ? insert.bind_blob(3, bytes_of(*session_id)) : insert.bind_null(3),
                  insert.bind_int64(4, score), comment ? insert.bind_text(5, *comment) : insert.bind_null(5),
                  insert.bind_int64(6, created_at), insert.bind_text(7, device_id)})
    if (!ok) return ok;
  if (auto done = insert.step(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

DbResult<RowId> insert_feedback(const SessionDb& session_db, const NewFeedback& feedback) {
  if (auto valid = validate(feedback); !valid) return std::unexpected(valid.error());
  const RowId id = new_row_id();
  // Taken before the wait for the lock, so two threads may insert in the opposite order to their
  // times.
  const std::int64_t created_at = unix_time_ms();

  // Declared before the statement, so on return the statement is destroyed first, while the lock
  // is still held.
  auto locked = session_db.lock_connection();
  Statement insert;
  if (auto ok = insert.prepare(locked.db(), statements::kInsertFeedbackEvent);
      !ok)
    return std::unexpected(ok.error());
  auto blob = [](Statement& s, int i, const RowId& v) { return s.bind_blob(i, v); };
  auto text = [](Statement& s, int i, const std::string& v) { return s.bind_text(i, v); };
  auto integer = [](Statement& s, int i, std::int64_t v) { return s.bind_int64(i, v); };
  // Indexes 1 to 9 have to follow the placeholders of `kInsertFeedbackEvent`; if one side is
  // reordered alone, values land in the wrong columns.
  for (auto ok : {insert.bind_blob(1, id), insert.bind_text(2, feedback.target_kind),
                  bind_optional(insert, 3, feedback.target_id, blob),
                  bind_optional(insert, 4, feedback.session_id, blob),
                  bind_optional(insert, 5, feedback.score, integer), bind_optional(insert, 6, feedback.comment, text),
                  bind_optional(insert, 7, feedback.metric_payload_json, text), insert.bind_int64(8, created_at),
                  insert.bind_text(9, session_db.device_id())})
    if (!ok) return std::unexpected(ok.error());
  if (auto done = insert.step(); !done) return std::unexpected(done.error());
  return id;
}

DbResult<void> insert_feedback_event(Connection& connection, std::string_view device_id, std::string_view target_id,
                                     std::optional<std::string_view> session_id, std::int64_t score,
                                     std::optional<std::string_view> comment, std::int64_t created_at) {
  return insert_reflection_insight(connection.get(), device_id, target_id, session_id, score, comment, created_at);
}

DbResult<void> insert_candidate_feedback_event(Connection& connection, std::string_view device_id,
                                               std::string_view target_id, const std::optional<RowId>& session_id,
                                               std::int64_t score, std::string_view comment, std::int64_t created_at) {
  std::optional<std::string_view> session;
  // Views the id's own bytes without a copy; they belong to the caller's optional, which outlives
  // the call below.
  if (session_id) session = std::string_view(reinterpret_cast<const char*>(session_id->data()), session_id->size());
  return insert_reflection_insight(connection.get(), device_id, target_id, session, score, comment, created_at);
}

}  // namespace vorlith_persistence::session_db
