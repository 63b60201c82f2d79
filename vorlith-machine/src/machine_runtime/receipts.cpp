/*
 * Looks in a thread's history for proof that an input reached the server, then carries what its
 * turn produced into the journal. inspect_receipt finds the user message by client id and prompt,
 * and adopts the turn's commands only once ownership, project, position and turn boundary all
 * agree. There an empty result means no receipt was found, while an error means the history could
 * not be read or contradicts the journal. reconcile_turn_history takes a turn, ingests its agent
 * messages if it has ended, records an excerpt as progress, and runs idle cleanup last.
 */
#include "vorlith_machine/machine_runtime/receipts.hpp"

#include <utility>

#include "machine_runtime/deadline.hpp"
#include "vorlith_codex/controller/history.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_machine::machine_runtime::receipts {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using app_server::CodexError;
using app_server::TurnSnapshot;
using app_server::TurnStatus;
using machine_attempts::SessionDb;
using nlohmann::json;

namespace {

// The type is tested with is_string before get_ref, which throws on a value of another type;
// malformed items simply count as no agent message.
bool is_agent_message(const json& item) {
  if (!item.is_object()) return false;
  auto type = item.find("type");
  return type != item.end() && type->is_string() && type->get_ref<const std::string&>() == "agentMessage";
}

// Absent and non-string members both give null. The pointer refers into the item and lives no
// longer than it does.
const json* string_member(const json& item, const char* key) {
  auto found = item.find(key);
  return found != item.end() && found->is_string() ? &*found : nullptr;
}

}  // namespace

CodexError receipt_error(std::string_view text) { return CodexError::protocol(std::string(text)); }

// The result points into the caller's vector, so it must not be used after the vector changes or
// goes away.
std::expected<const TurnSnapshot*, CodexError> receipt_turn(const std::vector<TurnSnapshot>& turns) {
  if (turns.empty()) return std::unexpected(receipt_error(kTurnMissingText));
  return &turns.back();
}

asio::awaitable<std::expected<std::optional<TurnSnapshot>, CodexError>> inspect_receipt(
    const SessionDb& db, std::string host_generation, std::string dispatch_id, app_server::CodexController& controller,
    std::string thread_id, std::string frozen_prompt, std::optional<std::string> client_message_id,
    TurnBoundary boundary) {
  using Result = std::expected<std::optional<TurnSnapshot>, CodexError>;
  const auto fail = [](std::string_view text) { return Result(std::unexpect, receipt_error(text)); };
  if (!client_message_id) co_return Result(std::nullopt);

  auto attempt = machine_attempts::load_machine_attempt(db, dispatch_id);
  if (!attempt) co_return fail(attempt.error().display());
  // Ownership is settled from the journal before the server is asked, so a stale host or a
  // different thread costs no history read.
  if (attempt->host_generation != host_generation || !attempt->thread_id || *attempt->thread_id != thread_id)
    co_return fail(kNoLongerOwnsText);

  const auto deadline = std::chrono::steady_clock::now() + kReceiptHistoryDeadline;
  auto reading = controller.read_history(thread_id);
  auto read = co_await detail::before_deadline(deadline, std::move(reading));
  // Two layers can fail: the outer one is empty when the deadline passed first, the inner one
  // carries the read's own error.
  if (!read) co_return fail(kHistoryDeadlineText);
  if (!*read) co_return Result(std::unexpect, std::move(read->error()));
  const auto& history = **read;
  // The tests below count turns and look at the last two, so they run only on a history flagged as
  // fully hydrated.
  if (!vorlith_persistence::profile::same_path(history.cwd, attempt->payload.cwd) || !history.fully_hydrated)
    co_return fail(kProjectMismatchText);

  auto receipt = vorlith_codex::controller::user_message_receipt(history, *client_message_id, frozen_prompt);
  if (!receipt) co_return Result(std::unexpect, std::move(receipt.error()));
  if (!*receipt) co_return Result(std::nullopt);
  auto last = receipt_turn(history.turns);
  if (!last) co_return Result(std::unexpect, std::move(last.error()));
  // With turns A, B a receipt found in A is refused: only the last turn can be taken up.
  if ((*receipt)->turn_id != (*last)->id) co_return fail(kHistoricalTurnText);

  const std::size_t turns = history.turns.size();
  // For turns A, B, FirstTurn fails because there are two, After passes only when it names A, and
  // the remaining alternative only when it names B. The count test in After must come first: with
  // one turn, the unsigned turns - 2 would wrap round.
  const bool follows = std::visit(
      [&](const auto& expected) {
        using B = std::decay_t<decltype(expected)>;
        if constexpr (std::is_same_v<B, FirstTurn>) {
          return turns == 1;
        } else if constexpr (std::is_same_v<B, After>) {
          return turns > 1 && history.turns[turns - 2].id == expected.turn_id;
        } else {
          return (*last)->id == expected.turn_id;
        }
      },
      boundary);
  if (!follows) co_return fail(kBoundaryText);

  if (auto ok = adopt_command_owners(db, host_generation, dispatch_id, controller, thread_id, **last); !ok)
    co_return Result(std::unexpect, std::move(ok.error()));
  co_return Result(TurnSnapshot(**last));
}

