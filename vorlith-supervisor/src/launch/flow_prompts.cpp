// What is added to a launch prompt after it was written: the accepted steer
// directions up to a launch's frozen boundary and an attempt's revision
// request; and the invalidation that makes a downstream stage rebuild.
#include <string>

#include <nlohmann/json.hpp>

#include "run_statement.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/vocabulary/action_text.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// Both limits cover the steer history of a whole run, all branches together, and count instruction
// text only, not the headings added when the prompt is composed. They are inclusive: exactly 256
// directions or 65536 bytes still pass.
constexpr std::int64_t kMaxSteerDirections = 256;
constexpr std::int64_t kMaxSteerBytes = 65536;

// The cast to BLOB makes length() count bytes; on text it would count characters and let
// multi-byte instructions past the byte limit. COALESCE turns the NULL sum of a run without steers
// into 0.
constexpr std::string_view kDirectionHistory =
    "SELECT COALESCE(SUM(length(CAST(json_extract(payload_json,'$.direction.instruction') AS BLOB))),0),COUNT(*) "
    "FROM supervisor_events WHERE run_id=?1 AND kind='user_command_accepted' AND "
    "json_extract(payload_json,'$.direction.operation')='steer'";
// LIMIT 2 is enough to tell one receipt from several, and several are treated as a conflict, so
// nothing beyond the second row matters.
constexpr std::string_view kRevisionReceipts =
    "SELECT payload_json FROM supervisor_events WHERE run_id=?1 AND fork_id=?2\n"
    "        AND kind IN ('branch_retry_requested','flow_stage_rebuild_requested') AND "
    "json_extract(payload_json,'$.dispatch_id')=?3 ORDER BY seq LIMIT 2";
// The boundary must itself be an accepted steer event of this run, addressed to any branch or to
// none in particular.
constexpr std::string_view kBoundaryExists =
    "SELECT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 AND seq=?2 AND kind='user_command_accepted' AND "
    "json_extract(payload_json,'$.direction.operation')='steer')";
// A steer without a fork_id addresses every branch of the run; one with a fork_id reaches that
// branch alone. Ordering by seq matters because the header tells the reader that newer updates
// win.
constexpr std::string_view kSteerUpdates =
    "SELECT seq,json_extract(payload_json,'$.direction.instruction') FROM supervisor_events WHERE run_id=?1 AND "
    "seq<=?2 AND kind='user_command_accepted' AND json_extract(payload_json,'$.direction.operation')='steer' AND "
    "(json_extract(payload_json,'$.direction.fork_id') IS NULL OR json_extract(payload_json,'$.direction.fork_id')=?3) "
    "ORDER BY seq";
constexpr std::string_view kUpdatesHeader =
    "\n\nAccepted user updates for this task (in order; newer updates resolve conflicts). Keep your assigned branch "
    "role and project scope. These requirements are already included in this launch:\n";

constexpr std::string_view kInvalidations =
    "SELECT seq,payload_json FROM supervisor_events WHERE run_id=?1 AND fork_id=?2\n"
    "        AND kind='flow_stage_invalidated' AND json_extract(payload_json,'$.dispatch_id')=?3 ORDER BY seq LIMIT 2";
// A stage may be invalidated only by a retry request on the source branch that carries
// context_version 1, the same version load_revision_prompt accepts.
constexpr std::string_view kSourceRevision =
    "SELECT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 AND fork_id=?2\n"
    "        AND seq=?3 AND kind='branch_retry_requested' AND json_extract(payload_json,'$.context_version')=1)";
// Walks the dependencies upward from ?2 and asks whether ?3 is a direct or indirect source. UNION
// drops ids already found, so the recursion ends even if the stored edges form a cycle; UNION ALL
// would not.
constexpr std::string_view kAncestry =
    "WITH RECURSIVE parents(id) AS (\n"
    "        SELECT source_fork_id FROM supervisor_flow_dependencies WHERE run_id=?1 AND fork_id=?2\n"
    "        UNION SELECT d.source_fork_id FROM supervisor_flow_dependencies d JOIN parents p ON p.id=d.fork_id WHERE "
    "d.run_id=?1)\n"
    "        SELECT EXISTS(SELECT 1 FROM parents WHERE id=?3)";

}  // namespace

// Fails when the run's accumulated steers exceed a limit, and otherwise changes nothing. It
// measures what is already stored in the events table, whichever branches the steers address.
DbResult<void> check_direction_history_bounds(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kDirectionHistory, run_id); !ok) return ok;
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  // An aggregate without GROUP BY yields a row even for an unknown run, so having none is an error
  // and not an empty history.
  if (!*row) return std::unexpected(no_row_error());
  auto bytes = statement.required_int64(0);
  auto count = statement.required_int64(1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > kMaxSteerDirections || *bytes > kMaxSteerBytes)
    return std::unexpected(SessionDbError::schema(
        "task direction history exceeds 64 KiB or 256 updates; new direction was not accepted"));
  return {};
}

