#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_session_network/api_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "vorlith_cloud_session/cloud_origin.hpp"
#include "vorlith_cloud_session/credentials.hpp"
#include "vorlith_core/controls.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_core/version.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_cloud_session {
namespace {

namespace record = vorlith_core::record;

constexpr std::size_t kServerMessageLimit = 4'096;
constexpr std::size_t kReasonLimit = 64;
constexpr std::size_t kAccessTokenLimit = 65'536;
constexpr std::size_t kExpiryTextLimit = 1'024;
constexpr std::size_t kUserIdLimit = 128;
constexpr std::size_t kEmailTextLimit = 320;
constexpr std::size_t kDisplayNameLimit = 4'096;
constexpr std::size_t kPlanLimit = 128;
constexpr std::size_t kCreatedAtLimit = 1'024;
constexpr std::size_t kUpstreamLimit = 128;

constexpr std::string_view kSizeLimitMessage = "Cloud refresh response exceeded the response size limit";

bool is_retryable_status(std::uint16_t status) { return status == 408 || status == 429 || status >= 500; }

bool is_reason_code(std::string_view text) {
  return !text.empty() && text.size() <= kReasonLimit &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// A key that would carry the durable credential under any spelling.
bool is_refresh_token_key(std::string_view key) {
  std::string normalised;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') normalised += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) normalised += c;
  }
  return normalised == "refreshtoken" || normalised == "refreshtokenexpiresat";
}

// Whether a refresh token hides anywhere in `value`, at any depth. Walked
// with an explicit stack: the depth of a reply is the server's choice.
bool carries_refresh_token(const nlohmann::json& value) {
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (const auto& [key, member] : current->items()) {
        if (is_refresh_token_key(key)) return true;
        pending.push_back(&member);
      }
    } else if (current->is_array()) {
      for (const auto& element : *current) pending.push_back(&element);
    }
  }
  return false;
}

bool has_exactly_keys(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

// Moves a string member out of the reply so that its buffer can be cleared.
std::optional<vorlith_core::SecretString> take_secret_text(nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  std::string& text = found->get_ref<std::string&>();
  vorlith_core::SecretString secret(text);
  vorlith_core::cleanse(text);
  return secret;
}

}  // namespace

CloudAuthError CloudAuthError::network() {
  return {"Cannot reach Vorlith Cloud. Check your network connection.", std::nullopt, 0, true, false};
}

CloudAuthError CloudAuthError::unreadable(std::uint16_t status) {
  return {fmt::format("Vorlith Cloud returned an unreadable response ({}).", status), std::nullopt, status,
          status >= 500, false};
}

CloudAuthError CloudAuthError::operation_failed() {
  return {"Cloud session operation failed.", std::nullopt, 0, false, false};
}

CloudAuthError CloudAuthError::superseded() {
  return {"Sign-in was superseded by a newer session change.", std::string("superseded"), 0, true, true};
}

CloudAuthError CloudAuthError::from_error_body(nlohmann::json body, std::uint16_t status,
                                               std::optional<std::string_view> secret) {
  CloudAuthError error{fmt::format("Request failed ({}).", status), std::nullopt, status, is_retryable_status(status),
                       false};
  if (!body.is_object()) return error;
  auto found = body.find("error");
  if (found == body.end()) return error;
  const nlohmann::json& member = *found;
  const std::string* candidate = nullptr;
  if (member.is_string()) {
    candidate = &member.get_ref<const std::string&>();
  } else if (member.is_object()) {
    if (auto message = member.find("message"); message != member.end() && message->is_string()) {
      candidate = &message->get_ref<const std::string&>();
    }
    if (auto details = member.find("details"); details != member.end() && details->is_object()) {
      if (auto reason = details->find("reason"); reason != details->end() && reason->is_string() &&
                                                 is_reason_code(reason->get_ref<const std::string&>())) {
        error.code = reason->get<std::string>();
      }
    }
  }
  if (candidate && !candidate->empty() && candidate->size() <= kServerMessageLimit &&
      !vorlith_core::has_control(*candidate) &&
      !(secret && !secret->empty() && candidate->find(*secret) != std::string::npos)) {
    error.message = *candidate;
  }
  return error;
}

