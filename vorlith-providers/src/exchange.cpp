#include "exchange.hpp"

#include "vorlith_providers/text.hpp"
#include "vorlith_providers/sse.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_providers {

ProviderError failed_response(vorlith_http::Response& response, std::string_view target, std::string_view prefix) {
  std::string text;
  if (auto body = response.read_text(kMaxErrorBodyBytes)) text = vorlith_core::utf8::decode_lossy(*body);
  vorlith_core::log::error(target, "{} HTTP {}: {}", prefix, response.status_text(), first_chars(text, 200));
  return map_http_error(response.status(), text);
}

std::expected<vorlith_http::Response, ProviderError> post_json_with_bearer(
    const vorlith_http::Client& client, const std::string& url, std::string_view api_key, std::string_view body,
    vorlith_http::CancelFlags cancel, std::string_view target, std::string_view prefix) {
  vorlith_http::Request post{
      url, {{"Authorization", fmt::format("Bearer {}", api_key)}, {"content-type", "application/json"}}, body};
  auto response = client.post(post, cancel);
  if (!response) {
    return std::unexpected(ProviderError::network(fmt::format("HTTP error: {}", response.error().message)));
  }
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(failed_response(*response, target, prefix));
  }
  return std::move(*response);
}

}  // namespace vorlith_providers
