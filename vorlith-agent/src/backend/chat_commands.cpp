/*
 * Carries a chat message from the front end's arguments to a finished reply in two stages.
 * Preparing validates the request, registers the run and builds its approval handler; running then
 * performs the turn inside the provider's regional wrapper, using the run and approval made
 * earlier. A message sent during a turn takes another path, which looks the run up by its ID.
 */
#include "vorlith_agent/backend/chat_commands.hpp"

#include "vorlith_agent/backend/project_approvals.hpp"
#include "vorlith_agent/chat/chat_turn.hpp"
#include "vorlith_providers/regional/chat_entry.hpp"

namespace vorlith_agent::backend {

// The order matters: the run and its image are checked before registration, so a refused request
// never registers a run. The guard moves into the result and lives as long as the PreparedChat.
// `args` is moved last because the steps before it still read it.
std::expected<PreparedChat, std::string> prepare_chat(ChatArgs args, const ChatCommandContext& ctx) {
  auto run = chat::validate_run_request(args.runId, args.generation, args.message);
  if (!run) return std::unexpected(std::move(run.error()));
  if (args.image) {
    if (auto checked = validate_chat_image(*args.image); !checked) return std::unexpected(std::move(checked.error()));
    if (auto set = chat::set_chat_image(**run, *args.image); !set) return std::unexpected(std::move(set.error()));
  }
  auto guard = register_chat_run(*run);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto approval = std::make_shared<const tools::ProjectApproval>(
      make_project_approval(args.runId, ctx.cancel, chat_action_emitter(ctx.events, args.runId), args.generation));
  return PreparedChat{std::move(args), std::move(*run), std::move(*guard), std::move(approval)};
}

std::expected<std::string, std::string> run_prepared_chat(PreparedChat& prepared, const ChatCommandContext& ctx) {
  const ChatArgs& args = prepared.args;
  // Captures by reference, so `prepared` and `ctx` must outlive the regional call below.
  auto turn = [&](std::shared_ptr<vorlith_providers::regional::RegionalScope> scope) -> vorlith_providers::regional::ChatOutcome {
    chat::ChatTurnRequest request;
    // The turn's history is the session's stored transcript: of what the
    // front end sends, only the new message goes in.
    request.messages = {{"user", args.message}};
    request.token_sink = chat_token_emitter(ctx.events, args.runId);
    request.action_sink = chat_action_emitter(ctx.events, args.runId);
    request.run_id = args.runId;
    request.client_message_id = args.clientMessageId;
    request.requested_session_id = args.requestedSessionId;
    request.new_session_id = args.newSessionId;
    request.run_state = prepared.run;
    request.generation = prepared.run->generation();
    request.config = args.config;
    request.workspace = args.workspace;
    // The same flag also goes to the approval handler and the regional call, so a single cancel
    // reaches all three.
    request.cancel_flag = ctx.cancel;
    request.project_approval = prepared.approval;
    request.expected_flow_contract = args.expectedFlowContract;
    request.regional_scope = std::move(scope);
    auto reply = chat::run_chat_blocking(std::move(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return nlohmann::json(std::move(*reply));
  };
  auto outcome = vorlith_providers::regional::run_chat_in_region(args.config, args.runId, ctx.data_root, ctx.cancel, turn);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A plain string is returned as it is, because dump() would add quotes and escapes: hello would
  // become "hello". Any other JSON value is returned as its compact text.
  if (outcome->is_string()) return outcome->get<std::string>();
  return outcome->dump();
}

std::expected<chat::SteerReceipt, std::string> steer_running_chat(const SteerChatArgs& args) {
  auto run = steer_target(args.runId);
  if (!run) return std::unexpected(std::move(run.error()));
  return chat::steer_chat(**run, args.clientMessageId, args.content);
}

}  // namespace vorlith_agent::backend
