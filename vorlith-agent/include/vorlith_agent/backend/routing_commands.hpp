#pragma once
// The routing commands below the host: the routing agent's answer for one
// firing of a connection, a routing sub-turn's decision, and the record of
// a decision the user vetoed.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vorlith_agent/routing.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::backend {

struct RoutingArgs {
  std::string sourceContent;
  std::string sourceName;
  std::string targetName;
  std::optional<std::string> sourceTileId;
  std::optional<std::string> targetTileId;
  std::optional<std::string> connectionId;
  std::uint32_t round = 0;
  std::uint32_t maxRounds = 0;
  vorlith_core::types::AgentApiConfig config;
  std::optional<vorlith_core::types::WorkspaceSnapshot> workspace;
  std::optional<std::string> shadowEventId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RoutingArgs;
    static const auto d = r::describe<R>(
        "RoutingArgs", r::UnknownKeys::Skip, r::field("sourceContent", &R::sourceContent),
        r::field("sourceName", &R::sourceName), r::field("targetName", &R::targetName),
        r::field("sourceTileId", &R::sourceTileId), r::field("targetTileId", &R::targetTileId),
        r::field("connectionId", &R::connectionId), r::field("round", &R::round),
        r::field("maxRounds", &R::maxRounds), r::field("config", &R::config), r::field("workspace", &R::workspace),
        r::field("shadowEventId", &R::shadowEventId));
    return d;
  }
};

struct RoutingSubturnArgs {
  std::string sourceContent;
  std::string sourceTileId;
  std::string targetTileId;
  std::string connectionId;
  std::uint32_t round = 0;
  std::uint32_t maxRounds = 0;
  std::optional<vorlith_core::types::WorkspaceSnapshot> workspace;
  vorlith_core::types::AgentApiConfig config;
  // Required although most calls say false: a caller that forgets it must
  // not have its shadow run counted as the real decision.
  bool shadow = false;
  std::optional<std::string> shadowEventId;
  std::optional<std::string> triggerKind;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RoutingSubturnArgs;
    static const auto d = r::describe<R>(
        "RoutingSubturnArgs", r::UnknownKeys::Skip, r::field("sourceContent", &R::sourceContent),
        r::field("sourceTileId", &R::sourceTileId), r::field("targetTileId", &R::targetTileId),
        r::field("connectionId", &R::connectionId), r::field("round", &R::round),
        r::field("maxRounds", &R::maxRounds), r::field("workspace", &R::workspace), r::field("config", &R::config),
        r::field("shadow", &R::shadow), r::field("shadowEventId", &R::shadowEventId),
        r::field("triggerKind", &R::triggerKind));
    return d;
  }
};

struct RoutingVetoArgs {
  std::string from_tile_id;
  std::string to_tile_id;
  std::string connection_id;
  // Empty: the firing belonged to no project.
  std::string workspace_path;
  std::string trigger_kind;
  std::string decision_reason;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RoutingVetoArgs;
    static const auto d = r::describe<R>(
        "RoutingVetoArgs", r::UnknownKeys::Skip, r::field("from_tile_id", &R::from_tile_id),
        r::field("to_tile_id", &R::to_tile_id), r::field("connection_id", &R::connection_id),
        r::field("workspace_path", &R::workspace_path), r::field("trigger_kind", &R::trigger_kind),
        r::field("decision_reason", &R::decision_reason));
    return d;
  }
};

// Who decided and what, in a veto's routing event.
inline constexpr std::string_view kVetoRouterKind = "veto-frontend";
inline constexpr std::string_view kVetoDecisionKind = "vetoed";

// The routing agent over the arguments, unchanged. Blocks until it ends:
// its final text, or the loop's failure text.
std::expected<std::string, std::string> invoke_routing_agent(RoutingArgs args,
                                                             std::shared_ptr<std::atomic<bool>> cancel);

// One routing sub-turn over the arguments. Blocks until it ends.
std::expected<routing::RoutingDecision, std::string> invoke_routing_subturn(RoutingSubturnArgs args,
                                                                            std::shared_ptr<std::atomic<bool>> cancel);

// Stores the veto as a routing event of the path's workspace ("no-project"
// for an empty path), refreshing the workspace row first; a failed refresh
// does not stop it. Fails with the store's error text. Blocks.
std::expected<void, std::string> record_routing_veto(const vorlith_persistence::session_db::SessionDb& db,
                                                     const RoutingVetoArgs& args);

}  // namespace vorlith_agent::backend