asio::awaitable<std::expected<Reconciled, std::string>> reconcile_turn_history(
    const SessionDb& db, std::string host_generation, std::string dispatch_id, app_server::CodexController& controller,
    vorlith_codex::controller::CodexTaskIdentity owned, TurnSnapshot turn) {
  using Result = std::expected<Reconciled, std::string>;
  const auto fail = [](std::string text) { return Result(std::unexpect, std::move(text)); };
  const bool finished = turn.status != TurnStatus::InProgress;
  if (finished) {
    // Messages are filed under owned.turn_id, so a finished turn with another id is refused before
    // any is ingested.
    if (turn.id != owned.turn_id) co_return fail(std::string(kOtherTurnText));
    for (const auto& item : turn.items) {
      if (!is_agent_message(item)) continue;
      const json* id = string_member(item, "id");
      if (!id) co_return fail(std::string(kNoIdentityText));
      const json* text = string_member(item, "text");
      if (!text) co_return fail(std::string(kNoTextText));
      if (auto ok = machine_history::ingest_native_history_message(
              db, dispatch_id, host_generation, owned.thread_id, owned.turn_id, id->get_ref<const std::string&>(),
              text->get_ref<const std::string&>());
          !ok)
        co_return fail(ok.error().display());
    }
  }

  // Only the last agent message is considered: the loop stops there even if it has no text, so an
  // older message never stands in for it. Long text keeps its beginning, up to kMaxResponseChars.
  std::optional<std::string> excerpt;
  for (auto it = turn.items.rbegin(); it != turn.items.rend(); ++it) {
    if (!is_agent_message(*it)) continue;
    if (const json* text = string_member(*it, "text"))
      excerpt = std::string(vorlith_core::utf8::first_chars(text->get_ref<const std::string&>(),
                                                            machine_attempts::kMaxResponseChars));
    break;
  }
  if (excerpt) {
    if (auto ok = machine_attempts::record_machine_progress(db, dispatch_id, host_generation, owned.thread_id,
                                                            owned.turn_id, std::string_view(*excerpt));
        !ok)
      co_return fail(ok.error().display());
  }
  // An empty status tells the caller that the turn is still running; cleanup is left out because
  // it is for ended turns here.
  if (!finished) co_return Reconciled{std::nullopt, std::move(excerpt)};

  auto cleaned = co_await cleanup_idle(db, host_generation, dispatch_id, controller, owned, turn.status);
  if (!cleaned) co_return fail(std::move(cleaned.error()));
  co_return Reconciled{*cleaned, std::move(excerpt)};
}

}  // namespace vorlith_machine::machine_runtime::receipts
