#pragma once
// The backend commands the front end may name through backend_invoke, one
// row each: the name, compared byte for byte, the record its arguments are
// read with, and the body, which answers on the protocol thread (inline) or
// runs on a worker of its own. The allow-list, the inline step and the
// worker's dispatch all read these rows; a body gets its arguments read.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/params.hpp"
#include "backend/worker.hpp"
#include "vorlith_agent/backend/project_approvals.hpp"
#include "vorlith_core/types/action_receipt.hpp"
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
  // Runs as the front end's one chat: starting it cancels the chat started
  // before it, and cancel_chat names it by its generation.
  bool takes_chat_slot = false;
  // Reads a host-owned tmux pane, whose target the protocol thread resolves
  // before a worker starts.
  bool captures_pane = false;
};

// ------------------------------------------------------- argument records

template <class Args>
using WorkerCommandBody = boost::asio::awaitable<BackendOutcome> (*)(BackendContext&, Args);
// A record's reader over the arguments' value: the record's own table, or a
// reader of its own where the record's members decide how the rest reads.
template <class Args>
using RecordReader = vorlith_core::json::Result<Args> (*)(const nlohmann::json&);

// A worker command whose arguments are read as `Args` (`read_backend_args`)
// before `Body` runs; arguments that do not read answer "invalid backend
// arguments: {}".
template <class Args, WorkerCommandBody<Args> Body, RecordReader<Args> Read = &vorlith_core::record::from_value<Args>>
boost::asio::awaitable<BackendOutcome> reading(BackendContext& ctx) {
  auto args = read_backend_args<Args>(ctx.args, Read);
  if (!args) co_return std::unexpected(std::move(args.error()));
  co_return co_await Body(ctx, std::move(*args));
}

// The same for a command that reads its arguments once and no more: their
// strings and generic values move into the record (a patch of megabytes).
template <class Args, WorkerCommandBody<Args> Body>
boost::asio::awaitable<BackendOutcome> taking(BackendContext& ctx) {
  auto args = take_backend_args<Args>(ctx.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  co_return co_await Body(ctx, std::move(*args));
}

template <class Args>
using InlineCommandBody = HostResponse (*)(MethodContext&, Args);
// An inline command's answer to arguments its record does not read.
using InlineRefusal = HostResponse (*)(const MethodContext&, const vorlith_core::json::Error&);

// An inline command whose arguments (`inline_args`) are read as `Args`
// before `Body` runs; arguments that do not read get `Refuse`'s answer.
template <class Args, InlineCommandBody<Args> Body, InlineRefusal Refuse>
HostResponse reading_inline(MethodContext& ctx, const nlohmann::json& args) {
  auto read = vorlith_core::record::from_value<Args>(inline_args(args));
  if (!read) return Refuse(ctx, read.error());
  return Body(ctx, std::move(*read));
}

// Every command the front end may name (the test seams' aside).
std::span<const BackendCommand> backend_commands();

// The row of `name`, the test seams' included in a build that has them;
// none for a name the front end may not send.
const BackendCommand* find_backend_command(std::string_view name);

// The inline bodies and their answers to unreadable arguments, defined
// beside backend_invoke.
namespace inline_command {

// A job's identity as the front end names it: other members are ignored,
// and only an object names one.
struct JobIdentity {
  std::string job_id;
  std::string lease_owner;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = JobIdentity;
    static const auto d = r::describe_object_only<R>(
        "JobIdentity", r::UnknownKeys::Skip, r::field("job_id", &R::job_id), r::field("lease_owner", &R::lease_owner));
    return d;
  }
};

// The tiles whose terminals are live: other members are ignored, and only
// an object names them.
struct ActiveTiles {
  std::vector<std::string> activeTileIds;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ActiveTiles;
    static const auto d =
        r::describe_object_only<R>("ActiveTiles", r::UnknownKeys::Skip, r::field("activeTileIds", &R::activeTileIds));
    return d;
  }
};

HostResponse cancel_chat(MethodContext& ctx, const nlohmann::json& args);
HostResponse complete_terminal_action(MethodContext& ctx, vorlith_core::types::TerminalActionReceipt receipt);
HostResponse complete_project_validation(MethodContext& ctx, vorlith_agent::backend::ApprovalDecision decision);
HostResponse resolve_workspace_action(MethodContext& ctx, ResolveWorkspaceActionArgs args);
HostResponse workspace_file_aliases(MethodContext& ctx, FileAliasesArgs args);
HostResponse supervisor_prepare_shutdown(MethodContext& ctx, vorlith_core::record::EmptyParams);
HostResponse supervisor_resume_after_shutdown(MethodContext& ctx, vorlith_core::record::EmptyParams);
HostResponse supervisor_confirm_cancel_job(MethodContext& ctx, JobIdentity identity);
HostResponse supervisor_complete_launch_job(MethodContext& ctx, JobIdentity identity);
HostResponse cleanup_orphan_sessions(MethodContext& ctx, ActiveTiles tiles);

HostResponse invalid_receipt(const MethodContext& ctx, const vorlith_core::json::Error& error);
HostResponse invalid_decision(const MethodContext& ctx, const vorlith_core::json::Error& error);
HostResponse invalid_action_id(const MethodContext& ctx, const vorlith_core::json::Error& error);
HostResponse invalid_file_aliases(const MethodContext& ctx, const vorlith_core::json::Error& error);
HostResponse invalid_shutdown(const MethodContext& ctx, const vorlith_core::json::Error& error);
HostResponse invalid_recovery(const MethodContext& ctx, const vorlith_core::json::Error& error);
HostResponse invalid_job_identity(const MethodContext& ctx, const vorlith_core::json::Error& error);
HostResponse invalid_active_tiles(const MethodContext& ctx, const vorlith_core::json::Error& error);

}  // namespace inline_command

}  // namespace vorlith_host::router
