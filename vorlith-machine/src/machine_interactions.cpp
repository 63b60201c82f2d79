/*
 * Carries a recorded interaction through the rest of its life: it is listed, answered, handed over
 * for sending and settled. A row moves from pending to answered to sent, and from any of these
 * open states to resolved or stale; an answered row whose answer is gone returns to pending. Plain
 * answers are stored in the row, while secret ones live in the answer vault under the interaction
 * id, with just a flag in the row. Loading a row checks it against its request fingerprint. Where
 * both locks are needed, the connection is locked before the vault.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_interactions.hpp"

#include <sqlite3.h>

#include <array>
#include <map>
#include <tuple>
#include <atomic>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

namespace vorlith_machine::machine_interactions {

using namespace vorlith_persistence::session_db;
using machine_attempts::machine_dispatch_error;
using nlohmann::json;

namespace {

// Yields 0 or 1 for an existing run. A missing run gives no row, which query_int reports as an
// error and not as false.
constexpr std::string_view kSameWorkspace = "SELECT workspace_id=?2 FROM ensemble_runs WHERE id=?1";
// Unlike the recorder's lookup, this one sees open rows only, so a request that is already settled
// is not settled again.
constexpr std::string_view kOpenByRequest =
    "SELECT id FROM machine_interactions WHERE dispatch_id=?1 AND host_generation=?2 AND request_id_json=?3 AND "
    "state IN ('pending','answered','sent')";
constexpr std::string_view kResolve = "UPDATE machine_interactions SET state='resolved',updated_at=?2 WHERE id=?1";
// Must select the same rows as kStaleGeneration: the ids found here decide which vault entries are
// dropped once the update has run.
constexpr std::string_view kOpenOfGeneration =
    "SELECT id FROM machine_interactions WHERE dispatch_id=?1 AND host_generation=?2 AND state IN "
    "('pending','answered','sent')";
constexpr std::string_view kStaleGeneration =
    "UPDATE machine_interactions SET state='stale',updated_at=?3 WHERE dispatch_id=?1 AND host_generation=?2 AND "
    "state IN ('pending','answered','sent')";
// Does not look at the host generation, so open rows of this turn from any generation are matched.
// Keep the conditions equal to those of kStaleTurn.
constexpr std::string_view kOpenOfTurn =
    "SELECT id FROM machine_interactions WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3 AND state IN "
    "('pending','answered','sent') ORDER BY id";
constexpr std::string_view kStaleTurn =
    "UPDATE machine_interactions SET state='stale',updated_at=?4 WHERE dispatch_id=?1 AND thread_id=?2 AND "
    "turn_id=?3 AND state IN ('pending','answered','sent')";
// Answers are handed over oldest request first; the id settles the order of rows with the same
// created_at.
constexpr std::string_view kOldestAnswered =
    "SELECT id FROM machine_interactions WHERE dispatch_id=?1 AND "
    "host_generation=?2 AND state='answered' "
    "ORDER BY created_at,id LIMIT 1";
// Clears the nonce and the secret flag along with the state, so the next answer starts afresh and
// may come with a new nonce.
constexpr std::string_view kBackToPending =
    "UPDATE machine_interactions SET "
    "state='pending',answer_nonce=NULL,contains_secret=0,updated_at=?2 WHERE "
    "id=?1";
constexpr std::string_view kMarkSent = "UPDATE machine_interactions SET state='sent',updated_at=?2 WHERE id=?1";
constexpr std::string_view kCountOpen =
    "SELECT COUNT(*) FROM machine_interactions WHERE state IN ('pending','answered','sent')";
// The cast to BLOB makes length count bytes instead of characters: "é" counts as 2, not 1. The
// inner COALESCE covers a row without context, the outer one a table with no open rows, where SUM
// gives NULL.
constexpr std::string_view kOpenBytes =
    "SELECT COALESCE(SUM(length(CAST(params_json AS BLOB))+COALESCE(length(CAST(context_json AS BLOB)),0)),0) FROM "
    "machine_interactions WHERE state IN ('pending','answered','sent')";

#if defined(VORLITH_TEST_SEAMS)
// Called between the commit of a secret answer and its storing in the vault; null means no hook.
std::atomic<void (*)()> answer_vault_seam{nullptr};
#endif

using journal_sql::failed;
using journal_sql::refused;

// Steps the statement once and ignores any row it returns, which suits the updates and inserts it
// is used for.
template <class... Values>
DbResult<void> execute(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok) return ok;
  auto done = statement.step();
  if (!done) return failed<void>(std::move(done.error()));
  return {};
}

// Reads the first column of the first row. A query without a row is an error here, so the SQL must
// produce one, as COUNT and the COALESCE around SUM do.
template <class... Values>
DbResult<std::int64_t> query_int(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok)
    return failed<std::int64_t>(std::move(ok.error()));
  auto row = statement.step();
  if (!row) return failed<std::int64_t>(std::move(row.error()));
  if (!*row) return failed<std::int64_t>(no_row_error());
  return statement.required_int64(0);
}

template <class... Values>
DbResult<bool> query_bool(sqlite3* db, std::string_view sql, const Values&... values) {
  auto value = query_int(db, sql, values...);
  if (!value) return failed<bool>(std::move(value.error()));
  return *value != 0;
}

template <class... Values>
DbResult<std::vector<std::string>> query_ids(sqlite3* db, std::string_view sql, const Values&... values) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok)
    return failed<std::vector<std::string>>(std::move(ok.error()));
  return collect_text_rows(statement);
}

// Drops the parser's error, because each caller refuses with a message that names the column at
// fault.
std::optional<json> parse_stored(std::string_view text) {
  auto value = vorlith_core::record::from_text<json>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// Ids without a vault entry may be passed too, since callers do not sort out which answers were
// secret. Call it only after the rows have left the open states: if that change were rolled back
// later, a secret still waiting to be sent would be lost.
void forget_answers(const SessionDb& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  auto vault = db.answer_vault()->lock();
  for (const auto& id : ids) vault->erase(id);
}

// These names are also written out in the SQL texts above, so a renamed state has to change in
// both places.
std::string_view as_str(MachineInteractionState state) {
  switch (state) {
    case MachineInteractionState::pending: return "pending";
    case MachineInteractionState::answered: return "answered";
    case MachineInteractionState::sent: return "sent";
    case MachineInteractionState::resolved: return "resolved";
    case MachineInteractionState::stale: return "stale";
  }
  // Reached only by a value outside the enumerators.
  return "pending";
}

// Compares through as_str, so the two directions cannot drift apart. A new state must be added to
// this list as well, or rows that carry it are refused on loading.
std::optional<MachineInteractionState> parse_interaction_state(std::string_view text) {
  for (auto state : {MachineInteractionState::pending, MachineInteractionState::answered,
                     MachineInteractionState::sent, MachineInteractionState::resolved, MachineInteractionState::stale})
    if (as_str(state) == text) return state;
  return std::nullopt;
}

namespace {

// Writes into `text` the compact text of [method, params] or [method,
// params, context] as dump_compact writes that array, a member at a time so
// the params are never copied into an array; with the lengths the params
// and the context took in it.
void write_request_text(std::string& text, std::string_view method, const json& params, const json* context,
                        machine_interaction::RequestSizes& sizes) {
  // The buffer may hold the previous row's text. With method "m" and params {"a":1} the result is
  // ["m",{"a":1}] and sizes.params is 7; without a context, sizes.context is left as it was.
  text.clear();
  text.push_back('[');
  // Goes through a JSON value so that quotes and control characters in the method are escaped.
  vorlith_core::json::append_compact(text, json(std::string(method)));
  text.push_back(',');
  std::size_t at = text.size();
  vorlith_core::json::append_compact(text, params);
  sizes.params = text.size() - at;
  if (context) {
    text.push_back(',');
    at = text.size();
    vorlith_core::json::append_compact(text, *context);
    sizes.context = text.size() - at;
  }
  text.push_back(']');
}

}  // namespace

// The recorder stores this hash and load_with computes it again from the same writer, so a change
// of layout would make the rows already stored fail to load. A missing context and a JSON null
// context differ: the first gives two members, the second a third member null.
std::string interaction_fingerprint(std::string_view method, const json& params, const json* context) {
  machine_interaction::RequestSizes sizes;
  std::string text;
  write_request_text(text, method, params, context, sizes);
  return vorlith_core::sha256_hex(text);
}

namespace {

// Reads and checks the row with `read`, a prepared kLoadInteraction
// statement; `scratch` holds the request's text while its fingerprint is
// checked, one buffer for every row a listing reads.
DbResult<InteractionRecord> load_with(Statement& read, std::string_view id, std::string& scratch) {
  // Refusals stand for stored content that does not hold together, failures for the database
  // itself. A row is returned only when its state, its JSON columns and its fingerprint have all
  // passed.
  InteractionRecord record;
  {
    // Lets one prepared statement serve row after row; the previous id's result has to be given up
    // before the next bind.
    read.reset();
    if (auto ok = read.bind(id); !ok) return failed<InteractionRecord>(std::move(ok.error()));
    auto row = read.step();
    if (!row) return failed<InteractionRecord>(std::move(row.error()));
    if (!*row) return failed<InteractionRecord>(no_row_error());
    Row columns(read);
    record.id = columns.expect<std::string>(0, "id");
    record.dispatch_id = columns.expect<std::string>(1, "dispatch_id");
    record.host_generation = columns.expect<std::string>(2, "host_generation");
    record.thread_id = columns.expect<std::string>(3, "thread_id");
    record.turn_id = columns.expect<std::string>(4, "turn_id");
    record.request_id_json = columns.expect<std::string>(5, "request_id_json");
    record.method = columns.expect<std::string>(6, "method");
    record.params_json = columns.expect<std::string>(7, "params_json");
    record.request_sha256 = columns.expect<std::string>(8, "request_sha256");
    const auto state = columns.expect<std::string>(9, "state");
    record.answer_nonce = columns.expect<std::optional<std::string>>(10, "answer_nonce");
    record.response_json = columns.expect<std::optional<std::string>>(11, "response_json");
    record.contains_secret = columns.expect<std::int64_t>(12, "contains_secret") != 0;
    record.context_json = columns.expect<std::optional<std::string>>(13, "context_json");
    // A column that did not read as expected is reported here, before the state text or any of the
    // record's fields is relied on.
    if (auto error = columns.take_error()) return failed<InteractionRecord>(std::move(*error));
    auto parsed_state = parse_interaction_state(state);
    if (!parsed_state) return refused<InteractionRecord>("invalid interaction state");
    record.state = *parsed_state;
  }
  auto params = parse_stored(record.params_json);
  if (!params) return refused<InteractionRecord>("invalid interaction request");
  record.params = std::move(*params);
  if (record.context_json) {
    auto context = parse_stored(*record.context_json);
    if (!context) return refused<InteractionRecord>("invalid interaction context");
    record.context = std::move(*context);
  }
  const json* context = record.context ? &*record.context : nullptr;
  // Hashes the parsed values written out again, not the stored text, so {"a": 1} and {"a":1} give
  // the same fingerprint while a changed value does not. The same pass fills record.sizes, which
  // the listing hands to the parser.
  write_request_text(scratch, record.method, record.params, context, record.sizes);
  if (vorlith_core::sha256_hex(scratch) != record.request_sha256)
    return refused<InteractionRecord>("interaction request fingerprint changed");
  auto request_id = parse_stored(record.request_id_json);
  if (!request_id) return refused<InteractionRecord>("invalid interaction request id");
  record.request_id = std::move(*request_id);
  if (record.response_json) {
    auto response = parse_stored(*record.response_json);
    if (!response) return refused<InteractionRecord>("invalid stored interaction response");
    record.response = std::move(*response);
  }
  return record;
}

}  // namespace

// For a single row; a caller with many rows should share the statement and the buffer through
// load_with, as the listing does.
DbResult<InteractionRecord> load_machine_interaction(sqlite3* db, std::string_view id) {
  Statement read;
  if (auto ok = read.prepare(db, statements::kLoadInteraction); !ok)
    return failed<InteractionRecord>(std::move(ok.error()));
  std::string scratch;
  return load_with(read, id, scratch);
}

// Decides whether a request of this turn may still be recorded, answered or handed over. Refusal
// means the work has ended or was cancelled, failure means the database could not tell.
DbResult<void> machine_interaction_active(sqlite3* db, const MachineAttempt& attempt, std::string_view thread_id,
                                          std::string_view turn_id) {
  constexpr std::string_view kInactive = "interaction execution is no longer active";
  if (attempt.phase != MachineAttemptPhase::running) return refused<void>(kInactive);
  // Both ids of the attempt must be set and equal. An attempt that has no turn id yet falls
  // through to the descendant lookup.
  const bool own_turn = attempt.thread_id && *attempt.thread_id == thread_id && attempt.turn_id &&
                        *attempt.turn_id == turn_id;
  if (!own_turn) {
    auto descendant = machine_attempts::dispatch_has_native_turn(db, attempt, thread_id, turn_id, true);
    if (!descendant) return failed<void>(std::move(descendant.error()));
    if (!*descendant) return refused<void>(kInactive);
  }
  // Applies to descendants too: once the attempt's own turn has a status, requests from its child
  // turns are refused as well.
  if (attempt.turn_status) return refused<void>(kInactive);
  auto served = query_bool(db, statements::kDispatchServed, attempt.payload.run_id, attempt.payload.dispatch_id);
  if (!served) return failed<void>(std::move(served.error()));
  if (!*served) return refused<void>("interaction task was cancelled");
  return {};
}

// Counts over all dispatches, not just one. The recorder reads it inside its transaction, so the
// count still holds when the row is inserted.
DbResult<std::int64_t> count_open_interactions(sqlite3* db) { return query_int(db, kCountOpen); }

DbResult<std::int64_t> open_interactions_bytes(sqlite3* db) { return query_int(db, kOpenBytes); }

// Works on the caller's connection and opens no transaction of its own. The ids are returned
// because vault entries are not erased here; that is left until the change is final.
DbResult<std::vector<std::string>> stale_turn_interactions(sqlite3* db, std::string_view dispatch_id,
                                                           std::string_view thread_id, std::string_view turn_id) {
  // The ids must be read before the update, since afterwards the rows no longer match the open
  // states.
  auto ids = query_ids(db, kOpenOfTurn, dispatch_id, thread_id, turn_id);
  // With nothing open there is no write, and the fork is not resumed either.
  if (!ids || ids->empty()) return ids;
  const std::int64_t now = unix_time_ms();
  if (auto ok = execute(db, kStaleTurn, dispatch_id, thread_id, turn_id, now); !ok)
    return failed<std::vector<std::string>>(std::move(ok.error()));
  if (auto ok = vorlith_supervisor::resume_waiting_dispatch_fork(db, dispatch_id, now); !ok)
    return failed<std::vector<std::string>>(std::move(ok.error()));
  return ids;
}

// One unreadable row, or a launch that is not current, fails the whole listing; a turn that is
// merely no longer active just drops its rows. The connection stays locked until the list is
// complete.
DbResult<std::vector<InteractionListing>> list_machine_interactions(const SessionDb& db,
                                                                    std::optional<std::string_view> workspace_id) {
  using Listing = std::vector<InteractionListing>;
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  auto ids = query_ids(c, statements::kOpenInteractionIds, workspace_id);
  if (!ids) return failed<Listing>(std::move(ids.error()));
  Listing out;
  out.reserve(ids->size());
  // Every row is read under the one lock, so what one row established for
  // its dispatch (its launch, its place, whether a turn can be answered)
  // holds for the next row of that dispatch.
  struct Place {
    std::string workspace_id, workspace_name, fork_label;
  };
  // Keyed by dispatch and generation, because the launch is verified for that pair. Three rows of
  // one turn cost three loads but a single launch check, activity check and place lookup.
  std::map<std::pair<std::string, std::string>, MachineAttempt> attempts;
  std::map<std::string, Place> places;
  std::map<std::tuple<std::string, std::string, std::string>, bool> answerable;
  Statement read;
  if (auto ok = read.prepare(c, statements::kLoadInteraction); !ok)
    return failed<Listing>(std::move(ok.error()));
  std::string scratch;
  for (const auto& id : *ids) {
    auto record = load_with(read, id, scratch);
    if (!record) return failed<Listing>(std::move(record.error()));
    auto launch_key = std::make_pair(record->dispatch_id, record->host_generation);
    auto known = attempts.find(launch_key);
    if (known == attempts.end()) {
      auto attempt = vorlith_supervisor::verify_native_launch_current(c, record->dispatch_id, record->host_generation);
      if (!attempt) return failed<Listing>(std::move(attempt.error()));
      // The key is moved into the map here; the turn key below is built from the record, which
      // still owns its strings.
      known = attempts.emplace(std::move(launch_key), std::move(*attempt)).first;
    }
    const MachineAttempt& attempt = known->second;
    auto turn_key = std::make_tuple(record->dispatch_id, record->thread_id, record->turn_id);
    auto active = answerable.find(turn_key);
    if (active == answerable.end())
      active = answerable
                   .emplace(std::move(turn_key),
                            static_cast<bool>(machine_interaction_active(c, attempt, record->thread_id, record->turn_id)))
                   .first;
    // No longer answerable: left out, not an error of the listing.
    if (!active->second) continue;
    // The sizes come from the fingerprint's text: the row's bounds are
    // checked again (a row of an older host, or one changed on disk, need
    // not keep them) without walking its params once more.
    auto request = machine_interaction::parse_interaction_request(
        record->method, std::move(record->params), record->context ? &*record->context : nullptr, record->sizes);
    // The params were moved into the parser, so from here on the listing takes its content from
    // request and not from record->params.
    if (!request) return refused<Listing>(request.error());
    auto place = places.find(record->dispatch_id);
    if (place == places.end()) {
      Statement read;
      if (auto ok = prepare_bound(read, c, statements::kInteractionListingPlace, attempt.payload.run_id,
                                  attempt.payload.fork_id);
          !ok)
        return failed<Listing>(std::move(ok.error()));
      auto row = read.step();
      if (!row) return failed<Listing>(std::move(row.error()));
      if (!*row) return failed<Listing>(no_row_error());
      Row columns(read);
      Place found{columns.expect<std::string>(0, "workspace_id"), columns.expect<std::string>(1, "name"),
                  columns.expect<std::string>(2, "label")};
      if (auto error = columns.take_error()) return failed<Listing>(std::move(*error));
      place = places.emplace(record->dispatch_id, std::move(found)).first;
    }
    InteractionListing listing;
    listing.workspace_id = place->second.workspace_id;
    listing.workspace_name = place->second.workspace_name;
    listing.fork_label = place->second.fork_label;
    // True when the request comes from a thread other than the attempt's own, for example thread
    // "t2" under an attempt on "t1", and also while the attempt has no thread id.
    listing.native_child = !attempt.thread_id || *attempt.thread_id != record->thread_id;
    listing.id = std::move(record->id);
    listing.run_id = attempt.payload.run_id;
    listing.fork_id = attempt.payload.fork_id;
    // Moved only now, because the dispatch id served as the key for the lookups above.
    listing.dispatch_id = std::move(record->dispatch_id);
    listing.request_sha256 = std::move(record->request_sha256);
    listing.state = record->state;
    listing.kind = request->kind;
    listing.choices = std::move(request->choices);
    listing.questions = std::move(request->questions);
    listing.reason = std::move(request->reason);
    listing.command = std::move(request->command);
    listing.cwd = std::move(request->cwd);
    listing.file_changes = std::move(request->file_changes);
    listing.scope = std::move(request->scope);
    out.push_back(std::move(listing));
  }
  return out;
}

// Accepts the first valid answer to a pending request. The nonce identifies one submission, so a
// caller that did not learn the outcome can send the same answer with the same nonce again and get
// success without a second write.
DbResult<void> answer_machine_interaction(const SessionDb& db, std::string_view workspace_id,
                                          std::string_view interaction_id, std::string_view request_sha256,
                                          std::string_view nonce, const InteractionAnswer& answer) {
  if (nonce.empty() || nonce.size() > kMaxAnswerNonceBytes) return refused<void>("invalid answer identity");
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  // Declared before the transaction so that it is held through the commit
  // and released only after the secret is stored.
  std::optional<decltype(db.answer_vault()->lock())> vault;
  std::optional<json> secret;
  auto done = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
    auto record = load_machine_interaction(c, interaction_id);
    if (!record) return failed<TransactionEnd>(std::move(record.error()));
    auto attempt = vorlith_supervisor::verify_native_launch_current(c, record->dispatch_id, record->host_generation);
    if (!attempt) return failed<TransactionEnd>(std::move(attempt.error()));
    auto same_workspace = query_bool(c, kSameWorkspace, attempt->payload.run_id, workspace_id);
    if (!same_workspace) return failed<TransactionEnd>(std::move(same_workspace.error()));
    // The hash ties the answer to the exact request that was listed, so an answer meant for other
    // content is not applied.
    if (!*same_workspace || request_sha256 != record->request_sha256)
      return refused<TransactionEnd>("interaction workspace or request changed");
    if (auto active = machine_interaction_active(c, *attempt, record->thread_id, record->turn_id); !active)
      return failed<TransactionEnd>(std::move(active.error()));
    auto request = machine_interaction::parse_interaction_request(record->method, record->params,
                                                                  record->context ? &*record->context : nullptr);
    if (!request) return refused<TransactionEnd>(request.error());
    // Checked before the state is looked at, because a repeated submission is compared by its
    // validated response as well.
    auto validated = machine_interaction::validate_interaction_answer(*request, answer);
    if (!validated) return refused<TransactionEnd>(validated.error());

    // Taken while the connection is already locked, as when resolve_machine_interaction calls
    // forget_answers; the opposite order elsewhere could deadlock. Holding it past the commit
    // keeps take_answered_interaction from finding an answered row without its secret and sending
    // it back to pending.
    vault.emplace(db.answer_vault()->lock());
    if (record->state == MachineInteractionState::pending) {
      std::optional<std::string> response_json;
      // A secret response leaves response_json empty, so the row records that there is an answer
      // but not its content.
      if (!validated->contains_secret) {
        auto text = vorlith_core::json::dump_compact_strict(validated->response);
        if (!text) return refused<TransactionEnd>("invalid interaction answer");
        response_json = std::move(*text);
      }
      if (auto ok = execute(c, statements::kAnswerInteraction, record->id, nonce, response_json,
                            validated->contains_secret, unix_time_ms());
          !ok)
        return failed<TransactionEnd>(std::move(ok.error()));
      auto event = machine_attempts::machine_event_details(c, *attempt, "machine_interaction_answered",
                                                           json{{"interaction_id", record->id}});
      if (!event) return failed<TransactionEnd>(std::move(event.error()));
      // Kept aside rather than put in the vault at once: if the commit fails, no entry is left for
      // a row that is still pending.
      if (validated->contains_secret) secret = std::move(validated->response);
      return TransactionEnd::Commit;
    }
    const bool taken = record->state == MachineInteractionState::answered ||
                       record->state == MachineInteractionState::sent;
    // After nonce "n1" was accepted with answer A, a repeat of "n1" with A succeeds; "n1" with B,
    // or "n2" with A, is refused. A secret that is no longer in the vault cannot be compared, so
    // its repeat is refused too.
    if (taken && record->answer_nonce && *record->answer_nonce == nonce) {
      const json* stored = nullptr;
      if (record->contains_secret) {
        auto entry = (*vault)->find(record->id);
        if (entry != (*vault)->end()) stored = &entry->second;
      } else if (record->response) {
        stored = &*record->response;
      }
      if (stored && *stored == validated->response) return TransactionEnd::Rollback;
    }
    return refused<TransactionEnd>("interaction was already answered or has expired");
  });
  if (!done) return done;
  // Set only when this call committed a secret answer; a repeat leaves the entry already in the
  // vault untouched.
  if (secret) {
#if defined(VORLITH_TEST_SEAMS)
    if (auto seam = answer_vault_seam.load()) seam();
#endif
    (**vault)[std::string(interaction_id)] = std::move(*secret);
  }
  return {};
}

// Hands over at most one answer per call, and an empty optional when there is nothing to send. The
// row is marked sent in the same transaction, so the next call moves on to the next answered row.
DbResult<std::optional<TakenAnswer>> take_answered_interaction(const SessionDb& db, std::string_view host_generation,
                                                               std::string_view dispatch_id) {
  std::optional<TakenAnswer> taken;
  auto done = machine_attempts::run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // Starts empty so that nothing carries over should the body run more than once.
        taken.reset();
        auto ids = query_ids(c, kOldestAnswered, dispatch_id, host_generation);
        if (!ids) return failed<TransactionEnd>(std::move(ids.error()));
        if (ids->empty()) return TransactionEnd::Rollback;
        auto record = load_machine_interaction(c, ids->front());
        if (!record) return failed<TransactionEnd>(std::move(record.error()));
        // If the turn has ended, the call fails and the row stays answered; making it stale is the
        // work of the stale functions.
        if (auto active = machine_interaction_active(c, attempt, record->thread_id, record->turn_id); !active)
          return failed<TransactionEnd>(std::move(active.error()));
        std::optional<json> answer;
        if (record->contains_secret) {
          // A copy; the entry stays until the interaction is settled.
          auto vault = db.answer_vault()->lock();
          if (auto it = vault->find(record->id); it != vault->end()) answer = it->second;
        } else {
          answer = record->response;
        }
        // Without its answer the interaction goes back to the user.
        const bool gone = !answer;
        // The state and its event commit together. A row sent back to pending can be answered
        // again, and this call then returns empty, even if other answered rows are waiting.
        if (auto ok = execute(c, gone ? kBackToPending : kMarkSent, record->id, unix_time_ms()); !ok)
          return failed<TransactionEnd>(std::move(ok.error()));
        const std::string_view kind =
            gone ? "machine_interaction_requires_reentry" : "machine_interaction_response_started";
        if (auto seq = machine_attempts::machine_event_details(c, attempt, kind, json{{"interaction_id", record->id}});
            !seq)
          return failed<TransactionEnd>(std::move(seq.error()));
        if (gone) return TransactionEnd::Commit;
        taken.emplace(TakenAnswer{record->id, record->method, record->request_id, record->params, std::move(*answer)});
        return TransactionEnd::Commit;
      });
  // An answer collected before a failed commit is not given out, since its row has not been marked
  // sent.
  if (!done) return failed<std::optional<TakenAnswer>>(std::move(done.error()));
  return taken;
}

// Settles the request from any open state, so one that was never answered here is closed as well.
// If no open row has this id, nothing is written and the call succeeds.
DbResult<void> resolve_machine_interaction(const SessionDb& db, std::string_view dispatch_id,
                                           std::string_view host_generation, const json& request_id) {
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  std::optional<std::string> resolved;
  auto done = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
    auto attempt = vorlith_supervisor::verify_native_launch_current(c, dispatch_id, host_generation);
    if (!attempt) return failed<TransactionEnd>(std::move(attempt.error()));
    // The recorder stores the id in the host's one compact layout.
    auto request_text = vorlith_core::json::dump_compact_strict(request_id);
    if (!request_text) return refused<TransactionEnd>("invalid interaction request id");
    auto ids = query_ids(c, kOpenByRequest, dispatch_id, host_generation, *request_text);
    if (!ids) return failed<TransactionEnd>(std::move(ids.error()));
    if (ids->empty()) return TransactionEnd::Rollback;
    const std::string& id = ids->front();
    if (auto ok = execute(c, kResolve, id, unix_time_ms()); !ok) return failed<TransactionEnd>(std::move(ok.error()));
    auto event = machine_attempts::machine_event_details(c, *attempt, "machine_interaction_resolved",
                                                         json{{"interaction_id", id}});
    if (!event) return failed<TransactionEnd>(std::move(event.error()));
    // Part of the same transaction, so the fork is not left waiting on a request that is already
    // resolved.
    if (auto ok = vorlith_supervisor::resume_waiting_dispatch_fork(c, dispatch_id, unix_time_ms()); !ok)
      return failed<TransactionEnd>(std::move(ok.error()));
    resolved = id;
    return TransactionEnd::Commit;
  });
  if (!done) return done;
  // Runs after the commit. Had the transaction failed, the row would still be open and might need
  // its secret.
  if (resolved) forget_answers(db, {*resolved});
  return {};
}

// Closes whatever a host generation left open. It does not verify the launch, so it also works for
// a generation that is no longer current, and it writes no event and does not resume the fork.
DbResult<void> stale_generation_interactions(const SessionDb& db, std::string_view dispatch_id,
                                             std::string_view host_generation) {
  // Held across both statements, so no other user of this connection can add or settle a row
  // between reading the ids and updating them.
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  auto ids = query_ids(c, kOpenOfGeneration, dispatch_id, host_generation);
  if (!ids) return failed<void>(std::move(ids.error()));
  // On failure the vault is left alone, because the rows may still be open.
  if (auto ok = execute(c, kStaleGeneration, dispatch_id, host_generation, unix_time_ms()); !ok) return ok;
  forget_answers(db, *ids);
  return {};
}

#if defined(VORLITH_TEST_SEAMS)
// The pointer is atomic, so a test may set it while another thread is answering; null removes the
// hook.
void set_answer_vault_seam_for_tests(void (*seam)()) { answer_vault_seam.store(seam); }
#endif

}  // namespace vorlith_machine::machine_interactions
