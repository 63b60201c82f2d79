#pragma once
// The frozen evidence of one validate_branch job: the branch's final Git
// object, its patch and published artifact, the Git check's evidence and
// the changed files. Nothing that relies on a validation trusts the row
// before every check here has passed on it again.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/validation_evidence.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

inline constexpr std::size_t kMaxValidationPatchBytes = 4194304;
inline constexpr std::size_t kMaxGitEvidenceBytes = 131072;
inline constexpr std::size_t kMaxChangedFilesBytes = 65536;
inline constexpr std::size_t kMaxChangedFiles = 1000;

struct ValidationSnapshot {
  std::string job_id;
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string snapshot_oid;
  bool git_success = false;
  std::string git_evidence_json;
  std::string patch;
  std::string artifact_path;
  std::string artifact_sha256;
  std::string changed_files_json;
  // Set once the artifact was acknowledged; never before `captured_at`.
  std::optional<std::int64_t> artifact_published_at;
  std::int64_t captured_at = 0;
};

// What is captured and judged before a snapshot is stored: views of the
// caller's captured data, which must outlive the check.
struct ValidationSnapshotPayload {
  std::string_view snapshot_oid;
  std::string_view git_evidence_json;
  std::string_view patch;
  std::string_view changed_files_json;
  bool git_success = false;
};

enum class JsonKind { Object, Array };

// The job's snapshot, verified: its stored representation (one query,
// before any column is fetched), its OID, digest and paths, its payload
// rules, and that it belongs to the job and the fork's current attempt
// and dispatch. None when the job has no snapshot.
vorlith_persistence::session_db::DbResult<std::optional<ValidationSnapshot>> load_validation_snapshot(
    sqlite3* db, std::string_view job_id);

// Bytes their holder has proved to have the SHA-256 `sha256` (64 lower-case
// hex digits): a stored patch equal to them has it too, which is cheaper
// to know than to compute.
struct ProvedBytes {
  std::string_view bytes;
  std::string_view sha256;
};

// The snapshots one reading operation has loaded and verified, by job id.
// A snapshot is reused while its row's artifact_published_at is unchanged,
// so a view of chained stages reads and hashes each 4 MiB patch once
// rather than once per stage that depends on it. Its readers judge
// identities, digests and evidence, never the patch bytes: a snapshot here
// has its patch verified where SQLite holds it and, unless the memo keeps
// patches, keeps no copy (its `patch` is empty). Lives no longer than the
// operation's hold of the connection's lock.
class ValidationSnapshotMemo {
 public:
  // How long a loaded snapshot is taken as it is. Between the statements of
  // one hold of the lock another connection may commit, so by default a
  // snapshot is reused while its artifact_published_at reads the same
  // (which costs a walk over a large patch's overflow pages, stored before
  // it). A memo that lives inside one transaction in which nothing writes
  // snapshots reuses what it loaded without asking again.
  enum class Reuse { WhilePublishedUnchanged, WholeTransaction };

  // Whether a loaded snapshot keeps a copy of its verified patch, for an
  // operation that then holds other bytes against it: bytes equal to the
  // patch have its digest, which is cheaper to know than to compute.
  enum class Patch { Leave, Keep };

  explicit ValidationSnapshotMemo(Reuse reuse = Reuse::WhilePublishedUnchanged, Patch patch = Patch::Leave)
      : reuse_(reuse), patch_(patch) {}

  // The job's snapshot, verified as load_validation_snapshot does on its
  // first load, with its patch bytes only when they are kept; null when the
  // job has none. Valid while the memo lives.
  vorlith_persistence::session_db::DbResult<const ValidationSnapshot*> load(sqlite3* db, std::string_view job_id);

  // Moves out the kept patch of a loaded snapshot whose patch was verified
  // to have the SHA-256 `artifact_sha256` (64 lower-case hex digits); none
  // when no such patch is kept.
  std::optional<std::string> take_verified_patch(std::string_view artifact_sha256);

  // Later loads prove a patch equal to `proved.bytes`, under the same
  // digest, by comparing it; any other patch is hashed. The bytes must
  // outlive those loads.
  void know_patch(ProvedBytes proved) { known_ = proved; }

