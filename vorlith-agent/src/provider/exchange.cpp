/*
 * Turns a failed HTTP response into a provider error, logging a short piece of the body but
 * mapping the whole text read.
 */
#include "provider/exchange.hpp"

#include "provider/text.hpp"
#include "vorlith_agent/provider/sse.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::provider {

ProviderError failed_response(vorlith_http::Response& response, std::string_view target, std::string_view prefix) {
  std::string text;
  // Lossy decoding comes first because first_chars expects valid UTF-8.
  if (auto body = response.read_text(kMaxErrorBodyBytes)) text = vorlith_core::utf8::decode_lossy(*body);
  vorlith_core::log::error(target, "{} HTTP {}: {}", prefix, response.status_text(), first_chars(text, 200));
  return map_http_error(response.status(), text);
}

}  // namespace vorlith_agent::provider
