// After a restart: the evidence of every dispatched worker that finished
// while nobody watched is recorded before its continuation is claimed, so
// the continuation resumes from recorded facts.
#include "vorlith_agent/tools/builtin/worker/worker.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_agent::tools::builtin::worker {

std::expected<void, std::string> recover_worker_evidence(const vorlith_persistence::session_db::SessionDb& db,
                                                         std::optional<std::int64_t> now_ms) {
  auto tasks = vorlith_persistence::session_db::list_active_worker_tasks(db);
  if (!tasks) return std::unexpected(tasks.error().display());
  for (const auto& task : *tasks) {
    // A worker never dispatched has no receipts to find.
    if (!task.dispatch_action_id) continue;
    // One worker's unreadable evidence must not keep the others unreconciled.
    if (auto checked = await_start(db, task, {}, std::nullopt, now_ms); !checked)
      vorlith_core::log::warn(kWorkerLogTarget, "Worker {} evidence recovery failed: {}", task.tile_id,
                              checked.error());
  }
  return {};
}

}  // namespace vorlith_agent::tools::builtin::worker
