#include "terminals/supervision.hpp"

#include "host/router_state.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_supervisor/recovery/shutdown.hpp"
#include "vorlith_terminal/supervision.hpp"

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

std::expected<void, ResponseError> prepare_supervised_shutdown(RouterState& state) {
  // The handle is a local copy, released on every path out.
  auto authority = require_pty_supervision(state, kPrepareShutdown);
  if (!authority) return std::unexpected(std::move(authority.error()));
  if (auto cancelled = vorlith_terminal::cancel_supervised_terminals(state.pty, *authority); !cancelled)
    return std::unexpected(pty_error_response(kPrepareShutdown, cancelled.error()));
  // The native execution service outlives this host and keeps its own
  // attempts, so the work it carries is spared.
  if (auto persisted = vorlith_supervisor::prepare_supervisor_shutdown(*authority, true); !persisted) {
    vorlith_core::log::warn(kTarget, "{} could not persist supervised cancellation: {}", kPrepareShutdown,
                            persisted.error().display());
    return std::unexpected(supervision_answer(SupervisionAnswer::ShutdownNotPersisted, kPrepareShutdown));
  }
  return {};
}

}  // namespace vorlith_host::router
