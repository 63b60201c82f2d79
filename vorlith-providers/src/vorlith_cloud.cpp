#include "vorlith_providers/vorlith_cloud.hpp"

#include <fmt/format.h>

#include "vorlith_providers/anthropic.hpp"
#include "vorlith_cloud_session/cloud_origin.hpp"
#include "vorlith_cloud_session/pinned_origin.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_providers::vorlith_cloud {
namespace {

using vorlith_cloud_session::ParsedUrl;

ProviderError refused(std::string message) { return ProviderError::api(0, std::move(message)); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_byte(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reading a URL as an absolute URL: any well-formed scheme parses, so a
// URL that is merely not https must be reported as untrusted rather than
// unreadable. Schemes with a host must have a readable one; other schemes
// have no host rules to break. Only https URLs come back parsed, the
// others as "parsed, but not https".
enum class Parse { Invalid, OtherScheme };
std::expected<ParsedUrl, Parse> parse_absolute_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::unexpected(Parse::Invalid);
  auto scheme = text.substr(0, colon);
  for (char c : scheme) {
    if (!is_scheme_byte(c)) return std::unexpected(Parse::Invalid);
  }
  auto lowered = lower_ascii(scheme);
  if (lowered == "https" || lowered == "http" || lowered == "ws" || lowered == "wss" || lowered == "ftp") {
    auto parsed = vorlith_cloud_session::parse_url(text);
    if (!parsed) return std::unexpected(Parse::Invalid);
    if (parsed->scheme == "https") return std::move(*parsed);
  }
  return std::unexpected(Parse::OtherScheme);
}

// The host of the built-in cloud API origin; none when that constant does
// not parse, which leaves no origin trusted.
const std::optional<std::string>& cloud_api_host() {
  static const std::optional<std::string> host = []() -> std::optional<std::string> {
    auto parsed = vorlith_cloud_session::parse_url(vorlith_cloud_session::built_in_cloud_api_url());
    if (!parsed) return std::nullopt;
    return parsed->host;
  }();
  return host;
}

bool is_trusted_origin(const ParsedUrl& url) {
  const auto& host = cloud_api_host();
  return url.scheme == "https" && url.username.empty() && !url.password && !url.query && !url.fragment &&
         (url.path.empty() || url.path == "/") && host && url.host == lower_ascii(*host) &&
         url.port.value_or(443) == 443;
}

}  // namespace

std::expected<AgentApiConfig, ProviderError> normalize_config(const AgentApiConfig& config) {
  std::string_view base;
  if (config.base_url) base = vorlith_core::utf8::trim_white_space(*config.base_url);
  if (base.empty()) return std::unexpected(refused("Vorlith Cloud provider requires a Vorlith Cloud base URL"));

  AgentApiConfig checked = config;
  // The legacy provider name still arrives with its old model name.
  if (checked.provider == "opencode-go" && checked.model == "deepseek-v4-flash") checked.model = kModelAlias;
  if (checked.model != kModelAlias) {
    return std::unexpected(refused(fmt::format("Vorlith Cloud provider requires model alias {}", kModelAlias)));
  }

  auto url = parse_absolute_url(base);
  if (!url && url.error() == Parse::Invalid) return std::unexpected(refused("Vorlith Cloud base URL is invalid"));
  if (!url || !is_trusted_origin(*url)) {
    return std::unexpected(refused("Vorlith Cloud credentials can only be sent to a trusted Vorlith origin"));
  }
  checked.base_url = fmt::format("https://{}", url->host);
  return checked;
}

ProviderResult send_request(const CallContext& ctx, const ProviderRequest& request) {
  auto config = normalize_config(request.config);
  if (!config) return std::unexpected(config.error());
  ProviderRequest checked{
      *config, request.system, request.messages, request.tools, request.forced_tool, request.max_tokens, request.sink};
  return anthropic::send_messages(ctx, checked);
}

}  // namespace vorlith_providers::vorlith_cloud
