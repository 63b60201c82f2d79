#pragma once
// The durable ledger of prompts routed from one agent's terminal to
// another's: each prompt is typed at most once, in order per target
// terminal incarnation, and its fate survives restarts of either side.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

inline constexpr std::size_t kRoutingTextLimit = 1'024;
inline constexpr std::size_t kRoutingLeaseOwnerLimit = 200;
inline constexpr std::size_t kRoutingPayloadLimit = 262'144;
inline constexpr std::size_t kRoutingReceiptLimit = 65'536;
inline constexpr std::size_t kRoutingFinishTextLimit = 4'096;
inline constexpr std::uint64_t kRoutingClaimLimitMax = 20;
inline constexpr std::int64_t kRoutingLeaseMinMs = 5'000;
inline constexpr std::int64_t kRoutingLeaseMaxMs = 300'000;
inline constexpr std::uint64_t kRoutingRetryDelayMaxMs = 86'400'000;
inline constexpr std::uint64_t kRoutingListLimitMax = 500;

// One row of `routing_deliveries`, columns in table order.
struct RoutingDeliveryRecord {
  std::string id;
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::string> flow_run_id;
  std::string source_tile_id;
  std::string source_incarnation;
  std::int64_t source_output_revision = 0;
  std::string source_digest;
  std::string target_tile_id;
  std::string target_incarnation;
  std::string target_agent_type;
  std::int64_t target_sequence = 0;
  std::int64_t logical_round = 0;
  std::string idempotency_key;
  std::string payload_text;
  std::string payload_digest;
  std::string status;
  std::int64_t attempts = 0;
  std::int64_t available_at = 0;
  std::optional<std::string> lease_owner;
  std::optional<std::int64_t> lease_until;
  std::optional<std::int64_t> dispatch_started_at;
  std::optional<std::int64_t> acked_at;
  std::optional<std::string> receipt_json;
  std::optional<std::string> error_text;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const RoutingDeliveryRecord&) const = default;
};

struct NewRoutingDelivery {
  std::string workspace_id;
  std::string connection_id;
  std::optional<std::string> flow_run_id;
  std::string source_tile_id;
  std::string source_incarnation;
  std::int64_t source_output_revision = 0;
  std::string source_digest;
  std::string target_tile_id;
  std::string target_incarnation;
  std::string target_agent_type;
  std::string idempotency_key;
  std::string payload_text;
};

struct EnqueuedRoutingDelivery {
  RoutingDeliveryRecord delivery;
  bool inserted = false;  // false: the row stored earlier under the same key
};

// The "send_prompt" terminal action the lease holder performs once the
// dispatch fence is set.
struct RoutingDeliveryDispatch {
  std::string delivery_id;
  std::string action;  // "terminal_action"
  std::string action_id;  // "routing-delivery-{id}"
  std::string operation;  // "send_prompt"
  std::string tile_id;
  std::string target_generation;
  std::string agent_type;
  std::string text;
  std::string payload_digest;
  std::string connection_id;
  std::int64_t logical_round = 0;  // provisional
  std::int64_t target_sequence = 0;

  bool operator==(const RoutingDeliveryDispatch&) const = default;
};

// How one dispatch attempt ended.
struct RoutingDeliveryFinish {
  struct Confirmed {
    std::string receipt_json;
  };
  struct PreDispatchRetry {
    std::string error;
    std::uint64_t delay_ms = 0;
  };
  struct Held {
    std::string reason;
  };
  struct Uncertain {
    std::string error;
  };
  struct Failed {
    std::string error;
  };
  struct Cancelled {
    std::string reason;
  };
  std::variant<Confirmed, PreDispatchRetry, Held, Uncertain, Failed, Cancelled> outcome;
};

// The part of the front end's terminal receipt the ledger relies on. Other
// keys of a full receipt are skipped; the array form needs all 9 elements.
struct ConfirmedRoutingTerminalReceipt {
  std::string action_id;
  std::string status;
  std::string delivery;
  std::string postcondition;
  std::optional<std::string> tile_id;
  std::optional<std::string> target_generation;
  std::optional<std::string> result_generation;
  std::uint64_t observed_at_ms = 0;
  std::optional<std::string> error;

