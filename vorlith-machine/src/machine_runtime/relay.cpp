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
using journal_sql::failed;
using machine_attempts::DbResult;
using machine_attempts::SessionDb;
using nlohmann::json;

namespace {

// What the journal part hands the reply part.
struct Reply {
  app_server::ServerRequestRecord request;
  json answer;
};

// The journal part: the oldest answered interaction marked sent (or sent
// back to the user when its answer is gone). What is to be sent, if
// anything.
DbResult<std::optional<Reply>> take_answer(const SessionDb& db, std::string_view host_generation,
                                           std::string_view dispatch_id) {
  auto taken = machine_interactions::take_answered_interaction(db, host_generation, dispatch_id);
  if (!taken) return failed<std::optional<Reply>>(std::move(taken.error()));
  if (!*taken) return std::optional<Reply>();
  auto& t = **taken;
  return std::optional<Reply>(Reply{{std::move(t.method), std::move(t.request_id), std::move(t.params), std::nullopt,
                                     true, app_server::ServerRequestState::Pending},
                                    std::move(t.answer)});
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
