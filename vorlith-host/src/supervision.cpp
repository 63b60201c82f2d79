#include "supervision.hpp"

#include "router_state.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"

namespace vorlith_host::router {
namespace {

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr std::string_view kPrepareShutdown = "prepare_shutdown";

}  // namespace

ResponseError pty_error_response(std::string_view operation, std::string_view cause) {
  vorlith_core::log::warn(kTarget, "{} failed: {}", operation, cause);
  return catalogue_error(Catalogue::Pty, operation);
}

std::expected<SessionDb, ResponseError> require_pty_supervision(const RouterState& state,
                                                                std::string_view operation) {
  if (!state.profile) return std::unexpected(supervision_answer(SupervisionAnswer::AuthorityUnavailable, operation));
  const auto& db = state.session_db.handle();
  if (!db) return std::unexpected(supervision_answer(SupervisionAnswer::DatabaseUnavailable, operation));
  return *db;
}

std::expected<void, std::string> cancel_all_supervised_terminals(RouterState& state, const SessionDb& db) {
  auto tasks = db.list_active_worker_tasks();
  if (!tasks) return std::unexpected(tasks.error().display());
  for (const auto& task : *tasks) {
    // A task without a recorded generation, or whose terminal has changed
    // or gone since, is not this terminal's to kill.
    if (!task.generation) continue;
    auto current = terminal_generation(state.pty, task.tile_id);
    if (!current || *current != *task.generation) continue;
    if (auto killed = kill_terminal(state.pty, task.tile_id); !killed) return killed;
  }
  return {};
}

std::expected<void, ResponseError> prepare_supervised_shutdown(RouterState& state) {
  // The handle is a local copy, released on every path out.
  auto authority = require_pty_supervision(state, kPrepareShutdown);
  if (!authority) return std::unexpected(std::move(authority.error()));
  if (auto cancelled = cancel_all_supervised_terminals(state, *authority); !cancelled)
    return std::unexpected(pty_error_response(kPrepareShutdown, cancelled.error()));
  // The native execution service outlives this host and keeps its own
  // attempts, so the work it carries is spared.
  if (auto persisted = authority->prepare_supervisor_shutdown(true); !persisted) {
    vorlith_core::log::warn(kTarget, "{} could not persist supervised cancellation: {}", kPrepareShutdown,
                            persisted.error().display());
    return std::unexpected(supervision_answer(SupervisionAnswer::ShutdownNotPersisted, kPrepareShutdown));
  }
  return {};
}

}  // namespace vorlith_host::router
