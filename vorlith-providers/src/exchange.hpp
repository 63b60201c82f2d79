#pragma once
// The parts of a provider call that are the same for every wire style: a
// response outside 200..299 is read (bounded), logged and mapped; a body is
// fed to a stream fold chunk by chunk.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vorlith_providers/types.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_providers {

// An error body is read this far and no further: a server that answers an
// error with an endless body must not hold the call or its memory.
inline constexpr std::size_t kMaxErrorBodyBytes = 1048576;

// Reads the body of a failed response as text (unreadable counts as empty),
// logs "{prefix} HTTP {status}: {first 200 characters}" at Error under
// `target`, and maps status and text.
ProviderError failed_response(vorlith_http::Response& response, std::string_view target, std::string_view prefix);

// The request of both OpenAI wire styles: the JSON body with the key as
// bearer. A send failure is "HTTP error: {}"; a status outside 200..299
// goes through failed_response.
std::expected<vorlith_http::Response, ProviderError> post_json_with_bearer(
    const vorlith_http::Client& client, const std::string& url, std::string_view api_key, std::string_view body,
    vorlith_http::CancelFlags cancel, std::string_view target, std::string_view prefix);

// Feeds the body to `stream` until it ends or the stream says it is done;
// a failed read is "Stream read error: {}", a failed fold its own error.
template <class Stream>
std::expected<void, ProviderError> feed_body(vorlith_http::Response& response, Stream& stream) {
  while (true) {
    if constexpr (requires { stream.done(); }) {
      if (stream.done()) return {};
    }
    auto chunk = response.next_chunk();
    if (!chunk) {
      return std::unexpected(ProviderError::network(fmt::format("Stream read error: {}", chunk.error().message)));
    }
    if (!*chunk) return {};
    if (auto fed = stream.feed(**chunk); !fed) return std::unexpected(std::move(fed.error()));
  }
}

}  // namespace vorlith_providers
