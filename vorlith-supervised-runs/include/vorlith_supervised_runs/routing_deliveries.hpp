#pragma once
// The routing delivery commands below the host: their argument records,
// the workspace a delivery belongs to, and one ledger call each. Every rule
// of a delivery's life is the ledger's own (routing_delivery.hpp); these
// only map the front end's records onto it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_core/record_tagged.hpp"
#include "vorlith_persistence/session_db/routing_delivery.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervised_runs {

struct RoutingDeliveryEnqueueArgs {
  // Blank: the "no-project" workspace.
  std::string workspacePath;
  std::string connectionId;
  std::optional<std::string> flowRunId;
  std::string sourceTileId;
  std::string sourceIncarnation;
  std::int64_t sourceOutputRevision = 0;
  std::string sourceDigest;
  std::string targetTileId;
  std::string targetIncarnation;
  std::string targetAgentType;
  std::string idempotencyKey;
  std::string payloadText;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RoutingDeliveryEnqueueArgs;
    static const auto d = r::describe<R>(
        "RoutingDeliveryEnqueueArgs", r::UnknownKeys::Skip, r::field("workspacePath", &R::workspacePath),
        r::field("connectionId", &R::connectionId), r::field("flowRunId", &R::flowRunId),
        r::field("sourceTileId", &R::sourceTileId), r::field("sourceIncarnation", &R::sourceIncarnation),
        r::field("sourceOutputRevision", &R::sourceOutputRevision), r::field("sourceDigest", &R::sourceDigest),
        r::field("targetTileId", &R::targetTileId), r::field("targetIncarnation", &R::targetIncarnation),
        r::field("targetAgentType", &R::targetAgentType), r::field("idempotencyKey", &R::idempotencyKey),
        r::field("payloadText", &R::payloadText));
    return d;
  }
};

// Passed on unclamped: the ledger refuses what it does not accept.
struct RoutingDeliveryClaimArgs {
  std::string leaseOwner;
  std::int64_t limit = 0;
  std::int64_t leaseMs = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RoutingDeliveryClaimArgs;
    static const auto d =
        r::describe<R>("RoutingDeliveryClaimArgs", r::UnknownKeys::Skip, r::field("leaseOwner", &R::leaseOwner),
                       r::field("limit", &R::limit), r::field("leaseMs", &R::leaseMs));
    return d;
  }
};

struct RoutingDeliveryIdArgs {
  std::string deliveryId;
  std::string leaseOwner;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RoutingDeliveryIdArgs;
    static const auto d = r::describe<R>("RoutingDeliveryIdArgs", r::UnknownKeys::Skip,
                                         r::field("deliveryId", &R::deliveryId), r::field("leaseOwner", &R::leaseOwner));
    return d;
  }
};

// How a dispatch attempt ended, tagged by "outcome" in the finish request's
// own object; members the chosen outcome does not use are ignored.
struct RoutingDeliveryOutcome {
  struct Confirmed {
    nlohmann::json receipt;
    static const auto& record_description() {
      namespace r = vorlith_core::record;
      static const auto d = r::describe_variant<Confirmed>("RoutingDeliveryOutcome::Confirmed", r::UnknownKeys::Skip,
                                                           r::field("receipt", &Confirmed::receipt));
      return d;
    }
  };
  struct PreDispatchRetry {
    std::string error;
    std::int64_t delayMs = 0;
    static const auto& record_description() {
      namespace r = vorlith_core::record;
      using R = PreDispatchRetry;
      static const auto d = r::describe_variant<R>("RoutingDeliveryOutcome::PreDispatchRetry", r::UnknownKeys::Skip,
                                                   r::field("error", &R::error), r::field("delayMs", &R::delayMs));
      return d;
    }
  };
  struct Held {
    std::string reason;
    static const auto& record_description() {
      namespace r = vorlith_core::record;
      static const auto d = r::describe_variant<Held>("RoutingDeliveryOutcome::Held", r::UnknownKeys::Skip,
                                                      r::field("reason", &Held::reason));
      return d;
    }
  };
  struct Uncertain {
    std::string error;
    static const auto& record_description() {
      namespace r = vorlith_core::record;
      static const auto d = r::describe_variant<Uncertain>("RoutingDeliveryOutcome::Uncertain", r::UnknownKeys::Skip,
                                                           r::field("error", &Uncertain::error));
      return d;
    }
  };
  struct Failed {
    std::string error;
    static const auto& record_description() {
      namespace r = vorlith_core::record;
      static const auto d = r::describe_variant<Failed>("RoutingDeliveryOutcome::Failed", r::UnknownKeys::Skip,
                                                        r::field("error", &Failed::error));
      return d;
    }
  };
  struct Cancelled {
    std::string reason;
    static const auto& record_description() {
      namespace r = vorlith_core::record;
      static const auto d = r::describe_variant<Cancelled>("RoutingDeliveryOutcome::Cancelled", r::UnknownKeys::Skip,
                                                           r::field("reason", &Cancelled::reason));
      return d;
    }
  };

