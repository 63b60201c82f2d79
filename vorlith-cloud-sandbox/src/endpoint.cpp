#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_sandbox/endpoint.hpp"

#include <cstdlib>
#include <stdexcept>

#include "vorlith_cloud_session/cloud_origin.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {
namespace {

namespace cs = vorlith_cloud_session;

constexpr std::string_view kMissingCredential = "Vorlith Cloud session token is required for E2B sandbox execution";
constexpr std::string_view kInvalidBaseUrl = "Vorlith Cloud base URL is invalid";
constexpr std::string_view kUntrustedOrigin = "Vorlith Cloud credentials can only be sent to a trusted Vorlith origin";

std::optional<std::string> non_blank(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto trimmed = vorlith_core::utf8::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> non_blank_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !vorlith_core::utf8::is_valid(value)) return std::nullopt;
  return non_blank(std::string_view(value));
}

// The host of one of the deployment's origins; empty when it has none, which
// then matches no URL (parse_url refuses an empty host).
std::string origin_host(const std::string& origin) {
  auto parsed = cs::parse_url(origin);
  return parsed ? parsed->host : std::string();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// https, one of the two cloud hosts, port 443, nothing but the origin.
bool is_trusted(const cs::ParsedUrl& url) {
  if (url.scheme != "https" || url.port.has_value()) return false;
  const auto& deployment = cs::deployment();
  const std::string global = origin_host(deployment.global_origin);
  const std::string cn = origin_host(deployment.cn_origin);
  const bool known_host = (!global.empty() && equals_ignoring_ascii_case(url.host, global)) ||
                          (!cn.empty() && equals_ignoring_ascii_case(url.host, cn));
  if (!known_host) return false;
  if (!url.username.empty() || url.password.has_value()) return false;
  if (url.query.has_value() || url.fragment.has_value()) return false;
  return url.path.empty() || url.path == "/";
}

}  // namespace

CloudEndpointCache& CloudEndpointCache::process() {
  static CloudEndpointCache cache;
  return cache;
}

std::optional<CloudEndpoint> CloudEndpointCache::load() {
  auto guard = pair_.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

void CloudEndpointCache::store(CloudEndpoint endpoint) {
  auto guard = pair_.lock();
  if (guard.poisoned()) return;
  *guard = std::move(endpoint);
}

std::expected<CloudEndpoint, std::string> resolve_cloud_endpoint(std::optional<std::string_view> base_url_override,
                                                                  std::optional<std::string_view> credential_override) {
  return resolve_cloud_endpoint(CloudEndpointCache::process(), base_url_override, credential_override);
}

std::expected<CloudEndpoint, std::string> resolve_cloud_endpoint(CloudEndpointCache& cache,
                                                                  std::optional<std::string_view> base_url_override,
                                                                  std::optional<std::string_view> credential_override) {
  // The remembered pair is copied out separately for each fallback, so a
  // resolution that lands in between may pair one call's URL with
  // another's credential; both passed the trust rule.
  auto base = non_blank(base_url_override);
  if (!base) base = non_blank_env("VORLITH_CLOUD_BASE_URL");
  if (!base) {
    if (auto remembered = cache.load()) base = std::move(remembered->base_url);
  }
  if (!base) base = "https://" + origin_host(cs::deployment().global_origin);

  auto credential = non_blank(credential_override);
  if (!credential) credential = non_blank_env("VORLITH_CLOUD_API_KEY");
  if (!credential) {
    if (auto remembered = cache.load()) credential = std::move(remembered->credential);
  }
  if (!credential) return std::unexpected(std::string(kMissingCredential));

  auto url = cs::parse_url(vorlith_core::utf8::trim_white_space(*base));
  if (!url) return std::unexpected(std::string(kInvalidBaseUrl));
  if (!is_trusted(*url)) return std::unexpected(std::string(kUntrustedOrigin));

  CloudEndpoint endpoint{"https://" + url->host, std::move(*credential)};
  cache.store(endpoint);
  return endpoint;
}

#ifdef VORLITH_TEST_SEAMS
void poison_for_test(CloudEndpointCache& cache) {
  try {
    auto guard = cache.pair_.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}
#endif

}  // namespace vorlith_cloud_sandbox::e2b_burst
