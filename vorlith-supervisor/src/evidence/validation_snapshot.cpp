/*
 * Loads frozen validation snapshots from SQLite and proves each one before handing it out. The
 * main path finds the job's current identity, selects the row with its representation tested in
 * SQL, checks the patch against its SHA-256 through a blob handle, and finally compares the row
 * with values derived from the job. ValidationSnapshotMemo keeps results of that path, so repeated
 * loads can skip the proof, and lets a kept patch be taken out once. The payload rules also serve
 * callers that have a payload but no row.
 */
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "hex_rules.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/sha256_stream.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

// check_validation_snapshot_payload with the patch known by its size alone.
DbResult<void> check_snapshot_payload(const ValidationSnapshotPayload& payload, std::size_t patch_size);

namespace {

constexpr std::size_t kMaxRelativePathBytes = 4096;

SessionDbError invalid_snapshot() { return SessionDbError::integrity("invalid frozen validation snapshot"); }
SessionDbError job_missing() { return SessionDbError::integrity("snapshot validation job is missing"); }
SessionDbError identity_mismatch() {
  return SessionDbError::integrity("frozen validation snapshot identity mismatch");
}

// Which rows a job's snapshot may be: its own, or the one of the fork's
// current attempt and dispatch.

// Each column with what its stored representation must be: its storage
// class and byte length (for the two times, also their order).
struct ColumnRule {
  // The column name goes into the SELECT list and the rule is an SQL condition; both are pasted
  // into the statement as they stand.
  std::string_view column;
  std::string_view rule;
};
// The order here fixes the result indexes used by read_snapshot_columns and the constants below.
// Casting to BLOB makes length count bytes, where length of a text counts characters: a two-byte
// letter would count as one. The rule for artifact_published_at has its own parentheses because
// the rules are joined with AND, which binds tighter than its OR.
constexpr ColumnRule kColumnRules[] = {
    {"job_id", "typeof(job_id)='text' AND length(CAST(job_id AS BLOB)) BETWEEN 1 AND 256"},
    {"run_id", "typeof(run_id)='text' AND length(CAST(run_id AS BLOB)) BETWEEN 1 AND 256"},
    {"fork_id", "typeof(fork_id)='text' AND length(CAST(fork_id AS BLOB)) BETWEEN 1 AND 256"},
    {"attempt", "typeof(attempt)='integer' AND attempt>=1"},
    {"dispatch_id", "typeof(dispatch_id)='text' AND length(CAST(dispatch_id AS BLOB)) BETWEEN 1 AND 256"},
    {"snapshot_oid", "typeof(snapshot_oid)='text' AND length(CAST(snapshot_oid AS BLOB)) IN (40,64)"},
    {"git_success", "typeof(git_success)='integer' AND git_success IN (0,1)"},
    {"git_evidence_json",
     "typeof(git_evidence_json)='text' AND length(CAST(git_evidence_json AS BLOB)) BETWEEN 1 AND 131072"},
    {"patch", "typeof(patch)='blob' AND length(patch) BETWEEN 0 AND 4194304"},
    {"artifact_path", "typeof(artifact_path)='text' AND length(CAST(artifact_path AS BLOB)) BETWEEN 1 AND 1024"},
    {"artifact_sha256", "typeof(artifact_sha256)='text' AND length(CAST(artifact_sha256 AS BLOB))=64"},
    {"changed_files_json",
     "typeof(changed_files_json)='text' AND length(CAST(changed_files_json AS BLOB)) BETWEEN 1 AND 65536"},
    {"artifact_published_at",
     "(artifact_published_at IS NULL OR (typeof(artifact_published_at)='integer' AND "
     "artifact_published_at>=captured_at))"},
    {"captured_at", "typeof(captured_at)='integer' AND captured_at>=0"},
};

// The fourteen columns in the order of statements::kSnapshotColumns, each fetched only when its
// own representation holds (else NULL), so no column of a malformed row is
// fetched beyond its bound; then, as column 14, whether the whole row's
// representation holds. The columns come in the order they are stored, so
// one walk over a large patch's overflow pages finds every column stored
// after it.
//
// The patch column gives only its length, and column 15 is the row's rowid
// for reading the patch through a blob handle: a patch fetched as a column
// is gathered by SQLite into one buffer as large as the patch, fresh memory
// on every load of a few MiB, before any copy of ours.
std::string checked_columns_sql() {
  std::string sql = "SELECT ";
  for (const auto& c : kColumnRules) {
    const std::string value = c.column == "patch" ? "length(patch)" : std::string(c.column);
    // For attempt this adds CASE WHEN typeof(attempt)='integer' AND attempt>=1 THEN attempt END
    // and a comma. Without an ELSE, a failed rule gives NULL. The last comma leads into the joined
    // condition that follows.
    sql += "CASE WHEN " + std::string(c.rule) + " THEN " + value + " END,";
  }
  for (std::size_t i = 0; i < std::size(kColumnRules); ++i) {
    if (i > 0) sql += " AND ";
    sql += kColumnRules[i].rule;
  }
  return sql + ",rowid";
}
// Indexes count from 0: the fourteen rules fill 0 to 13, the joined condition is 14 and the rowid
// 15. A column added to the table shifts them.
constexpr int kPatchColumn = 8;
constexpr int kRepresentationColumn = 14;
constexpr int kRowidColumn = 15;
// 65536 bytes, so a patch of 4 MiB is read in 64 pieces.
constexpr int kPatchPieceBytes = 64 * 1024;

// Lets unique_ptr close the handle, so each early return releases it.
struct BlobClose {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using PatchBlob = std::unique_ptr<sqlite3_blob, BlobClose>;

// A read-only handle on the patch of snapshot row `rowid`.
DbResult<PatchBlob> open_patch_blob(sqlite3* db, std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  const int rc = sqlite3_blob_open(db, "main", "supervisor_validation_snapshots", "patch", rowid, 0, &blob);
  // Takes ownership before the result code is looked at, so the handle is released on the failure
  // path too.
  PatchBlob held(blob);
  if (rc != SQLITE_OK) return std::unexpected(SessionDbError::sqlite_from(db, rc));
  return held;
}

// The stored patch of row `rowid` read whole into `out`; false when it is
// not `size` bytes long.
DbResult<bool> read_stored_patch(sqlite3* db, std::int64_t rowid, std::size_t size, std::string& out) {
  auto opened = open_patch_blob(db, rowid);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3_blob* blob = opened->get();
  // Compared before the buffer grows. The row's rule has already limited size to 4194304, so the
  // casts to int below lose nothing.
  if (static_cast<std::size_t>(sqlite3_blob_bytes(blob)) != size) return false;
  // The size asked for, not the one handed to the operation: this standard
  // library hands it the grown capacity when a short string first grows.
  out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  // An empty patch has nothing to read, and an empty out is already the right content.
  if (size == 0) return true;
  if (int rc = sqlite3_blob_read(blob, out.data(), static_cast<int>(size), 0); rc != SQLITE_OK)
    return std::unexpected(SessionDbError::sqlite_from(db, rc));
  return true;
}

// Whether the stored patch of row `rowid`, `size` bytes read through a blob
// handle in pieces, has the SHA-256 `sha256`. Bytes already proved to have
// that digest are compared instead of hashed while they match; from the
// first difference on, the digest is computed.
DbResult<bool> stored_patch_has_sha256(sqlite3* db, std::int64_t rowid, std::size_t size, std::string_view sha256,
                                       const std::optional<ProvedBytes>& known) {
  auto opened = open_patch_blob(db, rowid);
  if (!opened) return std::unexpected(std::move(opened.error()));
  sqlite3_blob* blob = opened->get();
  if (static_cast<std::size_t>(sqlite3_blob_bytes(blob)) != size) return false;

  // Known bytes help only if they were proved for this very digest and have the same length; the
  // equal length also keeps the substr calls below in range.
  const bool comparing = known && known->sha256 == sha256 && known->bytes.size() == size;
  const std::string_view same = comparing ? known->bytes : std::string_view();
  std::optional<vorlith_core::Sha256Stream> digest;
  // From here on, an empty digest means that all bytes so far matched the known ones, and a
  // present one means that hashing is under way.
  if (!comparing) digest.emplace();
  std::string piece(std::min<std::size_t>(size, kPatchPieceBytes), '\0');
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min<std::size_t>(size - at, kPatchPieceBytes);
    if (int rc = sqlite3_blob_read(blob, piece.data(), static_cast<int>(n), static_cast<int>(at)); rc != SQLITE_OK)
      return std::unexpected(SessionDbError::sqlite_from(db, rc));
    const std::string_view read(piece.data(), n);
    // On the first difference the digest catches up with the bytes already passed, taken from the
    // known copy since they were equal. If a 200000-byte patch first differs in its second piece,
    // the digest gets the 65536 known bytes, then that piece and the rest as read.
    if (!digest && read != same.substr(at, n)) {
      digest.emplace();
      digest->update(same.substr(0, at));
    }
    if (digest) digest->update(read);
    at += n;
  }
  // Without a digest the whole patch equalled bytes that have this SHA-256. An empty patch skips
  // the loop: it is either such a match, or the digest of no bytes is compared.
  return !digest || digest->finish_hex() == sha256;
}


// The run, fork, attempt and dispatch that are bound, beside the job id, when the snapshot row is
// selected.
struct CurrentIdentity {
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
};

// A job that is not found gives nullopt, so the caller can choose the error; a column that cannot
// be read is an error here.
DbResult<std::optional<CurrentIdentity>> load_current_identity(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, statements::kValidateJobIdentity, job_id); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  CurrentIdentity identity;
  auto run = statement.required_text(0);
  if (!run) return std::unexpected(std::move(run.error()));
  auto fork = statement.required_text(1);
  if (!fork) return std::unexpected(std::move(fork.error()));
  auto attempt = statement.required_int64(2);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  auto dispatch = statement.required_text(3);
  if (!dispatch) return std::unexpected(std::move(dispatch.error()));
  return CurrentIdentity{std::move(*run), std::move(*fork), *attempt, std::move(*dispatch)};
}