  std::variant<Confirmed, PreDispatchRetry, Held, Uncertain, Failed, Cancelled> value;

  static const auto& tagged_description() {
    namespace r = vorlith_core::record;
    using R = RoutingDeliveryOutcome;
    static const auto d = r::describe_tagged<R>(
        "RoutingDeliveryOutcome", "outcome", &R::value, r::struct_variant<Confirmed>("confirmed"),
        r::struct_variant<PreDispatchRetry>("preDispatchRetry"), r::struct_variant<Held>("held"),
        r::struct_variant<Uncertain>("uncertain"), r::struct_variant<Failed>("failed"),
        r::struct_variant<Cancelled>("cancelled"));
    return d;
  }
};

// The delivery and its owner; the outcome is read from the same object by
// its own reader once these two have been read (read_routing_finish_args).
struct RoutingDeliveryFinishArgs {
  std::string deliveryId;
  std::string leaseOwner;
  RoutingDeliveryOutcome outcome;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RoutingDeliveryFinishArgs;
    static const auto d =
        r::describe_object_only<R>("RoutingDeliveryFinishArgs", r::UnknownKeys::Skip,
                                   r::field("deliveryId", &R::deliveryId), r::field("leaseOwner", &R::leaseOwner));
    return d;
  }
};

struct RoutingDeliveryListArgs {
  // Blank: the "no-project" workspace.
  std::string workspacePath;
  std::optional<std::string> connectionId;
  std::optional<std::string> status;
  std::int64_t limit = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RoutingDeliveryListArgs;
    static const auto d = r::describe<R>("RoutingDeliveryListArgs", r::UnknownKeys::Skip,
                                         r::field("workspacePath", &R::workspacePath),
                                         r::field("connectionId", &R::connectionId), r::field("status", &R::status),
                                         r::field("limit", &R::limit));
    return d;
  }
};

// The finish record and then its outcome from the same object (an object
// only); the reader's message of the first that fails.
vorlith_core::json::Result<RoutingDeliveryFinishArgs> read_routing_finish_args(const nlohmann::json& value);

// The workspace id of a delivery's "workspacePath", its workspaces row
// created or refreshed: "no-project" for a blank path, else the identity
// of the absolute directory it resolves to (links resolved first).
std::expected<std::string, std::string> resolve_routing_workspace(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view workspace_path);

// The ledger's outcome of a finish: a confirming receipt travels as compact
// text with its object keys in ascending byte order.
vorlith_persistence::session_db::RoutingDeliveryFinish routing_finish_outcome(const RoutingDeliveryOutcome& outcome);

// One ledger call each; failures are the ledger's (or the workspace's) text.
std::expected<vorlith_persistence::session_db::EnqueuedRoutingDelivery, std::string> enqueue_routing_delivery(
    const vorlith_persistence::session_db::SessionDb& db, const RoutingDeliveryEnqueueArgs& args);
std::expected<std::vector<vorlith_persistence::session_db::RoutingDeliveryRecord>, std::string>
claim_routing_deliveries(const vorlith_persistence::session_db::SessionDb& db, const RoutingDeliveryClaimArgs& args);
std::expected<vorlith_persistence::session_db::RoutingDeliveryDispatch, std::string> begin_routing_delivery_dispatch(
    const vorlith_persistence::session_db::SessionDb& db, const RoutingDeliveryIdArgs& args);
std::expected<vorlith_persistence::session_db::RoutingDeliveryRecord, std::string> finish_routing_delivery(
    const vorlith_persistence::session_db::SessionDb& db, const RoutingDeliveryFinishArgs& args,
    const vorlith_persistence::session_db::RoutingDeliveryFinish& outcome);
std::expected<std::vector<vorlith_persistence::session_db::RoutingDeliveryRecord>, std::string>
list_routing_deliveries(const vorlith_persistence::session_db::SessionDb& db, const RoutingDeliveryListArgs& args);

}  // namespace vorlith_supervised_runs
