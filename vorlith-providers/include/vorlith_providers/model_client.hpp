#pragma once
// How the agent loop calls a model: a coroutine over the dispatch, whose
// blocking transfer runs on a thread of its own so the loop's executor
// never waits on the network.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "vorlith_providers/types.hpp"

namespace vorlith_providers {

class ModelClient {
 public:
  virtual ~ModelClient() = default;

  // Everything borrowed stays alive while the call is awaited. Cancelling
  // the awaiting coroutine (its cancellation slot) or setting ctx.cancel
  // abandons the request; the call still completes, with an error.
  virtual boost::asio::awaitable<ProviderResult> chat(CallContext ctx, const AgentApiConfig& config,
                                                      std::string_view system, std::span<const nlohmann::json> messages,
                                                      std::optional<std::span<const nlohmann::json>> tools,
                                                      std::uint32_t max_tokens, TokenSink sink) = 0;
};

// The dispatch, with no forced tool. Stateless: one instance may serve
// every caller at once.
std::shared_ptr<ModelClient> dispatch_model_client();

}  // namespace vorlith_providers
