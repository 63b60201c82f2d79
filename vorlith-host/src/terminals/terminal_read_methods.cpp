// The terminal read family's two methods. The protocol thread checks the
// request, looks its tiles up among the terminals and answers what needs no
// reading; a worker then reads and writes the answer. The causes of
// failures go to the warning log only: the front end sees the family's
// error with the operation.
#include "vorlith_build/seams.hpp"
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/router_state.hpp"
#include "terminals/params.hpp"
#include "terminals/terminal_methods.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_terminal/read.hpp"

namespace vorlith_host::router {
namespace {

using Clock = std::chrono::steady_clock;
namespace terminal = vorlith_terminal;

constexpr std::string_view kTarget = "vorlith_host::router";

using SharedAuthority = std::shared_ptr<const vorlith_team::TeamAuthority>;
using SharedProbes = std::shared_ptr<const vorlith_pty::FixedProbes>;

ResponseError terminal_read_error_response(std::string_view code, std::string_view operation, bool retryable) {
  return ResponseError::make(std::string(code), std::string(catalogue_texts(Catalogue::TerminalRead).error_message),
                             retryable)
      .with_operation(operation);
}

HostResponse result_of(const std::string& request_id, terminal::ReadResult result) {
  HostResponse response = HostResponse::make_empty_success(request_id);
  response.write_result = [json = std::move(result.json)](std::string& out) { out += json; };
  return response;
}

// The team authority the router built, or none when it could not be.
SharedAuthority team_authority(const ConstructionChecks& checks) {
  if (!checks.team_authority) return nullptr;
  return *checks.team_authority;
}

SharedProbes fixed_probes(const ConstructionChecks& checks) {
  if (!checks.port_probes) return nullptr;
  return *checks.port_probes;
}

vorlith_team::DiscoverySupervision supervision(const WorkerContext& worker) {
  return {worker.stop, worker.deadline.value_or(Clock::now())};
}

#ifdef VORLITH_TEST_SEAMS
// With VORLITH_TEST_TERMINAL_READ_LATCH=1 every worker first waits at the
// router's test latch, so a test can hold the family full.
void wait_at_test_latch(const std::shared_ptr<TestLatch>& latch, const WorkerContext& worker) {
  if (latch) latch->hold_worker(worker);
}

std::shared_ptr<TestLatch> test_latch_of(MethodContext& ctx) {
  static const bool armed = [] {
    const char* v = std::getenv("VORLITH_TEST_TERMINAL_READ_LATCH");
    return v && std::string_view(v) == "1";
  }();
  return armed ? ctx.test_latch() : nullptr;
}
#endif

// Starts the worker that runs `read`; the family's busy answer when full.
template <class Read>
std::optional<HostResponse> start_read(MethodContext& ctx, Read read) {
  const std::string operation(ctx.operation());
#ifdef VORLITH_TEST_SEAMS
  auto latch = test_latch_of(ctx);
#endif
  auto started = ctx.start_worker([=, read = std::move(read)](const WorkerContext& worker) {
#ifdef VORLITH_TEST_SEAMS
    wait_at_test_latch(latch, worker);
#endif
    auto outcome = read(worker);
    if (outcome) return result_of(worker.request_id, std::move(*outcome));
    vorlith_core::log::warn(kTarget, "terminal read {} failed: {}", operation, outcome.error());
    return HostResponse::from_error(worker.request_id,
                                    terminal_read_error_response("terminal_read_error", operation, true));
  });
  // A worker that could not start leaves the request retryable.
  if (started && started->error && started->error->code == "terminal_read_error") started->error->retryable = true;
  return started;
}

std::optional<HostResponse> handle_search_scrollback(MethodContext& ctx, TerminalScrollbackSearchParams params) {
  const auto operation = ctx.operation();
  if (!terminal::valid_tile_ids(params.tileIds) || !terminal::valid_query(params.query))
    return ctx.fail(terminal_read_error_response("invalid_params", operation, false));
  auto query = vorlith_core::utf8::trim_white_space(params.query);
  if (query.empty()) return result_of(ctx.id(), terminal::no_matches());
  auto authority = team_authority(ctx.checks());
  if (!authority) return result_of(ctx.id(), terminal::unavailable("terminal-read-unavailable"));
  auto targets = terminal::scrollback_targets(ctx.router().pty, params.tileIds);
  if (targets.empty()) return result_of(ctx.id(), terminal::unavailable("no-host-owned-tmux"));
  return start_read(ctx, [authority, query = std::string(query), targets = std::move(targets)](
                             const WorkerContext& worker) {
    return terminal::search_scrollback(authority.get(), query, targets, supervision(worker));
  });
}

std::optional<HostResponse> handle_detect_ports(MethodContext& ctx, TerminalTileIdsParams params) {
  if (!terminal::valid_tile_ids(params.tileIds))
    return ctx.fail(terminal_read_error_response("invalid_params", ctx.operation(), false));
  auto tiles = terminal::port_roots(ctx.router().pty, params.tileIds);
  if (tiles.empty()) return result_of(ctx.id(), terminal::unavailable("no-live-terminals"));
  const auto& checks = ctx.checks();
  return start_read(ctx, [authority = team_authority(checks), probes = fixed_probes(checks),
                          tiles = std::move(tiles)](const WorkerContext& worker) {
    return terminal::detect_ports(authority.get(), probes.get(), tiles, supervision(worker));
  });
}

}  // namespace

std::span<const MethodRow> terminal_read_rows() {
  // The workers can be held at the test latch in test builds.
#ifdef VORLITH_TEST_SEAMS
  constexpr std::uint16_t kServices = kRouter | kChecks | kWorkers | kTestSeams;
#else
  constexpr std::uint16_t kServices = kRouter | kChecks | kWorkers;
#endif
  static const MethodRow rows[] = {
      family_row("terminal_search_scrollback", Family::TerminalRead, "search_scrollback",
                 bind<&handle_search_scrollback>(), kServices),
      family_row("terminal_detect_ports", Family::TerminalRead, "detect_ports", bind<&handle_detect_ports>(),
                 kServices),
  };
  return rows;
}

}  // namespace vorlith_host::router
