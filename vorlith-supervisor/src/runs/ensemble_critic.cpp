/*
 * Binds a critic's scores to the exact state of the forks it judged. build_critic_snapshot reads a
 * run's forks as JSON text and hashes them into a version; store_critic_scores appends the scores
 * as an event if that version still holds inside its transaction; apply_critic_overlay puts the
 * newest stored verdict on the run view if its version equals the one computed then. The scores
 * pass validate_critic_evaluation both when stored and when shown. The last snapshot built is
 * shared process-wide behind a mutex. Separate lookups list a run's agents and find the run a tile
 * or worktree belongs to.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/runs/ensemble_critic.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/writer.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

#if defined(VORLITH_TEST_SEAMS)
// Called inside the store's transaction, after the event is appended and before the commit. Null
// means no call.
std::atomic<void (*)()> g_store_seam{nullptr};
#endif

// kSnapshotRows stops at six rows, one more than this, which is enough to tell a run that is too
// large from a full one.
constexpr std::size_t kMaxForks = 5;
// Counted in bytes, not characters: 500 two-byte letters fill it, and byte 1001 is refused.
constexpr std::size_t kMaxRationaleBytes = 1000;
// Measured on the serialised evaluation. Five full rationales take 5 x 1000 = 5000 bytes before
// ids, field names and escapes are added.
constexpr std::size_t kMaxReceiptBytes = 16384;

// One json_object per fork, its members in a fixed order: the text SQLite
// produces is what the version hashes, so order and sources are the format.
// The response the critic sees is that of the attempt's current turn.
constexpr std::string_view kSnapshotRows =
    "SELECT json_object('run_status',r.status,'workspace_id',r.workspace_id,'policy',r.policy_json,"
    "'fork_id',f.id,'tile_id',f.tile_id,'attempt',f.attempt,'dispatch_id',f.dispatch_id,'agent_type',f.agent_type,"
    "'label',f.label,'task',f.task_text,'status',f.status,'state_version',f.state_version,"
    "'cwd',CASE WHEN f.cwd<>'' THEN f.cwd ELSE COALESCE(w.absolute_path,'') END,"
    "'summary',f.summary_text,'artifact_sha256',f.artifact_sha256,'validation_outcome',f.validation_outcome,"
    "'native_phase',m.phase,'native_thread',m.thread_id,'native_turn',m.turn_id,"
    "'native_response',(SELECT json_extract(e.payload_json,'$.details.text') FROM supervisor_events e "
    "WHERE e.run_id=f.run_id AND e.fork_id=f.id AND e.kind='machine_response' AND "
    "json_extract(e.payload_json,'$.dispatch_id')=m.dispatch_id AND json_extract(e.payload_json,'$.thread_id')=m.thread_id "
    "AND json_extract(e.payload_json,'$.turn_id')=m.turn_id ORDER BY e.seq DESC LIMIT 1),"
    "'response_seq',(SELECT MAX(e.seq) FROM supervisor_events e WHERE e.run_id=f.run_id AND e.fork_id=f.id AND "
    "e.kind='machine_response' AND json_extract(e.payload_json,'$.dispatch_id')=m.dispatch_id AND "
    "json_extract(e.payload_json,'$.thread_id')=m.thread_id AND json_extract(e.payload_json,'$.turn_id')=m.turn_id),"
    "'direction_seq',(SELECT MAX(seq) FROM supervisor_events WHERE run_id=r.id AND kind='user_command_accepted')) "
    "FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id LEFT JOIN workspaces w ON w.id=r.workspace_id "
    "LEFT JOIN machine_attempts m ON m.dispatch_id=f.dispatch_id WHERE f.run_id=?1 ORDER BY f.id LIMIT 6";

// Each fork's agent and the conversation the watcher bound to its tile;
// the working directory by the snapshot's rule.
constexpr std::string_view kBranchAgents =
    "SELECT f.id,f.tile_id,f.agent_type,CASE WHEN f.cwd<>'' THEN f.cwd ELSE COALESCE(w.absolute_path,'') END,"
    "f.external_thread_id FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id LEFT JOIN workspaces w ON "
    "w.id=r.workspace_id WHERE f.run_id=?1 ORDER BY f.id";
// A tile may have had forks in several runs; the newest run wins, and the id settles equal
// creation times so the answer is stable.
constexpr std::string_view kRunOfBranchTile =
    "SELECT r.id FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE f.tile_id=?1 "
    "ORDER BY r.created_at DESC, r.id DESC LIMIT 1";
// The directory is matched as exact text, and a fork whose worktree has not been materialized is
// not found this way.
constexpr std::string_view kRunOfBranchWorktree =
    "SELECT r.id FROM ensemble_forks f JOIN ensemble_runs r ON r.id=f.run_id WHERE f.cwd=?1 AND "
    "f.worktree_materialized_at IS NOT NULL "
    "ORDER BY r.created_at DESC, r.id DESC LIMIT 1";

// Verdicts are appended, not replaced, so the highest seq is the one in force. The snapshot reads
// events of kinds machine_response and user_command_accepted alone, so storing a verdict does not
// change the version it was stored under.
constexpr std::string_view kNewestVerdict =
    "SELECT payload_json FROM supervisor_events WHERE run_id=?1 AND kind='ensemble_critic_result' "
    "ORDER BY seq DESC LIMIT 1";

SessionDbError critic_error(std::string_view detail) {
  return SessionDbError::schema("ensemble critic: " + std::string(detail));
}

// A missing key, a null and a value of another type all become the empty string, so such a member
// does not fail the parse.
std::string string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps an absent value apart from an empty one; canonical_text writes them as null and "", which
// hash differently.
std::optional<std::string> optional_string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void write_optional(vorlith_core::json::Writer& w, const std::optional<std::string>& value) {
  if (value) w.string(*value);
  else w.null();
}

// Builds [[row, ...],[{entry}, ...]], the text behind the version. Rows go in as JSON strings, so
// their borders count: "ab","c" and "a","bc" hash differently. Changing a key, the order or the
// nesting changes the version of unchanged forks, and verdicts already stored would stop being
// shown.
std::string canonical_text(const std::vector<std::string>& rows, const std::vector<CriticSnapshotEntry>& entries) {
  std::string out;
  vorlith_core::json::Writer w(out);
  w.begin_array();
  w.begin_array();
  for (const auto& row : rows) w.string(row);
  w.end_array();
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("fork_id");
    w.string(e.fork_id);
    w.key("tile_id");
    w.string(e.tile_id);
    w.key("attempt");
    w.signed_integer(e.attempt);
    w.key("dispatch_id");
    write_optional(w, e.dispatch_id);
    w.key("label");
    w.string(e.label);
    w.key("cwd");
    w.string(e.cwd);
    w.key("is_native");
    w.boolean(e.is_native);
    w.key("native_response");
    write_optional(w, e.native_response);
    w.end_object();
  }
  w.end_array();
  w.end_array();
  return out;
}

// A snapshot is a function of its run id and its rows' text alone. The last
// one built is kept beside that text, so reading the same forks again (the
// store's check after the model call, a repeated critic, the run view)
// runs the query but is spared decoding and hashing every answer anew.
struct BuiltSnapshot {
  // The query's raw text in query order; equality with a fresh read is what allows the snapshot to
  // be reused.
  std::vector<std::string> rows;
  CriticSnapshot snapshot;
};

// Allocated once and never destroyed, so a thread still running during process exit can use it.
std::mutex& last_built_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Guarded by last_built_mutex(); only the pointer is swapped under it.
std::shared_ptr<const BuiltSnapshot>& last_built() {
  static auto* last = new std::shared_ptr<const BuiltSnapshot>;
  return *last;
}

std::vector<std::string> fork_ids_of(const std::vector<CriticSnapshotEntry>& entries) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.fork_id);
  return ids;
}

}  // namespace

#if defined(VORLITH_TEST_SEAMS)
void set_critic_store_seam_for_tests(void (*seam)()) { g_store_seam.store(seam); }
#endif

// Strict on the frame and on attempt, lenient on the text members: the row must be one JSON object
// with nothing after it, while a missing label merely reads as empty.
DbResult<CriticSnapshotEntry> parse_critic_snapshot(std::string_view row_text) {
  // The row carries each fork's whole answer: the strict reader scans its
  // plain runs at once, where a character-at-a-time lexer made this parse
  // the larger part of preparing and of storing an evaluation. Both accept
  // the same texts, and a repeated key keeps its last value in either.
  nlohmann::json parsed;
  vorlith_core::json::TextReader reader(row_text);
  if (!reader.parse_value(parsed) || !reader.end() || !parsed.is_object())
    return std::unexpected(critic_error("invalid stored snapshot"));
  CriticSnapshotEntry entry;
  entry.fork_id = string_member(parsed, "fork_id");
  entry.tile_id = string_member(parsed, "tile_id");
  entry.label = string_member(parsed, "label");
  entry.cwd = string_member(parsed, "cwd");
  entry.dispatch_id = optional_string_member(parsed, "dispatch_id");
  auto attempt = parsed.find("attempt");
  if (attempt == parsed.end()) return std::unexpected(critic_error("invalid attempt"));
  // is_number_integer() holds for unsigned values as well, hence the second test. Unsigned values
  // go to the next branch, where anything above 9223372036854775807 is refused instead of wrapping
  // negative. A fraction such as 1.5 or a string falls to the error.
  if (attempt->is_number_integer() && !attempt->is_number_unsigned()) {
    entry.attempt = attempt->get<std::int64_t>();
  } else if (attempt->is_number_unsigned() &&
             attempt->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    entry.attempt = static_cast<std::int64_t>(attempt->get<std::uint64_t>());
  } else {
    return std::unexpected(critic_error("invalid attempt"));
  }
  auto agent_type = parsed.find("agent_type");
  if (agent_type != parsed.end() && agent_type->is_string() && *agent_type == "e2b-sandbox") {
    // A sandbox branch has no native journal; its summary is its answer.
    entry.is_native = true;
    entry.native_response = optional_string_member(parsed, "summary");
  } else {
    // native_phase comes from a left join, so it is null exactly when the fork's dispatch has no
    // machine attempt or that attempt has no phase.
    auto phase = parsed.find("native_phase");
    entry.is_native = phase != parsed.end() && !phase->is_null();
    entry.native_response = optional_string_member(parsed, "native_response");
  }
  return entry;
}

// The scores may cover some of the forks and leave others out, but each must name a known fork,
// none may appear twice, and the recommended fork must be among those scored.
bool validate_critic_evaluation(const std::vector<EnsembleCriticScore>& scores,
                                const std::vector<std::string>& fork_ids, std::string_view recommended_fork_id) {
  if (scores.empty() || scores.size() > kMaxForks || fork_ids.empty()) return false;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const auto& s = scores[i];
    if (std::find(fork_ids.begin(), fork_ids.end(), s.fork_id) == fork_ids.end()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (scores[j].fork_id == s.fork_id) return false;
    // NaN is neither below 0 nor above 10, so the range test alone would let it through. Both 0
    // and 10 are accepted.
    if (!std::isfinite(s.score) || s.score < 0 || s.score > 10) return false;
    // Trimming serves the blank test; the size limit applies to the untrimmed text.
    if (vorlith_core::utf8::trim_white_space(s.rationale).empty() || s.rationale.size() > kMaxRationaleBytes)
      return false;
  }
  return std::any_of(scores.begin(), scores.end(),
                     [&](const EnsembleCriticScore& s) { return s.fork_id == recommended_fork_id; });
}

// The query runs on each call, and what may be skipped is the decoding and hashing. Inside a
// transaction the result therefore reflects that transaction's view of the forks.
DbResult<CriticSnapshot> build_critic_snapshot(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kSnapshotRows, run_id); !ok) return std::unexpected(ok.error());
  auto rows = collect_text_rows(statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An unknown run id also lands here, since it yields no rows.
  if (rows->empty() || rows->size() > kMaxForks) return std::unexpected(critic_error("requires 1-5 current forks"));
  std::shared_ptr<const BuiltSnapshot> last;
  {
    // The lock covers the pointer copy alone. The comparison below runs without it, which works
    // because a BuiltSnapshot is const once published and the copied pointer keeps it alive.
    std::lock_guard lock(last_built_mutex());
    last = last_built();
  }
  // The rows do not contain the run id, so it is compared separately.
  if (last && last->snapshot.run_id == run_id && last->rows == *rows) return last->snapshot;
  CriticSnapshot snapshot;
  snapshot.run_id = std::string(run_id);
  for (const auto& row : *rows) {
    auto entry = parse_critic_snapshot(row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    snapshot.entries.push_back(std::move(*entry));
  }
  snapshot.version = vorlith_core::sha256_hex(canonical_text(*rows, snapshot.entries));
  // rows is moved away here, so the hash must already have been taken from it. The snapshot is
  // copied because it is also the return value.
  auto built = std::make_shared<const BuiltSnapshot>(BuiltSnapshot{std::move(*rows), snapshot});
  {
    std::lock_guard lock(last_built_mutex());
    // When two threads build at once, the later one stays. The other's result is still correct for
    // its caller and costs at most a rebuild.
    last_built() = std::move(built);
  }
  return snapshot;
}

// Unlike the snapshot, this has no limit on forks, and a run without any gives an empty list, not
// an error.
DbResult<std::vector<BranchAgentRecord>> run_branch_agents(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kBranchAgents, run_id); !ok) return std::unexpected(ok.error());
  return collect_rows(statement, [](Row& row) {
    return BranchAgentRecord{row.expect<std::string>(0, "id"), row.expect<std::string>(1, "tile_id"),
                             row.expect<std::string>(2, "agent_type"), row.expect<std::string>(3, "cwd"),
                             row.expect<std::optional<std::string>>(4, "external_thread_id")};
  });
}

namespace {

// The statement must take one parameter and return one text column. No match is none, kept apart
// from a database error.
DbResult<std::optional<std::string>> first_text(sqlite3* db, std::string_view sql, std::string_view value) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, value); !ok) return std::unexpected(ok.error());
  auto rows = collect_text_rows(statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace

DbResult<std::optional<std::string>> run_of_branch(sqlite3* db, std::optional<std::string_view> tile_id,
                                                   std::string_view cwd) {
  // A tile names its branch; another terminal in the same directory is
  // not that branch.
  if (tile_id) return first_text(db, kRunOfBranchTile, *tile_id);
  // Forks can be stored with an empty cwd, so an empty directory must not reach the comparison. A
  // tile id that matches no fork does not fall back to the directory either.
  if (cwd.empty()) return std::nullopt;
  return first_text(db, kRunOfBranchWorktree, cwd);
}

// Three outcomes per run: with no verdict the forks keep the scores they came with, with a stale
// or unusable verdict they show none, and with a current one they show the critic's. The critic
// version is set on the forks in each case.
DbResult<void> apply_critic_overlay(sqlite3* db, std::string_view run_id, std::vector<ForkView>& forks) {
  auto snapshot = build_critic_snapshot(db, run_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  for (auto& fork : forks) fork.critic_version = snapshot->version;

  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kNewestVerdict, run_id); !ok) return std::unexpected(ok.error());
  auto found = statement.step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  auto payload = statement.required_text(0);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // A verdict exists: whatever it holds, the stored scores are no longer
  // the critic's, so none is shown unless the verdict is current.
  for (auto& fork : forks) {
    fork.score.reset();
    fork.critic_recommended = false;
  }
  auto evaluation = vorlith_core::record::from_text<Evaluation>(*payload);
  // An unreadable verdict is not an error for the view; the scores were already cleared above.
  if (!evaluation) return {};
  // The version goes stale when anything in the snapshot moves, for example when a fork's
  // state_version goes from 4 to 5 or the run accepts another user command.
  if (evaluation->schema_version != 1 || evaluation->version != snapshot->version) return {};
  std::vector<std::string> ids;
  ids.reserve(forks.size());
  for (const auto& fork : forks) ids.push_back(fork.id);
  // Checked against the forks in this view, since the payload was read back from the database.
  if (!validate_critic_evaluation(evaluation->scores, ids, evaluation->recommended_fork_id)) return {};
  for (auto& fork : forks) {
    // A fork the critic left out finds no match and stays without a score.
    for (const auto& score : evaluation->scores) {
      if (score.fork_id != fork.id) continue;
      fork.score = score.score;
      fork.critic_rationale = score.rationale;
      fork.critic_recommended = fork.id == evaluation->recommended_fork_id;
      break;
    }
  }
  return {};
}

// False means the forks changed after the critic was shown them, and nothing was written. The
// caller must pass the same snapshot the critic judged, not one built afterwards.
DbResult<bool> store_critic_scores(const SessionDb& session_db, const CriticSnapshot& shown,
                                   const std::vector<EnsembleCriticScore>& scores,
                                   std::string_view recommended_fork_id, std::optional<std::int64_t> now_ms) {
  // Needs no database, so bad scores are refused before the connection is locked.
  if (!validate_critic_evaluation(scores, fork_ids_of(shown.entries), recommended_fork_id))
    return std::unexpected(critic_error("invalid or foreign scores"));
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  bool stored = false;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // Rebuilt under the write lock, so the forks cannot change between the version comparison and
    // the append.
    auto current = build_critic_snapshot(db, shown.run_id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (current->version != shown.version) return {};
    Evaluation evaluation{1, shown.version, scores, std::string(recommended_fork_id)};
    const std::string payload = vorlith_core::record::to_text(evaluation);
    if (payload.size() > kMaxReceiptBytes) return std::unexpected(critic_error("score receipt exceeds bounds"));
    const std::int64_t now = now_ms.value_or(unix_time_ms());
    auto seq = append_supervisor_event(db, shown.run_id, std::nullopt, "ensemble_critic_result", payload, now);
    if (!seq) return std::unexpected(std::move(seq.error()));
#if defined(VORLITH_TEST_SEAMS)
    if (auto* seam = g_store_seam.load()) seam();
#endif
    // Read by the caller after the transaction has succeeded; if it fails, the error is returned
    // and this flag is dropped.
    stored = true;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return stored;
}

}  // namespace vorlith_supervisor
