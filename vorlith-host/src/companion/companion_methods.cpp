/*
 * Answers the companion requests of the host's registry. The rows at the end bind a method name to
 * a handler, which checks its params where needed, calls the companion manager reached through the
 * router and turns the result into a success or a fixed error. Pairing verification takes a longer
 * path: it claims the pairing on the calling thread and finishes on a worker, and a claim that no
 * worker can settle is rejected again.
 */
#include "companion/companion_methods.hpp"

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "companion/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_companion/manager.hpp"
#include "vorlith_companion/pairing_verification.hpp"
#include "vorlith_companion/trusted_devices.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_host/services.hpp"

namespace vorlith_host::router {

namespace {

namespace companion = vorlith_companion;
namespace pairing = vorlith_companion::pairing_verification;
constexpr std::string_view kLogTarget = "vorlith_host::router";

const companion::CompanionManager& manager(const MethodContext& ctx) { return ctx.router().companion; }
vorlith_core::SharedEventSink events(const MethodContext& ctx) { return terminal_event_sink(ctx.router().output); }

// Common end of the handlers that yield a status. The error text is handed to
// companion_operation_error, which logs it and leaves it out of the response.
HostResponse status_answer(MethodContext& ctx, std::expected<companion::CompanionStatus, std::string> status) {
  if (!status) return companion_operation_error(ctx.id(), ctx.operation(), status.error());
  return ctx.succeed(companion::companion_status_json(*status));
}

// For operations with no value to give back. Success carries a JSON null, so a caller tells it
// from a failure by the kind of response and not by its payload.
HostResponse null_answer(MethodContext& ctx, std::expected<void, std::string> done) {
  if (!done) return companion_operation_error(ctx.id(), ctx.operation(), done.error());
  return ctx.succeed(nullptr);
}

// Two rows bind this handler, companion_pairing_info and companion_status, so a change to the
// answer here shows in both methods.
HostResponse handle_status(MethodContext& ctx, EmptyParams) { return status_answer(ctx, manager(ctx).pairing_info()); }

HostResponse handle_start(MethodContext& ctx, EmptyParams) {
  return status_answer(ctx, companion::companion_start(manager(ctx), events(ctx)));
}

// An absent runId travels on as nullopt, so a stop, unlike a restart, can be asked for without
// knowing the run number.
HostResponse handle_stop(MethodContext& ctx, CompanionStopParams params) {
  return null_answer(ctx, manager(ctx).stop(params.runId));
}

HostResponse handle_restart(MethodContext& ctx, CompanionRestartParams params) {
  // A restart has to name its run: 0 ends here, 1 goes on to the manager. This answer has its own
  // message and no operation detail, unlike the one companion_invalid_params builds.
  if (params.runId == 0)
    return HostResponse::make_error(ctx.id(), "invalid_params", "Companion runId must be positive", false);
  return status_answer(ctx, companion::companion_restart(manager(ctx), params.runId, events(ctx)));
}

HostResponse handle_reset_token(MethodContext& ctx, EmptyParams) {
  return status_answer(ctx, companion::companion_reset_token(manager(ctx), events(ctx)));
}

HostResponse handle_reject_pairing(MethodContext& ctx, CompanionPairingRunParams params) {
  // The connection id and the run are checked together before the manager is called. A well-formed
  // id with runId 0 is still invalid_params.
  if (!companion::is_connection_id(params.connectionId) || params.runId == 0)
    return companion_invalid_params(ctx.id(), "reject_pairing");
  return null_answer(ctx, companion::companion_reject_pairing(manager(ctx), params.connectionId, params.runId));
}

HostResponse handle_approve_pairing(MethodContext& ctx, CompanionApprovePairingParams params) {
  if (!companion::is_connection_id(params.connectionId) || params.runId == 0)
    return companion_invalid_params(ctx.id(), "approve_pairing");
  const auto& session = ctx.profile();
  // Approval needs the profile's cloud store, which rejection does not. With no session, or a
  // session without a store, the answer is a pairing error marked as not retryable.
  if (!session || !session->cloud_store) return companion_pairing_error(ctx.id(), "approve_pairing", false);
  return null_answer(ctx, companion::companion_approve_pairing(manager(ctx), *session->cloud_store,
                                                               params.connectionId, params.runId, params.remember));
}

constexpr std::string_view kVerifyPairing = "verify_pairing";

// Runs on the worker, so the request id comes from WorkerContext and not from the MethodContext of
// the dispatching call. The failure's own code and retryable flag reach the caller, under a
// message that stays the same for each failure.
HostResponse verification_answer(const WorkerContext& worker,
                                 std::expected<nlohmann::json, pairing::VerificationFailure> outcome) {
  if (outcome) return HostResponse::make_success(worker.request_id, std::move(*outcome));
  return HostResponse::make_error(worker.request_id, std::string(outcome.error().code),
                                  "Companion pairing verification failed", outcome.error().retryable,
                                  nlohmann::json{{"operation", kVerifyPairing}});
}

// The verification holds the refresh-flight lock across two cloud requests,
// so it runs on the companion pairing family's workers and is refused on
// the protocol thread.
std::optional<HostResponse> handle_verify_pairing(MethodContext& ctx, Deferred<CompanionPairingRunParams> deferred) {
  // Tested before anything else, while no params are decoded and no claim exists, so a caller can
  // repeat the request through the right dispatch without leaving anything behind.
  if (ctx.row().family == Family::Sync)
    return HostResponse::make_error(ctx.id(), "companion_pairing_dispatch_required",
                                    "Companion pairing verification requires asynchronous Host dispatch", true,
                                    nlohmann::json{{"operation", kVerifyPairing}});
  const auto& session = ctx.profile();
  if (!session || !session->cloud_store) return companion_pairing_error(ctx.id(), kVerifyPairing, false);
  // Decoding waits until the dispatch and profile checks have passed. A request with bad params
  // and no cloud store therefore reports the pairing error and not the decoding one.
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  if (!companion::is_connection_id(params->connectionId) || params->runId == 0)
    return companion_invalid_params(ctx.id(), kVerifyPairing);
  // Has to come before the claim: a request refused as busy then leaves the pairing unclaimed,
  // with nothing to undo.
  if (auto busy = ctx.refuse_if_busy()) return busy;
  const auto& origin = ctx.checks().cloud_origin;
  if (!origin) return companion_pairing_error(ctx.id(), kVerifyPairing, false);

  // Fixed before the claim and carried into the job, so claiming, waiting for a thread and the
  // verification share one budget. With 10000 ms and a claim that takes 300, the worker has at
  // most 9700 left. The steady clock keeps this true when the wall clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.deadline_ms());
  auto uuid = vorlith_core::uuid::new_v4();
  if (!uuid) return companion_pairing_error(ctx.id(), kVerifyPairing, false);
  // A fresh id for this request. The claim and a later reject pass the same id, which ties the
  // undo to this claim.
  std::string claim_id = vorlith_core::uuid::format_hyphenated(*uuid);
  const auto& companion_manager = manager(ctx);
  // From here on the pairing is claimed, so a later exit must either hand the job to a worker or
  // call reject. A new early return below this call has to do the same.
  auto claim = pairing::claim_companion_pairing_verification(*session->cloud_store, deadline, companion_manager,
                                                             params->connectionId, params->runId, claim_id);
  if (!claim) return companion_pairing_error(ctx.id(), kVerifyPairing, false);

  // Shared because the worker body and the reject callback both hold the job after this function
  // has returned. The id, store intent, nonce and proof are moved into it, so later code must read
  // them from the job and not from claim or claim_id. The run comes from the claim and not from
  // the params.
  auto job = std::make_shared<pairing::VerificationJob>(pairing::VerificationJob{
      params->connectionId, std::move(claim_id), std::move(claim->store_intent), *origin,
      std::move(claim->server_nonce), std::move(claim->proof), companion_manager, deadline, session->cloud_store,
      claim->run_id});
  // A phone whose answer never reached the front end is not left waiting
  // for a decision nobody will make.
  auto reject = [job] {
    pairing::reject_claimed_pairing(job->manager, job->connection_id, job->run_id, job->claim_id, job->store_intent);
  };
  auto refused = ctx.start_worker(
      [job](const WorkerContext& worker) {
        return verification_answer(worker, pairing::run_companion_pairing_verification(*job));
      },
      nullptr, {}, nullptr, reject);
  // The family had room (checked above): a refusal is a thread that could
  // not start.
  if (refused) {
    // No worker will settle the claim now, so it is undone before the answer goes out. The refusal
    // itself is not sent; the pairing error that replaces it is retryable, and a new attempt makes
    // a claim with a new id.
    reject();
    return companion_pairing_error(ctx.id(), kVerifyPairing, true);
  }
  // No answer from this call: the response is the one verification_answer builds on the worker.
  return std::nullopt;
}

HostResponse handle_push_state(MethodContext& ctx, CompanionPushStateParams params) {
  return null_answer(ctx, companion::companion_push_state(manager(ctx), params.snapshot));
}

HostResponse handle_push_action_result(MethodContext& ctx, CompanionPushActionResultParams params) {
  return null_answer(ctx, companion::companion_push_action_result(manager(ctx), params.requestId, params.accepted));
}

HostResponse handle_list_trusted_devices(MethodContext& ctx, EmptyParams) {
  auto devices = companion::companion_list_trusted_devices(manager(ctx));
  if (!devices) return companion_operation_error(ctx.id(), ctx.operation(), devices.error());
  // Made an array up front because a default nlohmann::json is null: with no trusted devices the
  // caller gets [] and not null.
  auto out = nlohmann::json::array();
  for (const auto& device : *devices)
    out.push_back({{"accountUserId", device.account_user_id},
                   {"publicKey", device.public_key},
                   {"displayName", device.display_name},
                   {"approvedAt", device.approved_at}});
  return ctx.succeed(std::move(out));
}

HostResponse handle_remove_trusted_device(MethodContext& ctx, CompanionRemoveTrustedDeviceParams params) {
  // Account and public key name the device together. If either is malformed the manager is not
  // called, so nothing is removed on half a match.
  if (!companion::trusted_devices::is_account_user_id(params.accountUserId) ||
      !companion::trusted_devices::validate_device_public_key(params.publicKey))
    return companion_invalid_params(ctx.id(), "remove_trusted_device");
  return null_answer(ctx, companion::companion_remove_trusted_device(manager(ctx), params.accountUserId,
                                                                     params.publicKey, events(ctx)));
}

HostResponse handle_forget_all_trusted_devices(MethodContext& ctx, EmptyParams) {
  return null_answer(ctx, companion::companion_forget_all_trusted_devices(manager(ctx), events(ctx)));
}

}  // namespace

// The retryable flag is false whatever the text says, and the operation in the details is the one
// named in the log line, which lets a response be matched to its cause.
HostResponse companion_operation_error(const std::string& id, std::string_view operation, std::string_view text) {
  vorlith_core::log::warn(kLogTarget, "{} failed: {}", operation, text);
  return HostResponse::make_error(id, "companion_error", "Companion operation failed", false,
                                  nlohmann::json{{"operation", operation}});
}

HostResponse companion_invalid_params(const std::string& id, std::string_view operation) {
  return HostResponse::make_error(id, "invalid_params", "Companion parameters are invalid", false,
                                  nlohmann::json{{"operation", operation}});
}

// Unlike the two helpers above, this one leaves the retryable flag to the caller. A missing
// profile, origin or claim passes false; a worker that could not be started passes true.
HostResponse companion_pairing_error(const std::string& id, std::string_view operation, bool retryable) {
  return HostResponse::make_error(id, "companion_pairing_error", "Companion pairing verification failed", retryable,
                                  nlohmann::json{{"operation", operation}});
}

std::span<const MethodRow> companion_rows() {
  // The companion methods reach the manager and the host's output (for the
  // events of the runs they start) through the router.
  constexpr std::uint16_t kServices = kRouter;
  // A function-local static, built on the first call, so the returned span stays valid after the
  // return. A row's service mask has to cover what its handler touches: approve adds kProfile for
  // the cloud store, and verify also needs kChecks for the cloud origin and kWorkers for
  // start_worker.
  static const MethodRow rows[] = {
      sync_row("companion_pairing_info", Catalogue::Companion, "companion_pairing_info",
               bind<&handle_status>(), kServices),
      sync_row("companion_start", Catalogue::Companion, "companion_start", bind<&handle_start>(), kServices),
      sync_row("companion_restart", Catalogue::Companion, "companion_restart", bind<&handle_restart>(), kServices),
      family_row("companion_verify_pairing", Family::CompanionPairing, "verify_pairing",
                 bind<&handle_verify_pairing>(), kServices | kProfile | kChecks | kWorkers),
      sync_row("companion_approve_pairing", Catalogue::Companion, "companion_approve_pairing",
               bind<&handle_approve_pairing>(), kServices | kProfile),
      sync_row("companion_reject_pairing", Catalogue::Companion, "companion_reject_pairing",
               bind<&handle_reject_pairing>(), kServices),
      sync_row("companion_reset_token", Catalogue::Companion, "companion_reset_token",
               bind<&handle_reset_token>(), kServices),
      sync_row("companion_list_trusted_devices", Catalogue::Companion, "companion_list_trusted_devices",
               bind<&handle_list_trusted_devices>(), kServices),
      sync_row("companion_remove_trusted_device", Catalogue::Companion, "companion_remove_trusted_device",
               bind<&handle_remove_trusted_device>(), kServices),
      sync_row("companion_forget_all_trusted_devices", Catalogue::Companion, "companion_forget_all_trusted_devices",
               bind<&handle_forget_all_trusted_devices>(), kServices),
      sync_row("companion_status", Catalogue::Companion, "companion_status", bind<&handle_status>(), kServices),
      sync_row("companion_stop", Catalogue::Companion, "companion_stop", bind<&handle_stop>(), kServices),
      sync_row("companion_push_state", Catalogue::Companion, "companion_push_state",
               bind<&handle_push_state>(), kServices),
      sync_row("companion_push_action_result", Catalogue::Companion, "companion_push_action_result",
               bind<&handle_push_action_result>(), kServices),
  };
  return rows;
}

}  // namespace vorlith_host::router
