/*
 * Brings the profile's session database up and down. On the way up, recover_session_db opens it
 * and closes out leftover work, and open_for_profile then shares copies of the handle with the
 * process and two agent hooks before handing it to its caller. Failures there become a warning and
 * an empty optional, whereas close reports its failure as text.
 */
#include "persistence/session_database.hpp"

#include <string>

#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/memory_hook.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/recovery.hpp"

namespace vorlith_host {
namespace {

constexpr std::string_view kTarget = "vorlith_host::router";

void log_session_db_unavailable(const std::string& cause) {
  vorlith_core::log::warn(kTarget, "Host SessionDB authority is unavailable: {}", cause);
}

}  // namespace

std::expected<SessionDb, SessionDbError> recover_session_db(const std::filesystem::path& path) {
  auto db = SessionDb::open(path);
  if (!db) return std::unexpected(db.error());
  // A failed recovery returns the error instead of the handle, so no caller gets a database whose
  // interrupted work is still recorded as live.
  if (auto recovered = vorlith_persistence::session_db::recover_interrupted_work(*db); !recovered)
    return std::unexpected(recovered.error());
  return std::move(*db);
}

std::optional<SessionDb> SessionDatabase::open_for_profile(const vorlith_persistence::profile::ProfileLayout& layout) {
  auto path = layout.session_db_path();
  if (!path) {
    log_session_db_unavailable(path.error().display());
    return std::nullopt;
  }
  auto db = recover_session_db(*path);
  if (!db) {
    log_session_db_unavailable(db.error().display());
    return std::nullopt;
  }
  // Installed once per process: a handshake retried after a later step
  // failed keeps the handle its first attempt installed, and the agent's
  // hooks on it.
  vorlith_persistence::session_db::install_process_session_db(*db);
  vorlith_agent::agent_globals::install_session_persist_hook(
      std::make_shared<vorlith_agent::session_persist::SessionDbPersistHook>(*db));
  vorlith_agent::agent_globals::install_memory_hook(
      std::make_shared<vorlith_agent::memory_hook::SessionDbMemoryHook>(*db));
  // The move has to come last, since the installs above copy from *db.
  return std::move(*db);
}

std::expected<void, std::string> SessionDatabase::close(std::chrono::steady_clock::time_point deadline) {
  if (!db_) return {};
  auto closed = db_->close(deadline);
  // The handle is dropped before the result is looked at, so a failed close also leaves none
  // behind and a second call returns success at once.
  db_.reset();
  if (!closed) return std::unexpected(closed.error().display());
  return {};
}

}  // namespace vorlith_host
