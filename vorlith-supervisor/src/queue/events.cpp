/*
 * Numbers a run's events, stores them in SQLite, and keeps a wake_parent job that tells the parent
 * session which span of events to read. append_supervisor_event returns the new sequence number,
 * and enqueue_wake_parent takes such a number to widen a pending wake or start another.
 * load_wake_events later checks that a job's span is still consistent with the stored rows. These
 * steps run separate statements on the caller's connection, so a caller that needs them to succeed
 * or fail together has to provide the transaction. The row readers at the end keep a database
 * error apart from an absent row.
 */
#include "vorlith_supervisor/queue/events.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "run_statement.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// A payload of exactly this many bytes is stored whole; one byte more turns it into a truncation
// record.
constexpr std::size_t kPayloadLimit = 16'384;
// Counts source bytes before JSON escaping. It is 256 below kPayloadLimit, which leaves room for
// the keys around the preview.
constexpr std::size_t kPreviewLimit = 16'128;
// Twice kPayloadLimit, and a hard bound: a longer receipt is refused instead of cut.
constexpr std::size_t kRevisionReceiptLimit = 32'768;


// Replaces an oversized payload with a small JSON object that is still valid to parse. A payload
// of 20000 bytes gives original_utf8_bytes 20000, a preview taken from its first 16128 bytes, and
// truncated set to true. The keys are written by hand in alphabetical order.
std::string truncation_record(std::string_view payload) {
  std::string out = "{\"original_utf8_bytes\":" + std::to_string(payload.size()) + ",\"preview\":";
  vorlith_core::json::append_string(out, vorlith_core::utf8::prefix_within_bytes(payload, kPreviewLimit));
  out += ",\"truncated\":true}";
  return out;
}

// A revision receipt carries the revised launch context of a branch and is
// an execution input, so it is never cut.
bool is_revision_receipt(std::string_view kind, std::string_view payload) {
  // The kind is compared first, so ordinary events are not parsed at all.
  if (kind != event_kind::kBranchRetryRequested && kind != event_kind::kFlowStageRebuildRequested) return false;
  // With exceptions turned off, malformed JSON comes back as a discarded value. That is not an
  // object, so a broken payload counts as an ordinary event and may be cut.
  auto value = nlohmann::json::parse(payload, nullptr, false);
  if (!value.is_object()) return false;
  // The version has to be the JSON integer 1. The string "1" and the float 1.0 do not qualify.
  auto version = value.find("context_version");
  return version != value.end() && version->is_number_integer() && *version == 1;
}

// T has to be named at the call, since the error alone does not tell which result type is wanted.
template <class T>
DbResult<T> failed(SessionDbError error) {
  return std::unexpected(std::move(error));
}

}  // namespace

// Both ends belong to the range: load_wake_events expects to - from + 1 rows, in ascending order
// of sequence number.
DbResult<std::vector<SupervisorEventRecord>> read_event_range(sqlite3* db, std::string_view run_id, std::int64_t from,
                                                              std::int64_t to) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, statements::kEventRange, run_id, from, to); !ok)
    return failed<std::vector<SupervisorEventRecord>>(ok.error());
  return collect_supervisor_event_rows(statement);
}

std::string write_event_records(const std::vector<SupervisorEventRecord>& records) {
  return vorlith_core::record::to_text(records);
}

// Computes the length of the records' JSON array without building the text, so a wake can be
// measured cheaply. Its key text has to change together with the fields of the record, or
// kMaxWakeRecordsBytes is checked against a wrong size.
std::size_t event_records_size(const std::vector<SupervisorEventRecord>& records) {
  using vorlith_core::json::string_size;
  // The keys, colons, commas and braces of one record take 58 bytes. The quotes around string
  // values are not among them, so string_size has to count those. An absent fork_id adds 4 for
  // null.
  constexpr std::string_view kKeys = R"({"fork_id":,"seq":,"kind":,"payload_json":,"occurred_at":})";
  // The brackets, and a comma between records.
  std::size_t size = records.empty() ? 2 : records.size() + 1;
  for (const auto& record : records)
    size += kKeys.size() + (record.fork_id ? string_size(*record.fork_id) : 4) +
            std::to_string(record.seq).size() + string_size(record.kind) + string_size(record.payload_json) +
            std::to_string(record.occurred_at).size();
  return size;
}

