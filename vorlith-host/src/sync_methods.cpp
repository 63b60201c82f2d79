#include "vorlith_host/sync_methods.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "vorlith_core/analytics.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_host/method_table.hpp"
#include "vorlith_host/persistence.hpp"
#include "vorlith_host/profile_methods.hpp"
#include "vorlith_host/router.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_host/voice_hot_keys.hpp"
#include "vorlith_host/workspace_methods.hpp"

namespace vorlith_host::router {
namespace {

using Handler = HostResponse (*)(HostRouter&, const RequestFrame&);
using Clock = std::chrono::steady_clock;

HostResponse stopping_error(const RequestFrame& request, std::string code, std::string message) {
  return HostResponse::make_error(request.id, std::move(code), std::move(message), true,
                                  nlohmann::json{{"operation", "prepare_shutdown"}, {"state", "stopping"}});
}

// Polls `done` every `interval` until it holds or the first poll after the
// deadline; true when it held in time.
template <class Fn>
bool poll_until(Clock::duration limit, Clock::duration interval, Fn&& done) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

// Stop flags set, then the family reaped every 5 ms for at most 500 ms.
bool stop_and_wait(HostRouter& router, Family family) { return router.bounded_stop(family); }

struct Unavailable {
  std::string_view code;
  std::string_view message;
};

// What a synchronous method answers while the subsystem behind it is not
// part of this host: its family's refusal, never a fake success.
std::optional<Unavailable> unavailable_family(std::string_view method) {
  auto starts = [&](std::string_view p) { return method.substr(0, p.size()) == p; };
  if (starts("cloud_")) return Unavailable{"cloud_session_error", "Cloud session operation failed"};
  if (starts("persistence_")) return Unavailable{"persistence_unavailable", "Profile persistence authority is unavailable"};
  if (starts("agent_api_key_")) return Unavailable{"agent_api_key_unavailable", "Agent API-key authority is unavailable"};
  if (method == "frontend_log") return Unavailable{"analytics_unavailable", "Diagnostics authority is unavailable"};
  if (starts("analytics_")) return Unavailable{"analytics_unavailable", "Analytics profile authority is unavailable"};
  if (starts("workspace_")) return Unavailable{"workspace_unavailable", "Workspace authority is unavailable"};
  if (starts("agent_watcher_"))
    return Unavailable{"agent_watcher_authority_unavailable", "Agent watcher authority is unavailable"};
  if (starts("project_memory_"))
    return Unavailable{"project_memory_unavailable", "Project Memory authority is unavailable"};
  if (starts("companion_")) return Unavailable{"companion_error", "Companion operation failed"};
  if (starts("pty_")) return Unavailable{"pty_error", "PTY operation failed"};
  return std::nullopt;
}

std::string_view operation_word(std::string_view method) {
  for (std::string_view prefix : {"persistence_", "analytics_", "companion_", "workspace_", "cloud_"})
    if (method.substr(0, prefix.size()) == prefix) return method.substr(prefix.size());
  return method;
}

const std::unordered_map<std::string_view, Handler>& handlers() {
  static const auto* table = new std::unordered_map<std::string_view, Handler>{
      {"handshake", &handle_handshake},
      {"host_status", &handle_host_status},
      {"prepare_shutdown", &handle_prepare_shutdown},
      {"persistence_config_save", &handle_persistence_config_save},
      {"persistence_config_load", &handle_persistence_config_load},
      {"persistence_template_list_page", &handle_persistence_template_list_page},
      {"persistence_template_read", &handle_persistence_template_read},
      {"persistence_template_save", &handle_persistence_template_save},
      {"persistence_template_delete", &handle_persistence_template_delete},
      {"persistence_flow_save", &handle_persistence_flow_save},
      {"persistence_flow_load", &handle_persistence_flow_load},
      {"persistence_flow_list_page", &handle_persistence_flow_list_page},
      {"persistence_flow_delete", &handle_persistence_flow_delete},
      {"frontend_log", &handle_frontend_log},
      {"analytics_get_enabled", &handle_analytics_get_enabled},
      {"analytics_get_device_id", &handle_analytics_get_device_id},
      {"git_watch_stop", &handle_git_watch_stop},
      {"cli_discovery_enabled", &handle_cli_discovery_enabled},
      {"workspace_register_open", &handle_workspace_register_open},
      {"workspace_register_save", &handle_workspace_register_save},
      {"workspace_register_drop", &handle_workspace_register_drop},
      {"workspace_register_git", &handle_workspace_register_git},
      {"workspace_list_directory", &handle_workspace_list_directory},
      {"workspace_read_text_file", &handle_workspace_read_text_file},
      {"workspace_read_binary_file", &handle_workspace_read_binary_file},
      {"workspace_save_text_file", &handle_workspace_save_text_file},
      {"workspace_ensure_demo", &handle_workspace_ensure_demo},
  };
  return *table;
}

const std::unordered_map<std::string_view, bool>& sync_names() {
  static const auto* names = [] {
    auto* m = new std::unordered_map<std::string_view, bool>();
    for (auto name : host_method_table())
      if (!find_async_method(name)) m->emplace(name, true);
    return m;
  }();
  return *names;
}

#ifdef VORLITH_TEST_SEAMS
std::optional<HostResponse> handle_test_method(HostRouter& router, const RequestFrame& request) {
  if (request.method == "test_latch_release") {
    auto latch = router.test_latch;
    {
      std::lock_guard lock(latch->mutex);
      latch->open = true;
    }
    latch->cv.notify_all();
    router.test_latch = std::make_shared<TestLatch>();
    return HostResponse::make_success(request.id, nlohmann::json{{"released", true}});
  }
  if (request.method == "test_result_of_size") {
    auto params = request.params.parse();
    return HostResponse::make_success(request.id, std::string(params.value("bytes", std::size_t{0}), 'a'));
  }
  if (request.method == "test_press_voice_shortcut") {
    // Registers a shortcut as the voice commands would and presses it, as
    // the desktop would deliver it to the main thread.
    auto params = request.params.parse();
    auto id = params.value("id", std::uint32_t{0});
    if (auto* registry = voice_shortcut_registry()) {
      std::lock_guard lock(registry->mutex);
      registry->registrations[id] = {params.value("kind", ""), params.value("shortcut", "")};
    }
    vorlith_platform::inject_hot_key_event(
        {vorlith_platform::HotKeyEventKind::Pressed, params.value("signature", kVoiceHotKeySignature), id});
    return HostResponse::make_success(request.id, nullptr);
  }
  if (request.method == "test_panic") throw std::runtime_error("test panic on the protocol thread");
  if (request.method == "test_track") {
    auto params = request.params.parse();
    vorlith_core::analytics::track(params.value("name", ""), params.value("properties", nlohmann::json()));
    return HostResponse::make_success(request.id, nullptr);
  }
  if (request.method == "test_emit_event") {
    auto params = request.params.parse();
    std::optional<std::string> payload;
    if (params.contains("payload") && params["payload"].is_string()) payload = params["payload"].get<std::string>();
    runtime::emit_host_event(*router.output, params.value("name", ""), payload);
    return HostResponse::make_success(request.id, nullptr);
  }
  return std::nullopt;
}
#endif

}  // namespace

HostResponse handle_sync_request(HostRouter& router, const RequestFrame& request) {
#ifdef VORLITH_TEST_SEAMS
  if (auto r = handle_test_method(router, request)) return std::move(*r);
#endif
  if (auto it = handlers().find(request.method); it != handlers().end()) return it->second(router, request);
  if (sync_names().contains(request.method)) {
    if (auto stub = unavailable_family(request.method))
      return HostResponse::make_error(request.id, std::string(stub->code), std::string(stub->message), false,
                                      nlohmann::json{{"operation", std::string(operation_word(request.method))}});
  }
  return HostResponse::make_error(request.id, "method_not_found", "Host method is not available", false,
                                  nlohmann::json{{"method", request.method}});
}

HostResponse handle_host_status(HostRouter& router, const RequestFrame& request) {
  nlohmann::json sources = agent_watcher_source_mode(router.fixed_tmux);
  nlohmann::json result = {
      {"ready", !router.shutting_down},
      {"protocolVersion", kProtocolVersion},
      {"hostVersion", "1.2.0"},
      {"shuttingDown", router.shutting_down},
      {"routedPtySessions", router.routed_pty_sessions.size()},
      {"agentWatcher",
       {{"state", std::string(router.agent_watcher.state())},
        {"leaseCount", router.agent_watcher_leases.size()},
        {"sources", sources}}},
      {"agentInsightWorkers", router.workers(Family::AgentInsight).size()},
      {"companion", companion_is_running(*router.companion).to_json()},
  };
  return HostResponse::make_success(request.id, std::move(result));
}

HostResponse handle_prepare_shutdown(HostRouter& router, const RequestFrame& request) {
  using namespace std::chrono_literals;
  // Queued profile documents are written before anything stops.
  if (router.persistence) {
    auto pending = router.persistence->pending;
    if (!poll_until(2s, 2ms, [&] { return pending->load(std::memory_order_acquire) == 0; }))
      return stopping_error(request, "persistence_shutdown_pending", "Profile persistence is still flushing");
  }
  // Backend workers are told to stop now and awaited last.
  for (auto& entry : router.workers(Family::Backend))
    if (entry.stop) entry.stop->store(true, std::memory_order_release);
  router.stop_session_search_workers();
  if (!stop_and_wait(router, Family::Claude))
    return stopping_error(request, "claude_host_shutdown_incomplete",
                          "Claude integration cancellation is still in progress");
  if (!stop_and_wait(router, Family::ProjectMemory))
    return stopping_error(request, "project_memory_shutdown_incomplete",
                          "Project Memory cancellation is still in progress");
  if (!stop_and_wait(router, Family::Feedback))
    return stopping_error(request, "feedback_shutdown_incomplete", "Feedback cancellation is still in progress");
  router.agent_watcher_leases.clear();
  if (!router.agent_watcher.stop())
    return stopping_error(request, "agent_watcher_shutdown_incomplete",
                          "Agent watcher cancellation is still in progress");
  router.stop_team_state_workers();
  router.stop_terminal_read_workers();
  if (!stop_and_wait(router, Family::AgentInsight))
    return stopping_error(request, "agent_insight_shutdown_incomplete",
                          "Agent insight cancellation is still in progress");
  if (auto stopped = companion_stop(*router.companion, 0); !stopped) {
    vorlith_core::log::error("vorlith_host::router", "prepare_shutdown failed: {}", stopped.error());
    return HostResponse::make_error(request.id, "companion_error", "Companion operation failed", false,
                                    nlohmann::json{{"operation", "prepare_shutdown"}});
  }
  if (!poll_until(250ms, 5ms, [&] {
        router.reap_backend_workers();
        return router.workers(Family::Backend).empty();
      }))
    return HostResponse::make_error(request.id, "backend_shutdown_pending", "Agent work is still stopping", true,
                                    nlohmann::json{{"operation", "prepare_shutdown"}});
  // Without a session database there are no durable supervised
  // terminals to cancel, and no terminals are attached to this host yet.
  router.pane_registry->release_all();
  router.routed_pty_sessions.clear();
  // No git watcher is started by this host yet.
  router.stop_requested->store(true, std::memory_order_release);
  router.shutting_down = true;
  return HostResponse::make_success(request.id, nlohmann::json{{"prepared", true}});
}

HostResponse handle_cli_discovery_enabled(HostRouter& router, const RequestFrame& request) {
  if (auto err = invalid_params_error(request.params)) return HostResponse::from_error(request.id, *err);
  return HostResponse::make_success(request.id, router.cli_discovery_enabled);
}

HostResponse handle_git_watch_stop(HostRouter&, const RequestFrame& request) {
  struct Params {
    std::string leaseId;
    static const auto& record_description() {
      namespace r = vorlith_core::record;
      static const auto d =
          r::describe<Params>("GitWatchStopParams", r::UnknownKeys::Reject, r::field("leaseId", &Params::leaseId));
      return d;
    }
  };
  auto params = decode_params<Params>(request.params);
  if (!params) return HostResponse::from_error(request.id, params.error());
  if (!vorlith_core::uuid::parse(params->leaseId))
    return HostResponse::make_error(request.id, "invalid_params", "Git parameters are invalid", false,
                                    nlohmann::json{{"operation", "watch_stop"}});
  // No git watcher runs in this host yet, so no lease can be held.
  return HostResponse::make_success(request.id, nullptr);
}

}  // namespace vorlith_host::router