 private:
  Reuse reuse_;
  Patch patch_;
  std::map<std::string, std::optional<ValidationSnapshot>, std::less<>> loaded_;
  // The jobs whose loaded snapshot still holds its kept patch.
  std::set<std::string, std::less<>> patch_kept_;
  std::optional<ProvedBytes> known_;
};

// The job's snapshot row as stored, without any of the checks above; none
// when the job has none.
vorlith_persistence::session_db::DbResult<std::optional<ValidationSnapshot>> load_snapshot_row_by_job(
    sqlite3* db, std::string_view job_id);

// Schema errors with the first broken rule of a captured payload.
vorlith_persistence::session_db::DbResult<void> check_validation_snapshot_payload(
    const ValidationSnapshotPayload& payload);

// Schema errors unless `text` is 1 to `bound` bytes of JSON of `kind` that
// is byte for byte what the generic writer makes of it.
vorlith_persistence::session_db::DbResult<void> check_canonical_json_field(std::string_view text, std::size_t bound,
                                                                           JsonKind kind, std::string_view label);

// Schema "invalid artifact SHA-256" unless 64 lower-case hex digits.
vorlith_persistence::session_db::DbResult<void> check_artifact_sha256(std::string_view text);

// 1 to 4096 bytes, no NUL, not absolute, no ".." piece and no leading "."
// piece (empty and later "." pieces are ignored).
bool is_normal_relative_path(std::string_view path);

// Integrity carrying the display text of `error` ("schema: ..." for a
// schema error).
vorlith_persistence::session_db::SessionDbError integrity_error_from_session_error(
    const vorlith_persistence::session_db::SessionDbError& error);

// "validation-artifacts/{run}/{fork}/{attempt}-{sha256}.patch".
std::string validation_artifact_path(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                                     std::string_view artifact_sha256);
// The canonical payload text of a validate_branch job.
std::string validation_job_payload(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                                   std::string_view dispatch_id);

struct ValidationJobIdentity {
  std::string run_id;
  std::string fork_id;
  // The fork's current attempt and dispatch.
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string idempotency_key;
  std::string payload_json;
};

// The validate_branch job with its fork's current identity; no such job is
// the database layer's no-row error.
vorlith_persistence::session_db::DbResult<ValidationJobIdentity> load_validation_job_identity(
    sqlite3* db, std::string_view job_id);

// The job id of the snapshot of the fork's current attempt and dispatch;
// none is the database layer's no-row error.
vorlith_persistence::session_db::DbResult<std::string> current_validation_snapshot_job_id(sqlite3* db,
                                                                                          std::string_view run_id,
                                                                                          std::string_view fork_id);

// Whether the fork's artifact path, digest and changed files are set and
// equal the snapshot's, byte for byte.
vorlith_persistence::session_db::DbResult<bool> fork_artifact_matches_snapshot(sqlite3* db,
                                                                               const ValidationSnapshot& snapshot);

// The fork's Git evidence text; NULL is the database layer's error, so
// only where the fork's outcome guarantees it.
vorlith_persistence::session_db::DbResult<std::string> load_git_validation_evidence_json(sqlite3* db,
                                                                                        std::string_view run_id,
                                                                                        std::string_view fork_id);

// The Git check's evidence of one validation, kept on the snapshot and on
// the fork as the same canonical text: the record the snapshot writes.
using StoredGitValidationEvidence = vorlith_core::types::ValidationEvidence;

// The two Git checks whose evidence is accepted.
inline constexpr std::string_view kIdentityDiffCheckCommand = "identity + git diff --check";
inline constexpr std::string_view kSnapshotDiffCheckCommand =
    "private-index snapshot + git diff <base_oid> <snapshot_oid> --check";

// Compact text of a generic value; a string that is not UTF-8 is refused.
std::expected<std::string, std::string> json_value_to_text(const nlohmann::json& value);
std::expected<std::string, std::string> changed_files_to_json(const std::vector<std::string>& files);

// Integrity "invalid winner Git evidence: {message}" and
// "invalid winner changed files: {message}".
vorlith_persistence::session_db::SessionDbError winner_git_evidence_error(std::string_view message);
vorlith_persistence::session_db::SessionDbError winner_changed_files_error(std::string_view message);

}  // namespace vorlith_supervisor
