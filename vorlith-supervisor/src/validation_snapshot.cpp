/*
 * Loads frozen validation snapshots and refuses those that do not agree with themselves or with
 * their job. A verified load goes from the fork's current identity to a check of the row's shape,
 * then to its contents and patch hash, and last to a comparison with keys, payload and artifact
 * path rebuilt from the job. The patch is either copied or hashed in place; ValidationSnapshotMemo
 * uses the second way and reuses its entry until the row's publication state changes. The
 * remaining functions build the canonical texts that are compared and answer narrower queries on
 * the same tables.
 */
#include "vorlith_supervisor/validation_snapshot.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "hex_rules.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/sha256_stream.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

constexpr std::size_t kMaxRelativePathBytes = 4096;

// An integrity error, where the payload checks give schema errors: stored data that breaks a rule
// is treated differently from input that does.
SessionDbError invalid_snapshot() { return SessionDbError::integrity("invalid frozen validation snapshot"); }
SessionDbError job_missing() { return SessionDbError::integrity("snapshot validation job is missing"); }
SessionDbError identity_mismatch() {
  return SessionDbError::integrity("frozen validation snapshot identity mismatch");
}

// Which rows a job's snapshot may be: its own, or the one of the fork's
// current attempt and dispatch.
constexpr std::string_view kSnapshotWhere =
    " FROM supervisor_validation_snapshots WHERE job_id=?1 OR (run_id=?2 AND fork_id=?3 AND attempt=?4 AND "
    "dispatch_id=?5)";

// Every column's storage class and byte length in one value, so that a row
// of the wrong shape is refused before its patch or texts are fetched.
constexpr std::string_view kRepresentation =
    "SELECT typeof(job_id)='text' AND length(CAST(job_id AS BLOB)) BETWEEN 1 AND 256"
    " AND typeof(run_id)='text' AND length(CAST(run_id AS BLOB)) BETWEEN 1 AND 256"
    " AND typeof(fork_id)='text' AND length(CAST(fork_id AS BLOB)) BETWEEN 1 AND 256"
    " AND typeof(attempt)='integer' AND attempt>=1"
    " AND typeof(dispatch_id)='text' AND length(CAST(dispatch_id AS BLOB)) BETWEEN 1 AND 256"
    " AND typeof(snapshot_oid)='text' AND length(CAST(snapshot_oid AS BLOB)) IN (40,64)"
    " AND typeof(git_success)='integer' AND git_success IN (0,1)"
    " AND typeof(git_evidence_json)='text' AND length(CAST(git_evidence_json AS BLOB)) BETWEEN 1 AND 131072"
    " AND typeof(patch)='blob' AND length(patch) BETWEEN 0 AND 4194304"
    " AND typeof(artifact_path)='text' AND length(CAST(artifact_path AS BLOB)) BETWEEN 1 AND 1024"
    " AND typeof(artifact_sha256)='text' AND length(CAST(artifact_sha256 AS BLOB))=64"
    " AND typeof(changed_files_json)='text' AND length(CAST(changed_files_json AS BLOB)) BETWEEN 1 AND 65536"
    " AND typeof(captured_at)='integer' AND captured_at>=0"
    " AND (artifact_published_at IS NULL OR (typeof(artifact_published_at)='integer' AND "
    "artifact_published_at>=captured_at))";

// The order is a contract with read_snapshot_columns, which reads by index. A column added in the
// middle shifts every later index, in kColumnsLeavingPatch as well.
constexpr std::string_view kColumns =
    "SELECT job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,git_success,git_evidence_json,patch,"
    "artifact_path,artifact_sha256,changed_files_json,artifact_published_at,captured_at";
// The same columns for a reader that leaves the patch where SQLite holds
// it: its length in the patch's place (which SQLite answers without reading
// the patch) and the row's id, for reading the patch in pieces.
constexpr std::string_view kColumnsLeavingPatch =
    "SELECT job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,git_success,git_evidence_json,length(patch),"
    "artifact_path,artifact_sha256,changed_files_json,artifact_published_at,captured_at,rowid";
// The shared columns take indexes 0 to 13, so the extra rowid after them is at 14.
constexpr int kRowidColumn = 14;

// Pieces small enough to come from the reused part of the heap.
constexpr int kPatchPieceBytes = 64 * 1024;

// The values that pick a snapshot row: run and fork from the job, attempt and dispatch from the
// fork as it stands now.
struct CurrentIdentity {
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
};

