#include "backend/routing_commands.hpp"

#include <functional>
#include <memory>
#include <string>

#include "backend/params.hpp"
#include "vorlith_agent/backend/routing_commands.hpp"

namespace vorlith_host::router {

namespace backend = vorlith_agent::backend;
using boost::asio::awaitable;

// The routing runs block on their model calls, so they run as the
// command's blocking work; the deadline's cancel flag abandons the call.
awaitable<BackendOutcome> invoke_routing_agent(BackendContext& ctx, backend::RoutingArgs args) {
  std::function<std::expected<std::string, std::string>()> run =
      [args = std::make_shared<backend::RoutingArgs>(std::move(args)), cancel = ctx.cancel] {
        return backend::invoke_routing_agent(std::move(*args), cancel);
      };
  auto text = co_await ctx.tasks->run(std::move(run));
  if (!text) co_return std::unexpected(std::move(text.error()));
  BackendOutcome outcome = nlohmann::json(std::move(*text));
  co_return outcome;
}

awaitable<BackendOutcome> invoke_routing_subturn(BackendContext& ctx, backend::RoutingSubturnArgs args) {
  std::function<std::expected<vorlith_agent::routing::RoutingDecision, std::string>()> run =
      [args = std::make_shared<backend::RoutingSubturnArgs>(std::move(args)), cancel = ctx.cancel] {
        return backend::invoke_routing_subturn(std::move(*args), cancel);
      };
  auto decision = co_await ctx.tasks->run(std::move(run));
  if (!decision) co_return std::unexpected(std::move(decision.error()));
  // The generic value's object writes its keys in byte order.
  BackendOutcome outcome = vorlith_core::record::to_value(*decision);
  co_return outcome;
}

awaitable<BackendOutcome> record_routing_veto(BackendContext& ctx, backend::RoutingVetoArgs args) {
  if (!ctx.session_db) co_return std::unexpected(std::string("session db not available"));
  std::function<std::expected<void, std::string>()> store =
      [db = *ctx.session_db, args = std::make_shared<const backend::RoutingVetoArgs>(std::move(args))] {
        return backend::record_routing_veto(db, *args);
      };
  auto stored = co_await ctx.tasks->run(std::move(store));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  BackendOutcome outcome = nlohmann::json(nullptr);
  co_return outcome;
}

}  // namespace vorlith_host::router
