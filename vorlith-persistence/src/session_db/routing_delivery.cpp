/*
 * Takes a prompt from one tile to another through rows of routing_deliveries: a row is enqueued as
 * pending, claimed under a timed lease, stamped when its dispatch begins, and settled by a finish.
 * The stamp, dispatch_started_at, is the dividing point: before it a delivery may still be
 * retried, held, failed or cancelled, after it a finish can just confirm it or mark it uncertain.
 * The four state-changing calls check their arguments first, then take the connection lock and do
 * their reads and writes in one immediate transaction. Helpers that take a raw sqlite3* do no
 * locking, so they can run inside that transaction. The optional now_ms replaces the system clock
 * for all the times a call compares or writes.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_persistence/session_db/routing_delivery.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "profile/text.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

namespace vorlith_persistence::session_db {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The 27 columns in table order; routing_delivery_from_row reads them so.
constexpr std::string_view kColumns =
    "id, workspace_id, connection_id, flow_run_id, source_tile_id, source_incarnation, source_output_revision, "
    "source_digest, target_tile_id, target_incarnation, target_agent_type, target_sequence, logical_round, "
    "idempotency_key, payload_text, payload_digest, status, attempts, available_at, lease_owner, lease_until, "
    "dispatch_started_at, acked_at, receipt_json, error_text, created_at, updated_at";

// The values list_routing_deliveries accepts as a filter. A status added to the table has to be
// added here too, or listing by it is refused as invalid.
constexpr std::string_view kStatuses[] = {"pending", "leased", "delivered", "held", "uncertain", "failed",
                                          "cancelled"};

// Used when an argument or the state of a delivery rules a call out; a clash with what is stored,
// such as a digest that no longer matches, is reported as integrity instead.
SessionDbError schema(std::string_view text) { return SessionDbError::schema(std::string(text)); }

// Callers pass checked, non-negative durations (a day at most).
std::int64_t saturating_add(std::int64_t now, std::int64_t delta) {
  // Signed overflow is undefined in C++, so the builtin detects it: a now five below the maximum
  // plus a delta of 10 yields the maximum. A negative delta that overflowed would land there as
  // well, hence the precondition.
  std::int64_t sum = 0;
  return __builtin_add_overflow(now, delta, &sum) ? kInt64Max : sum;
}

// Identifiers are stored and compared as given; only their bounds are
// checked: at most `limit` bytes, not blank, no NUL.
bool passes_text_rule(std::string_view text, std::size_t limit) {
  // Trimming serves the blank test alone: " a " passes and keeps its spaces, "  " is refused. The
  // size comes first, so oversized text is turned away before it is scanned.
  return text.size() <= limit && !profile::text::trim_white_space(text).empty() &&
         text.find('\0') == std::string_view::npos;
}

// The label completes the message, as in "invalid routing delivery workspace id"; the offending
// text itself is left out of the error.
DbResult<void> check_text(std::string_view text, std::string_view label) {
  if (passes_text_rule(text, kRoutingTextLimit)) return {};
  return std::unexpected(SessionDbError::schema("invalid routing delivery " + std::string(label)));
}

// A SHA-256 digest is 32 bytes, so 64 hex digits. Both letter cases pass here, because enqueue
// lowers the digest before it stores or compares it.
bool is_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Gives the source digest one spelling. Without it, a repeated enqueue that sends "AB..." where
// the first sent "ab..." would be taken for a conflict on its idempotency key.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The index is the zero-based position in kColumns, so 6 means source_output_revision.
SessionDbError column_type_error(int index) {
  return SessionDbError::sqlite({SQLITE_MISMATCH, SQLITE_MISMATCH,
                                 "routing delivery column " + std::to_string(index) + " holds another type"});
}

// Reads the columns of the current row from left to right. Each text or integer call moves on by
// one column whether or not it succeeded, so the order of the calls is the mapping from column to
// field. The first column of the wrong type is remembered and turns the later reads into no-ops,
// which lets the caller test for failure once at the end. The statement is held by reference and
// must stay on its row meanwhile.
class RowReader {
 public:
  explicit RowReader(const Statement& statement) : statement_(statement) {}

  // For columns that must hold a value: NULL counts as a wrong type here.
  void text(std::string& out) {
    if (check(SQLITE_TEXT, false)) out = statement_.column_text(index_);
    ++index_;
  }
  // Chosen by overload when the field is optional. NULL is accepted and leaves the field as it
  // was, which for a fresh optional means no value.
  void text(std::optional<std::string>& out) {
    if (check(SQLITE_TEXT, true) && !statement_.column_is_null(index_)) out = statement_.column_text(index_);
    ++index_;
  }
  void integer(std::int64_t& out) {
    if (check(SQLITE_INTEGER, false)) out = statement_.column_int64(index_);
    ++index_;
  }
  // The NULL test matters because SQLite reads a NULL as the integer 0, which would turn a missing
  // lease_until or acked_at into a real-looking time.
  void integer(std::optional<std::int64_t>& out) {
    if (check(SQLITE_INTEGER, true) && !statement_.column_is_null(index_)) out = statement_.column_int64(index_);
    ++index_;
  }
  const std::optional<int>& failed_column() const { return failed_; }

 private:
  // SQLite can store a value of another type than the column declares and converts silently on
  // read, so the stored type is compared instead. It has to be asked for before the value is read,
  // since a conversion may change the answer.
  bool check(int type, bool nullable) {
    if (failed_) return false;
    int actual = statement_.column_type(index_);
    if (actual == type || (nullable && actual == SQLITE_NULL)) return true;
    failed_ = index_;
    return false;
  }

  const Statement& statement_;
  int index_ = 0;
  // Position of the first mismatch; check never overwrites it, as it returns early once this is
  // set.
  std::optional<int> failed_;
};

// Needs a statement standing on a row whose columns follow kColumns. Swapping two neighbouring
// reads of the same type would compile and pass the type check yet fill the wrong fields, so a
// change of columns must be made in kColumns, the load statement and here together.
DbResult<RoutingDeliveryRecord> routing_delivery_from_row(const Statement& statement) {
  RoutingDeliveryRecord r;
  RowReader row(statement);
  row.text(r.id);
  row.text(r.workspace_id);
  row.text(r.connection_id);
  row.text(r.flow_run_id);
  row.text(r.source_tile_id);
  row.text(r.source_incarnation);
  row.integer(r.source_output_revision);
  row.text(r.source_digest);
  row.text(r.target_tile_id);
  row.text(r.target_incarnation);
  row.text(r.target_agent_type);
  row.integer(r.target_sequence);
  row.integer(r.logical_round);
  row.text(r.idempotency_key);
  row.text(r.payload_text);
  row.text(r.payload_digest);
  row.text(r.status);
  row.integer(r.attempts);
  row.integer(r.available_at);
  row.text(r.lease_owner);
  row.integer(r.lease_until);
  row.integer(r.dispatch_started_at);
  row.integer(r.acked_at);
  row.text(r.receipt_json);
  row.text(r.error_text);
  row.integer(r.created_at);
  row.integer(r.updated_at);
  // A record with a mismatch is filled just up to that column, so it is dropped rather than
  // returned in part.
  if (row.failed_column()) return std::unexpected(column_type_error(*row.failed_column()));
  return r;
}

// The load statement spells the columns out.
static_assert(std::string_view(statements::kLoadRoutingDelivery).substr(7, kColumns.size()) == kColumns);

// Kept apart from load_with so that a claim can prepare the statement once and load many ids with
// it.
DbResult<void> prepare_load(Statement& statement, sqlite3* db) {
  return statement.prepare(db, statements::kLoadRoutingDelivery);
}

// Reads one row with a statement from prepare_load, leaving it reset for
// the next id.
DbResult<RoutingDeliveryRecord> load_with(Statement& statement, std::string_view delivery_id) {
  // The early returns are gathered in a lambda so that the reset below runs on every path, errors
  // included. The record holds its own strings, so it stays valid after the reset.
  auto read = [&]() -> DbResult<RoutingDeliveryRecord> {
    if (auto ok = statement.bind_text(1, delivery_id); !ok) return std::unexpected(ok.error());
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    // An unknown id is an error, so a caller never mistakes an empty record for a stored one.
    if (!*row) return std::unexpected(no_row_error());
    return routing_delivery_from_row(statement);
  };
  auto record = read();
  statement.reset();
  return record;
}

// One statement without result rows; the number of rows it changed.
template <class Bind>
DbResult<int> run(sqlite3* db, std::string_view sql, const Bind& bind) {
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = bind(statement); !ok) return std::unexpected(ok.error());
  if (auto step = statement.step(); !step) return std::unexpected(step.error());
  // SQLite keeps this count per connection for the latest insert, update or delete, so it is read
  // straight after the step, while the caller still holds the connection lock. An update that
  // matches no row gives 0, which is not an error here; the caller decides.
  return sqlite3_changes(db);
}

// The first column of the one row of `sql`.
template <class Bind>
DbResult<std::int64_t> single_integer(sqlite3* db, std::string_view sql, const Bind& bind) {
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = bind(statement); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  // No type check is made, and NULL would read as 0. That is why the queries passed in wrap MAX in
  // COALESCE: on an empty scope a bare MAX(...) + 1 is NULL and would come back as 0 instead of 1.
  return statement.column_int64(0);
}

// What the resulting NULL means depends on the SQL: "IS ?" matches rows that hold NULL, the list
// query treats it as no filter, and COALESCE in the finish update keeps the old value.
DbResult<void> bind_optional_text(Statement& s, int index, const std::optional<std::string_view>& value) {
  return value ? s.bind_text(index, *value) : s.bind_null(index);
}

// Compares what the caller of an enqueue supplied. The id, sequence, round, status, attempts and
// times are left out because they are assigned here or change later, so a repeat still matches
// once the delivery has been leased or delivered. The digests come as arguments because the
// request may spell its source digest in upper case and the payload digest is computed.
bool same_immutable_fields(const RoutingDeliveryRecord& stored, const NewRoutingDelivery& request,
                           std::string_view source_digest, std::string_view payload_digest) {
  return stored.workspace_id == request.workspace_id && stored.connection_id == request.connection_id &&
         stored.flow_run_id == request.flow_run_id && stored.source_tile_id == request.source_tile_id &&
         stored.source_incarnation == request.source_incarnation &&
         stored.source_output_revision == request.source_output_revision && stored.source_digest == source_digest &&
         stored.target_tile_id == request.target_tile_id && stored.target_incarnation == request.target_incarnation &&
         stored.target_agent_type == request.target_agent_type && stored.idempotency_key == request.idempotency_key &&
         stored.payload_text == request.payload_text && stored.payload_digest == payload_digest;
}

DbResult<void> check_new_delivery(const NewRoutingDelivery& d) {
  // The checks run in this order and stop at the first failure, so a request with several bad
  // fields reports the earliest one.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {d.workspace_id, "workspace id"},           {d.connection_id, "connection id"},
      {d.source_tile_id, "source tile id"},       {d.source_incarnation, "source incarnation"},
      {d.target_tile_id, "target tile id"},       {d.target_incarnation, "target incarnation"},
      {d.target_agent_type, "target agent type"}, {d.idempotency_key, "idempotency key"},
  };
  for (const auto& [text, label] : texts)
    if (auto ok = check_text(text, label); !ok) return ok;
  // A missing flow run is valid and forms a scope of its own, but one that is present must meet
  // the same rule as the other ids; an empty string does not stand for "none".
  if (d.flow_run_id)
    if (auto ok = check_text(*d.flow_run_id, "flow run id"); !ok) return ok;
  if (d.source_output_revision < 0) return std::unexpected(schema("source output revision cannot be negative"));
  if (!is_hex_digest(d.source_digest))
    return std::unexpected(schema("source digest must be a SHA-256 hex digest"));
  // The payload has its own limit in bytes, and text made up of white space alone is refused
  // because it would be an empty prompt.
  if (d.payload_text.size() > kRoutingPayloadLimit || profile::text::trim_white_space(d.payload_text).empty())
    return std::unexpected(schema("routing delivery payload is empty or too large"));
  return {};
}

// Argument checks of a finish, before any database access.
DbResult<void> check_finish(const RoutingDeliveryFinish& finish) {
  // Error and reason texts have their own size limit, separate from the one check_text applies to
  // ids.
  auto text_ok = [](std::string_view text, std::string_view label) -> DbResult<void> {
    if (text.size() <= kRoutingFinishTextLimit && !profile::text::trim_white_space(text).empty()) return {};
    return std::unexpected(SessionDbError::schema("routing delivery " + std::string(label) + " is empty or too large"));
  };
  using F = RoutingDeliveryFinish;
  // The last branch takes the outcomes that carry a reason instead of an error, held and
  // cancelled. A new outcome without a reason member fails to compile there, which points to the
  // place that needs a decision.
  return std::visit(
      [&](const auto& o) -> DbResult<void> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, F::Confirmed>) {
          // Just the size and JSON syntax can be judged at this point. Whether the receipt belongs
          // to this delivery needs the stored row, so verify_routing_receipt settles that inside
          // the transaction.
          if (o.receipt_json.empty() || o.receipt_json.size() > kRoutingReceiptLimit ||
              !nlohmann::json::accept(o.receipt_json))
            return std::unexpected(schema("routing delivery receipt is invalid or too large"));
          return {};
        } else if constexpr (std::is_same_v<T, F::PreDispatchRetry>) {
          // The upper bound keeps the later cast to a signed 64-bit value in range. A delay of 0
          // passes and sets available_at to now.
          if (o.delay_ms > kRoutingRetryDelayMaxMs)
            return std::unexpected(schema("routing delivery retry delay is out of range"));
          return text_ok(o.error, "retry error");
        } else if constexpr (std::is_same_v<T, F::Uncertain> || std::is_same_v<T, F::Failed>) {
          return text_ok(o.error, "finish error");
        } else {
          return text_ok(o.reason, "finish reason");
        }
      },
      finish.outcome);
}

// Shared by the two checks of a begin, the one on the loaded row and the one on the update count,
// so the caller sees one message whichever of them refuses.
constexpr std::string_view kLeaseOrFence = "routing delivery lease expired or dispatch already began";

}  // namespace

// Built from the id alone, so nothing extra is stored: id "ab12" gives "routing-delivery-ab12". A
// begin hands it out and verify_routing_receipt computes it again, so a changed prefix would
// reject receipts of deliveries already under way.
std::string routing_delivery_action_id(std::string_view delivery_id) {
  return "routing-delivery-" + std::string(delivery_id);
}

DbResult<void> verify_routing_receipt(const RoutingDeliveryRecord& delivery, std::string_view receipt_json) {
  auto receipt = vorlith_core::record::from_text<ConfirmedRoutingTerminalReceipt>(receipt_json);
  if (!receipt) return std::unexpected(schema("routing delivery receipt shape is invalid"));
  const auto& r = *receipt;
  // All the conditions must hold together. Both generations have to equal the incarnation the
  // delivery was addressed to: with a target of "g1", a receipt whose result_generation is "g2" is
  // refused even if its status is "completed", because the prompt then ended in another
  // incarnation of the tile. An observation time of 0 or an error in the receipt also rules it
  // out.
  const bool confirms = r.action_id == routing_delivery_action_id(delivery.id) && r.status == "completed" &&
                        r.delivery == "confirmed" && r.postcondition == "satisfied" &&
                        r.tile_id == delivery.target_tile_id && r.target_generation == delivery.target_incarnation &&
                        r.result_generation == delivery.target_incarnation && r.observed_at_ms != 0 && !r.error;
  if (!confirms)
    return std::unexpected(schema("routing delivery receipt does not confirm the exact target postcondition"));
  return {};
}

// Once dispatch has begun the prompt may already have been typed. Going back to pending could send
// it twice, and held, failed or cancelled would record it as not sent.
DbResult<void> require_undispatched(std::optional<std::int64_t> dispatch_started_at) {
  if (dispatch_started_at)
    return std::unexpected(schema("dispatched routing delivery can only be confirmed or marked uncertain"));
  return {};
}

// Compares values, not bytes: {"a":1,"b":2} equals {"b":2,"a":1}, whatever the spacing, while the
// order inside arrays still counts.
bool same_json_text(std::string_view a, std::string_view b) {
  // The arguments nullptr and false make the parser return a discarded value instead of throwing.
  // Text that does not parse counts as different, even from an identical copy.
  auto left = nlohmann::json::parse(a, nullptr, false);
  auto right = nlohmann::json::parse(b, nullptr, false);
  if (left.is_discarded() || right.is_discarded()) return false;
  return left == right;
}

DbResult<RoutingDeliveryRecord> load_routing_delivery(sqlite3* db, std::string_view delivery_id) {
  Statement statement;
  if (auto ok = prepare_load(statement, db); !ok) return std::unexpected(ok.error());
  return load_with(statement, delivery_id);
}

// With two delivered rows in the scope the next confirmation is round 3. It has to run before the
// row being confirmed is set to delivered, or that row would count itself. "IS ?2" is needed for
// deliveries without a flow run: "= NULL" matches nothing, so each of them would get round 1.
DbResult<std::int64_t> confirmed_logical_round(sqlite3* db, std::string_view connection_id,
                                               std::optional<std::string_view> flow_run_id) {
  auto delivered = single_integer(db,
                                  "SELECT COUNT(*) FROM routing_deliveries WHERE connection_id = ?1 "
                                  "AND status = 'delivered' AND flow_run_id IS ?2",
                                  [&](Statement& s) -> DbResult<void> {
                                    if (auto ok = s.bind_text(1, connection_id); !ok) return ok;
                                    return bind_optional_text(s, 2, flow_run_id);
                                  });
  if (!delivered) return std::unexpected(delivered.error());
  return *delivered + 1;
}

DbResult<EnqueuedRoutingDelivery> enqueue_routing_delivery(const SessionDb& session_db,
                                                           const NewRoutingDelivery& request,
                                                           std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms ? *now_ms : unix_time_ms();
  if (auto ok = check_new_delivery(request); !ok) return std::unexpected(ok.error());
  const std::string source_digest = ascii_lower(request.source_digest);
  // Computed here instead of being taken from the caller; a begin hashes the stored payload again
  // and compares it with this value.
  const std::string payload_digest = vorlith_core::sha256_hex(request.payload_text);
  const std::optional<std::string_view> flow_run =
      request.flow_run_id ? std::optional<std::string_view>(*request.flow_run_id) : std::nullopt;

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  EnqueuedRoutingDelivery result;
  // Immediate mode takes the write lock at the start, so no other writer can come between the key
  // lookup, the MAX + 1 and the insert. Otherwise two enqueues could both see the key as free or
  // pick the same target_sequence.
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    Statement by_key;
    if (auto ok = by_key.prepare(db, "SELECT id FROM routing_deliveries WHERE idempotency_key = ?1"); !ok) return ok;
    if (auto ok = by_key.bind_text(1, request.idempotency_key); !ok) return ok;
    auto found = by_key.step();
    if (!found) return std::unexpected(found.error());
    if (*found) {
      auto stored = load_routing_delivery(db, by_key.column_text(0));
      if (!stored) return std::unexpected(stored.error());
      // The same key with other content is an error, because returning the stored row would make
      // the caller believe that its new payload had been queued.
      if (!same_immutable_fields(*stored, request, source_digest, payload_digest))
        return std::unexpected(
            SessionDbError::integrity("routing delivery idempotency key conflicts with immutable payload"));
      // A repeat gets the row as it stands now, perhaps already leased or delivered; the false
      // says that nothing was inserted.
      result = EnqueuedRoutingDelivery{std::move(*stored), false};
      return {};
    }

    // Numbered per target tile and incarnation, across all connections: after a highest value of 4
    // the next is 5, and a new incarnation starts at 1. Rows of every status count, so the number
    // of a cancelled delivery at the end is not given out again.
    auto sequence = single_integer(db,
                                   "SELECT COALESCE(MAX(target_sequence), 0) + 1 FROM routing_deliveries "
                                   "WHERE target_tile_id = ?1 AND target_incarnation = ?2",
                                   [&](Statement& s) -> DbResult<void> {
                                     if (auto ok = s.bind_text(1, request.target_tile_id); !ok) return ok;
                                     return s.bind_text(2, request.target_incarnation);
                                   });
    if (!sequence) return std::unexpected(sequence.error());
    // Open deliveries of the scope will each take a round before this one
    // unless they end undelivered; the final round is fixed at confirmation.
    auto round = single_integer(
        db,
        "SELECT COALESCE(MAX(CASE WHEN status = 'delivered' THEN logical_round END), 0) "
        "+ COUNT(CASE WHEN status IN ('pending', 'leased', 'held', 'uncertain') THEN 1 END) + 1 "
        "FROM routing_deliveries WHERE connection_id = ?1 AND flow_run_id IS ?2",
        [&](Statement& s) -> DbResult<void> {
          // With 2 as the highest delivered round, one pending and one held row, the query gives 2
          // + 2 + 1 = 5. Failed and cancelled rows add nothing.
          if (auto ok = s.bind_text(1, request.connection_id); !ok) return ok;
          return bind_optional_text(s, 2, flow_run);
        });
    if (!round) return std::unexpected(round.error());

    // The id is made before the insert so that the row can be read back by it afterwards.
    const std::string id = vorlith_core::hex_lower(new_row_id());
    auto inserted = run(
        db,
        "INSERT INTO routing_deliveries (id, workspace_id, connection_id, flow_run_id, source_tile_id, "
        "source_incarnation, source_output_revision, source_digest, target_tile_id, target_incarnation, "
        "target_agent_type, target_sequence, logical_round, idempotency_key, payload_text, payload_digest, status, "
        "attempts, available_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 'pending', 0, ?17, ?17, ?17)",
        [&](Statement& s) -> DbResult<void> {
          // The braces run all seventeen binds, left to right, before the loop looks at any
          // result. The first failure in that order is returned and the insert is then never
          // stepped. Parameter 17 fills available_at, created_at and updated_at, so a new delivery
          // is available from the moment it is created.
          for (auto ok : {s.bind_text(1, id), s.bind_text(2, request.workspace_id),
                          s.bind_text(3, request.connection_id), bind_optional_text(s, 4, flow_run),
                          s.bind_text(5, request.source_tile_id), s.bind_text(6, request.source_incarnation),
                          s.bind_int64(7, request.source_output_revision), s.bind_text(8, source_digest),
                          s.bind_text(9, request.target_tile_id), s.bind_text(10, request.target_incarnation),
                          s.bind_text(11, request.target_agent_type), s.bind_int64(12, *sequence),
                          s.bind_int64(13, *round), s.bind_text(14, request.idempotency_key),
                          s.bind_text(15, request.payload_text), s.bind_text(16, payload_digest),
                          s.bind_int64(17, now)})
            if (!ok) return ok;
          return {};
        });
    if (!inserted) return std::unexpected(inserted.error());
    // Read back instead of assembled from the request, so the caller also gets the columns that
    // the insert does not name.
    auto stored = load_routing_delivery(db, id);
    if (!stored) return std::unexpected(stored.error());
    result = EnqueuedRoutingDelivery{std::move(*stored), true};
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

DbResult<std::vector<RoutingDeliveryRecord>> claim_routing_deliveries(const SessionDb& session_db,
                                                                      std::string_view lease_owner, std::uint64_t limit,
                                                                      std::int64_t lease_ms,
                                                                      std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms ? *now_ms : unix_time_ms();
  // The limit is checked while still unsigned, so the cast to a signed value further down cannot
  // turn a huge number negative.
  if (!passes_text_rule(lease_owner, kRoutingLeaseOwnerLimit) || limit < 1 || limit > kRoutingClaimLimitMax ||
      lease_ms < kRoutingLeaseMinMs || lease_ms > kRoutingLeaseMaxMs)
    return std::unexpected(schema("invalid routing delivery lease owner, limit, or duration"));
  const std::int64_t lease_until = saturating_add(now, lease_ms);

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::vector<RoutingDeliveryRecord> claimed;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // A lapsed lease whose prompt may already have been typed must never be
    // handed out again: it becomes uncertain rather than pending.
    auto expired = run(db, statements::kExpireDeliveryLeases, [&](Statement& s) { return s.bind_int64(1, now); });
    // The count is not looked at, since having no lapsed lease is an ordinary case; a failed
    // statement does end the claim.
    if (!expired) return std::unexpected(expired.error());

    Statement due;
    if (auto ok = due.prepare(db, statements::kRoutingDueSelection); !ok) return ok;
    if (auto ok = due.bind_int64(1, now); !ok) return ok;
    if (auto ok = due.bind_int64(2, static_cast<std::int64_t>(limit)); !ok) return ok;
    // The ids are gathered before the first lease is written, because changing rows of a table
    // under an open cursor can make SQLite skip or repeat some.
    auto ids = collect_text_rows(due);
    if (!ids) return std::unexpected(ids.error());

    // Up to 20 rows: each of the two statements is prepared once for all.
    Statement lease;
    if (auto ok = lease.prepare(db, statements::kLeaseDelivery); !ok) return ok;
    Statement load;
    if (auto ok = prepare_load(load, db); !ok) return ok;
    for (const std::string& id : *ids) {
      for (auto ok : {lease.bind_text(1, id), lease.bind_text(2, lease_owner), lease.bind_int64(3, lease_until),
                      lease.bind_int64(4, now)})
        if (!ok) return ok;
      auto stepped = lease.step();
      // Reset before the result is looked at: SQLite refuses new bindings on a statement that has
      // been stepped and not reset, so the next id depends on this.
      lease.reset();
      if (!stepped) return std::unexpected(stepped.error());
      // The id was selected in this same transaction, so the lease must change exactly one row.
      // Any other count ends the whole claim, and the records gathered so far are not returned.
      if (sqlite3_changes(db) != 1)
        return std::unexpected(SessionDbError::integrity("routing delivery changed while claiming its lease"));
      // Loaded after the update, so the record handed out shows the new lease and not the state
      // from before it.
      auto row = load_with(load, id);
      if (!row) return std::unexpected(row.error());
      claimed.push_back(std::move(*row));
#ifdef VORLITH_TEST_SEAMS
      // The number starts at 1, as the record is already in the list: the first row reaches
      // "routing_claim.leased.1". The point lies inside the transaction, before it ends.
      test_seams::crash_point("routing_claim.leased." + std::to_string(claimed.size()));
#endif
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return claimed;
}

DbResult<std::vector<RoutingDeliveryRecord>> list_routing_deliveries(const SessionDb& session_db,
                                                                     std::string_view workspace_id,
                                                                     std::optional<std::string_view> connection_id,
                                                                     std::optional<std::string_view> status,
                                                                     std::uint64_t limit) {
  if (auto ok = check_text(workspace_id, "workspace id"); !ok) return std::unexpected(ok.error());
  if (connection_id)
    if (auto ok = check_text(*connection_id, "connection id"); !ok) return std::unexpected(ok.error());
  // An unknown status is refused, because an empty list would look like a valid answer to a
  // mistyped filter.
  if (status && std::find(std::begin(kStatuses), std::end(kStatuses), *status) == std::end(kStatuses))
    return std::unexpected(schema("invalid routing delivery status"));
  if (limit < 1 || limit > kRoutingListLimitMax)
    return std::unexpected(schema("routing delivery list limit must be between 1 and 500"));

  // No transaction is opened: one SELECT already sees a single consistent state of the table.
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  Statement statement;
  // The id in the ordering breaks ties between rows created in the same millisecond, so equal
  // times cannot shuffle the list or change which rows the limit cuts off.
  if (auto ok = statement.prepare(db, "SELECT " + std::string(kColumns) +
                                          " FROM routing_deliveries WHERE workspace_id = ?1 "
                                          "AND (?2 IS NULL OR connection_id = ?2) AND (?3 IS NULL OR status = ?3) "
                                          "ORDER BY created_at DESC, id DESC LIMIT ?4");
      !ok)
    return std::unexpected(ok.error());
  for (auto ok : {statement.bind_text(1, workspace_id), bind_optional_text(statement, 2, connection_id),
                  bind_optional_text(statement, 3, status),
                  statement.bind_int64(4, static_cast<std::int64_t>(limit))})
    if (!ok) return std::unexpected(ok.error());
  std::vector<RoutingDeliveryRecord> rows;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    auto record = routing_delivery_from_row(statement);
    // One row that cannot be read fails the whole list, so a caller never takes a shortened list
    // for a full one.
    if (!record) return std::unexpected(record.error());
    rows.push_back(std::move(*record));
  }
}

// Has to succeed before the prompt is sent. The stamp is written first and the content handed out
// after, so a host that dies in between leaves a row known to be possibly sent, which is not
// offered as pending again.
DbResult<RoutingDeliveryDispatch> begin_routing_delivery_dispatch(const SessionDb& session_db,
                                                                  std::string_view delivery_id,
                                                                  std::string_view lease_owner,
                                                                  std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms ? *now_ms : unix_time_ms();
  if (auto ok = check_text(delivery_id, "delivery id"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_text(lease_owner, "lease owner"); !ok) return std::unexpected(ok.error());

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  RoutingDeliveryDispatch dispatch;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto row = load_routing_delivery(db, delivery_id);
    if (!row) return std::unexpected(schema("routing delivery does not exist"));
    const RoutingDeliveryRecord& d = *row;
    // The end of a lease is exclusive: with lease_until at 1000 and now at 1000 it has lapsed. A
    // row without an owner compares unequal to any name, and a stamp that is already set refuses a
    // second dispatch.
    if (d.status != "leased" || d.lease_owner != lease_owner || !d.lease_until || *d.lease_until <= now ||
        d.dispatch_started_at)
      return std::unexpected(schema(kLeaseOrFence));
    // Done before the stamp, so a payload that changed since the enqueue is neither sent nor
    // marked as dispatched.
    if (vorlith_core::sha256_hex(d.payload_text) != d.payload_digest)
      return std::unexpected(SessionDbError::integrity("routing delivery payload digest mismatch"));
    // The conditions are repeated in the SQL so that the write itself enforces them:
    // dispatch_started_at can go from NULL to a time just once per lease, and a count other than 1
    // is treated as a refusal.
    auto fenced = run(db,
                      "UPDATE routing_deliveries SET dispatch_started_at = ?3, updated_at = ?3 "
                      "WHERE id = ?1 AND status = 'leased' AND lease_owner = ?2 AND lease_until > ?3 "
                      "AND dispatch_started_at IS NULL",
                      [&](Statement& s) -> DbResult<void> {
                        for (auto ok : {s.bind_text(1, delivery_id), s.bind_text(2, lease_owner),
                                        s.bind_int64(3, now)})
                          if (!ok) return ok;
                        return {};
                      });
    if (!fenced) return std::unexpected(fenced.error());
    if (*fenced != 1) return std::unexpected(schema(kLeaseOrFence));
    // Filled by position, so the order here must follow the struct; several neighbours have the
    // same type and would swap without a compile error.
    dispatch = RoutingDeliveryDispatch{d.id,
                                       "terminal_action",
                                       routing_delivery_action_id(d.id),
                                       "send_prompt",
                                       d.target_tile_id,
                                       d.target_incarnation,
                                       d.target_agent_type,
                                       d.payload_text,
                                       d.payload_digest,
                                       d.connection_id,
                                       d.logical_round,
                                       d.target_sequence};
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return dispatch;
}

DbResult<RoutingDeliveryRecord> finish_routing_delivery(const SessionDb& session_db, std::string_view delivery_id,
                                                        std::string_view lease_owner,
                                                        const RoutingDeliveryFinish& finish,
                                                        std::optional<std::int64_t> now_ms) {
  const std::int64_t now = now_ms ? *now_ms : unix_time_ms();
  if (auto ok = check_text(delivery_id, "delivery id"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_text(lease_owner, "lease owner"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_finish(finish); !ok) return std::unexpected(ok.error());
  using F = RoutingDeliveryFinish;
  // Null for every outcome but a confirmation; the branch for delivered rows uses it to recognise
  // a repeated one.
  const auto* confirmed = std::get_if<F::Confirmed>(&finish.outcome);

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  RoutingDeliveryRecord result;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto row = load_routing_delivery(db, delivery_id);
    if (!row) return std::unexpected(schema("routing delivery does not exist"));
    const RoutingDeliveryRecord& d = *row;

    // The normal path, open to the current owner while the lease runs. The update below clears the
    // lease, so a second finish falls through to the checks after this block.
    if (d.status == "leased" && d.lease_owner == lease_owner && d.lease_until && *d.lease_until > now) {
      // Every outcome clears the lease; each sets its status and texts.
      std::string status;
      // Left empty, error_text binds NULL and wipes the message of an earlier retry, whereas empty
      // available_at, acked_at and receipt values keep what is stored.
      std::optional<std::string_view> error_text;
      std::optional<std::int64_t> available_at;
      std::int64_t logical_round = d.logical_round;
      std::optional<std::int64_t> acked_at;
      std::optional<std::string_view> receipt;
      DbResult<void> allowed = std::visit(
          [&](const auto& o) -> DbResult<void> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, F::Confirmed>) {
              if (!d.dispatch_started_at) return std::unexpected(schema("routing delivery was not dispatched"));
              if (auto ok = verify_routing_receipt(d, o.receipt_json); !ok) return ok;
              // Replaces the round estimated at enqueue. If that was 5 because two others were
              // open after round 2, and both were cancelled, two delivered rows make this one
              // round 3.
              auto round = confirmed_logical_round(
                  db, d.connection_id,
                  d.flow_run_id ? std::optional<std::string_view>(*d.flow_run_id) : std::nullopt);
              if (!round) return std::unexpected(round.error());
              status = "delivered";
              logical_round = *round;
              acked_at = now;
              receipt = o.receipt_json;
              return {};
            } else if constexpr (std::is_same_v<T, F::Uncertain>) {
              // Uncertain means that the prompt may have arrived. Without a dispatch stamp it was
              // not handed out, so the owner has to choose one of the other outcomes.
              if (!d.dispatch_started_at)
                return std::unexpected(schema("pre-dispatch delivery cannot become uncertain"));
              status = "uncertain";
              error_text = o.error;
              return {};
            } else {
              if (auto ok = require_undispatched(d.dispatch_started_at); !ok) return ok;
              if constexpr (std::is_same_v<T, F::PreDispatchRetry>) {
                status = "pending";
                // With now at 1000 and a delay of 500 the delivery becomes available at 1500.
                available_at = saturating_add(now, static_cast<std::int64_t>(o.delay_ms));
                error_text = o.error;
              } else if constexpr (std::is_same_v<T, F::Held>) {
                status = "held";
                error_text = o.reason;
              } else if constexpr (std::is_same_v<T, F::Failed>) {
                status = "failed";
                error_text = o.error;
              } else {
                status = "cancelled";
                error_text = o.reason;
              }
              return {};
            }
          },
          finish.outcome);
      if (!allowed) return allowed;

      // Matching by id is enough, as owner, expiry and dispatch state were checked above in the
      // same immediate transaction. The dispatch stamp is left alone, so delivered and uncertain
      // rows keep the time at which sending began.
      auto updated = run(db,
                         "UPDATE routing_deliveries SET status = ?2, error_text = ?3, "
                         "available_at = COALESCE(?4, available_at), logical_round = ?5, "
                         "acked_at = COALESCE(?6, acked_at), receipt_json = COALESCE(?7, receipt_json), "
                         "lease_owner = NULL, lease_until = NULL, updated_at = ?8 WHERE id = ?1",
                         [&](Statement& s) -> DbResult<void> {
                           for (auto ok : {s.bind_text(1, d.id), s.bind_text(2, status),
                                           bind_optional_text(s, 3, error_text),
                                           available_at ? s.bind_int64(4, *available_at) : s.bind_null(4),
                                           s.bind_int64(5, logical_round),
                                           acked_at ? s.bind_int64(6, *acked_at) : s.bind_null(6),
                                           bind_optional_text(s, 7, receipt), s.bind_int64(8, now)})
                             if (!ok) return ok;
                           return {};
                         });
      if (!updated) return std::unexpected(updated.error());
      auto after = load_routing_delivery(db, d.id);
      if (!after) return std::unexpected(after.error());
      result = std::move(*after);
      return {};
    }

    // Lets a caller that never saw the answer to its confirmation send it again. The first one
    // cleared the lease, so the receipt identifies the repeat instead: an equal one returns the
    // stored row unchanged, and one that differs, even just in its observation time, is refused.
    if (d.status == "delivered") {
      if (!confirmed) return std::unexpected(schema("routing delivery is already terminal"));
      if (auto ok = verify_routing_receipt(d, confirmed->receipt_json); !ok) return ok;
      if (d.receipt_json && same_json_text(*d.receipt_json, confirmed->receipt_json)) {
        result = d;
        return {};
      }
      return std::unexpected(schema("routing delivery is already terminal"));
    }
    // Reached by a lapsed lease, another owner, or a row that is neither leased nor delivered. So
    // a held or uncertain delivery cannot be settled through this function.
    return std::unexpected(schema("routing delivery lease owner or expiry mismatch"));
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

}  // namespace vorlith_persistence::session_db
