// Each command reads its arguments, takes the database when it needs it,
// makes its one call and writes the answer; object keys go out in
// ascending byte order.
#include "backend/delivery_history_commands.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "backend/params.hpp"
#include "vorlith_supervised_runs/routing_deliveries.hpp"
#include "vorlith_agent/backend/session_history.hpp"
#include "vorlith_agent/tools/log_file.hpp"
#include "vorlith_supervised_runs/critic/branch_reply.hpp"

namespace vorlith_host::router {
namespace {

namespace backend = vorlith_agent::backend;
namespace runs = vorlith_supervised_runs;
namespace sdb = vorlith_persistence::session_db;
using boost::asio::awaitable;
using nlohmann::json;

// An empty optional becomes JSON null, so its key is still written: a delivery without a lease
// owner carries "leaseOwner": null. A value that is present but zero or empty stays as it is and
// does not turn into null.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The one encoder of a ledger row, shared by enqueue, claim, finish and list, so a key changed
// here changes in all four answers. The JSON object sorts its keys itself; the order of these
// assignments does not matter.
json delivery_json(const sdb::RoutingDeliveryRecord& d) {
  json out = json::object();
  out["ackedAt"] = or_null(d.acked_at);
  out["attempts"] = d.attempts;
  out["availableAt"] = d.available_at;
  out["connectionId"] = d.connection_id;
  out["createdAt"] = d.created_at;
  out["dispatchStartedAt"] = or_null(d.dispatch_started_at);
  out["errorText"] = or_null(d.error_text);
  out["flowRunId"] = or_null(d.flow_run_id);
  out["id"] = d.id;
  out["idempotencyKey"] = d.idempotency_key;
  out["leaseOwner"] = or_null(d.lease_owner);
  out["leaseUntil"] = or_null(d.lease_until);
  out["logicalRound"] = d.logical_round;
  out["payloadDigest"] = d.payload_digest;
  out["payloadText"] = d.payload_text;
  out["receiptJson"] = or_null(d.receipt_json);
  out["sourceDigest"] = d.source_digest;
  out["sourceIncarnation"] = d.source_incarnation;
  out["sourceOutputRevision"] = d.source_output_revision;
  out["sourceTileId"] = d.source_tile_id;
  out["status"] = d.status;
  out["targetAgentType"] = d.target_agent_type;
  out["targetIncarnation"] = d.target_incarnation;
  out["targetSequence"] = d.target_sequence;
  out["targetTileId"] = d.target_tile_id;
  out["updatedAt"] = d.updated_at;
  out["workspaceId"] = d.workspace_id;
  return out;
}

// Keeps the order the ledger gave. Starting from an array makes no rows answer [] and not null.
json deliveries_json(const std::vector<sdb::RoutingDeliveryRecord>& rows) {
  json out = json::array();
  for (const auto& row : rows) out.push_back(delivery_json(row));
  return out;
}

// The terminal action of a begun dispatch, as one flat object.
json dispatch_json(const sdb::RoutingDeliveryDispatch& d) {
  json out = json::object();
  // The underscore (byte 95) sorts before the lower-case letters (97 and up), so this key goes out
  // first.
  out["__action"] = d.action;
  out["actionId"] = d.action_id;
  out["agentType"] = d.agent_type;
  out["connectionId"] = d.connection_id;
  out["deliveryId"] = d.delivery_id;
  out["logicalRound"] = d.logical_round;
  out["operation"] = d.operation;
  out["payloadDigest"] = d.payload_digest;
  out["targetGeneration"] = d.target_generation;
  out["targetSequence"] = d.target_sequence;
  out["text"] = d.text;
  out["tileId"] = d.tile_id;
  return out;
}

// A command's ledger call with the database it needs (the arguments were
// read first, so bad arguments fail alike with the database open or not).
template <class Args, class Call, class Encode>
BackendOutcome with_database(BackendContext& ctx, const Args& args, Call call, Encode encode) {
  // The call and the encoder run in turn on the calling thread, without suspending. A database
  // that is not available ends the command before `call` runs, and a failed call ends it before
  // `encode`; in both cases the failure text is passed on unchanged.
  auto db = ctx.database();
  if (!db) return std::unexpected(std::move(db.error()));
  auto result = call(*db, args);
  if (!result) return std::unexpected(std::move(result.error()));
  return encode(*result);
}

}  // namespace

awaitable<BackendOutcome> routing_enqueue_delivery(BackendContext& ctx, runs::RoutingDeliveryEnqueueArgs args) {
  // The row goes out whether or not `inserted` is true, so the caller gets the delivery's id and
  // state in both cases.
  co_return with_database(ctx, args, &runs::enqueue_routing_delivery, [](const sdb::EnqueuedRoutingDelivery& e) {
    json out = json::object();
    out["delivery"] = delivery_json(e.delivery);
    out["inserted"] = e.inserted;
    return out;
  });
}

awaitable<BackendOutcome> routing_claim_deliveries(BackendContext& ctx, runs::RoutingDeliveryClaimArgs args) {
  // A claim that yields no deliveries is a success with an empty array, not a failure.
  co_return with_database(ctx, args, &runs::claim_routing_deliveries, &deliveries_json);
}

awaitable<BackendOutcome> routing_begin_delivery_dispatch(BackendContext& ctx, runs::RoutingDeliveryIdArgs args) {
  // Answers with the terminal action to carry out, not with the ledger row that the finish command
  // answers with.
  co_return with_database(ctx, args, &runs::begin_routing_delivery_dispatch, &dispatch_json);
}

awaitable<BackendOutcome> routing_finish_delivery(BackendContext& ctx, runs::RoutingDeliveryFinishArgs args) {
  // Worked out from the record before the database is asked for. The dispatcher reads this
  // command's record with a reader of its own, `read_routing_finish_args`, in place of the
  // record's plain table.
  const auto outcome = runs::routing_finish_outcome(args.outcome);
  co_return with_database(
      ctx, args,
      [&outcome](const sdb::SessionDb& db, const runs::RoutingDeliveryFinishArgs& a) {
        return runs::finish_routing_delivery(db, a, outcome);
      },
      &delivery_json);
}

awaitable<BackendOutcome> routing_list_deliveries(BackendContext& ctx, runs::RoutingDeliveryListArgs args) {
  co_return with_database(ctx, args, &runs::list_routing_deliveries, &deliveries_json);
}

awaitable<BackendOutcome> fork_session(BackendContext& ctx, backend::ForkSessionArgs args) {
  // These keys are in snake case, unlike the camel case of the deliveries; the front end receives
  // both forms, so neither can be changed here alone. The tile, model, persona and provider come
  // from the session record the fork returned.
  co_return with_database(ctx, args, &backend::fork_session, [](const backend::ForkedSession& f) {
    json out = json::object();
    out["agent_type"] = f.session.agent_type;
    out["child_session_id"] = f.child_session_id;
    out["child_tile_id"] = or_null(f.session.tile_id);
    out["copied_message_count"] = f.copied_message_count;
    out["model"] = f.session.model;
    out["persona_id"] = or_null(f.session.persona_id);
    out["provider"] = f.session.provider;
    return out;
  });
}

awaitable<BackendOutcome> recall_session_messages(BackendContext& ctx, backend::RecallArgs args) {
  co_return with_database(ctx, args, &backend::recall_session_messages,
                          [](const std::vector<sdb::HistoryMessage>& rows) {
                            json out = json::array();
                            for (const auto& m : rows) {
                              json row = json::object();
                              // Passed on as the history row holds it; it is not parsed here.
                              row["content_json"] = m.content_json;
                              row["created_at"] = m.created_at;
                              row["is_compaction_summary"] = m.is_compaction_summary;
                              row["role"] = m.role;
                              row["seq"] = m.seq;
                              out.push_back(std::move(row));
                            }
                            return out;
                          });
}

// A supervised branch is read through its own agent. The search reads the
// database, runs tmux, ps and lsof and walks transcript folders: blocking
// work off the run time's thread.
awaitable<BackendOutcome> read_agent_last_response(BackendContext& ctx, backend::LastResponseArgs args) {
  // The function keeps its own share of the record and its own copy of the database handle, so the
  // task borrows nothing from the coroutine.
  std::function<std::expected<std::string, std::string>()> find =
      [args = std::make_shared<const backend::LastResponseArgs>(std::move(args)), db = ctx.session_db] {
        std::optional<std::string_view> tmux;
        // The view points into the shared record, which the running function keeps alive until the
        // search returns.
        if (args->tmuxSession) tmux = *args->tmuxSession;
        // Without an open database the search gets a null pointer and still runs; going through
        // `ctx.database()` would end the command with a failure instead.
        return vorlith_supervised_runs::read_agent_last_response(db ? &*db : nullptr, args->cwd, args->pid, tmux);
      };
  auto reply = co_await ctx.tasks->run(std::move(find));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply becomes a JSON string and is not parsed: a reply of [1,2] goes out as the text
  // "[1,2]", not as an array.
  BackendOutcome outcome = json(std::move(*reply));
  co_return outcome;
}

awaitable<BackendOutcome> read_log_file(BackendContext& ctx, backend::LogArgs args) {
  // The line count is all the task needs, so it is copied alone and the record stays behind. The
  // file is read as blocking work, like the search above.
  std::function<std::expected<std::string, std::string>()> read = [lines = args.lines] {
    return vorlith_agent::tools::read_log_file(lines);
  };
  auto tail = co_await ctx.tasks->run(std::move(read));
  if (!tail) co_return std::unexpected(std::move(tail.error()));
  BackendOutcome outcome = json(std::move(*tail));
  co_return outcome;
}

}  // namespace vorlith_host::router
