/*
 * Connects routing delivery requests to the delivery ledger in the session database. Enqueueing
 * and listing first turn a workspace path into a workspace id, which also writes the workspace
 * row; claiming, beginning and finishing work through the lease owner instead. A delivery is
 * enqueued, claimed, begun and then finished with an outcome converted to the ledger's own type.
 * No state is kept here between calls, and store errors leave as display text.
 */
#include "vorlith_supervised_runs/routing_deliveries.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/writer.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_supervised_runs {
namespace {

namespace sdb = vorlith_persistence::session_db;

// A fixed id, so all deliveries with a blank path share one workspace, while a directory gets an
// id derived from its identity.
constexpr std::string_view kNoProjectId = "no-project";
constexpr std::string_view kNoProjectName = "No Project";

// Nothing left after trimming Unicode white space.
bool is_blank(std::string_view text) { return vorlith_core::utf8::trim_white_space(text).empty(); }

// Moves the value through unchanged and replaces a store error with its display text, so the
// functions below can return ledger results directly.
template <class T>
std::expected<T, std::string> displayed(sdb::DbResult<T> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

// Keeps an absent filter absent instead of making it an empty string. The view borrows from the
// argument, which must outlive the ledger call.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// Reads the same JSON object twice, because the outcome's fields sit beside the other arguments
// and not in a nested object. An error in either pass is returned, and the second result replaces
// the outcome in args.
vorlith_core::json::Result<RoutingDeliveryFinishArgs> read_routing_finish_args(const nlohmann::json& value) {
  auto args = vorlith_core::record::from_value<RoutingDeliveryFinishArgs>(value);
  if (!args) return args;
  auto outcome = vorlith_core::record::from_value<RoutingDeliveryOutcome>(value);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  args->outcome = std::move(*outcome);
  return args;
}

// Maps a path to a workspace id and upserts the row on every successful call, so even a listing
// writes to the database.
std::expected<std::string, std::string> resolve_routing_workspace(const sdb::SessionDb& db,
                                                                  std::string_view workspace_path) {
  const std::int64_t now = sdb::unix_time_ms();
  sdb::WorkspaceRecord record;
  record.created_at = now;
  record.last_seen_at = now;
  // Must come before front(), which is undefined on an empty view. A path of spaces alone also
  // lands here.
  if (is_blank(workspace_path)) {
    record.id = kNoProjectId;
    record.name = kNoProjectName;
    if (auto upserted = sdb::upsert_workspace(db, record); !upserted)
      return std::unexpected(upserted.error().display());
    return std::string(kNoProjectId);
  }
  // A relative path would depend on the process's working directory. Trimming applies to the blank
  // test alone, so " /srv/app" is refused for its leading space.
  if (workspace_path.front() != '/') return std::unexpected(std::string("routing workspacePath must be absolute"));
  // Links and dot segments are resolved before the id is derived, so /srv/a/../b and /srv/b, when
  // both exist as plain directories, give the same workspace.
  auto canonical = vorlith_platform::canonical_path(workspace_path);
  if (!canonical)
    return std::unexpected("routing workspacePath is unavailable: " +
                           vorlith_platform::describe_os_error(canonical.error()));
  struct stat st{};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string("routing workspacePath must identify a directory"));

  const std::filesystem::path directory(*canonical);
  // May be empty for a directory without git identity; the id is still derived, and the remote and
  // relative path stay unset.
  const auto git = sdb::inspect_workspace_git_identity(directory);
  record.id = sdb::workspace_identity_key(directory, git);
  // The root has no last component; a name that is not text is shown as
  // the path.
  std::string name = directory.filename().string();
  // For /srv/app the name is "app"; for / the component is empty and the name becomes "/".
  record.name = !name.empty() && vorlith_core::utf8::is_valid(name) ? std::move(name)
                                                                    : vorlith_core::utf8::decode_lossy(*canonical);
  record.absolute_path = *canonical;
  if (git) {
    record.repo_remote_url = git->repo_remote_url;
    record.relative_path = git->relative_path;
  }
  if (auto upserted = sdb::upsert_workspace(db, record); !upserted) return std::unexpected(upserted.error().display());
  return std::move(record.id);
}

sdb::RoutingDeliveryFinish routing_finish_outcome(const RoutingDeliveryOutcome& outcome) {
  using O = RoutingDeliveryOutcome;
  using F = sdb::RoutingDeliveryFinish;
  // The last branch takes whichever alternative is not named above it. A new outcome type needs
  // its own branch, since one with a reason field would otherwise compile as Cancelled.
  return std::visit(
      [](const auto& o) -> F {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::Confirmed>) {
          std::string text;
          vorlith_core::json::Writer writer(text);
          // The ledger takes the receipt as text, so it is serialized into the string that the
          // writer fills.
          writer.value(o.receipt);
          return F{F::Confirmed{std::move(text)}};
        } else if constexpr (std::is_same_v<T, O::PreDispatchRetry>) {
          // A negative delay becomes one far beyond the ledger's range.
          return F{F::PreDispatchRetry{o.error, static_cast<std::uint64_t>(o.delayMs)}};
        } else if constexpr (std::is_same_v<T, O::Held>) {
          return F{F::Held{o.reason}};
        } else if constexpr (std::is_same_v<T, O::Uncertain>) {
          return F{F::Uncertain{o.error}};
        } else if constexpr (std::is_same_v<T, O::Failed>) {
          return F{F::Failed{o.error}};
        } else {
          return F{F::Cancelled{o.reason}};
        }
      },
      outcome.value);
}

