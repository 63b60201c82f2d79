/*
 * Interrupts a turn, stops its descendants and journals its end once the server has passed an idle
 * inspection. The steps run strictly in order, and the first failure returns its text and skips
 * the rest, without undoing what was already recorded. The stop receipt and the turn end therefore
 * come last, after the messages and interactions have been stored.
 */
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"

#include <utility>

#include "machine_runtime/deadline.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/controller/turns.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/descendants.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using app_server::CodexError;
using app_server::TurnStatus;
using machine_attempts::SessionDb;

std::string client_error_text(const CodexError& error) { return error.display(); }

// Two layers of result: an empty optional means the time ran out, while an error inside it means
// the inspection itself failed. Callers must test the outer one first.
asio::awaitable<std::optional<std::expected<void, CodexError>>> idle_inspection_deadline(
    asio::awaitable<std::expected<void, CodexError>> inspection) {
  const auto deadline = std::chrono::steady_clock::now() + kIdleInspectionDeadline;
  co_return co_await detail::before_deadline(deadline, std::move(inspection));
}

// The database and controller are held by reference across every suspension, so both must outlive
// the awaitable. An empty expected status accepts whatever status the interrupt reports.
asio::awaitable<std::expected<TurnStatus, std::string>> cleanup_idle(
    const SessionDb& db, std::string host_generation, std::string dispatch_id, app_server::CodexController& controller,
    vorlith_codex::controller::CodexTaskIdentity owned, std::optional<TurnStatus> expected) {
  using Result = std::expected<TurnStatus, std::string>;
  const auto fail = [](std::string text) { return Result(std::unexpect, std::move(text)); };
  const std::string thread_id = owned.thread_id;
  const std::string turn_id = owned.turn_id;

  auto stopped = co_await controller.interrupt_turn(owned);
  if (!stopped) co_return fail(client_error_text(stopped.error()));
  const TurnStatus status = stopped->status;
  // Checked before the descendants are stopped or anything is journalled here, so a mismatch
  // leaves those steps undone.
  if (expected && *expected != status) co_return fail(std::string(kStatusChangedText));

  auto ended = co_await descendants::stop_descendants(db, host_generation, dispatch_id, controller, owned,
                                                      !expected.has_value());
  if (!ended) co_return fail(std::move(ended.error()));

  // Stored ahead of the stop receipt, so a message that cannot be ingested keeps the turn from
  // being recorded as ended.
  for (const auto& message : stopped->messages) {
    if (auto ok = machine_history::ingest_native_history_message(db, dispatch_id, host_generation, thread_id, turn_id,
                                                                 message.item_id, message.text);
        !ok)
      co_return fail(ok.error().display());
  }

  // Loaded for the working directory that the idle inspection needs.
  auto attempt = machine_attempts::load_machine_attempt(db, dispatch_id);
  if (!attempt) co_return fail(attempt.error().display());
  auto inspection = controller.inspect_idle(owned, attempt->payload.cwd);
  auto idle = co_await idle_inspection_deadline(std::move(inspection));
  if (!idle) co_return fail(std::string(kIdleTimedOutText));
  if (!*idle) co_return fail(client_error_text(idle->error()));

  auto requests = app_server::server_requests_snapshot(controller.connection());
  if (!requests) co_return fail(client_error_text(requests.error()));
  for (const auto& request : *requests) {
    // Requests in other states are not settled by id; the call after the loop covers the dispatch
    // and generation without naming a request.
    if (request.state != app_server::ServerRequestState::Resolved) continue;
    if (auto ok = machine_interactions::resolve_machine_interaction(db, dispatch_id, host_generation, request.id); !ok)
      co_return fail(ok.error().display());
  }
  if (auto ok = machine_interactions::stale_generation_interactions(db, dispatch_id, host_generation); !ok)
    co_return fail(ok.error().display());
  // Comes after the snapshot has been worked through, so a journal failure above leaves the
  // connection's requests undiscarded.
  app_server::discard_turn_requests(controller.connection(), thread_id, turn_id);

  if (auto ok = machine_attempts::record_machine_stop_receipt(db, dispatch_id, host_generation, thread_id, turn_id);
      !ok)
    co_return fail(ok.error().display());
  // A stop at this point leaves a receipt without a turn end; so does a status that cannot be
  // converted below.
  machine_seam("cleanup.after_stop_receipt");
  auto journalled = terminal_turn_status(status);
  if (!journalled) co_return fail(std::move(journalled.error()));
  if (auto ok = machine_attempts::record_turn_end(db, dispatch_id, host_generation, thread_id, turn_id, *journalled);
      !ok)
    co_return fail(ok.error().display());
  // The status the interrupt reported, not its journalled form.
  co_return status;
}

}  // namespace vorlith_machine::machine_runtime