std::expected<CloudHttpClient, std::string> build_cloud_http_client(std::string_view api_origin,
                                                                    std::chrono::milliseconds timeout) {
  vorlith_http::ClientOptions options;
  options.total_timeout = timeout;
  options.max_redirects = 0;
  // Only an IPv4 loopback literal bypasses proxies: a bracketed IPv6 host
  // or a name such as localhost keeps them.
  if (auto url = parse_url(api_origin); url && url->address && !url->address->v6 && url->address->bytes[0] == 127) {
    options.no_proxy = true;
  }
  auto client = vorlith_http::Client::build(options);
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
  return CloudHttpClient{std::move(*client), timeout};
}

std::expected<vorlith_http::Response, vorlith_http::Error> CloudHttpClient::post(vorlith_http::Request request) const {
  request.headers.push_back({"User-Agent", fmt::format("Vorlith/{}", vorlith_core::kHostVersion)});
  return client.post(request, nullptr);
}

std::expected<std::string, std::string> read_bounded_cloud_response(vorlith_http::Response reply, std::size_t limit) {
  if (auto length = reply.header("Content-Length")) {
    std::uint64_t declared = 0;
    const char* end = length->data() + length->size();
    auto [at, ec] = std::from_chars(length->data(), end, declared);
    if ((ec == std::errc() && at == end && declared > limit) || ec == std::errc::result_out_of_range) {
      return std::unexpected(std::string(kSizeLimitMessage));
    }
  }
  // One byte past the limit tells a body of exactly the limit from a longer one.
  auto body = reply.read_text(limit + 1);
  if (!body) return std::unexpected(fmt::format("Failed to read Cloud refresh response: {}", body.error().message));
  if (body->size() > limit) {
    vorlith_core::cleanse(*body);
    return std::unexpected(std::string(kSizeLimitMessage));
  }
  return std::move(*body);
}

std::optional<nlohmann::json> parse_cloud_reply(std::string_view body) {
  vorlith_core::json::TextReader reader(body);
  nlohmann::json value;
  if (!reader.parse_value(value) || !reader.end()) return std::nullopt;
  return value;
}

std::optional<std::string> cloud_json_text(const nlohmann::json& value, std::size_t max_bytes) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (!is_cloud_json_text(text, max_bytes)) return std::nullopt;
  return text;
}

bool is_cloud_json_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !vorlith_core::has_control(text) &&
         vorlith_core::utf8::trim_white_space(text).size() == text.size();
}

const auto& CloudSessionUser::record_description() {
  static const auto d = record::describe<CloudSessionUser>(
      "CloudSessionUser", record::UnknownKeys::Reject, record::field("displayName", &CloudSessionUser::display_name),
      record::field("email", &CloudSessionUser::email),
      record::field("emailVerified", &CloudSessionUser::email_verified), record::field("id", &CloudSessionUser::id),
      record::field("plan", &CloudSessionUser::plan));
  return d;
}

const auto& CloudSessionObject::record_description() {
  static const auto d = record::describe<CloudSessionObject>(
      "CloudSessionObject", record::UnknownKeys::Reject,
      record::field("accessToken", &CloudSessionObject::access_token),
      record::field("accessTokenExpiresAt", &CloudSessionObject::access_token_expires_at),
      record::field("user", &CloudSessionObject::user));
  return d;
}

nlohmann::json CloudSessionObject::to_json() const { return record::to_value(*this); }

