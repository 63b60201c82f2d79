#pragma once
// The part of a provider call that is the same for every wire style: a
// response outside 200..299 is read (bounded), logged and mapped.
#include <cstddef>
#include <string_view>

#include "vorlith_agent/provider/types.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_agent::provider {

// An error body is read this far and no further: a server that answers an
// error with an endless body must not hold the call or its memory.
inline constexpr std::size_t kMaxErrorBodyBytes = 1048576;

// Reads the body of a failed response as text (unreadable counts as empty),
// logs "{prefix} HTTP {status}: {first 200 characters}" at Error under
// `target`, and maps status and text.
ProviderError failed_response(vorlith_http::Response& response, std::string_view target, std::string_view prefix);

}  // namespace vorlith_agent::provider
