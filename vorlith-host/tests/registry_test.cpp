// The method registry and the router's stop paths, in process: every
// method name has exactly one route, the digest is pinned, and each stop
// path runs its steps in its own order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/router_state.hpp"
#include "host/stop_tables.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_host/router.hpp"

namespace {

using namespace vorlith_host::router;

std::vector<const MethodRow*> digest_rows() {
  std::vector<const MethodRow*> out;
  for (const auto& row : method_registry())
    if (!row.test_only) out.push_back(&row);
  return out;
}

TEST(Registry, EveryMethodHasExactlyOneRoute) {
  auto rows = digest_rows();
  ASSERT_EQ(rows.size(), 129u);
  std::map<std::string_view, int> seen;
  std::size_t sync = 0;
  for (const auto* row : rows) {
    ++seen[row->name];
    EXPECT_EQ(find_method(row->name), row) << row->name;
    EXPECT_TRUE(is_valid_method_name(row->name)) << row->name;
    EXPECT_FALSE(row->operation.empty()) << row->name;
    if (row->family == Family::Sync) ++sync;
  }
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  // The router takes a registered name for a valid one without looking at
  // its letters: the rows of test builds' own methods too.
  for (const auto& row : method_registry()) EXPECT_TRUE(is_valid_method_name(row.name)) << row.name;
  EXPECT_EQ(sync, 66u);
  EXPECT_EQ(rows.size() - sync, 63u);
  // Only exact names are routed: a family prefix alone is nothing.
  EXPECT_EQ(find_method("pane_"), nullptr);
  EXPECT_EQ(find_method("pane_start_"), nullptr);
}

// A row without a handler would leave its method without an answer: the
// methods whose subsystem is not built are bound to their refusal.
TEST(Registry, EveryRowIsBound) {
  for (const auto& row : method_registry()) EXPECT_NE(row.binding.handler, nullptr) << row.name;
}

TEST(Registry, DigestIsPinned) {
  EXPECT_EQ(capability_digest(), "sha256:86bda642e1adee0d83a37d8a2a921531c5359205f0683f6e44c11611cbd29675");
}

TEST(Registry, FamilyRowsTakeTheirFamilysCatalogueAndThreadNames) {
  for (const auto* row : digest_rows()) {
    if (row->family == Family::Sync) continue;
    EXPECT_EQ(row->catalogue, family_info(row->family).catalogue) << row->name;
  }
  EXPECT_EQ(worker_thread_name(*find_method("git_watch_start")), "vorlith-git-watch-register");
  EXPECT_EQ(worker_thread_name(*find_method("git_status")), "vorlith-git-operation");
  EXPECT_EQ(worker_thread_name(*find_method("claude_scan_notifications")), "vorlith-claude-scan_notifications");
  EXPECT_EQ(worker_thread_name(*find_method("companion_capture_tail")), "vorlith-team-state-capture_tail");
  EXPECT_EQ(worker_thread_name(*find_method("backend_invoke")), "vorlith-backend");
}

struct BusyCase {
  const char* method;
  const char* code;
  const char* message;
  nlohmann::json details;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.method; }

class BusyAnswers : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyAnswers, AreTheFamilysOwn) {
  const auto& c = GetParam();
  const auto* row = find_method(c.method);
  ASSERT_NE(row, nullptr);
  auto e = busy_error(*row, "agent_turn");
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.message, c.message);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.details, std::optional<nlohmann::json>(c.details));
}

INSTANTIATE_TEST_SUITE_P(
    Registry, BusyAnswers,
    ::testing::Values(
        BusyCase{"backend_invoke", "backend_busy", "Application backend worker capacity is exhausted",
                 {{"command", "agent_turn"}}},
        BusyCase{"claude_hook_install", "claude_host_busy", "Too many Claude integration operations are in progress",
                 {{"operation", "claude_host"}}},
        BusyCase{"read_project_rules", "agent_insight_unavailable", "Agent insight is unavailable",
                 {{"operation", "busy"}}},
        BusyCase{"git_watch_start", "git_error", "Git operation failed", {{"operation", "busy"}}},
        BusyCase{"git_push", "git_busy", "Too many Git operations are in progress", {{"operation", "git"}}},
        BusyCase{"pane_send_keys", "pane_busy", "Pane terminal operation failed", {{"operation", "send_keys"}}},
        BusyCase{"list_cli_inventory", "cli_inventory_busy", "A CLI inventory scan is already in progress",
                 {{"operation", "list_cli_inventory"}}},
        BusyCase{"cloud_session_refresh", "cloud_session_busy", "A Cloud session refresh is already in progress",
                 {{"operation", "refresh"}}}),
    [](const auto& info) { return std::string(info.param.method); });

// A router over a null output whose stop steps are recorded.
struct TracedRouter {
  std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<HostRouter> router;

  TracedRouter() {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    router = std::make_unique<HostRouter>(std::make_shared<HostOutput>(fd));
    router->presume_handshake_for_tests();
    router->trace_stop_steps(trace);
  }

