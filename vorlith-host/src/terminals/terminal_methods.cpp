// The terminal methods. Each reads its params, checks the id, asks the
// terminals through their own interface and keeps the router's bookkeeping
// of routed terminals in step. Causes of failures go to the warning log; the
// front end sees the family's answer only. Input bytes and credentials in
// params are never logged.
#include "terminals/terminal_methods.hpp"

#include <chrono>
#include <variant>
#include <vector>

#include "host/router_state.hpp"
#include "terminals/params.hpp"
#include "terminals/supervision.hpp"
#include "vorlith_cli_agents/watcher/probe.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_host/services.hpp"
#include "vorlith_supervisor/recovery/shutdown.hpp"
#include "vorlith_terminal/authority.hpp"
#include "vorlith_terminal/supervision.hpp"

namespace vorlith_host::router {
namespace {

using namespace std::chrono_literals;
namespace terminal = vorlith_terminal;
namespace watcher = vorlith_cli_agents::watcher;

constexpr std::uint16_t kMaxDimension = 1000;

ResponseError invalid(std::string message) { return ResponseError::make("invalid_params", std::move(message), false); }

bool dimensions_valid(std::uint16_t cols, std::uint16_t rows) {
  return cols >= 1 && cols <= kMaxDimension && rows >= 1 && rows <= kMaxDimension;
}

ResponseError bad_dimensions() { return invalid("PTY dimensions must be between 1 and 1000"); }

HostResponse null_result(MethodContext& ctx) { return ctx.succeed(nullptr); }

HostResponse handle_pty_create(MethodContext& ctx, PtyCreateParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  if (!dimensions_valid(params.cols, params.rows)) return ctx.fail(bad_dimensions());
  std::string cwd = params.cwd ? *params.cwd : terminal::default_cwd();
  if (cwd.empty()) return ctx.fail(invalid("PTY working directory is empty"));
  auto& state = ctx.router();
  terminal::CreateTerminalRequest request{
      .id = params.id,
      .cwd = std::move(cwd),
      .cols = params.cols,
      .rows = params.rows,
      .tmux_session_name = std::move(params.tmuxSessionName),
      .agent_type = std::move(params.agentType),
      .runtime = std::move(params.runtime),
      .cloud_auth_mode = std::move(params.cloudAuthMode),
      .cloud_base_url = std::move(params.cloudBaseUrl),
      .cloud_access_token = std::move(params.cloudAccessToken),
  };
  const auto& db = state.session_db.handle();
  auto created =
      terminal::create_unfenced_terminal(state.pty, db ? &*db : nullptr, request, terminal_event_sink(state.output));
  if (!created) {
    if (auto* fenced = std::get_if<terminal::TileFenced>(&created.error())) {
      vorlith_core::log::warn("vorlith_host::router", "pty_create refused for fenced tile {} ({})", params.id,
                              fenced->reason);
      return ctx.fail(supervision_answer(SupervisionAnswer::TileFenced, "pty_create"));
    }
    if (auto* unread = std::get_if<terminal::FenceUnread>(&created.error()))
      return ctx.fail(pty_error_response("pty_create", unread->error));
    return ctx.fail(pty_error_response("pty_create", std::get<std::string>(created.error())));
  }
  state.pty.add_routed(params.id);
  return null_result(ctx);
}

HostResponse handle_pty_write(MethodContext& ctx, PtyWriteParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  if (params.data.has_value() == params.dataBase64.has_value())
    return ctx.fail(invalid("Provide exactly one of data or dataBase64"));
  std::string bytes;
  if (params.data) {
    bytes = std::move(*params.data);
  } else {
    auto decoded = vorlith_core::base64::decode(*params.dataBase64);
    if (!decoded) return ctx.fail(invalid("PTY Base64 input is invalid"));
    bytes = std::move(*decoded);
  }
  if (bytes.size() > kPtyInputLimit)
    return ctx.fail(
        invalid("PTY input exceeds the per-request limit").with_details({{"maximumBytes", kPtyInputLimit}}));
  auto written = terminal::write_terminal_input(ctx.router().pty, params.id, bytes, params.expectedGeneration);
  if (!written) {
    if (std::holds_alternative<terminal::GenerationChanged>(written.error()))
      return ctx.fail(
          ResponseError::make("terminal_generation_changed", "Terminal changed before command delivery", false));
    return ctx.fail(pty_error_response("pty_write", std::get<std::string>(written.error())));
  }
  return null_result(ctx);
}

HostResponse handle_pty_resize(MethodContext& ctx, PtyResizeParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  if (!dimensions_valid(params.cols, params.rows)) return ctx.fail(bad_dimensions());
  if (auto resized = terminal::resize_terminal(ctx.router().pty, params.id, params.cols, params.rows); !resized)
    return ctx.fail(pty_error_response("pty_resize", resized.error()));
  return null_result(ctx);
}

HostResponse handle_pty_kill(MethodContext& ctx, PtyKillParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto& state = ctx.router();
  if (params.expectedGeneration) {
    auto current = terminal::terminal_generation(state.pty, params.id);
    if (!current || *current != *params.expectedGeneration)
      return ctx.fail(ResponseError::make("terminal_generation_changed", "Terminal changed before termination", false));
  }
  state.pty.stop_tile_watchers(params.id);
  if (auto killed = terminal::kill_terminal(state.pty, params.id); !killed)
    return ctx.fail(pty_error_response("pty_kill", killed.error()));
  state.pty.remove_routed(params.id);
  // A later terminal with this id starts its stream afresh; one that ends on
  // its own keeps the numbering.
  state.output->reset_stream("pty:" + params.id);
  return null_result(ctx);
}

HostResponse handle_pty_detach(MethodContext& ctx, PtyIdParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto& state = ctx.router();
  state.pty.stop_tile_watchers(params.id);
  if (auto detached = terminal::detach_terminal(state.pty, params.id); !detached)
    return ctx.fail(pty_error_response("pty_detach", detached.error()));
  state.pty.remove_routed(params.id);
  return null_result(ctx);
}

HostResponse handle_pty_detach_all(MethodContext& ctx, EmptyParams) {
  constexpr std::string_view kOperation = "pty_detach_all";
  auto& state = ctx.router();
  auto db = require_pty_supervision(state, kOperation);
  if (!db) return ctx.fail(std::move(db.error()));
  auto pending = terminal::supervisor_launch_store().list_launched_supervised_tiles(*db);
  if (!pending)
    return ctx.fail(ResponseError::make("pty_supervision_error",
                                        "Unable to verify supervised terminal cancellation state", true)
                        .with_operation(kOperation));
  if (!pending->empty())
    return ctx.fail(ResponseError::make("pty_supervised_cancellation_pending",
                                        "Supervised terminal cancellation is still in progress", true)
                        .with_details({{"operation", kOperation}, {"remainingCount", pending->size()}}));
  state.workers.stop_and_join(Family::TerminalRead);
  state.workers.flag(Family::AgentInsight);
  if (!state.workers.reap_until_empty(Family::AgentInsight, 500ms, 5ms))
    return ctx.fail(ResponseError::make("agent_insight_shutdown_incomplete",
                                        "Agent insight cancellation is still in progress", true)
                        .with_details({{"operation", kOperation}, {"state", "stopping"}}));
  if (auto detached = terminal::detach_all_terminals(state.pty); !detached)
    return ctx.fail(pty_error_response(kOperation, detached.error()));
  state.pty.clear_routed();
  return null_result(ctx);
}

HostResponse handle_pty_cancel_all_supervised(MethodContext& ctx, EmptyParams) {
  constexpr std::string_view kOperation = "pty_cancel_all_supervised";
  auto& state = ctx.router();
  auto db = require_pty_supervision(state, kOperation);
  if (!db) return ctx.fail(std::move(db.error()));
  if (auto cancelled = terminal::cancel_supervised_terminals(state.pty, *db); !cancelled)
    return ctx.fail(pty_error_response(kOperation, cancelled.error()));
  // Its cause is dropped: the answer says all the front end can act on.
  if (!vorlith_supervisor::prepare_supervisor_shutdown(*db, false))
    return ctx.fail(ResponseError::make("pty_supervision_error",
                                        "Unable to persist supervised terminal cancellation requests", true)
                        .with_operation(kOperation));
  return null_result(ctx);
}

HostResponse handle_pty_get_pid(MethodContext& ctx, PtyIdParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto pid = terminal::terminal_pid(ctx.router().pty, params.id);
  return pid ? ctx.succeed(*pid) : null_result(ctx);
}

HostResponse handle_pty_get_generation(MethodContext& ctx, PtyIdParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto token = terminal::terminal_generation(ctx.router().pty, params.id);
  return token ? ctx.succeed(std::move(*token)) : null_result(ctx);
}

HostResponse handle_pty_get_agent_kind(MethodContext& ctx, PtyIdParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto source = terminal::terminal_agent_source(ctx.router().pty, params.id);
  std::optional<std::string> kind;
  if (auto* cloud = std::get_if<terminal::CloudAgentType>(&source)) kind = std::move(cloud->agent_type);
  else if (auto* tmux = std::get_if<terminal::TmuxSessionPane>(&source)) kind = watcher::tmux_pane_pid(tmux->session_name);
  else if (auto* child = std::get_if<terminal::ChildProcess>(&source))
    kind = watcher::detect_agent_process(std::to_string(child->pid));
  return kind ? ctx.succeed(std::move(*kind)) : null_result(ctx);
}

}  // namespace

std::optional<std::string> validate_pty_session_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128 && id.find("..") == std::string_view::npos &&
            id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos;
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x20) ok = false;
  if (ok) return std::nullopt;
  return std::string("PTY session id is invalid");
}