// Stores one event and returns the sequence number it was given. The number is read by one
// statement and used by another, so no other writer may add an event to the run in between.
DbResult<std::int64_t> append_supervisor_event(sqlite3* db, std::string_view run_id,
                                               std::optional<std::string_view> fork_id, std::string_view kind,
                                               std::string_view payload_json, std::int64_t occurred_at) {
  std::string stored;
  // A receipt is either stored exactly as it came or rejected with nothing written, because later
  // execution reads it back.
  if (is_revision_receipt(kind, payload_json)) {
    if (payload_json.size() > kRevisionReceiptLimit)
      return failed<std::int64_t>(SessionDbError::schema("revision receipt exceeds execution bounds"));
    stored = payload_json;
  } else {
    stored = payload_json.size() > kPayloadLimit ? truncation_record(payload_json) : std::string(payload_json);
  }
  Statement next;
  if (auto ok = prepare_cached_bound(next, db, statements::kNextEventSeq, run_id); !ok)
    return failed<std::int64_t>(ok.error());
  auto row = next.step();
  if (!row) return failed<std::int64_t>(row.error());
  auto seq = next.required_int64(0);
  if (!seq) return seq;
  // The insert uses the text chosen above, so what readers see may be the truncation record and
  // not the caller's payload.
  if (auto ok = run_statement(db, statements::kInsertEvent, run_id, *seq, fork_id, kind, stored, occurred_at); !ok)
    return failed<std::int64_t>(ok.error());
  return *seq;
}

