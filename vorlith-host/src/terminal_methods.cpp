// The terminal methods. Each reads its params, checks the id, asks the
// router's terminal authority and keeps the router's own bookkeeping of
// routed terminals in step. Causes of failures go to the warning log; the
// front end sees the family's answer only. Input bytes and credentials in
// params are never logged.
#include "vorlith_host/terminal_methods.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "params/terminal.hpp"
#include "router_state.hpp"
#include "supervision.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_host/services.hpp"
#include "vorlith_host/terminals.hpp"
#include "vorlith_pty/manager.hpp"

namespace vorlith_host::router {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kMaxDimension = 1000;

ResponseError invalid(std::string message) { return ResponseError::make("invalid_params", std::move(message), false); }

bool dimensions_valid(std::uint16_t cols, std::uint16_t rows) {
  return cols >= 1 && cols <= kMaxDimension && rows >= 1 && rows <= kMaxDimension;
}

ResponseError bad_dimensions() { return invalid("PTY dimensions must be between 1 and 1000"); }

// The user's home directory, else "/".
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Sets the cancel flag of the agent-insight workers working for `id`.
void cancel_agent_insight_of(RouterState& state, const std::string& id) {
  for (auto& entry : state.workers.of(Family::AgentInsight))
    if (entry.tile_id == id && entry.stop) entry.stop->store(true);
}


HostResponse null_result(MethodContext& ctx) { return ctx.succeed(nullptr); }

HostResponse handle_pty_create(MethodContext& ctx, PtyCreateParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  if (!dimensions_valid(params.cols, params.rows)) return ctx.fail(bad_dimensions());
  std::string cwd = params.cwd ? *params.cwd : home_directory();
  if (cwd.empty()) return ctx.fail(invalid("PTY working directory is empty"));
  auto& state = ctx.router();
  cancel_agent_insight_of(state, params.id);
  CreateTerminalRequest request{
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
  if (auto created = create_terminal(state.pty, request, terminal_event_sink(state.output)); !created)
    return ctx.fail(pty_error_response("pty_create", created.error()));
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
  auto& state = ctx.router();
  if (params.expectedGeneration) {
    auto current = terminal_generation(state.pty, params.id);
    if (!current || *current != *params.expectedGeneration)
      return ctx.fail(
          ResponseError::make("terminal_generation_changed", "Terminal changed before command delivery", false));
  }
  if (auto written = write_terminal_input(state.pty, params.id, bytes); !written)
    return ctx.fail(pty_error_response("pty_write", written.error()));
  return null_result(ctx);
}

HostResponse handle_pty_resize(MethodContext& ctx, PtyResizeParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  if (!dimensions_valid(params.cols, params.rows)) return ctx.fail(bad_dimensions());
  auto& state = ctx.router();
  if (auto cloud = state.pty.cloud_sessions().find(params.id); cloud != state.pty.cloud_sessions().end()) {
    auto cols = std::max<std::uint16_t>(params.cols, 2);
    auto rows = std::max<std::uint16_t>(params.rows, 2);
    cloud->second.cells->cols.store(cols);
    cloud->second.cells->rows.store(rows);
    (void)cloud->second.commands->send(CloudPtyCommand{CloudPtyCommand::Resize{cols, rows}});
    return null_result(ctx);
  }
  if (auto resized = state.pty.manager().resize(params.id, params.cols, params.rows); !resized)
    return ctx.fail(pty_error_response("pty_resize", resized.error()));
  return null_result(ctx);
}

HostResponse handle_pty_kill(MethodContext& ctx, PtyKillParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto& state = ctx.router();
  if (params.expectedGeneration) {
    auto current = terminal_generation(state.pty, params.id);
    if (!current || *current != *params.expectedGeneration)
      return ctx.fail(ResponseError::make("terminal_generation_changed", "Terminal changed before termination", false));
  }
  cancel_agent_insight_of(state, params.id);
  if (auto killed = kill_terminal(state.pty, params.id); !killed)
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
  cancel_agent_insight_of(state, params.id);
  auto& cloud = state.pty.cloud_sessions();
  if (auto found = cloud.find(params.id); found != cloud.end()) {
    found->second.cells->stop.store(true);
    (void)found->second.commands->send(CloudPtyCommand{CloudPtyCommand::Detach{}});
    cloud.erase(found);
  } else if (auto detached = state.pty.manager().detach(params.id); !detached) {
    return ctx.fail(pty_error_response("pty_detach", detached.error()));
  }
  state.pty.remove_routed(params.id);
  return null_result(ctx);
}

HostResponse handle_pty_detach_all(MethodContext& ctx, EmptyParams) {
  constexpr std::string_view kOperation = "pty_detach_all";
  auto& state = ctx.router();
  auto db = require_pty_supervision(state, kOperation);
  if (!db) return ctx.fail(std::move(db.error()));
  auto pending = supervisor_launch_store().list_launched_supervised_tiles(*db);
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
  if (auto detached = detach_all_terminals(state.pty); !detached)
    return ctx.fail(pty_error_response(kOperation, detached.error()));
  state.pty.clear_routed();
  return null_result(ctx);
}

HostResponse handle_pty_cancel_all_supervised(MethodContext& ctx, EmptyParams) {
  constexpr std::string_view kOperation = "pty_cancel_all_supervised";
  auto& state = ctx.router();
  auto db = require_pty_supervision(state, kOperation);
  if (!db) return ctx.fail(std::move(db.error()));
  if (auto cancelled = cancel_all_supervised_terminals(state, *db); !cancelled)
    return ctx.fail(pty_error_response(kOperation, cancelled.error()));
  // Its cause is dropped: the answer says all the front end can act on.
  if (!db->prepare_supervisor_shutdown(false))
    return ctx.fail(ResponseError::make("pty_supervision_error",
                                        "Unable to persist supervised terminal cancellation requests", true)
                        .with_operation(kOperation));
  return null_result(ctx);
}

HostResponse handle_pty_get_pid(MethodContext& ctx, PtyIdParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto& state = ctx.router();
  if (auto cloud = state.pty.cloud_sessions().find(params.id); cloud != state.pty.cloud_sessions().end()) {
    std::uint32_t pid = cloud->second.cells->pid.load(std::memory_order_acquire);
    return pid == 0 ? null_result(ctx) : ctx.succeed(pid);
  }
  auto* manager = state.pty.existing_manager();
  auto pid = manager ? manager->child_pid(params.id) : std::nullopt;
  return pid ? ctx.succeed(*pid) : null_result(ctx);
}

HostResponse handle_pty_get_generation(MethodContext& ctx, PtyIdParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto token = terminal_generation(ctx.router().pty, params.id);
  return token ? ctx.succeed(std::move(*token)) : null_result(ctx);
}

HostResponse handle_pty_get_agent_kind(MethodContext& ctx, PtyIdParams params) {
  if (auto bad = validate_pty_session_id(params.id)) return ctx.fail(invalid(std::move(*bad)));
  auto& state = ctx.router();
  if (auto cloud = state.pty.cloud_sessions().find(params.id); cloud != state.pty.cloud_sessions().end())
    return cloud->second.agent_type ? ctx.succeed(*cloud->second.agent_type) : null_result(ctx);
  auto* manager = state.pty.existing_manager();
  if (!manager) return null_result(ctx);
  std::optional<std::string> kind;
  if (auto name = manager->tmux_session_name_of(params.id)) {
    kind = watcher::tmux_pane_pid(*name);
  } else if (auto pid = manager->child_pid(params.id)) {
    kind = watcher::detect_agent_process(std::to_string(*pid));
  }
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

const Binding bindings::pty_create = bind<&handle_pty_create>();
const Binding bindings::pty_write = bind<&handle_pty_write>();
const Binding bindings::pty_resize = bind<&handle_pty_resize>();
const Binding bindings::pty_kill = bind<&handle_pty_kill>();
const Binding bindings::pty_detach = bind<&handle_pty_detach>();
const Binding bindings::pty_detach_all = bind<&handle_pty_detach_all>();
const Binding bindings::pty_cancel_all_supervised = bind<&handle_pty_cancel_all_supervised>();
const Binding bindings::pty_get_pid = bind<&handle_pty_get_pid>();
const Binding bindings::pty_get_generation = bind<&handle_pty_get_generation>();
const Binding bindings::pty_get_agent_kind = bind<&handle_pty_get_agent_kind>();

}  // namespace vorlith_host::router