// Reads the job with its idempotency key and payload, which load_verified_snapshot compares with
// values it derives itself. A missing job gives nullopt.
DbResult<std::optional<ValidationJobIdentity>> find_validation_job_identity(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, statements::kValidateJob, job_id); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  Row columns(statement);
  ValidationJobIdentity identity{columns.expect<std::string>(0, "run_id"),
                                 columns.expect<std::string>(1, "fork_id"),
                                 columns.expect<std::int64_t>(2, "attempt"),
                                 columns.expect<std::string>(3, "dispatch_id"),
                                 columns.expect<std::string>(4, "idempotency_key"),
                                 columns.expect<std::string>(5, "payload_json")};
  // Failures of the expect calls above surface only here, so identity must not be used before this
  // test.
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return identity;
}

// Whether a snapshot read from its row keeps a copy of its patch, or the
// patch is only looked at where SQLite holds it.
enum class PatchCopy { Keep, Leave };

// The fourteen columns of statements::kSnapshotColumns, in their order; the patch only when
// kept.
DbResult<ValidationSnapshot> read_snapshot_columns(Statement& statement, PatchCopy patch = PatchCopy::Keep) {
  Row columns(statement);
  ValidationSnapshot s;
  s.job_id = columns.expect<std::string>(0, "job_id");
  s.run_id = columns.expect<std::string>(1, "run_id");
  s.fork_id = columns.expect<std::string>(2, "fork_id");
  s.attempt = columns.expect<std::int64_t>(3, "attempt");
  s.dispatch_id = columns.expect<std::string>(4, "dispatch_id");
  s.snapshot_oid = columns.expect<std::string>(5, "snapshot_oid");
  s.git_success = columns.expect<std::int64_t>(6, "git_success") == 1;
  s.git_evidence_json = columns.expect<std::string>(7, "git_evidence_json");
  // With Keep, column 8 must be the patch itself. The checked query puts the patch's length there,
  // so it has to be read with Leave.
  if (patch == PatchCopy::Keep) s.patch = statement.column_blob(8);
  s.artifact_path = columns.expect<std::string>(9, "artifact_path");
  s.artifact_sha256 = columns.expect<std::string>(10, "artifact_sha256");
  s.changed_files_json = columns.expect<std::string>(11, "changed_files_json");
  s.artifact_published_at = columns.expect<std::optional<std::int64_t>>(12, "artifact_published_at");
  s.captured_at = columns.expect<std::int64_t>(13, "captured_at");
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return s;
}

