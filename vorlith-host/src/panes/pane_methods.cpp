/*
 * Checks pane requests and hands the accepted ones to workers, which answer with a run id, null or
 * an error. Each handler validates its parameters, asks whether the host is busy and only then
 * builds a PaneJob; start_pane_worker wraps that job in a closure that sets its deadline, runs it
 * and turns the outcome into a response. A job shares the router's pane registry and carries an
 * event writer, through which screens and exits reach the output as frames apart from the
 * response. pane_rows binds the handlers to their method names.
 */
#include "vorlith_build/seams.hpp"
#include "panes/pane_methods.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "terminals/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_pane/registry.hpp"
#include "vorlith_pane/test_seams.hpp"

namespace vorlith_host::router {
namespace {

namespace pane = vorlith_pane;

constexpr std::string_view kRouterTarget = "vorlith_host::router";
constexpr std::string_view kRuntimeTarget = "vorlith_host::runtime";

class OutputPaneEvents final : public pane::PaneEvents {
 public:
  explicit OutputPaneEvents(SharedOutput output) : output_(std::move(output)) {}

  void output(std::string_view tile_id, std::uint64_t run_id, std::string_view screen) override {
    // Written straight into the frame: a busy pane sends a screen every
    // poll, and its keys are already in ascending order.
    const std::string data = vorlith_core::base64::encode(screen);
    // Run 7 on tile "t1" with the screen "abc" goes out on "pane:7" as
    // {"data":"YWJj","encoding":"base64","runId":7,"tileId":"t1"}. Base64 lets a screen with
    // control bytes or broken UTF-8 travel inside JSON.
    auto written = output_->write_event("pane:" + std::to_string(run_id), "pane.output", [&](std::string& out) {
      out += "{\"data\":";
      vorlith_core::json::append_string(out, data);
      out += ",\"encoding\":\"base64\",\"runId\":";
      out += std::to_string(run_id);
      out += ",\"tileId\":";
      vorlith_core::json::append_string(out, tile_id);
      out += '}';
    });
    if (!written)
      vorlith_core::log::error(kRuntimeTarget, "failed to emit pane output frame: {}", written.error().display());
  }

  void exit(std::string_view tile_id, std::uint64_t run_id) override {
    runtime::emit_pane_exit(*output_, tile_id, run_id);
  }