// An absent job gives an empty optional and not an error, so the caller chooses what absence
// means. Because the attempt comes from the fork, a job kept from an earlier attempt is looked up
// under the newer one.
DbResult<std::optional<CurrentIdentity>> load_current_identity(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT j.run_id,j.fork_id,f.attempt,f.dispatch_id FROM supervisor_jobs j "
                              "JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id "
                              "WHERE j.id=?1 AND j.kind='validate_branch'",
                              job_id);
      !ok)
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

// Like load_current_identity, but with the stored idempotency key and payload, which
// load_verified_snapshot rebuilds and compares.
DbResult<std::optional<ValidationJobIdentity>> find_validation_job_identity(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT j.run_id,j.fork_id,f.attempt,f.dispatch_id,j.idempotency_key,j.payload_json "
                              "FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id "
                              "WHERE j.id=?1 AND j.kind='validate_branch'",
                              job_id);
      !ok)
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
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return identity;
}

// Whether a snapshot read from its row keeps a copy of its patch, or the
// patch is only looked at where SQLite holds it.
enum class PatchCopy { Keep, Leave };

// The fourteen columns of kColumns, in their order; the patch only when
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
  // Anything other than 1 reads as false; on a verified load the shape check has already limited
  // the value to 0 or 1.
  s.git_success = columns.expect<std::int64_t>(6, "git_success") == 1;
  s.git_evidence_json = columns.expect<std::string>(7, "git_evidence_json");
  // When left, s.patch stays empty, so its size then says nothing about the stored patch. With
  // kColumnsLeavingPatch, index 8 holds a length and must not be read as a blob.
  if (patch == PatchCopy::Keep) s.patch = statement.column_blob(8);
  s.artifact_path = columns.expect<std::string>(9, "artifact_path");
  s.artifact_sha256 = columns.expect<std::string>(10, "artifact_sha256");
  s.changed_files_json = columns.expect<std::string>(11, "changed_files_json");
  s.artifact_published_at = columns.expect<std::optional<std::int64_t>>(12, "artifact_published_at");
  s.captured_at = columns.expect<std::int64_t>(13, "captured_at");
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return s;
}