// load_validation_snapshot, its patch copied into the snapshot or, left,
// hashed and bounded where SQLite holds it: a 4 MiB patch that nothing
// reads need not be copied.
DbResult<std::optional<ValidationSnapshot>> load_verified_snapshot(sqlite3* db, std::string_view job_id,
                                                                   PatchCopy copy,
                                                                   const std::optional<ProvedBytes>& known = {}) {
  // Works in two stages: first the row is proved by itself, in shape, digest and payload, then it
  // is compared with the job it belongs to. A missing job is an error, while a job without a
  // snapshot gives nullopt.
  auto current = load_current_identity(db, job_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return std::unexpected(job_missing());
  const auto& c = **current;

  std::optional<ValidationSnapshot> loaded;
  {
    // Built once, on first use, and shared by later calls. The values bound below must keep the
    // order in which the statement numbers its parameters.
    static const std::string sql = checked_columns_sql() + std::string(statements::kSnapshotRowsOfJob);
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, db, sql, job_id, c.run_id, c.fork_id, c.attempt, c.dispatch_id); !ok)
      return std::unexpected(ok.error());
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    // A row of the wrong shape is refused before its columns are read.
    auto sound = statement.optional_int64(kRepresentationColumn);
    // The condition can come out as 1, 0 or NULL, and only 1 is accepted. A failure to read it is
    // treated the same way.
    if (!sound || *sound != 1)
      return std::unexpected(SessionDbError::integrity("frozen validation snapshot has invalid SQLite representation"));
    // Leave in both modes, since column 8 holds a length here; a patch to be kept is read through
    // the blob handle further down.
    auto snapshot = read_snapshot_columns(statement, PatchCopy::Leave);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto& s = *snapshot;
    const auto patch_size = static_cast<std::size_t>(statement.column_int64(kPatchColumn));
    const std::int64_t rowid = statement.column_int64(kRowidColumn);
    // The SQL rules looked at lengths alone. This makes sure that the two hashes are lower-case
    // hex before they are compared or put into a path.
    if (!is_lower_oid(s.snapshot_oid) || !check_artifact_sha256(s.artifact_sha256))
      return std::unexpected(invalid_snapshot());
    bool intact = false;
    if (copy == PatchCopy::Keep) {
      auto read = read_stored_patch(db, rowid, patch_size, s.patch);
      if (!read) return std::unexpected(std::move(read.error()));
      // Bytes equal to ones already proved for this digest need no hashing. Otherwise the patch
      // just read is hashed.
      const bool proved = known && known->sha256 == s.artifact_sha256 && known->bytes == s.patch;
      intact = *read && (proved || vorlith_core::sha256_hex(s.patch) == s.artifact_sha256);
    } else {
      auto same = stored_patch_has_sha256(db, rowid, patch_size, s.artifact_sha256, known);
      if (!same) return std::unexpected(std::move(same.error()));
      intact = *same;
    }
    if (!intact || !is_normal_relative_path(s.artifact_path)) return std::unexpected(invalid_snapshot());
    // The patch view is left empty and its real size passed beside it, because with Leave the
    // bytes were never copied. A failure is turned into an integrity error, as the payload comes
    // from storage and not from a caller.
    if (auto ok = check_snapshot_payload(
            {s.snapshot_oid, s.git_evidence_json, std::string_view(), s.changed_files_json, s.git_success},
            patch_size);
        !ok)
      return std::unexpected(integrity_error_from_session_error(ok.error()));
    // Moved out of the block so that the row's statement ends before the job is looked up.
    loaded = std::move(*snapshot);
  }
  const auto& s = *loaded;

  auto job = find_validation_job_identity(db, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return std::unexpected(job_missing());
  const auto& j = **job;
  // The row may have been selected through the fork's current attempt, so each part is compared
  // with the job. Key, payload and path are derived again and must match exactly: a row of attempt
  // 2 is refused for a job of attempt 3, even if its patch is intact.
  if (s.run_id != j.run_id || s.fork_id != j.fork_id || s.attempt != j.attempt || s.dispatch_id != j.dispatch_id ||
      j.idempotency_key != validate_job(j.dispatch_id).key ||
      j.payload_json != validation_job_payload(j.run_id, j.fork_id, j.attempt, j.dispatch_id) ||
      s.artifact_path != validation_artifact_path(j.run_id, j.fork_id, j.attempt, s.artifact_sha256))
    return std::unexpected(identity_mismatch());
  return loaded;
}

}  // namespace