  static const auto& record_description() {
    using R = ConfirmedRoutingTerminalReceipt;
    namespace record = vorlith_core::record;
    static const auto d = record::describe<R>(
        "ConfirmedRoutingTerminalReceipt", record::UnknownKeys::Skip, record::field("action_id", &R::action_id),
        record::field("status", &R::status), record::field("delivery", &R::delivery),
        record::field("postcondition", &R::postcondition), record::field("tile_id", &R::tile_id),
        record::field("target_generation", &R::target_generation),
        record::field("result_generation", &R::result_generation),
        record::field("observed_at_ms", &R::observed_at_ms), record::field("error", &R::error));
    return d;
  }
};

// "routing-delivery-{id}": the terminal action id of a delivery.
std::string routing_delivery_action_id(std::string_view delivery_id);

// Succeeds when the receipt proves that the delivery's exact target
// terminal, in the incarnation the prompt was meant for, received it.
DbResult<void> verify_routing_receipt(const RoutingDeliveryRecord& delivery, std::string_view receipt_json);

// Refuses an outcome that only an undispatched delivery may take.
DbResult<void> require_undispatched(std::optional<std::int64_t> dispatch_started_at);

// Whether both texts parse as JSON to equal values (members in any order).
bool same_json_text(std::string_view a, std::string_view b);

// The ledger's operations. Those over a SessionDb take its lock themselves
// and read the wall clock once, or take `now_ms` in its place.

// Records a prompt for its target's queue, or returns the row stored
// earlier under the same idempotency key when every field is equal.
DbResult<EnqueuedRoutingDelivery> enqueue_routing_delivery(const SessionDb& db, const NewRoutingDelivery& delivery,
                                                           std::optional<std::int64_t> now_ms = std::nullopt);
// Ends expired leases, then leases up to `limit` (1 to 20) due deliveries
// to `lease_owner` for `lease_ms` (5,000 to 300,000), at most one per
// target and never past an earlier open delivery of that target.
DbResult<std::vector<RoutingDeliveryRecord>> claim_routing_deliveries(
    const SessionDb& db, std::string_view lease_owner, std::uint64_t limit, std::int64_t lease_ms,
    std::optional<std::int64_t> now_ms = std::nullopt);
// Deliveries of a workspace, newest first.
DbResult<std::vector<RoutingDeliveryRecord>> list_routing_deliveries(const SessionDb& db, std::string_view workspace_id,
                                                                     std::optional<std::string_view> connection_id,
                                                                     std::optional<std::string_view> status,
                                                                     std::uint64_t limit);
// Sets the one-way dispatch fence under the caller's live lease and hands
// back the "send_prompt" terminal action to perform.
DbResult<RoutingDeliveryDispatch> begin_routing_delivery_dispatch(const SessionDb& db, std::string_view delivery_id,
                                                                  std::string_view lease_owner,
                                                                  std::optional<std::int64_t> now_ms = std::nullopt);
// Records how the attempt ended; the row after the change, or the stored
// row when an equal receipt confirms a delivered one again.
DbResult<RoutingDeliveryRecord> finish_routing_delivery(const SessionDb& db, std::string_view delivery_id,
                                                        std::string_view lease_owner,
                                                        const RoutingDeliveryFinish& outcome,
                                                        std::optional<std::int64_t> now_ms = std::nullopt);
// Helpers on a connection whose lock (and transaction) the caller holds.
DbResult<RoutingDeliveryRecord> load_routing_delivery(sqlite3* db, std::string_view delivery_id);
// The final round of a delivery confirmed now in the scope (connection,
// flow run): the delivered rows of that scope plus 1.
DbResult<std::int64_t> confirmed_logical_round(sqlite3* db, std::string_view connection_id,
                                               std::optional<std::string_view> flow_run_id);

}  // namespace vorlith_persistence::session_db
