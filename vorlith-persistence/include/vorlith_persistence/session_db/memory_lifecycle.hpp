#pragma once
// Project memory: approved entries that the agent recalls, and the review
// queue of candidates that every ingestion path writes first. The text
// rules here (normalisation, dedupe hash, similarity) touch no database.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorlith_persistence/session_db/observational_memory.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3_stmt;

namespace vorlith_persistence::session_db {

// A pending candidate stays reviewable this long after it was last seen.
inline constexpr std::int64_t kMemoryCandidateStaleMs = 2'592'000'000;  // 30 days
// Pending candidates one namespace may hold before fresh ones are refused;
// it also bounds the near-duplicate pass of a submission.
inline constexpr std::int64_t kPendingMemoryCandidateCap = 200;

// The six memory kinds, compared byte for byte.
bool is_valid_memory_kind(std::string_view kind);

// Full Unicode lower case, ASCII punctuation removed (nothing put in its
// place), white-space runs joined by one space, no space at either end.
std::string normalize_memory_text(std::string_view text);

// SHA-256 of the normalised text as 64 lower-case hex digits: contents
// that differ only in case, ASCII punctuation or white space share it.
std::string memory_dedupe_hash(std::string_view content);

// Jaccard index of the character trigrams of the two normalised texts: 1.0
// when the normalised texts are equal, 0.0 when either has no trigram.
double memory_text_similarity(std::string_view a, std::string_view b);

// One active row of `memory_entries`; blob ids as lower-case hex.
struct MemoryEntryRecord {
  std::string id;
  std::string namespace_;
  std::string kind;
  std::string content;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_message_id;
  std::optional<double> confidence;
  std::optional<double> importance;
  bool pinned = false;
  std::optional<std::string> superseded_by;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// One full-text hit over active entries, with the matched window marked.
struct MemoryEntryHit {
  std::string id;
  std::string namespace_;
  std::string kind;
  std::string content;
  std::string snippet;
  std::optional<double> importance;
  bool pinned = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// One row of a candidate listing, in table column order.
struct MemoryCandidateRecord {
  std::string id;
  std::optional<std::string> workspace_id;
  std::string namespace_;
  std::string content;
  std::string kind;
  double importance = 0;
  double confidence = 0;
  std::string status;
  std::string source_kind;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_turn_id;
  std::optional<std::int64_t> source_span_start;
  std::optional<std::int64_t> source_span_end;
  std::string dedupe_hash;
  std::int64_t approval_count = 0;
  std::optional<std::string> promoted_entry_id;
  std::optional<std::string> rejection_reason;
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
  std::optional<std::int64_t> reviewed_at;
  std::string device_id;
};

// The select list a candidate listing uses, so that its rows can be read
// with `read_memory_candidate_record`.
inline constexpr std::string_view kMemoryCandidateColumns =
    "lower(hex(id)), workspace_id, namespace, content, kind, importance, confidence, status, source_kind, "
    "source_session_id, source_turn_id, source_span_start, source_span_end, dedupe_hash, approval_count, "
    "promoted_entry_id, rejection_reason, created_at, last_seen_at, reviewed_at, device_id";

// The current row of a statement that selected `kMemoryCandidateColumns`.
MemoryCandidateRecord read_memory_candidate_record(sqlite3_stmt* row);

// What a submission proposes. `dedupe_hash` is `memory_dedupe_hash` of the
// content, computed by the caller; `similarity_threshold` is present only
// while near-duplicate merging is on.
struct MemoryCandidateInput {
  std::string namespace_;
  std::string content;
  std::string kind;
  std::string source_kind;
  std::string dedupe_hash;
  std::optional<std::string> workspace_id;
  double importance = 0.5;
  double confidence = 0;
  std::optional<RowId> source_session_id;
  std::optional<RowId> source_turn_id;
  std::optional<std::int64_t> source_span_start;
  std::optional<std::int64_t> source_span_end;
  std::optional<double> similarity_threshold;
};

struct CandidateSubmitOutcome {
  // A new pending row.
  struct Inserted {
    RowId id{};
    bool operator==(const Inserted&) const = default;
  };
  // An existing pending row absorbed the submission.
  struct Merged {
    RowId id{};
    std::int64_t approval_count = 0;
    bool operator==(const Merged&) const = default;
  };
  // The content was approved before; nothing was stored.
  struct DuplicateOfApproved {
    RowId existing_id{};
    bool operator==(const DuplicateOfApproved&) const = default;
  };
  // The content was rejected before; a rejected row was stored again.
  struct DuplicateOfRejected {
    RowId id{};
    RowId existing_id{};
    bool operator==(const DuplicateOfRejected&) const = default;
  };
  std::variant<Inserted, Merged, DuplicateOfApproved, DuplicateOfRejected> value;
  bool operator==(const CandidateSubmitOutcome&) const = default;
};

// The edits a reviewer may make when approving; absent values keep the
// candidate's own.
struct CandidateApproval {
  std::optional<std::string> content;
  std::optional<std::string> kind;
  std::optional<double> importance;
  std::optional<std::string> note;
};

struct ApprovedCandidate {
  RowId candidate_id{};
  RowId entry_id{};
};

// The 16 bytes of an observation id given as 32 hex digits of either case;
// Schema "invalid observation id" otherwise.
DbResult<RowId> parse_observation_id(std::string_view text);

// The current row of a statement that selected id (as lower-case hex),
// kind, content, session_id, from_seq and to_seq of an observation.
ObservationSourceRecord read_observation_source_record(sqlite3_stmt* row);

// The store side of the Project Memory methods: one validated request,
// run on a worker's own SessionDb value, answered with the compact JSON
// text of the method's result or the failure's text. Arguments arrive
// checked: ids are 32 lower-case hex digits, kinds valid and trimmed,
// importance finite within 0..1, texts within their byte limits.
namespace memory_lifecycle {

struct ListObservations {
  std::optional<std::string> namespace_;
};
struct ObservationSource {
  std::string id;
};
struct DeleteObservation {
  std::string id;
};
struct ClearObservations {
  std::string namespace_;
};
struct ListNamespaces {};
struct CandidateCounts {
  std::optional<std::string> namespace_;
};
struct ListCandidates {
  std::string status;
  std::optional<std::string> namespace_;
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
};
struct ApproveCandidate {
  std::string id;
  std::optional<std::string> content;
  std::optional<std::string> kind;
  std::optional<double> importance;
};
struct RejectCandidate {
  std::string id;
  std::optional<std::string> reason;
};
struct FetchCandidateSource {
  std::string id;
};
struct ListEntries {
  std::string namespace_;
  std::uint32_t limit = 0;
};
struct DeleteEntry {
  std::string id;
};
struct UpdateEntry {
  std::string id;
  std::optional<std::string> content;
  std::optional<std::string> kind;
  std::optional<double> importance;
};
struct CreateManual {
  std::string namespace_;
  std::string kind;
  std::string content;
  std::optional<double> importance;
};

using Request = std::variant<ListObservations, ObservationSource, DeleteObservation, ClearObservations, ListNamespaces,
                             CandidateCounts, ListCandidates, ApproveCandidate, RejectCandidate, FetchCandidateSource,
                             ListEntries, DeleteEntry, UpdateEntry, CreateManual>;

// Encoded results above this many bytes are refused whole, never cut.
inline constexpr std::size_t kResultByteLimit = 1'048'576;
// The source text of an observation stops within this many bytes.
inline constexpr std::size_t kObservationSourceBytes = 48'000;

// ---- the values a request may carry
// A method's params are checked against these before its request is made.

inline constexpr std::size_t kContentMaxBytes = 262'144;
inline constexpr std::size_t kReasonMaxBytes = 4'096;
inline constexpr std::uint32_t kCandidateLimitMax = 200;
inline constexpr std::uint32_t kCandidateOffsetMax = 10'000;
inline constexpr std::uint32_t kEntryLimitMax = 100;

// 32 lower-case hex digits.
bool valid_id(std::string_view id);
// Within the byte limit, no NUL, and not only white space.
bool valid_content(std::string_view content);
// The kind a request carries: the trimmed text, when it is one of the six.
std::optional<std::string> valid_kind(std::string_view kind);
// Finite, within 0..1.
bool valid_importance(double importance);
// Within the byte limit, no NUL.
bool valid_reason(std::string_view reason);
// "pending", "approved", "rejected" or "archived".
bool valid_status(std::string_view status);
// A valid namespace that starts with "workspace:".
bool valid_workspace_namespace(std::string_view namespace_);

std::expected<std::string, std::string> execute_request(const Request& request, const SessionDb& db);

// The result text, or "Project Memory result exceeds the byte limit" when
// it is longer than 1,048,576 bytes; text that is not UTF-8 is no JSON to
// send and fails too.
std::expected<std::string, std::string> bound_result(std::string text);

}  // namespace memory_lifecycle

// The store's operations on entries and candidates. Those over a SessionDb
// take its lock themselves.

// The active entries of `namespace_`, pinned first, then most recently
// updated, at most `limit`.
DbResult<std::vector<MemoryEntryRecord>> list_memory_entries(const SessionDb& db, std::string_view namespace_,
                                                             std::int64_t limit);
// Full-text search of active entries, passing `query` to MATCH unchanged;
// an empty `namespaces` searches every namespace.
DbResult<std::vector<MemoryEntryHit>> search_memory_entries(const SessionDb& db, std::string_view query,
                                                            const std::vector<std::string>& namespaces,
                                                            std::int64_t limit);
// Files a candidate for review in one immediate transaction: approved
// duplicates are only recorded as feedback, pending (and, with a
// threshold, near-) duplicates merge, rejected duplicates are stored
// rejected again, and fresh candidates are refused once the namespace
// holds the pending cap. A refusal keeps only the archiving of stale
// rows; any SQLite failure keeps nothing. `now` is Unix milliseconds.
DbResult<CandidateSubmitOutcome> submit_memory_candidate(const SessionDb& db, const MemoryCandidateInput& input);
DbResult<CandidateSubmitOutcome> submit_memory_candidate_at(const SessionDb& db, const MemoryCandidateInput& input,
                                                            std::int64_t now);
// Promotes a pending candidate (32 hex digits) into an entry with the
// reviewer's edits and records the review as feedback, all or nothing.
DbResult<ApprovedCandidate> approve_memory_candidate(const SessionDb& db, std::string_view candidate_id,
                                                     const CandidateApproval& edits);
DbResult<ApprovedCandidate> approve_memory_candidate_at(const SessionDb& db, std::string_view candidate_id,
                                                        const CandidateApproval& edits, std::int64_t now);
// Archives pending candidates last seen 30 days or more before `now`;
// returns how many.
DbResult<std::int64_t> archive_stale_memory_candidates(const SessionDb& db, std::int64_t now);
// The same statement on a connection whose lock the caller holds.
DbResult<std::int64_t> archive_stale_memory_candidates(Connection& connection, std::int64_t now);

}  // namespace vorlith_persistence::session_db