  std::vector<std::string> take() { return std::exchange(*trace, {}); }
};

const std::vector<std::string> kTransportClosed = {
    "native_execution.shutdown", "session_search.wait", "claude.wait", "project_memory.wait", "feedback.wait",
    "team_state.wait", "terminal_read.wait", "companion.stop", "terminals.detach_all", "panes.drain",
    "agent_watcher.drop_leases", "agent_watcher.stop", "agent_insight.flag", "pty.clear_routed",
    "router.stop_requested", "git.cancel", "git_watcher.take_shutdown", "session_db.close"};

const std::vector<std::string> kRouterDrop = {
    "test.open_latch", "native_execution.shutdown", "persistence.close", "backend.flag", "session_search.wait",
    "claude.wait", "project_memory.wait", "feedback.wait", "team_state.wait", "terminal_read.wait",
    "agent_watcher.drop_leases", "agent_watcher.stop", "router.stop_requested", "git_watcher.take_shutdown",
    "agent_insight.flag", "cloud_session_refresh.wait", "cloud_auth.wait", "cli_inventory.wait",
    "companion_pairing.wait", "team_discovery.wait", "pane.wait", "agent_insight.release", "claude.flag",
    "claude.release", "backend.release", "panes.drain", "git.wait", "voice.stop", "test_latch.wait",
    "workers.release"};

TEST(StopPaths, TransportCloseThenTeardownRunInTheirOrders) {
  TracedRouter t;
  t.router->shutdown_after_transport_closed();
  EXPECT_EQ(t.take(), kTransportClosed);
  auto trace = t.trace;
  t.router.reset();
  EXPECT_EQ(*trace, kRouterDrop);
}

std::vector<std::string> labels(std::span<const StopStep> steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) out.emplace_back(step.label);
  return out;
}

TEST(StopPaths, PrepareShutdownRunsItsStepsInOrder) {
  // Supervised work is stopped once the native execution service has
  // paused, and before the terminals it ran in are detached.
  EXPECT_EQ(labels(prepare_shutdown_steps()),
            (std::vector<std::string>{
                "persistence.flush", "native_execution.shutdown", "backend.flag", "session_search.wait", "claude.wait",
                "project_memory.wait", "feedback.wait", "agent_watcher.drop_leases", "agent_watcher.stop",
                "team_state.wait", "terminal_read.wait", "agent_insight.wait", "companion.stop", "backend.wait",
                "native_execution.await_exit", "supervised.shutdown", "terminals.detach_all", "panes.drain",
                "pty.clear_routed", "git_watcher.shutdown", "router.stop_requested", "router.shutting_down",
                "session_db.close"}));
}

// A subsystem row runs the step of the subsystem its label names: each
// name is registered once, and each row's step is one it offers.
TEST(StopPaths, EverySubsystemRowRunsARegisteredStep) {
  RouterState state(std::make_shared<HostOutput>(open("/dev/null", O_WRONLY | O_CLOEXEC)));
  std::set<std::string_view> names;
  for (const auto& subsystem : state.subsystems) EXPECT_TRUE(names.insert(subsystem.name()).second) << subsystem.name();
  for (auto steps : {prepare_shutdown_steps(), transport_closed_steps(), router_drop_steps()})
    for (const auto& step : steps)
      if (step.action == StopAction::OnSubsystem)
        EXPECT_NE(find_subsystem_step(state.subsystems, step.subsystem, step.step), nullptr) << step.label;
}

TEST(StopPaths, PrepareShutdownStopsAtTheFirstFailedStep) {
  TracedRouter t;
  RequestFrame request;
  request.v = kProtocolVersion;
  request.id = "6f1c1b2e-6a4d-4e4b-9a53-0a1f0e4c2d11";
  request.method = "prepare_shutdown";
  request.deadlineMs = 1000;
  request.params.text = "{}";
  // No companion profile was configured, so its stop fails: every step
  // before it ran, none after it, and the host is not shutting down.
  auto r = t.router->dispatch(request);
  ASSERT_TRUE(r);
  EXPECT_EQ(response_json(*r),
            R"({"v":3,"id":"6f1c1b2e-6a4d-4e4b-9a53-0a1f0e4c2d11","ok":false,"error":{"code":"companion_error",)"
            R"("message":"Companion operation failed","retryable":false,"details":{"operation":"prepare_shutdown"}}})");
  EXPECT_EQ(t.take(), (std::vector<std::string>{
                          "persistence.flush", "native_execution.shutdown", "backend.flag", "session_search.wait",
                          "claude.wait", "project_memory.wait", "feedback.wait", "agent_watcher.drop_leases",
                          "agent_watcher.stop", "team_state.wait", "terminal_read.wait", "agent_insight.wait",
                          "companion.stop"}));
  EXPECT_FALSE(t.router->shutting_down());
}

}  // namespace