// Appends the reason of the attempt's revision receipt to the base prompt. The base comes back
// unchanged when the run has no registered flow graph, the attempt has no receipt, or the receipt
// carries no context_version. A receipt that does carry one must be well formed, and anything
// wrong with it is an error, so a requested revision is not dropped silently.
DbResult<std::string> load_revision_prompt(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                           std::string_view dispatch_id, std::string_view base_prompt,
                                           FlowRegistrationMemo* memo) {
  auto registered = verify_flow_graph_registration(db, run_id, memo);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!*registered) return std::string(base_prompt);

  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kRevisionReceipts, run_id, fork_id, dispatch_id); !ok)
    return std::unexpected(ok.error());
  auto receipts = collect_text_rows(statement);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  if (receipts->size() > 1) return std::unexpected(flow_dependency_error("revision prompt has conflicting receipts"));
  if (receipts->empty()) return std::string(base_prompt);

  auto payload = vorlith_core::record::from_text<nlohmann::json>(receipts->front());
  if (!payload) return std::unexpected(revision_receipt_error(payload.error()));
  if (!payload->is_object() || !payload->contains("context_version")) return std::string(base_prompt);
  const auto& version = (*payload)["context_version"];
  // The integer test is needed as well as the comparison, because the JSON library compares
  // numbers by value and 1.0 would otherwise equal 1.
  if (!version.is_number_integer() || version != 1)
    return std::unexpected(flow_dependency_error("unknown revision prompt version"));
  auto reason = payload->find("reason");
  if (reason == payload->end() || !reason->is_string())
    return std::unexpected(flow_dependency_error("revision reason is missing"));
  auto bounded = bounded_action_text(reason->get_ref<const std::string&>());
  if (!bounded) return std::unexpected(std::move(bounded.error()));
  std::string out(base_prompt);
  out += "\n\nRevision request for this attempt:\n";
  out += *bounded;
  return out;
}

// Builds the prompt a launch really gets: the written prompt, then the steers for this branch up
// to and including through_seq. Steers accepted later stay out, so composing again with the same
// boundary selects the same events.
DbResult<std::string> compose_effective_launch_prompt(sqlite3* db, std::string_view run_id, std::string_view fork_id,
                                                      std::string_view launch_prompt, std::int64_t through_seq) {
  // Zero means no boundary was frozen, so there is nothing to look up or append.
  if (through_seq == 0) return std::string(launch_prompt);
  auto exists = query_bool(db, kBoundaryExists, run_id, through_seq);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (through_seq < 0 || !*exists)
    return std::unexpected(SessionDbError::integrity("launch requirement boundary is invalid"));
  // This covers the whole run, including steers past the boundary or for other branches, and runs
  // before any instruction text is loaded.
  if (auto ok = check_direction_history_bounds(db, run_id); !ok) return std::unexpected(ok.error());

  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kSteerUpdates, run_id, through_seq, fork_id); !ok)
    return std::unexpected(ok.error());
  auto updates = collect_seq_text_rows(statement);
  if (!updates) return std::unexpected(std::move(updates.error()));
  // The boundary event may address another branch, so a valid boundary can still leave this one
  // without updates. The header is then left out too.
  if (updates->empty()) return std::string(launch_prompt);
  // One allocation for the whole prompt: it may be most of 128 KiB.
  std::size_t size = launch_prompt.size() + kUpdatesHeader.size();
  // The 32 spare bytes cover the fixed text and the number: 8 for the heading, 2 for the colon and
  // newline, 1 for the closing newline and at most 19 digits, 30 in all.
  for (const auto& [seq, instruction] : *updates) size += instruction.size() + 32;
  std::string out;
  out.reserve(size);
  out += launch_prompt;
  out += kUpdatesHeader;
  for (const auto& [seq, instruction] : *updates) {
    out += "\nUpdate ";
    out += std::to_string(seq);
    out += ":\n";
    out += instruction;
    out += "\n";
  }
  if (out.size() > kMaxLaunchPromptBytes)
    return std::unexpected(SessionDbError::schema("effective launch prompt exceeds 128 KiB"));
  return out;
}

// Derives the id from its three inputs alone, so the same attempt yields the same id and
// load_stage_invalidation can recompute it. The ids are encoded as JSON strings before hashing,
// which keeps a comma or quote inside one from making two different triples look alike.
std::string flow_rebuild_job_id(std::string_view run_id, std::string_view fork_id, std::int64_t attempt) {
  std::string key = "[";
  vorlith_core::json::append_string(key, run_id);
  key += ",";
  vorlith_core::json::append_string(key, fork_id);
  key += ",";
  key += std::to_string(attempt);
  key += "]";
  return "flow-rebuild-" + vorlith_core::sha256_hex(key);
}

// Returns the invalidation recorded for this attempt, or nullopt when there is none. A record that
// is found is checked against the query arguments, the events and the dependency graph before it
// is handed out.
DbResult<std::optional<StageInvalidation>> load_stage_invalidation(sqlite3* db, std::string_view run_id,
                                                                   std::string_view fork_id,
                                                                   std::string_view dispatch_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kInvalidations, run_id, fork_id, dispatch_id); !ok)
    return std::unexpected(ok.error());
  auto rows = collect_seq_text_rows(statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() > 1) return std::unexpected(flow_dependency_error("multiple invalidations for one attempt"));
  if (rows->empty()) return std::nullopt;
  auto& [seq, payload] = rows->front();
  auto record = vorlith_core::record::from_text<Invalidation>(payload);
  if (!record) return std::unexpected(flow_dependency_error("invalid stage revision"));

  auto source = query_bool(db, kSourceRevision, run_id, record->source_fork_id, record->source_revision_seq);
  if (!source) return std::unexpected(std::move(source.error()));
  auto upstream = query_bool(db, kAncestry, run_id, fork_id, record->source_fork_id);
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  // The payload must repeat the identity it was looked up by, and its action_id must match the
  // derived job id. The cause must also come first: with the invalidation at seq 40, a source
  // revision at 39 passes and one at 40 is refused.
  if (record->schema_version != 1 || record->run_id != run_id || record->fork_id != fork_id ||
      record->dispatch_id != dispatch_id || record->attempt < 1 ||
      record->action_id != flow_rebuild_job_id(run_id, fork_id, record->attempt) || !*source || !*upstream ||
      record->source_revision_seq >= seq)
    return std::unexpected(flow_dependency_error("stage revision identity changed"));
  return StageInvalidation{seq, std::move(*record)};
}

}  // namespace vorlith_supervisor
