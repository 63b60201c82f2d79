/*
 * Journals a request that a running turn puts to the user, and gives the controller a text-error
 * interface over the same table. The request is checked and turned into text before any database
 * work starts. One journal transaction then covers the duplicate check, the check that the turn is
 * active, the limits on open rows, the insert, the event and the fork's waiting mark, so a failure
 * at one step leaves none of them behind. Settling goes through resolve_machine_interaction, which
 * finds the row by the same dispatch, generation and request id text.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_interaction_recorder.hpp"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_interaction.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"

namespace vorlith_machine::machine_interactions {

using namespace vorlith_persistence::session_db;
using journal_sql::failed;
using journal_sql::refused;
using nlohmann::json;

namespace {

// There is no filter on state, so a resolved or stale row still counts as a use of its request id
// within that dispatch and generation.
constexpr std::string_view kFindByRequest =
    "SELECT id FROM machine_interactions WHERE dispatch_id=?1 AND host_generation=?2 AND request_id_json=?3";

constexpr std::size_t kMaxRequestIdBytes = 256;

#if defined(VORLITH_TEST_SEAMS)
// Null means no hook; the recorder loads it once per insert.
std::atomic<void (*)()> record_seam{nullptr};
#endif

// Gives three outcomes: an error, an empty optional when the id has not been used yet, or the id
// of the row that used it.
DbResult<std::optional<std::string>> recorded_id(sqlite3* db, std::string_view dispatch_id,
                                                 std::string_view host_generation, std::string_view request_id_json) {
  Statement read;
  if (auto ok = prepare_bound(read, db, kFindByRequest, dispatch_id, host_generation, request_id_json); !ok)
    return failed<std::optional<std::string>>(std::move(ok.error()));
  auto row = read.step();
  if (!row) return failed<std::optional<std::string>>(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  Row columns(read);
  auto id = columns.expect<std::string>(0, "id");
  if (auto error = columns.take_error()) return failed<std::optional<std::string>>(std::move(*error));
  return std::optional<std::string>(std::move(id));
}

}  // namespace

// Accepts an integer of either sign, or a string of 1 to 256 bytes; null, fractions, booleans,
// arrays and objects are refused. The number 7 and the string "7" stay different identities,
// because their JSON texts differ by the quotes.
bool valid_protocol_request_id(const json& id) {
  if (id.is_number_integer()) return true;
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxRequestIdBytes;
}

// Succeeds without writing when the very same request is already recorded, so a caller may repeat
// it. A request id that comes back with another method, params or context is refused.
DbResult<void> record_machine_interaction(const SessionDb& db, std::string_view dispatch_id,
                                          std::string_view host_generation, const json& request_id,
                                          std::string_view method, const json& params,
                                          const std::optional<json>& context) {
  if (!valid_protocol_request_id(request_id)) return refused<void>("invalid protocol request identity");
  // Stays null when there is no context, which makes the fingerprint cover two members instead of
  // three.
  const json* context_value = context ? &*context : nullptr;
  auto request = machine_interaction::parse_interaction_request(method, params, context_value);
  if (!request) return refused<void>(request.error());
  // This text is the lookup key for duplicates here and for resolving later, so both sides must
  // write an id the same way.
  auto request_id_json = machine_attempts::dump_journal_json(request_id);
  if (!request_id_json) return failed<void>(std::move(request_id_json.error()));
  auto params_json = machine_attempts::dump_journal_json(params);
  if (!params_json) return failed<void>(std::move(params_json.error()));
  std::optional<std::string> context_json;
  if (context) {
    auto text = machine_attempts::dump_journal_json(*context);
    if (!text) return failed<void>(std::move(text.error()));
    context_json = std::move(*text);
  }

  return machine_attempts::run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        auto existing = recorded_id(c, dispatch_id, host_generation, *request_id_json);
        if (!existing) return failed<TransactionEnd>(std::move(existing.error()));
        // An exact repeat ends here, ahead of the active check and the limits, so a full table
        // does not turn it into an error. Parsed values are compared, not their texts.
        if (*existing) {
          auto stored = load_machine_interaction(c, **existing);
          if (!stored) return failed<TransactionEnd>(std::move(stored.error()));
          if (stored->method == method && stored->params == params && stored->context == context)
            return TransactionEnd::Rollback;
          return refused<TransactionEnd>("protocol request identity was reused");
        }
        if (auto active = machine_interaction_active(c, attempt, request->thread_id, request->turn_id); !active)
          return failed<TransactionEnd>(std::move(active.error()));

        auto open = count_open_interactions(c);
        if (!open) return failed<TransactionEnd>(std::move(open.error()));
        auto bytes = open_interactions_bytes(c);
        if (!bytes) return failed<TransactionEnd>(std::move(bytes.error()));
        // Measures the new row as open_interactions_bytes measures stored ones: params of 120
        // bytes with a context of 30 add 150, and a missing context adds 0.
        const auto added = static_cast<std::int64_t>(params_json->size() + (context_json ? context_json->size() : 0));
        // Both limits count the new row and span all dispatches. With kMaxOpenInteractions - 1
        // rows open one more fits; a byte total that lands exactly on its limit is still accepted.
        if (*open > kMaxOpenInteractions - 1 || *bytes + added > kMaxOpenInteractionBytes)
          return refused<TransactionEnd>("too many pending interactions");

        const std::string id = "machine-interaction-" + vorlith_core::hex_lower(new_row_id());
        const std::int64_t now = unix_time_ms();
        auto inserted = journal_sql::execute(
            c, statements::kInsertInteraction, id, dispatch_id, host_generation, request->thread_id, request->turn_id,
            *request_id_json, method, *params_json, interaction_fingerprint(method, params, context_value), now,
            context_json);
        if (!inserted) return failed<TransactionEnd>(std::move(inserted.error()));
#if defined(VORLITH_TEST_SEAMS)
        // Runs after the insert but before the event and the commit, while the transaction is
        // still open.
        if (auto seam = record_seam.load()) seam();
#endif
        auto event = machine_attempts::machine_event_details(
            c, attempt, "machine_interaction_requested",
            json{{"interaction_id", id}, {"kind", machine_interaction::interaction_kind_name(request->kind)}});
        if (!event) return failed<TransactionEnd>(std::move(event.error()));
        // Shares the transaction and the timestamp with the row. The counterpart is
        // resume_waiting_dispatch_fork, called when the request is resolved or its turn goes
        // stale.
        if (auto waits = vorlith_supervisor::mark_dispatch_fork_waiting(c, dispatch_id, now); !waits)
          return failed<TransactionEnd>(std::move(waits.error()));
        return TransactionEnd::Commit;
      });
}

std::expected<bool, std::string> SessionInteractionJournal::native_turn_live(std::string_view dispatch_id,
                                                                             std::string_view host_generation,
                                                                             std::string_view thread_id,
                                                                             std::string_view turn_id) {
  return vorlith_codex::controller::db_error_text(machine_descendants::native_descendants_active(
      db_, dispatch_id, host_generation, thread_id, turn_id, true));
}

// Refusals and database failures alike reach the controller as display text, so it cannot tell
// them apart by type.
std::expected<void, std::string> SessionInteractionJournal::record(
    const vorlith_codex::controller::PendingInteraction& request) {
  auto done = record_machine_interaction(db_, request.dispatch_id, request.host_generation, request.request_id,
                                         request.method, request.params, request.context);
  if (!done) return std::unexpected(done.error().display());
  return {};
}

// A request id without an open row counts as success, so settling the same request twice is not an
// error.
std::expected<void, std::string> SessionInteractionJournal::resolve(std::string_view dispatch_id,
                                                                    std::string_view host_generation,
                                                                    const json& request_id) {
  auto done = resolve_machine_interaction(db_, dispatch_id, host_generation, request_id);
  if (!done) return std::unexpected(done.error().display());
  return {};
}

#if defined(VORLITH_TEST_SEAMS)
// Passing null turns the hook off again.
void set_interaction_record_seam_for_tests(void (*seam)()) { record_seam.store(seam); }
#endif

}  // namespace vorlith_machine::machine_interactions