 private:
  SharedOutput output_;
};

// Every refusal of the family past the params parse: its one failure text
// under `code`, with the operation; the cause never leaves the host.
ResponseError pane_error_response(std::string_view operation, bool retryable, std::string_view code) {
  return ResponseError::make(std::string(code), std::string(catalogue_texts(Catalogue::Pane).error_message),
                             retryable)
      .with_operation(operation);
}

void log_failure(std::string_view operation, std::string_view cause) {
  vorlith_core::log::warn(kRouterTarget, "{} failed: {}", operation, cause);
}

// Until the handshake has installed its state, a pane can be neither
// started nor typed into (a stop needs nothing of it).
std::optional<HostResponse> refuse_before_handshake(MethodContext& ctx) {
  if (ctx.profile()) return std::nullopt;
  return ctx.fail(catalogue_unavailable(Catalogue::Pane, ctx.operation()));
}

#ifdef VORLITH_TEST_SEAMS
// Tests that need pane workers to stay running hold them at the router's
// test latch (test_latch_entered counts them as they arrive).
std::shared_ptr<TestLatch> pane_hold(MethodContext& ctx) {
  // Only the exact value "1" holds workers; otherwise the latch is null and wait_at returns at
  // once.
  const char* hold = std::getenv("VORLITH_TEST_HOLD_PANE_WORKERS");
  if (!hold || std::string_view(hold) != "1") return nullptr;
  return ctx.test_latch();
}

void wait_at(const std::shared_ptr<TestLatch>& latch) {
  if (latch) latch->enter_and_wait();
}
#endif

std::optional<HostResponse> start_pane_worker(MethodContext& ctx, std::shared_ptr<pane::PaneJob> job) {
  // The operation name is copied so that the closure doesn't depend on ctx when it runs later. In
  // test builds pane_hold is read here, at dispatch, not on the worker.
  return ctx.start_worker([job = std::move(job), operation = std::string(ctx.operation())
#ifdef VORLITH_TEST_SEAMS
                           , hold = pane_hold(ctx)
#endif
  ](const WorkerContext& worker) -> HostResponse {
#ifdef VORLITH_TEST_SEAMS
    wait_at(hold);
#endif
    // The pane family's deadline is the dispatch time plus deadlineMs.
    job->deadline = worker.deadline.value_or(pane::Clock::now());
    // A worker without a deadline gets the present moment, so its job starts with no time left.
    // The deadline must be set before this call, since new_job leaves it at the clock's epoch.
    auto answer = pane::run_pane_worker(*job);
    // The answer has two layers: an error is logged with its cause and answered as "pane_error", a
    // success holding a number gives {"runId": n}, and an empty success gives null.
    if (!answer) {
      log_failure(operation, answer.error());
      return HostResponse::from_error(worker.request_id, pane_error_response(operation, false, "pane_error"));
    }
    if (*answer) return HostResponse::make_success(worker.request_id, nlohmann::json{{"runId", **answer}});
    return HostResponse::make_success(worker.request_id, nullptr);
  });
}

// The worker sets the deadline when it begins.
template <class Kind>
std::shared_ptr<pane::PaneJob> new_job(MethodContext& ctx, Kind kind, pane::SharedTeamAuthority authority = nullptr) {
  // The values are given by position, so their order must match PaneJob. The authority stays null
  // except for a start.
  return std::make_shared<pane::PaneJob>(pane::PaneJob{pane::Clock::time_point{}, std::move(kind), ctx.pane_registry(),
                                                       std::move(authority), pane_event_writer(ctx.output())});
}

// The reservation is the last check, so a refusal for bad parameters, a busy host or a missing
// authority leaves nothing reserved.
std::optional<HostResponse> handle_pane_start(MethodContext& ctx, Deferred<PaneStartParams> deferred) {
  if (auto refusal = refuse_before_handshake(ctx)) return refusal;
  // Decoding waits until the handshake check has passed, so an early request is refused as
  // unavailable even if its parameters are malformed.
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  if (!pane::is_valid_pane_tile_id(params->tileId) || !pane::is_valid_pane_id(params->paneId))
    return ctx.fail(pane_error_response(ctx.operation(), false, "invalid_params"));
  if (auto busy = ctx.refuse_if_busy()) return busy;
  const auto& authority = ctx.checks().team_authority;
  if (!authority || !*authority) return ctx.fail(pane_error_response(ctx.operation(), false, "pane_unavailable"));
  auto reservation = pane::reserve_pane_start(*ctx.pane_registry(), params->tileId);
  if (!reservation) {
    log_failure(ctx.operation(), reservation.error());
    return ctx.fail(pane_error_response(ctx.operation(), false, "pane_error"));
  }
  // Moving the reservation into the job ties its hold to the job and not to this function, which
  // may return before the worker is done.
  auto job = new_job(ctx,
                     pane::PaneStartJob{params->tileId, params->paneId,
                                        pane::ReservationHold(ctx.pane_registry(), std::move(*reservation))},
                     *authority);
  return start_pane_worker(ctx, std::move(job));
}

std::optional<HostResponse> handle_pane_send_keys(MethodContext& ctx, Deferred<PaneSendKeysParams> deferred) {
  if (auto refusal = refuse_before_handshake(ctx)) return refusal;
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  if (!pane::is_valid_pane_tile_id(params->tileId) || params->runId == 0 || !pane::is_valid_pane_input(params->data))
    return ctx.fail(pane_error_response(ctx.operation(), false, "invalid_params"));
  if (auto busy = ctx.refuse_if_busy()) return busy;
  return start_pane_worker(
      ctx, new_job(ctx, pane::PaneSendKeysJob{std::move(params->tileId), params->runId, std::move(params->data)}));
}

// Makes no handshake check, so it has no need to defer decoding and takes its parameters ready.
std::optional<HostResponse> handle_pane_stop(MethodContext& ctx, PaneRunParams params) {
  if (!pane::is_valid_pane_tile_id(params.tileId) || params.runId == 0)
    return ctx.fail(pane_error_response(ctx.operation(), false, "invalid_params"));
  if (auto busy = ctx.refuse_if_busy()) return busy;
  return start_pane_worker(ctx, new_job(ctx, pane::PaneStopJob{std::move(params.tileId), params.runId}));
}

#ifdef VORLITH_TEST_SEAMS
// Answers once the poller of run `runId` has looked at its pane `count`
// more times; every frame those looks sent was written before this answer.
HostResponse handle_test_pane_captures(MethodContext& ctx) {
  auto params = ctx.raw_params().parse();
  // A missing runId counts as 0 and a missing count as 1. The wait is given ten seconds, and
  // "reached" reports how it ended.
  bool reached = pane::test_seams::wait_for_more_captures(params.value("runId", std::uint64_t{0}),
                                                          params.value("count", std::uint64_t{1}),
                                                          std::chrono::seconds(10));
  return ctx.succeed(nlohmann::json{{"reached", reached}});
}
#endif

}  // namespace

std::shared_ptr<vorlith_pane::PaneEvents> pane_event_writer(SharedOutput output) {
  return std::make_shared<OutputPaneEvents>(std::move(output));
}

std::span<const MethodRow> pane_rows() {
  // Pane workers reach the registry; test builds may hold them too.
  constexpr std::uint16_t kServices = kWorkers | kPanes | kTestSeams;
  // The service flags follow what each handler uses: a start reads the profile and the checks,
  // sending keys reads the profile, and a stop reads neither. The table is static because the
  // returned span points into it.
  static const MethodRow rows[] = {
      family_row("pane_start", Family::Pane, "start", bind<&handle_pane_start>(), kServices | kProfile | kChecks),
      family_row("pane_send_keys", Family::Pane, "send_keys", bind<&handle_pane_send_keys>(), kServices | kProfile),
      family_row("pane_stop", Family::Pane, "stop", bind<&handle_pane_stop>(), kServices),
#ifdef VORLITH_TEST_SEAMS
      test_row(sync_row("test_pane_captures", Catalogue::Test, "pane_captures", bind<&handle_test_pane_captures>(),
                        kNoServices)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