// Works on the text alone and does not touch the file system. "src/a.c", "a/./b", "a//b" and "a/"
// pass; "/a", "./a", ".." and "a/../b" do not.
bool is_normal_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePathBytes || path.find('\0') != std::string_view::npos ||
      path.front() == '/')
    return false;
  bool first = true;
  // The bound includes path.size(), so the empty piece after a trailing slash is visited too. The
  // loop still ends, because start then moves to one past the size.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto piece = path.substr(start, end - start);
    if (piece == ".." || (first && piece == ".")) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

DbResult<void> check_artifact_sha256(std::string_view text) {
  if (is_lower_sha256(text)) return {};
  return std::unexpected(SessionDbError::schema("invalid artifact SHA-256"));
}

// Parses the text, writes the value again and demands the same bytes, so one value has one
// accepted text. nlohmann::json keeps object keys sorted, so an object whose key b stands before a
// is refused. An empty text fails the bound test.
DbResult<void> check_canonical_json_field(std::string_view text, std::size_t bound, JsonKind kind,
                                          std::string_view label) {
  const std::string name(label);
  if (text.empty() || text.size() > bound) return std::unexpected(SessionDbError::schema(name + " exceeds its bound"));
  auto value = vorlith_core::record::from_text<nlohmann::json>(text);
  if (!value) return std::unexpected(SessionDbError::schema("invalid " + name + ": " + value.error().display()));
  auto written = vorlith_core::json::dump_compact_strict(*value);
  if (!written) return std::unexpected(SessionDbError::schema("serialize " + name + ": a string is not valid UTF-8"));
  const bool right_kind = kind == JsonKind::Object ? value->is_object() : value->is_array();
  if (!right_kind || *written != text) return std::unexpected(SessionDbError::schema(name + " JSON is not canonical"));
  return {};
}