std::expected<CloudAuthParts, CloudAuthError> parse_cloud_auth_response(nlohmann::json body, std::uint16_t status) {
  const auto unreadable = [status] { return std::unexpected(CloudAuthError::unreadable(status)); };
  if (!body.is_object()) return unreadable();

  auto refresh_token = take_secret_text(body, "refreshToken");
  body.erase("refreshToken");
  if (!refresh_token || !is_valid_refresh_token(refresh_token->view())) return unreadable();

  std::optional<std::string> expires_at;
  if (auto found = body.find("refreshTokenExpiresAt"); found != body.end()) {
    if (!found->is_string()) return unreadable();
    expires_at = found->get<std::string>();
    if (!is_valid_token_expiry(*expires_at)) return unreadable();
    body.erase(found);
  }
  // A second copy under another spelling or deeper down would be a durable
  // credential that the store does not know about.
  if (carries_refresh_token(body)) return unreadable();
  if (!expires_at) return unreadable();
  if (!has_exactly_keys(body, {"accessToken", "accessTokenExpiresAt", "user"})) return unreadable();

  CloudSessionObject session;
  auto access_token = cloud_json_text(body["accessToken"], kAccessTokenLimit);
  auto access_expiry = cloud_json_text(body["accessTokenExpiresAt"], kExpiryTextLimit);
  if (!access_token || !access_expiry) return unreadable();
  session.access_token = std::move(*access_token);
  session.access_token_expires_at = std::move(*access_expiry);

  const nlohmann::json& user = body["user"];
  if (!user.is_object()) return unreadable();
  const bool short_form = has_exactly_keys(user, {"id", "email", "displayName", "plan", "emailVerified"});
  const bool long_form =
      has_exactly_keys(user, {"id", "email", "displayName", "createdAt", "upstream", "plan", "emailVerified"});
  if (!short_form && !long_form) return unreadable();

  auto id = cloud_json_text(user["id"], kUserIdLimit);
  auto email = cloud_json_text(user["email"], kEmailTextLimit);
  if (!id || !email || !is_valid_email(*email)) return unreadable();
  const nlohmann::json& display_name = user["displayName"];
  if (display_name.is_string()) {
    const auto& text = display_name.get_ref<const std::string&>();
    if (text.empty() || text.size() > kDisplayNameLimit || vorlith_core::has_control(text)) return unreadable();
    session.user.display_name = text;
  } else if (!display_name.is_null()) {
    return unreadable();
  }
  auto plan = cloud_json_text(user["plan"], kPlanLimit);
  if (!plan || !user["emailVerified"].is_boolean()) return unreadable();
  if (long_form && (!cloud_json_text(user["createdAt"], kCreatedAtLimit) ||
                    !cloud_json_text(user["upstream"], kUpstreamLimit))) {
    return unreadable();
  }
  session.user.id = std::move(*id);
  session.user.email = std::move(*email);
  session.user.plan = std::move(*plan);
  session.user.email_verified = user["emailVerified"].get<bool>();
  return CloudAuthParts{std::move(*refresh_token), std::move(session), std::move(expires_at)};
}

std::expected<CloudSessionObject, CloudAuthError> store_cloud_auth_result(const CloudSessionStore& store,
                                                                          std::string_view store_intent,
                                                                          nlohmann::json body, std::uint16_t status,
                                                                          Deadline deadline) {
  // The parts own the token in a SecretString: it is cleared on every path.
  auto parts = parse_cloud_auth_response(std::move(body), status);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!check_deadline(deadline)) return std::unexpected(CloudAuthError::network());

  const std::string_view token = parts->refresh_token.view();
  const bool intent_ok = vorlith_core::utf8::trim_white_space(store_intent).size() == store_intent.size() &&
                         vorlith_core::uuid::parse(store_intent).has_value();
  if (vorlith_core::utf8::trim_white_space(token).empty() || !is_valid_refresh_token(token) ||
      !is_valid_token_expiry(parts->refresh_token_expires_at) || !intent_ok) {
    return std::unexpected(CloudAuthError::operation_failed());
  }

#ifdef VORLITH_TEST_SEAMS
  // Where a crash leaves the store reserved and without a token.
  vorlith_persistence::session_db::test_seams::crash_point("cloud_auth.before_store");
#endif
  auto guard = lock_token_store_until(store, deadline);
  if (!guard) return std::unexpected(CloudAuthError::operation_failed());
  if (!check_deadline(deadline)) return std::unexpected(CloudAuthError::operation_failed());
  auto stored =
      store_refresh_token_for_intent(store, *guard, store_intent, token, parts->refresh_token_expires_at);
  guard->release();
  if (!stored) return std::unexpected(CloudAuthError::operation_failed());
  if (!*stored) return std::unexpected(CloudAuthError::superseded());
  return std::move(parts->session);
}

void set_cloud_bearer(vorlith_http::Request& request, std::string_view access_token) {
  std::erase_if(request.headers, [](const vorlith_http::Header& header) {
    return header.name.size() == 13 && std::equal(header.name.begin(), header.name.end(), "authorization",
                                                   [](char a, char b) { return (a | 0x20) == b; });
  });
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", access_token)});
}

}  // namespace vorlith_cloud_session
