#pragma once
// A supervised run's numbered event log and the wake_parent jobs that hand
// new events to the run's parent chat session, with the row readers and
// error texts the supervisor and flow stores share. The writers run on a
// connection whose lock the caller holds, inside the caller's BEGIN
// IMMEDIATE transaction; none begins, commits or rolls back itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_supervisor {

// The most events one wake hands over, and the largest text of their records.
inline constexpr std::int64_t kMaxWakeEvents = 50;
inline constexpr std::size_t kMaxWakeRecordsBytes = 65'536;

// The payload of a wake_parent job: the run's events from..=to for its
// parent session (32 lower-case hex digits). Unknown keys are ignored.
struct WakeParentPayload {
  std::int64_t schema_version = 0;
  std::string run_id;
  std::string parent_session_id;
  std::int64_t event_from_seq = 0;
  std::int64_t event_to_seq = 0;

  bool operator==(const WakeParentPayload&) const = default;

  static const auto& record_description() {
    using R = WakeParentPayload;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "WakeParentPayload", rec::UnknownKeys::Skip, rec::field("schema_version", &R::schema_version),
        rec::field("run_id", &R::run_id), rec::field("parent_session_id", &R::parent_session_id),
        rec::field("event_from_seq", &R::event_from_seq), rec::field("event_to_seq", &R::event_to_seq));
    return d;
  }
};

// One event as the parent sees it; the payload stays the stored text.
struct SupervisorEventRecord {
  std::optional<std::string> fork_id;
  std::int64_t seq = 0;
  std::string kind;
  std::string payload_json;
  std::int64_t occurred_at = 0;

  bool operator==(const SupervisorEventRecord&) const = default;

  static const auto& record_description() {
    using R = SupervisorEventRecord;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "SupervisorEventRecord", rec::UnknownKeys::Reject, rec::field("fork_id", &R::fork_id),
        rec::field("seq", &R::seq), rec::field("kind", &R::kind), rec::field("payload_json", &R::payload_json),
        rec::field("occurred_at", &R::occurred_at));
    return d;
  }
};

// The compact JSON array of the records, whose length is a wake's size.
std::string write_event_records(const std::vector<SupervisorEventRecord>& records);
// That length, counted without writing the text.
std::size_t event_records_size(const std::vector<SupervisorEventRecord>& records);

// Appends one event to the run's log with the next seq of the run and
// returns that seq. An ordinary payload over 16,384 bytes is stored as a
// truncation record; a revision receipt is stored whole up to 32,768 bytes
// and refused above.
vorlith_persistence::session_db::DbResult<std::int64_t> append_supervisor_event(
    sqlite3* db, std::string_view run_id, std::optional<std::string_view> fork_id, std::string_view kind,
    std::string_view payload_json, std::int64_t occurred_at);

// Makes a pending wake of the run cover the event `event_seq`: the run's
// newest pending wake is widened while it stays within 50 events and
// 65,536 bytes of records (its available_at never moving earlier), else a
// new wake job starts at the event.
vorlith_persistence::session_db::DbResult<void> enqueue_wake_parent(sqlite3* db, std::string_view run_id,
                                                                    std::int64_t event_seq, std::int64_t available_at,
                                                                    std::int64_t now);

// Every row of a query of (seq, kind, payload_json, occurred_at, fork_id).
vorlith_persistence::session_db::DbResult<std::vector<SupervisorEventRecord>> collect_supervisor_event_rows(
    vorlith_persistence::session_db::Statement& statement);

// The records of the run's events from..=to, in seq order.
vorlith_persistence::session_db::DbResult<std::vector<SupervisorEventRecord>> read_event_range(sqlite3* db,
                                                                                                std::string_view run_id,
                                                                                                std::int64_t from,
                                                                                                std::int64_t to);

// Whether the wake job can be delivered as it stands: it exists, its
// payload is for its run and the run's current parent, and its range is
// 1 to 50 seqs present without a gap within the records' size bound.
vorlith_persistence::session_db::DbResult<bool> load_wake_events(sqlite3* db, std::string_view job_id);

// The next row of a query of (integer, text), none after the last one.
vorlith_persistence::session_db::DbResult<std::optional<std::pair<std::int64_t, std::string>>> seq_text_row_reader(
    vorlith_persistence::session_db::Statement& statement);
// Every row of such a query.
vorlith_persistence::session_db::DbResult<std::vector<std::pair<std::int64_t, std::string>>> collect_seq_text_rows(
    vorlith_persistence::session_db::Statement& statement);
// The next row of a query of (text, text), none after the last one.
vorlith_persistence::session_db::DbResult<std::optional<std::pair<std::string, std::string>>> text_pair_row_reader(
    vorlith_persistence::session_db::Statement& statement);

// Integrity "{message} at line L column C" of a reading failure.
vorlith_persistence::session_db::SessionDbError integrity_error_from_json(const vorlith_core::json::Error& error);
// The flow dependency error of a stored revision receipt that does not read.
vorlith_persistence::session_db::SessionDbError revision_receipt_error(const vorlith_core::json::Error& error);

}  // namespace vorlith_supervisor