// The form for callers that hold the patch; the loader gives the size separately.
DbResult<void> check_validation_snapshot_payload(const ValidationSnapshotPayload& payload) {
  return check_snapshot_payload(payload, payload.patch.size());
}

DbResult<void> check_snapshot_payload(const ValidationSnapshotPayload& payload, std::size_t patch_size) {
  if (!is_lower_oid(payload.snapshot_oid)) return std::unexpected(SessionDbError::schema("invalid snapshot OID"));
  if (patch_size > kMaxValidationPatchBytes)
    return std::unexpected(SessionDbError::schema("validation patch exceeded 4 MiB"));
  if (auto ok = check_canonical_json_field(payload.git_evidence_json, kMaxGitEvidenceBytes, JsonKind::Object,
                                           "Git evidence");
      !ok)
    return ok;
  if (auto ok = check_canonical_json_field(payload.changed_files_json, kMaxChangedFilesBytes, JsonKind::Array,
                                           "changed files");
      !ok)
    return ok;
  // The test above showed only that this is an array. Parsing it again as strings refuses elements
  // of another type, such as [1].
  auto files = vorlith_core::record::from_text<std::vector<std::string>>(payload.changed_files_json);
  if (!files) return std::unexpected(SessionDbError::schema("invalid changed files: " + files.error().display()));
  if (files->size() > kMaxChangedFiles) return std::unexpected(SessionDbError::schema("invalid changed-file metadata"));
  // Each name must be a relative path without "..", and one bad name refuses the whole payload. An
  // empty list passes.
  for (const auto& file : *files)
    if (!is_normal_relative_path(file)) return std::unexpected(SessionDbError::schema("invalid changed-file metadata"));
  return {};
}

