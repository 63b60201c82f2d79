#include "cloud/cloud_methods.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cloud/cloud_session_errors.hpp"
#include "cloud/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_cloud_session/credentials.hpp"
#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_cloud_session_network/auth_request.hpp"
#include "vorlith_cloud_session_network/refresh.hpp"
#include "vorlith_core/secret_string.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"

namespace vorlith_host::router {
namespace {

namespace cs = vorlith_cloud_session;
using vorlith_core::SecretString;

constexpr std::size_t kStoreIntentLimit = 64;

// What a sign-in worker owns; it touches no router state.
struct CloudAuthJob {
  std::string api_origin;
  std::optional<std::string> store_intent;  // none for resend_verification
  cs::CloudAuthRequest request;
  cs::Deadline deadline;
  std::shared_ptr<const cs::CloudSessionStore> store;
  std::string operation;
};

// The store the handshake made; null before it.
const cs::CloudSessionStore* cloud_store(const MethodContext& ctx) {
  const auto& session = ctx.profile();
  return session ? session->cloud_store.get() : nullptr;
}

// Moves a secret out of a params string, which is cleared.
SecretString take_secret(std::string& text) {
  SecretString secret(text);
  vorlith_core::cleanse(text);
  return secret;
}

nlohmann::json auth_error_details(const cs::CloudAuthError& error, std::string_view operation) {
  return {{"operation", operation},
          {"status", error.status == 0 ? nlohmann::json(nullptr) : nlohmann::json(error.status)},
          {"reason", error.code ? nlohmann::json(*error.code) : nlohmann::json(nullptr)}};
}

HostResponse run_cloud_auth(const WorkerContext& worker, CloudAuthJob& job) {
  auto outcome = cs::cloud_auth_request(std::move(job.request), job.api_origin, *job.store,
                                        std::move(job.store_intent), job.deadline);
  if (outcome) return HostResponse::make_success(worker.request_id, std::move(*outcome));
  const auto& error = outcome.error();
  return HostResponse::make_error(worker.request_id,
                                  error.is_superseded ? "cloud_auth_superseded" : "cloud_auth_error", error.message,
                                  error.retryable, auth_error_details(error, job.operation));
}

// The checks of a sign-in in their order, then its store intent and its
// worker. `check` turns the params into the call's validated fields.
template <class P, class Check>
std::optional<HostResponse> handle_cloud_auth(MethodContext& ctx, const Deferred<P>& deferred, Check check) {
  const std::string_view operation = ctx.operation();
  const auto& session = ctx.profile();
  if (!session || !session->cloud_store) return cloud_session_error_response(ctx.id(), operation, false);
  auto params = deferred.decode_parsed();
  if (!params) return ctx.fail(std::move(params.error()));
  auto fields = check(*params);
  if (!fields) return cloud_session_invalid_params(ctx.id(), operation);
  // Only a well-formed sign-in is answered busy.
  if (auto busy = ctx.refuse_if_busy()) return busy;
  const auto& origin = ctx.checks().cloud_origin;
  if (!origin) return cloud_session_error_response(ctx.id(), operation, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.deadline_ms());

  cs::CloudAuthRequest request{std::move(*fields)};
  std::optional<std::string> intent;
  // Resending the verification mail signs nobody in, so it keeps the
  // stored session; every other sign-in ends it here, before the call.
  if (!std::holds_alternative<cs::CloudAuthRequest::ResendVerification>(request.call)) {
    auto reserved = cs::reserve_store_intent_until(*session->cloud_store, deadline);
    if (!reserved) return cloud_session_error_response(ctx.id(), operation, true);
    intent = std::move(*reserved);
  }
  auto job = std::make_shared<CloudAuthJob>(CloudAuthJob{*origin, std::move(intent), std::move(request), deadline,
                                                         session->cloud_store, std::string(operation)});
  auto refused = ctx.start_worker([job](const WorkerContext& worker) { return run_cloud_auth(worker, *job); });
  // The family had room (checked above), so a refusal here is a thread that
  // could not start; the reserved intent stays reserved.
  if (refused) return cloud_session_error_response(ctx.id(), operation, true);
  return std::nullopt;
}

std::optional<HostResponse> login(MethodContext& ctx, Deferred<CloudLoginParams> p) {
  return handle_cloud_auth(ctx, p, [](CloudLoginParams& in) {
    return cs::validate_login({std::move(in.email), take_secret(in.password)});
  });
}

std::optional<HostResponse> sign_up(MethodContext& ctx, Deferred<CloudRegisterParams> p) {
  return handle_cloud_auth(ctx, p, [](CloudRegisterParams& in) {
    return cs::validate_register({std::move(in.email), take_secret(in.password), std::move(in.locale)});
  });
}

std::optional<HostResponse> verify_email(MethodContext& ctx, Deferred<CloudVerifyEmailParams> p) {
  return handle_cloud_auth(ctx, p, [](CloudVerifyEmailParams& in) {
    return cs::validate_verify_email({std::move(in.email), take_secret(in.code)});
  });
}

std::optional<HostResponse> resend_verification(MethodContext& ctx, Deferred<CloudResendVerificationParams> p) {
  return handle_cloud_auth(ctx, p, [](CloudResendVerificationParams& in) {
    return cs::validate_resend_verification({std::move(in.email), std::move(in.locale)});
  });
}

std::optional<HostResponse> apple(MethodContext& ctx, Deferred<CloudAppleAuthParams> p) {
  return handle_cloud_auth(ctx, p, [](CloudAppleAuthParams& in) {
    return cs::validate_apple({take_secret(in.authorizationCode), take_secret(in.nonce), std::move(in.locale)});
  });
}

std::optional<HostResponse> google(MethodContext& ctx, Deferred<CloudGoogleAuthParams> p) {
  return handle_cloud_auth(ctx, p, [](CloudGoogleAuthParams& in) {
    return cs::validate_google({take_secret(in.authorizationCode), take_secret(in.codeVerifier),
                                std::move(in.redirectUri), take_secret(in.nonce), std::move(in.locale)});
  });
}

// ------------------------------------------------------------ refresh

// What the refresh worker owns; it touches no router state.
struct CloudSessionRefreshJob {
  std::string api_origin;
  cs::Deadline deadline;
  std::shared_ptr<const cs::CloudSessionStore> store;
};

constexpr std::string_view kRefresh = "refresh";

HostResponse run_cloud_session_refresh(const WorkerContext& worker, const CloudSessionRefreshJob& job) {
  auto session = cs::refresh_cloud_session(job.api_origin, *job.store, job.deadline);
  if (!session) {
    return cloud_session_error_response(worker.request_id, kRefresh, cs::is_retryable(session.error()),
                                        cs::refresh_failure_text(session.error()));
  }
  return HostResponse::make_success(worker.request_id, session->to_json());
}

std::optional<HostResponse> handle_cloud_session_refresh(MethodContext& ctx, EmptyParams) {
  // The exchange holds the flight lock across a network call: it must
  // never run on the protocol thread.
  if (ctx.row().family == Family::Sync) {
    return HostResponse::make_error(ctx.id(), "cloud_session_dispatch_required",
                                    "Cloud refresh requires asynchronous Host dispatch", true,
                                    nlohmann::json{{"operation", kRefresh}});
  }
  // A second refresh is told at once, without waiting for the flight lock.
  if (auto busy = ctx.refuse_if_busy()) return busy;
  const auto& session = ctx.profile();
  if (!session || !session->cloud_store) return cloud_session_error_response(ctx.id(), kRefresh, false);
  const auto& origin = ctx.checks().cloud_origin;
  if (!origin) return cloud_session_error_response(ctx.id(), kRefresh, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.deadline_ms());
  auto job = std::make_shared<CloudSessionRefreshJob>(CloudSessionRefreshJob{*origin, deadline, session->cloud_store});
  auto refused =
      ctx.start_worker([job](const WorkerContext& worker) { return run_cloud_session_refresh(worker, *job); });
  if (refused) return cloud_session_error_response(ctx.id(), kRefresh, true);
  return std::nullopt;
}

// ------------------------------------------------------ the token store

HostResponse token_present(MethodContext& ctx, EmptyParams) {
  const auto* store = cloud_store(ctx);
  if (!store) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  auto present = cs::token_present(*store);
  if (!present) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  return ctx.succeed(*present);
}

HostResponse reserve(MethodContext& ctx, EmptyParams) {
  const auto* store = cloud_store(ctx);
  if (!store) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  // Held across the whole reservation, so no token is stored between the
  // old session's end and the new intent.
  auto held = cs::lock_token_store(*store);
  if (!held) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  auto intent = cs::reserve_store_intent(*store, *held);
  held->release();
  if (!intent) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  return ctx.succeed(std::move(*intent));
}

// One of the four texts of a UUID, exactly: nothing around it.
bool is_store_intent_text(std::string_view intent) {
  return intent.size() <= kStoreIntentLimit && vorlith_core::utf8::trim_white_space(intent).size() == intent.size() &&
         vorlith_core::uuid::parse(intent).has_value();
}

HostResponse store_token(MethodContext& ctx, CloudRefreshTokenStoreParams params) {
  vorlith_core::CleanseOnExit clear_token(params.refreshToken);
  std::optional<std::string_view> expiry;
  if (params.refreshTokenExpiresAt) expiry = *params.refreshTokenExpiresAt;
  if (!cs::is_valid_refresh_token(params.refreshToken) || !cs::is_valid_token_expiry(expiry) ||
      !is_store_intent_text(params.storeIntent))
    return cloud_session_invalid_params(ctx.id(), ctx.operation());
  const auto* store = cloud_store(ctx);
  if (!store) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  auto stored = cs::store_refresh_token(*store, params.storeIntent, params.refreshToken, expiry);
  if (!stored) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  return ctx.succeed(*stored);
}

// Signs the session out and supersedes any sign-in in flight.
HostResponse clear(MethodContext& ctx, EmptyParams) {
  const auto* store = cloud_store(ctx);
  if (!store) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  if (!cs::clear(*store)) return cloud_session_error_response(ctx.id(), ctx.operation(), false);
  return ctx.succeed(nullptr);
}

}  // namespace

HostResponse cloud_session_invalid_params(std::string id, std::string_view operation) {
  return HostResponse::make_error(std::move(id), "invalid_params", "Cloud session parameters are invalid", false,
                                  nlohmann::json{{"operation", operation}});
}

std::span<const MethodRow> cloud_rows() {
  // A sign-in or a refresh uses the profile's token store, reads the origin
  // checked at start and runs on its family's workers.
  constexpr std::uint16_t kAuth = kProfile | kChecks | kWorkers;
  using C = Catalogue;
  using F = Family;
  static const MethodRow rows[] = {
      sync_row("cloud_session_token_present", C::CloudSession, "token_present", bind<&token_present>(), kProfile),
      sync_row("cloud_refresh_token_reserve", C::CloudSession, "reserve", bind<&reserve>(), kProfile),
      sync_row("cloud_refresh_token_store", C::CloudSession, "store", bind<&store_token>(), kProfile),
      sync_row("cloud_session_clear", C::CloudSession, "clear", bind<&clear>(), kProfile),
      family_row("cloud_session_refresh", F::CloudSessionRefresh, "refresh", bind<&handle_cloud_session_refresh>(),
                 kAuth),
      family_row("cloud_auth_login", F::CloudAuth, "login", bind<&login>(), kAuth),
      family_row("cloud_auth_google", F::CloudAuth, "google", bind<&google>(), kAuth),
      family_row("cloud_auth_apple", F::CloudAuth, "apple", bind<&apple>(), kAuth),
      family_row("cloud_auth_register", F::CloudAuth, "register", bind<&sign_up>(), kAuth),
      family_row("cloud_auth_verify_email", F::CloudAuth, "verify_email", bind<&verify_email>(), kAuth),
      family_row("cloud_auth_resend_verification", F::CloudAuth, "resend_verification", bind<&resend_verification>(),
                 kAuth),
  };
  return rows;
}

}  // namespace vorlith_host::router
