#pragma once
// The backend commands the front end may name through backend_invoke, one
// row each: the name, compared byte for byte, and the body, which answers
// on the protocol thread (inline) or runs on a worker of its own. The
// allow-list, the inline step and the worker's dispatch all read these rows.
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/worker.hpp"
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// Answers the request itself, on the protocol thread.
using InlineCommand = HostResponse (*)(MethodContext&, const nlohmann::json& args);
// Runs on a worker, which answers with its outcome.
using WorkerCommand = boost::asio::awaitable<BackendOutcome> (*)(BackendContext&);

// Exactly one of the two bodies is set.
struct BackendCommand {
  std::string_view name;
  InlineCommand run_inline = nullptr;
  WorkerCommand run_on_worker = nullptr;
};

// Every command the front end may name (the test seams' aside).
std::span<const BackendCommand> backend_commands();

// The row of `name`, the test seams' included in a build that has them;
// none for a name the front end may not send.
const BackendCommand* find_backend_command(std::string_view name);

// The inline bodies, defined beside backend_invoke.
namespace inline_command {
HostResponse cancel_chat(MethodContext& ctx, const nlohmann::json& args);
HostResponse complete_terminal_action(MethodContext& ctx, const nlohmann::json& args);
HostResponse complete_project_validation(MethodContext& ctx, const nlohmann::json& args);
HostResponse resolve_workspace_action(MethodContext& ctx, const nlohmann::json& args);
HostResponse workspace_file_aliases(MethodContext& ctx, const nlohmann::json& args);
HostResponse supervisor_prepare_shutdown(MethodContext& ctx, const nlohmann::json& args);
HostResponse supervisor_resume_after_shutdown(MethodContext& ctx, const nlohmann::json& args);
HostResponse supervisor_confirm_cancel_job(MethodContext& ctx, const nlohmann::json& args);
HostResponse supervisor_complete_launch_job(MethodContext& ctx, const nlohmann::json& args);
HostResponse cleanup_orphan_sessions(MethodContext& ctx, const nlohmann::json& args);
}  // namespace inline_command

}  // namespace vorlith_host::router