// Keeps the message and changes the kind of error, for data that was read back from storage.
SessionDbError integrity_error_from_session_error(const SessionDbError& error) {
  return SessionDbError::integrity(error.display());
}

// Run r1, fork f1 and attempt 2 give validation-artifacts/r1/f1/2-, then the digest and .patch.
// The loader compares this with the stored path, so another format would make rows already stored
// fail.
std::string validation_artifact_path(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                                     std::string_view artifact_sha256) {
  return "validation-artifacts/" + std::string(run_id) + "/" + std::string(fork_id) + "/" + std::to_string(attempt) +
         "-" + std::string(artifact_sha256) + ".patch";
}

// The result is compared byte for byte with the stored job payload, so a changed field or version
// would no longer match existing jobs. The order written here does not matter, since
// nlohmann::json sorts the keys.
std::string validation_job_payload(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                                   std::string_view dispatch_id) {
  nlohmann::json payload = {{"schema_version", 1},
                            {"run_id", run_id},
                            {"fork_id", fork_id},
                            {"attempt", attempt},
                            {"dispatch_id", dispatch_id}};
  return vorlith_core::json::dump_compact(payload);
}

DbResult<std::optional<ValidationSnapshot>> load_validation_snapshot(sqlite3* db, std::string_view job_id) {
  return load_verified_snapshot(db, job_id, PatchCopy::Keep);
}

// Returns nullptr when the job has no snapshot, and remembers that absence as well. The pointer
// leads into loaded_, so it must not be used after the memo is gone or a later load has replaced
// that job's entry.
DbResult<const ValidationSnapshot*> ValidationSnapshotMemo::load(sqlite3* db, std::string_view job_id) {
  auto found = loaded_.find(job_id);
  if (found != loaded_.end() && reuse_ == Reuse::WholeTransaction) return found->second ? &*found->second : nullptr;
  // Outside WholeTransaction a remembered entry is confirmed by a small query. It compares whether
  // a row exists for the job and its publication time, and does not look at the patch again.
  if (found != loaded_.end()) {
    Statement published;
    if (auto ok = prepare_cached_bound(published, db,
                                       "SELECT artifact_published_at FROM supervisor_validation_snapshots WHERE "
                                       "job_id=?1",
                                       job_id);
        !ok)
      return std::unexpected(ok.error());
    auto row = published.step();
    if (!row) return std::unexpected(std::move(row.error()));
    const bool had = found->second.has_value();
    bool same = *row == had;
    if (same && had) {
      auto at = published.optional_int64(0);
      // A failed read counts as a difference, which leads to a full load and not to an error at
      // this point.
      same = at && *at == found->second->artifact_published_at;
    }
    if (same) return found->second ? &*found->second : nullptr;
    // Both containers are cleared together, because take_verified_patch expects each job in
    // patch_kept_ to have a snapshot in loaded_.
    loaded_.erase(found);
    if (auto kept = patch_kept_.find(job_id); kept != patch_kept_.end()) patch_kept_.erase(kept);
  }
  const bool keep = patch_ == Patch::Keep;
  // If this fails, nothing is remembered, so the next call for the job tries again.
  auto snapshot = load_verified_snapshot(db, job_id, keep ? PatchCopy::Keep : PatchCopy::Leave, known_);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto& loaded = loaded_[std::string(job_id)];
  loaded = std::move(*snapshot);
  // Only jobs that do have a snapshot are entered, which is why take_verified_patch may
  // dereference without asking.
  if (loaded && keep) patch_kept_.emplace(job_id);
  return loaded ? &*loaded : nullptr;
}

