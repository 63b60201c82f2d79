#include "vorlith_machine/machine_runtime/relay.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "journal_sql.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_machine/machine_interaction_recorder.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"

namespace vorlith_machine::machine_runtime {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace sdb = vorlith_persistence::session_db;
using journal_sql::execute;
using journal_sql::failed;
using machine_attempts::DbResult;
using machine_attempts::MachineAttempt;
using machine_attempts::SessionDb;
using machine_attempts::TransactionEnd;
using nlohmann::json;

namespace {

constexpr std::string_view kOldestAnswered =
    "SELECT id FROM machine_interactions WHERE dispatch_id=?1 AND "
    "host_generation=?2 AND state='answered' "
    "ORDER BY created_at,id LIMIT 1";
constexpr std::string_view kBackToPending =
    "UPDATE machine_interactions SET "
    "state='pending',answer_nonce=NULL,contains_secret=0,updated_at=?2 WHERE "
    "id=?1";
constexpr std::string_view kMarkSent = "UPDATE machine_interactions SET state='sent',updated_at=?2 WHERE id=?1";

// What the journal part hands the reply part.
struct Reply {
  app_server::ServerRequestRecord request;
  json answer;
};

DbResult<std::optional<std::string>> oldest_answered(sqlite3* c, std::string_view dispatch_id,
                                                     std::string_view host_generation) {
  sdb::Statement statement;
  if (auto ok = sdb::prepare_bound(statement, c, kOldestAnswered, dispatch_id, host_generation); !ok)
    return failed<std::optional<std::string>>(std::move(ok.error()));
  auto row = statement.step();
  if (!row) return failed<std::optional<std::string>>(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = statement.required_text(0);
  if (!id) return failed<std::optional<std::string>>(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

// The journal part: the oldest answered interaction marked sent (or sent
// back to the user when its answer is gone), in one transaction. What is
// to be sent, if anything.
DbResult<std::optional<Reply>> take_answer(const SessionDb& db, std::string_view host_generation,
                                           std::string_view dispatch_id) {
  std::optional<Reply> reply;
  auto done = machine_attempts::run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        reply.reset();
        auto id = oldest_answered(c, dispatch_id, host_generation);
        if (!id) return failed<TransactionEnd>(std::move(id.error()));
        if (!*id) return TransactionEnd::Rollback;
        auto record = machine_interactions::load_machine_interaction(c, **id);
        if (!record) return failed<TransactionEnd>(std::move(record.error()));
        if (auto active =
                machine_interactions::machine_interaction_active(c, attempt, record->thread_id, record->turn_id);
            !active)
          return failed<TransactionEnd>(std::move(active.error()));
        std::optional<json> answer;
        if (record->contains_secret) {
          // A copy; the entry stays until the interaction is settled.
          auto vault = db.answer_vault()->lock();
          if (auto it = vault->find(record->id); it != vault->end()) answer = it->second;
        } else {
          answer = record->response;
        }
        const json details{{"interaction_id", record->id}};
        if (!answer) {
          if (auto ok = execute(c, kBackToPending, record->id, sdb::unix_time_ms()); !ok)
            return failed<TransactionEnd>(std::move(ok.error()));
          if (auto seq =
                  machine_attempts::machine_event_details(c, attempt, "machine_interaction_requires_reentry", details);
              !seq)
            return failed<TransactionEnd>(std::move(seq.error()));
          return TransactionEnd::Commit;
        }
        if (auto ok = execute(c, kMarkSent, record->id, sdb::unix_time_ms()); !ok)
          return failed<TransactionEnd>(std::move(ok.error()));
        if (auto seq =
                machine_attempts::machine_event_details(c, attempt, "machine_interaction_response_started", details);
            !seq)
          return failed<TransactionEnd>(std::move(seq.error()));
        reply.emplace(Reply{{record->method, record->request_id, record->params, std::nullopt, true,
                             app_server::ServerRequestState::Pending},
                            std::move(*answer)});
        return TransactionEnd::Commit;
      });
  if (!done) return failed<std::optional<Reply>>(std::move(done.error()));
  return reply;
}

// Whether the server still waits on the request (not resolved by it).
std::expected<bool, std::string> still_waiting(app_server::CodexController& controller, const json& request_id) {
  auto requests = app_server::server_requests_snapshot(controller.connection());
  if (!requests) return std::unexpected(requests.error().display());
  for (const auto& request : *requests)
    if (request.id == request_id && request.state != app_server::ServerRequestState::Resolved) return true;
  return false;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> relay_answered_interaction(
    const SessionDb& db, std::string host_generation, std::string dispatch_id, app_server::CodexController& controller,
    vorlith_codex::controller::CodexTaskIdentity owned) {
  using Result = std::expected<void, std::string>;
  auto taken = take_answer(db, host_generation, dispatch_id);
  if (!taken) co_return Result(std::unexpect, taken.error().display());
  if (!*taken) co_return Result();
  machine_seam("relay.after_sent_commit");
  Reply reply = std::move(**taken);

  auto answered = co_await app_server::answer_server_request(controller, reply.request, std::move(reply.answer));
  if (!answered) {
    std::string text = answered.error().display();
    // A reply that never got room was never handed over: reporting success
    // because the server still waits would leave the user's answer unsent
    // while it shows as given.
    if (text == app_server::kReplyTimedOutText) co_return Result(std::unexpect, std::move(text));
    auto waiting = still_waiting(controller, reply.request.id);
    if (!waiting) co_return Result(std::unexpect, std::move(waiting.error()));
    if (!*waiting) co_return Result(std::unexpect, std::move(text));
  }
  machine_interactions::SessionInteractionJournal journal(db);
  co_return co_await controller.record_server_requests(journal, std::move(dispatch_id), std::move(host_generation),
                                                       std::move(owned));
}

}  // namespace vorlith_machine::machine_runtime