// Whether the job has a snapshot row: refused when its stored
// representation is unsound, before any column is fetched.
DbResult<bool> snapshot_row_is_sound(sqlite3* db, std::string_view job_id, const CurrentIdentity& current) {
  // Uses the same condition and bindings as the later fetch, so the shape is tested on the row
  // selection that is then read.
  Statement shape;
  if (auto ok = prepare_cached_bound(shape, db, std::string(kRepresentation) + std::string(kSnapshotWhere), job_id,
                                     current.run_id, current.fork_id, current.attempt, current.dispatch_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = shape.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto sound = shape.optional_int64(0);
  // A null or unreadable answer counts as unsound, just like 0.
  if (!sound || *sound != 1)
    return std::unexpected(SessionDbError::integrity("frozen validation snapshot has invalid SQLite representation"));
  return true;
}

// The payload's rules with the patch known by its size alone.
DbResult<void> check_snapshot_payload(const ValidationSnapshotPayload& payload, std::size_t patch_size) {
  // Cheap size and format tests come before the JSON is parsed. The changed files are parsed
  // twice: first to prove the text is a canonical array, then as strings, since an array of
  // numbers would pass the first test.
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
  auto files = vorlith_core::record::from_text<std::vector<std::string>>(payload.changed_files_json);
  if (!files) return std::unexpected(SessionDbError::schema("invalid changed files: " + files.error().display()));
  // Bounded by count here and by bytes above; many short names can stay under the byte limit and
  // still be too many.
  if (files->size() > kMaxChangedFiles) return std::unexpected(SessionDbError::schema("invalid changed-file metadata"));
  for (const auto& file : *files)
    if (!is_normal_relative_path(file)) return std::unexpected(SessionDbError::schema("invalid changed-file metadata"));
  return {};
}

// The SHA-256 of the stored patch of snapshot row `rowid`, read through a
// blob handle in pieces: fetched as a column, a patch that spans overflow
// pages is first gathered by SQLite into one buffer as large as the patch,
// fresh memory on every load for a patch of a few MiB. Its size, to be
// bounded, in `size`.
DbResult<std::string> stored_patch_sha256(sqlite3* db, std::int64_t rowid, std::size_t& size) {
  sqlite3_blob* blob = nullptr;
  if (int rc = sqlite3_blob_open(db, "main", "supervisor_validation_snapshots", "patch", rowid, 0, &blob);
      rc != SQLITE_OK) {
    // The error is taken before the close, which could replace the connection's error state.
    // Closing is a no-op if the open left the handle null.
    auto error = SessionDbError::sqlite_from(db, rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(error));
  }
  const int total = sqlite3_blob_bytes(blob);
  size = static_cast<std::size_t>(total);
  vorlith_core::Sha256Stream digest;
  // One buffer serves every piece and is no larger than the patch. A patch of 150000 bytes is read
  // as 65536, 65536 and 18928. An empty patch skips the loop and gives the hash of no bytes.
  std::string piece(static_cast<std::size_t>(std::min(total, kPatchPieceBytes)), '\0');
  for (int at = 0; at < total;) {
    const int n = std::min(total - at, kPatchPieceBytes);
    // Every exit from here on must close the blob handle, as nothing else owns it.
    if (int rc = sqlite3_blob_read(blob, piece.data(), n, at); rc != SQLITE_OK) {
      auto error = SessionDbError::sqlite_from(db, rc);
      sqlite3_blob_close(blob);
      return std::unexpected(std::move(error));
    }
    // Only the n bytes just read are hashed; after a short last piece the rest of the buffer still
    // holds the previous one.
    digest.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  sqlite3_blob_close(blob);
  return digest.finish_hex();
}

// load_validation_snapshot, its patch copied into the snapshot or, left,
// hashed and bounded where SQLite holds it: a 4 MiB patch that nothing
// reads need not be copied.
DbResult<std::optional<ValidationSnapshot>> load_verified_snapshot(sqlite3* db, std::string_view job_id,
                                                                   PatchCopy copy) {
  auto current = load_current_identity(db, job_id);
  if (!current) return std::unexpected(std::move(current.error()));
  // A missing job is an error, while a job without a snapshot yields an empty optional below.
  // Callers rely on the difference to tell a broken reference from a validation that has not been
  // frozen yet.
  if (!*current) return std::unexpected(job_missing());
  const auto& c = **current;

  auto sound = snapshot_row_is_sound(db, job_id, c);
  if (!sound) return std::unexpected(std::move(sound.error()));
  if (!*sound) return std::nullopt;

  std::optional<ValidationSnapshot> loaded;
  {
    Statement statement;
    // The two lists differ at index 8 and in the trailing rowid; the choice must agree with the
    // copy mode given to read_snapshot_columns.
    const std::string_view columns = copy == PatchCopy::Keep ? kColumns : kColumnsLeavingPatch;
    if (auto ok = prepare_cached_bound(statement, db, std::string(columns) + std::string(kSnapshotWhere), job_id,
                                       c.run_id, c.fork_id, c.attempt, c.dispatch_id);
        !ok)
      return std::unexpected(ok.error());
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto snapshot = read_snapshot_columns(statement, copy);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    const auto& s = *snapshot;
    if (!is_lower_oid(s.snapshot_oid) || !check_artifact_sha256(s.artifact_sha256))
      return std::unexpected(invalid_snapshot());
    // Right only for a kept patch; in the other mode it is 0 until stored_patch_sha256 fills in
    // the real size.
    std::size_t patch_size = s.patch.size();
    std::string patch_sha256;
    if (copy == PatchCopy::Keep) {
      patch_sha256 = vorlith_core::sha256_hex(s.patch);
    } else {
      // The row is still current on the statement, so its rowid can be read now; it would be gone
      // once the statement is reset.
      auto stored = stored_patch_sha256(db, statement.column_int64(kRowidColumn), patch_size);
      if (!stored) return std::unexpected(std::move(stored.error()));
      patch_sha256 = std::move(*stored);
    }
    // The artifact's hash doubles as the patch's checksum: a patch altered after capture, or a
    // hash altered without it, fails here.
    if (patch_sha256 != s.artifact_sha256 || !is_normal_relative_path(s.artifact_path))
      return std::unexpected(invalid_snapshot());
    // The patch field is passed empty because the size goes in separately, which lets both copy
    // modes share the rules. Schema errors from the check become integrity errors, as the data is
    // already stored.
    if (auto ok = check_snapshot_payload(
            {s.snapshot_oid, s.git_evidence_json, std::string_view(), s.changed_files_json, s.git_success}, patch_size);
        !ok)
      return std::unexpected(integrity_error_from_session_error(ok.error()));
    // Moved out before the scope closes, so the job lookup below runs after the snapshot statement
    // has ended. The reference s inside the block must not be used after this.
    loaded = std::move(*snapshot);
  }
  const auto& s = *loaded;

  auto job = find_validation_job_identity(db, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return std::unexpected(job_missing());
  const auto& j = **job;
  // A row found by job id can still be stale: with a snapshot of attempt 2 and the fork now at
  // attempt 3, the load fails instead of reporting no snapshot. Key, payload and artifact path are
  // rebuilt from the identity and must match exactly. The snapshot's job_id is not compared,
  // because kSnapshotWhere may also find the row through the fork.
  if (s.run_id != j.run_id || s.fork_id != j.fork_id || s.attempt != j.attempt || s.dispatch_id != j.dispatch_id ||
      j.idempotency_key != validate_job(j.dispatch_id).key ||
      j.payload_json != validation_job_payload(j.run_id, j.fork_id, j.attempt, j.dispatch_id) ||
      s.artifact_path != validation_artifact_path(j.run_id, j.fork_id, j.attempt, s.artifact_sha256))
    return std::unexpected(identity_mismatch());
  return loaded;
}

}  // namespace

// Judges the text alone and does not touch the file system. Refused are an empty path, a leading
// slash, a NUL byte, more than 4096 bytes, ".." as any component and "." as the first. So "a/../b"
// and "./a" fail, while "a/./b", "a//b" and "a..b" pass.
bool is_normal_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePathBytes || path.find('\0') != std::string_view::npos ||
      path.front() == '/')
    return false;
  bool first = true;
  // The end of the path counts as a separator. For "a/.." the pieces are "a" from 0 and ".." from
  // 2; start then becomes 5, past the size of 4, and the loop ends.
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

// Turns the yes or no of is_lower_sha256 into a schema error, so callers can pass the failure on.
DbResult<void> check_artifact_sha256(std::string_view text) {
  if (is_lower_sha256(text)) return {};
  return std::unexpected(SessionDbError::schema("invalid artifact SHA-256"));
}

// Canonical means that parsing the text and writing it again gives the same bytes. This lets other
// code compare such fields as plain strings. The bound is tested first, so an oversized text is
// not parsed, and the label only shapes the error messages.
DbResult<void> check_canonical_json_field(std::string_view text, std::size_t bound, JsonKind kind,
                                          std::string_view label) {
  const std::string name(label);
  if (text.empty() || text.size() > bound) return std::unexpected(SessionDbError::schema(name + " exceeds its bound"));
  auto value = vorlith_core::record::from_text<nlohmann::json>(text);
  if (!value) return std::unexpected(SessionDbError::schema("invalid " + name + ": " + value.error().display()));
  auto written = vorlith_core::json::dump_compact_strict(*value);
  if (!written) return std::unexpected(SessionDbError::schema("serialize " + name + ": a string is not valid UTF-8"));
  const bool right_kind = kind == JsonKind::Object ? value->is_object() : value->is_array();
  // Extra whitespace is enough to fail: a space after a colon parses but is not written back.
  if (!right_kind || *written != text) return std::unexpected(SessionDbError::schema(name + " JSON is not canonical"));
  return {};
}

// For a payload that carries its patch, so the size is taken from the bytes. Rows whose patch
// stays in SQLite go through check_snapshot_payload directly.
DbResult<void> check_validation_snapshot_payload(const ValidationSnapshotPayload& payload) {
  return check_snapshot_payload(payload, payload.patch.size());
}

// Keeps the displayed text and changes the kind, for a rule that failed on stored data and not on
// a caller's input.
SessionDbError integrity_error_from_session_error(const SessionDbError& error) {
  return SessionDbError::integrity(error.display());
}

// Run "r1", fork "f1" and attempt 2 give "validation-artifacts/r1/f1/2-", then the hash and
// ".patch". Stored paths are compared with this result, so a change of format makes existing
// snapshots fail to load.
std::string validation_artifact_path(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                                     std::string_view artifact_sha256) {
  return "validation-artifacts/" + std::string(run_id) + "/" + std::string(fork_id) + "/" + std::to_string(attempt) +
         "-" + std::string(artifact_sha256) + ".patch";
}

// The text is compared byte for byte with the job's stored payload. Adding, renaming or retyping a
// field therefore turns existing jobs into identity mismatches. The order written here does not
// matter, since nlohmann::json sorts object keys.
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

// Returns a pointer into the memo's own entry, or null when the job has no snapshot. It stays
// usable until the entry is reloaded or the memo goes away, so it must not be kept across a later
// load of the same job. The patch of the returned snapshot is empty. Absence is remembered too.
DbResult<const ValidationSnapshot*> ValidationSnapshotMemo::load(sqlite3* db, std::string_view job_id) {
  auto found = loaded_.find(job_id);
  if (found != loaded_.end()) {
    // A small query stands in for hashing the patch again. Publication time is the one column
    // treated as able to change after capture, which is why it is compared and the others are not.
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
    // Both sides must agree on whether a row exists. A snapshot found through the fork under
    // another job id does not pass this test and is loaded afresh on each call.
    bool same = *row == had;
    if (same && had) {
      auto at = published.optional_int64(0);
      // A failed read counts as a difference and leads to a full reload, which reports its own
      // error. Two null times are equal, so an unpublished snapshot stays cached.
      same = at && *at == found->second->artifact_published_at;
    }
    if (same) return found->second ? &*found->second : nullptr;
    // Ends the life of pointers handed out for this entry, and found may not be used afterwards.
    loaded_.erase(found);
  }
  auto snapshot = load_verified_snapshot(db, job_id, PatchCopy::Leave);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The entry is created only after a successful load, so an error leaves nothing remembered and
  // the next call tries again.
  auto& kept = loaded_[std::string(job_id)];
  kept = std::move(*snapshot);
  return kept ? &*kept : nullptr;
}

// Looks up by job id alone, without regard to the fork's current attempt, and does not apply the
// shape, hash or identity checks of load_validation_snapshot. Use that one where the contents have
// to be verified. The patch is copied.
DbResult<std::optional<ValidationSnapshot>> load_snapshot_row_by_job(sqlite3* db, std::string_view job_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, std::string(kColumns) + " FROM supervisor_validation_snapshots WHERE "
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

// For callers to whom a missing job is a failure: the empty optional becomes the no-row error.
DbResult<ValidationJobIdentity> load_validation_job_identity(sqlite3* db, std::string_view job_id) {
  auto job = find_validation_job_identity(db, job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return std::unexpected(no_row_error());
  return std::move(**job);
}

// Goes from a fork to the job whose snapshot belongs to its present attempt and dispatch. If the
// fork has moved to attempt 3 and only attempt 2 has a snapshot, the result is the no-row error
// and not the older job.
DbResult<std::string> current_validation_snapshot_job_id(sqlite3* db, std::string_view run_id,
                                                         std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT s.job_id FROM supervisor_validation_snapshots s JOIN ensemble_forks f "
                              "ON f.run_id=s.run_id AND f.id=s.fork_id WHERE s.run_id=?1 AND s.fork_id=?2 "
                              "AND s.attempt=f.attempt AND s.dispatch_id=f.dispatch_id",
                              run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_text(0);
}

// Tells whether the fork row still holds what finishing the validation copied from the snapshot. A
// null column compares unequal to the snapshot's text, so a fork without a recorded artifact gives
// false. A missing fork is an error instead.
DbResult<bool> fork_artifact_matches_snapshot(sqlite3* db, const ValidationSnapshot& snapshot) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT artifact_path,artifact_sha256,changed_files_json FROM ensemble_forks "
                              "WHERE run_id=?1 AND id=?2",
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
  return *path == snapshot.artifact_path && *sha256 == snapshot.artifact_sha256 &&
         *files == snapshot.changed_files_json;
}

// Reads the evidence from the fork row, which is filled when a validation with a snapshot ends;
// the snapshot's own copy is not consulted.
DbResult<std::string> load_git_validation_evidence_json(sqlite3* db, std::string_view run_id,
                                                        std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              "SELECT git_validation_evidence_json FROM ensemble_forks WHERE run_id=?1 AND id=?2",
                              run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return statement.required_text(0);
}

// Fails on strings that are not UTF-8 instead of altering them. The error is plain text, so the
// caller can wrap it in the error kind that fits.
std::expected<std::string, std::string> json_value_to_text(const nlohmann::json& value) {
  auto text = vorlith_core::json::dump_compact_strict(value);
  if (!text) return std::unexpected(std::string("a string is not valid UTF-8"));
  return std::move(*text);
}

// Keeps order and duplicates as given and applies neither the count limit nor the path rules;
// those are enforced by the payload check. An empty list gives an empty array.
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