std::expected<sdb::EnqueuedRoutingDelivery, std::string> enqueue_routing_delivery(
    const sdb::SessionDb& db, const RoutingDeliveryEnqueueArgs& args) {
  // Resolved first, so an unusable path ends the call before a delivery is queued. The workspace
  // row is written by this separate earlier call, not by the enqueue.
  auto workspace = resolve_routing_workspace(db, args.workspacePath);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  sdb::NewRoutingDelivery delivery;
  delivery.workspace_id = std::move(*workspace);
  delivery.connection_id = args.connectionId;
  delivery.flow_run_id = args.flowRunId;
  delivery.source_tile_id = args.sourceTileId;
  delivery.source_incarnation = args.sourceIncarnation;
  delivery.source_output_revision = args.sourceOutputRevision;
  delivery.source_digest = args.sourceDigest;
  delivery.target_tile_id = args.targetTileId;
  delivery.target_incarnation = args.targetIncarnation;
  delivery.target_agent_type = args.targetAgentType;
  delivery.idempotency_key = args.idempotencyKey;
  delivery.payload_text = args.payloadText;
  return displayed(sdb::enqueue_routing_delivery(db, delivery));
}

std::expected<std::vector<sdb::RoutingDeliveryRecord>, std::string> claim_routing_deliveries(
    const sdb::SessionDb& db, const RoutingDeliveryClaimArgs& args) {
  // A negative limit becomes one far beyond the ledger's range.
  return displayed(
      sdb::claim_routing_deliveries(db, args.leaseOwner, static_cast<std::uint64_t>(args.limit), args.leaseMs));
}

std::expected<sdb::RoutingDeliveryDispatch, std::string> begin_routing_delivery_dispatch(
    const sdb::SessionDb& db, const RoutingDeliveryIdArgs& args) {
  return displayed(sdb::begin_routing_delivery_dispatch(db, args.deliveryId, args.leaseOwner));
}

// Uses the outcome parameter and does not read args.outcome; the caller converts that with
// routing_finish_outcome and passes the result.
std::expected<sdb::RoutingDeliveryRecord, std::string> finish_routing_delivery(const sdb::SessionDb& db,
                                                                               const RoutingDeliveryFinishArgs& args,
                                                                               const sdb::RoutingDeliveryFinish& outcome) {
  return displayed(sdb::finish_routing_delivery(db, args.deliveryId, args.leaseOwner, outcome));
}

std::expected<std::vector<sdb::RoutingDeliveryRecord>, std::string> list_routing_deliveries(
    const sdb::SessionDb& db, const RoutingDeliveryListArgs& args) {
  auto workspace = resolve_routing_workspace(db, args.workspacePath);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // The cast wraps a negative limit as in claiming: -1 becomes 18446744073709551615.
  return displayed(sdb::list_routing_deliveries(db, *workspace, view_of(args.connectionId), view_of(args.status),
                                                static_cast<std::uint64_t>(args.limit)));
}

}  // namespace vorlith_supervised_runs