std::span<const MethodRow> pty_rows() {
  static const MethodRow rows[] = {
      sync_row("pty_cancel_all_supervised", Catalogue::Pty, "pty_cancel_all_supervised",
               bind<&handle_pty_cancel_all_supervised>(), kRouter),
      sync_row("pty_detach_all", Catalogue::Pty, "pty_detach_all", bind<&handle_pty_detach_all>(), kRouter),
      sync_row("pty_create", Catalogue::Pty, "pty_create", bind<&handle_pty_create>(), kRouter),
      sync_row("pty_write", Catalogue::Pty, "pty_write", bind<&handle_pty_write>(), kRouter),
      sync_row("pty_resize", Catalogue::Pty, "pty_resize", bind<&handle_pty_resize>(), kRouter),
      sync_row("pty_detach", Catalogue::Pty, "pty_detach", bind<&handle_pty_detach>(), kRouter),
      sync_row("pty_kill", Catalogue::Pty, "pty_kill", bind<&handle_pty_kill>(), kRouter),
      sync_row("pty_get_pid", Catalogue::Pty, "pty_get_pid", bind<&handle_pty_get_pid>(), kRouter),
      sync_row("pty_get_generation", Catalogue::Pty, "pty_get_generation", bind<&handle_pty_get_generation>(), kRouter),
      sync_row("pty_get_agent_kind", Catalogue::Pty, "pty_get_agent_kind", bind<&handle_pty_get_agent_kind>(), kRouter),
  };
  return rows;
}

}  // namespace vorlith_host::router
