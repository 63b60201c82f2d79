#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_session_network/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/secret_record.hpp"
#include "vorlith_core/secret_string.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_cloud_session {
namespace {

namespace record = vorlith_core::record;
using Reason = RefreshFailureReason;

constexpr std::string_view kLogTarget = "vorlith_cloud_session_network";
constexpr std::chrono::milliseconds kRefreshTimeoutCap{15'000};

struct RefreshBody {
  vorlith_core::SecretString refresh_token;
  static const auto& record_description() {
    static const auto d = record::describe<RefreshBody>("RefreshBody", record::UnknownKeys::Reject,
                                                        record::field("refreshToken", &RefreshBody::refresh_token));
    return d;
  }
};

std::unexpected<Reason> fail(Reason reason) { return std::unexpected(reason); }

}  // namespace

std::string_view refresh_failure_text(RefreshFailureReason reason) {
  switch (reason) {
    case Reason::MissingCredential:
      return "missing_credential";
    case Reason::Rejected:
      return "rejected";
    case Reason::Transient:
      break;
  }
  return "transient";
}

std::expected<nlohmann::json, std::string> parse_cloud_refresh_response(vorlith_http::Response reply) {
  auto text = read_bounded_cloud_response(std::move(reply), kCloudReplyLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  vorlith_core::CleanseOnExit clear_text(*text);
  vorlith_core::json::TextReader reader(*text);
  nlohmann::json value;
  auto parsed = reader.parse_value(value);
  if (parsed) parsed = reader.end();
  if (!parsed) return std::unexpected(fmt::format("Cloud refresh response was not valid JSON: {}", parsed.error().display()));
  return value;
}

std::expected<std::chrono::milliseconds, std::string> check_cloud_refresh_deadline(Deadline deadline) {
  const auto now = Deadline::clock::now();
  if (deadline <= now) return std::unexpected(std::string("Cloud refresh deadline exceeded"));
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

std::expected<CloudSessionObject, RefreshFailureReason> refresh_cloud_session(std::string_view api_origin,
                                                                              const CloudSessionStore& store,
                                                                              Deadline deadline) {
  auto flight = lock_refresh_flight(store, deadline);
  if (!flight) return fail(Reason::Transient);
  // Released by its destructor on every path, before the caller answers.

  auto left = check_cloud_refresh_deadline(deadline);
  if (!left) return fail(Reason::Transient);

  auto owned = load_owned_refresh_token(store, deadline);
  if (!owned) {
    return fail(owned.error().kind == OwnedTokenError::Kind::Failed ? Reason::Transient : Reason::MissingCredential);
  }
  const std::string_view sent = owned->refresh_token.view();

  auto client = build_cloud_http_client(api_origin, std::min(*left, kRefreshTimeoutCap));
  if (!client) return fail(Reason::Transient);

  std::string body = record::to_text(RefreshBody{owned->refresh_token});
  vorlith_core::CleanseOnExit clear_body(body);
  vorlith_http::Request request{std::string(api_origin) + "/v1/auth/refresh",
                                {{"Content-Type", "application/json"}},
                                body};
  auto reply = client->post(std::move(request));
  if (!reply) return fail(Reason::Transient);
  const std::uint16_t status = reply->status();

  if (status == 401 || status == 403) {
    // A refusal that comes too late may answer an older state of the
    // account than the one the store holds now: it changes nothing.
    if (!check_deadline(deadline)) return fail(Reason::Transient);
    (void)clear_refresh_token(store, sent, deadline);
    return fail(Reason::Rejected);
  }
  if (status < 200 || status > 299) return fail(Reason::Transient);

  auto value = parse_cloud_refresh_response(std::move(*reply));
  if (!value) return fail(Reason::Transient);
  auto parts = parse_cloud_auth_response(std::move(*value), status);
  if (!parts) return fail(Reason::Transient);
  if (!check_cloud_refresh_deadline(deadline)) return fail(Reason::Transient);

#ifdef VORLITH_TEST_SEAMS
  // Where a crash loses the refresh: the store still holds the old token.
  vorlith_persistence::session_db::test_seams::crash_point("cloud_refresh.before_rotate");
#endif
  std::optional<std::string_view> expiry;
  if (parts->refresh_token_expires_at) expiry = *parts->refresh_token_expires_at;
  auto rotated = rotate_refresh_token(store, sent, parts->refresh_token.view(), expiry, deadline);
  if (!rotated) return fail(Reason::Transient);
  if (!*rotated) {
    vorlith_core::log::info(kLogTarget, "[cloud_session] refresh superseded; dropping the unowned rotated credential");
  }
  return std::move(parts->session);
}

}  // namespace vorlith_cloud_session
