#include "vorlith_agent/backend/chat_commands.hpp"

#include "vorlith_agent/backend/project_approvals.hpp"
#include "vorlith_agent/provider/regional/chat_entry.hpp"

namespace vorlith_agent::backend {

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

std::expected<chat::SteerReceipt, std::string> steer_running_chat(const SteerChatArgs& args) {
  auto run = steer_target(args.runId);
  if (!run) return std::unexpected(std::move(run.error()));
  return chat::steer_chat(**run, args.clientMessageId, args.content);
}

}  // namespace vorlith_agent::backend