// Hands over a patch that was proved on loading, without copying it. Each kept patch can be taken
// once: its job leaves patch_kept_, while the snapshot stays in loaded_ with its other fields.
// nullopt means that no kept patch has this digest.
std::optional<std::string> ValidationSnapshotMemo::take_verified_patch(std::string_view artifact_sha256) {
  for (auto kept = patch_kept_.begin(); kept != patch_kept_.end(); ++kept) {
    auto& snapshot = loaded_.at(*kept);
    if (snapshot->artifact_sha256 != artifact_sha256) continue;
    // Erasing invalidates kept but not snapshot, which refers into loaded_; the return right after
    // it means the iterator is not used again.
    patch_kept_.erase(kept);
    return std::move(snapshot->patch);
  }
  return std::nullopt;
}

// Reads the row as stored, patch included, without the representation, digest and identity tests
// of load_validation_snapshot. A missing row gives nullopt.
DbResult<std::optional<ValidationSnapshot>> load_snapshot_row_by_job(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                                     std::string(statements::kSnapshotColumns) +
                                         " FROM supervisor_validation_snapshots WHERE "
                                         "job_id=?1",
                                     job_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto snapshot = read_snapshot_columns(statement);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::move(*snapshot);
}

// For callers to whom a missing job is an error; find_validation_job_identity reports it as
// nullopt.
DbResult<ValidationJobIdentity> load_validation_job_identity(sqlite3* db, std::string_view job_id) {
  auto job = find_validation_job_identity(db, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return std::unexpected(no_row_error());
  return std::move(**job);
}

// A fork without a current snapshot job gives the no-row error, not an empty id.
DbResult<std::string> current_validation_snapshot_job_id(sqlite3* db, std::string_view run_id,
                                                         std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, statements::kCurrentSnapshotJob, run_id, fork_id); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_text(0);
}

DbResult<bool> fork_artifact_matches_snapshot(sqlite3* db, const ValidationSnapshot& snapshot) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              statements::kForkArtifact,
                              snapshot.run_id, snapshot.fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  auto path = statement.optional_text(0);
  if (!path) return std::unexpected(std::move(path.error()));
  auto sha256 = statement.optional_text(1);
  if (!sha256) return std::unexpected(std::move(sha256.error()));
  auto files = statement.optional_text(2);
  if (!files) return std::unexpected(std::move(files.error()));
  // A NULL column is an empty optional and equals no value, so a fork whose artifact is not
  // recorded yet gives false and not an error.
  return *path == snapshot.artifact_path && *sha256 == snapshot.artifact_sha256 &&
         *files == snapshot.changed_files_json;
}

DbResult<std::string> load_git_validation_evidence_json(sqlite3* db, std::string_view run_id,
                                                        std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              statements::kForkGitEvidence,
                              run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_text(0);
}

// The error text is short and names no field, so the caller has to add which value failed.
std::expected<std::string, std::string> json_value_to_text(const nlohmann::json& value) {
  auto text = vorlith_core::json::dump_compact_strict(value);
  if (!text) return std::unexpected(std::string("a string is not valid UTF-8"));
  return std::move(*text);
}

// Applies neither the size and count bounds nor the path rules; check_validation_snapshot_payload
// does that.
std::expected<std::string, std::string> changed_files_to_json(const std::vector<std::string>& files) {
  return json_value_to_text(nlohmann::json(files));
}

SessionDbError winner_git_evidence_error(std::string_view message) {
  return SessionDbError::integrity("invalid winner Git evidence: " + std::string(message));
}

SessionDbError winner_changed_files_error(std::string_view message) {
  return SessionDbError::integrity("invalid winner changed files: " + std::string(message));
}

}  // namespace vorlith_supervisor