// Makes sure a pending wake covers event_seq. It widens the newest pending wake if the result
// stays within both limits, and otherwise inserts a job for this event alone. The event should
// already be stored, since its size is measured by reading the range back.
DbResult<void> enqueue_wake_parent(sqlite3* db, std::string_view run_id, std::int64_t event_seq,
                                   std::int64_t available_at, std::int64_t now) {
  std::optional<std::pair<std::string, std::string>> pending;
  {
    // The inner block ends this read before the same connection goes on to update or insert.
    Statement newest;
    if (auto ok = prepare_cached_bound(newest, db, statements::kNewestPendingWake, run_id); !ok) return ok;
    auto row = text_pair_row_reader(newest);
    if (!row) return std::unexpected(row.error());
    pending = std::move(*row);
  }
  if (pending) {
    auto payload = vorlith_core::record::from_text<WakeParentPayload>(pending->second);
    if (!payload) return std::unexpected(SessionDbError::integrity("invalid wake_parent payload"));
    // The parent id is held as lowercase hex, two digits per byte, so 32 characters stand for 16
    // bytes. A pending job that contradicts its own run is reported as an error and left
    // unchanged.
    if (payload->schema_version != 1 || payload->run_id != run_id || payload->parent_session_id.size() != 32 ||
        payload->event_from_seq > payload->event_to_seq)
      return std::unexpected(SessionDbError::integrity("inconsistent wake_parent payload"));
    // Taking the minimum and maximum allows events in any order. A pending 5 to 8 becomes 5 to 9
    // for event 9, and stays 5 to 8 for event 6, though its times are still passed on for update.
    std::int64_t from = std::min(payload->event_from_seq, event_seq);
    std::int64_t to = std::max(payload->event_to_seq, event_seq);
    // A wide or heavy wake stays as it is; the event starts the next one.
    bool widen = to - from < kMaxWakeEvents;
    // The count is tested first, so a range that is too wide is never read just to be measured.
    if (widen) {
      auto records = read_event_range(db, run_id, from, to);
      if (!records) return std::unexpected(records.error());
      widen = event_records_size(*records) <= kMaxWakeRecordsBytes;
    }
    if (widen) {
      payload->event_from_seq = from;
      payload->event_to_seq = to;
      return run_statement(db, statements::kWidenPendingWake, pending->first, vorlith_core::record::to_text(*payload),
                           available_at, now);
    }
  }

  std::string parent_hex;
  {
    Statement parent;
    if (auto ok = prepare_cached_bound(parent, db, "SELECT parent_session_id FROM ensemble_runs WHERE id=?1", run_id); !ok)
      return ok;
    auto row = parent.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    // A null or text parent id is an error here, because a wake without a parent session has
    // nowhere to go.
    if (int type = parent.column_type(0); type != SQLITE_BLOB) return std::unexpected(column_type_error(type, 0));
    auto bytes = parent.column_blob(0);
    parent_hex = vorlith_core::hex_lower(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // A new wake starts as a span of one event, with both ends set to event_seq. Later calls widen
  // it while it is pending.
  auto job = wake_job(run_id, event_seq);
  // Written in key order, as every generic payload of the store is.
  nlohmann::json payload = {{"schema_version", 1},
                            {"run_id", run_id},
                            {"parent_session_id", parent_hex},
                            {"event_from_seq", event_seq},
                            {"event_to_seq", event_seq}};
  return run_statement(db, statements::kInsertWake, job.id, run_id, job.key, vorlith_core::json::dump_compact(payload),
                       available_at, now);
}

// Expects the columns in the order seq, kind, payload, occurred_at, fork_id. An error in one row
// discards the rows already read, so a caller never gets a partial list.
DbResult<std::vector<SupervisorEventRecord>> collect_supervisor_event_rows(Statement& statement) {
  std::vector<SupervisorEventRecord> out;
  for (;;) {
    auto more = statement.step();
    if (!more) return failed<std::vector<SupervisorEventRecord>>(more.error());
    if (!*more) return out;
    auto seq = statement.required_int64(0);
    if (!seq) return failed<std::vector<SupervisorEventRecord>>(seq.error());
    auto kind = statement.required_text(1);
    if (!kind) return failed<std::vector<SupervisorEventRecord>>(kind.error());
    auto payload = statement.required_text(2);
    if (!payload) return failed<std::vector<SupervisorEventRecord>>(payload.error());
    auto occurred_at = statement.required_int64(3);
    if (!occurred_at) return failed<std::vector<SupervisorEventRecord>>(occurred_at.error());
    auto fork_id = statement.optional_text(4);
    if (!fork_id) return failed<std::vector<SupervisorEventRecord>>(fork_id.error());
    out.push_back({std::move(*fork_id), *seq, std::move(*kind), std::move(*payload), *occurred_at});
  }
}

// Answers whether the job's span can be delivered as stored; the records themselves are not
// returned. A missing job, an unreadable payload or a mismatch gives false, while a failed query
// or a column of the wrong type gives an error.
DbResult<bool> load_wake_events(sqlite3* db, std::string_view job_id) {
  std::string payload_text, run_id;
  std::optional<std::string> parent;
  {
    Statement job;
    if (auto ok = prepare_cached_bound(job, db,
                                "SELECT j.payload_json,j.run_id,r.parent_session_id FROM supervisor_jobs j JOIN "
                                "ensemble_runs r ON r.id=j.run_id WHERE j.id=?1 AND j.kind='wake_parent'",
                                job_id);
        !ok)
      return failed<bool>(ok.error());
    auto row = job.step();
    if (!row) return failed<bool>(row.error());
    if (!*row) return false;
    auto text = job.required_text(0);
    if (!text) return failed<bool>(text.error());
    auto run = job.required_text(1);
    if (!run) return failed<bool>(run.error());
    payload_text = std::move(*text);
    run_id = std::move(*run);
    // A parent that is not a blob leaves the optional empty, and the comparison below then answers
    // false.
    if (job.column_type(2) == SQLITE_BLOB) {
      auto bytes = job.column_blob(2);
      parent = vorlith_core::hex_lower(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
  }
  auto payload = vorlith_core::record::from_text<WakeParentPayload>(payload_text);
  if (!payload) return false;
  if (payload->schema_version != 1 || payload->run_id != run_id || !parent || payload->parent_session_id != *parent)
    return false;
  std::int64_t from = payload->event_from_seq, to = payload->event_to_seq;
  // Checked before the query, so a damaged payload cannot cause a huge read. The widest span
  // accepted holds kMaxWakeEvents events, the same bound enqueue_wake_parent applies.
  if (from < 1 || to < from || to - from > kMaxWakeEvents - 1) return false;
  auto records = read_event_range(db, run_id, from, to);
  if (!records) return failed<bool>(records.error());
  // Testing for empty first keeps front and back valid. For a span of 3 to 5, the rows 3 and 5
  // alone pass both end checks but number 2 instead of 3, so the gap is caught.
  return !records->empty() && event_records_size(*records) <= kMaxWakeRecordsBytes &&
         records->front().seq == from && records->back().seq == to &&
         static_cast<std::int64_t>(records->size()) == to - from + 1;
}

// Reads at most one row. The end of the rows is a successful result holding an empty optional, so
// callers have to test both layers.
DbResult<std::optional<std::pair<std::int64_t, std::string>>> seq_text_row_reader(Statement& statement) {
  using Pair = std::optional<std::pair<std::int64_t, std::string>>;
  auto more = statement.step();
  if (!more) return failed<Pair>(more.error());
  if (!*more) return Pair();
  auto seq = statement.required_int64(0);
  if (!seq) return failed<Pair>(seq.error());
  auto text = statement.required_text(1);
  if (!text) return failed<Pair>(text.error());
  return Pair(std::in_place, *seq, std::move(*text));
}

DbResult<std::vector<std::pair<std::int64_t, std::string>>> collect_seq_text_rows(Statement& statement) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (;;) {
    auto row = seq_text_row_reader(statement);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(std::move(**row));
  }
}

// Takes just the next row, which is how enqueue_wake_parent gets the id and payload of the newest
// pending wake.
DbResult<std::optional<std::pair<std::string, std::string>>> text_pair_row_reader(Statement& statement) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  auto more = statement.step();
  if (!more) return failed<Pair>(more.error());
  if (!*more) return Pair();
  auto first = statement.required_text(0);
  if (!first) return failed<Pair>(first.error());
  auto second = statement.required_text(1);
  if (!second) return failed<Pair>(second.error());
  return Pair(std::in_place, std::move(*first), std::move(*second));
}

SessionDbError integrity_error_from_json(const vorlith_core::json::Error& error) {
  return SessionDbError::integrity(error.display());
}

// Drops the parser's detail and reports one fixed message, unlike integrity_error_from_json, which
// keeps the text.
SessionDbError revision_receipt_error(const vorlith_core::json::Error&) {
  return flow_dependency_error("invalid revision prompt receipt");
}

}  // namespace vorlith_supervisor
