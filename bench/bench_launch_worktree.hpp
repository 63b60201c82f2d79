#pragma once
// A pending launch leased and placed in its worktree by the supervisor
// store's own steps, as a backend leaves it just before the dispatch, for
// the benchmarks that start from there; failures throw.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "bench_sqlite.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace bench_support {

// Pending launch `job` (of a fork whose source is "/src") leased to `owner`
// until `lease_until`, bound to base `base_oid` of the source's
// "/src/.git", moved into its worktree `cwd` and stamped materialised there,
// without the git checkout those steps follow. The rewritten launch.
inline vorlith_core::types::LaunchBranchPayload place_launch_in_worktree(
    const vorlith_persistence::session_db::SessionDb& sdb, std::string_view job, std::string_view owner,
    std::int64_t lease_until, std::string_view cwd, std::string_view base_oid) {
  {
    auto locked = sdb.lock_connection();
    bench_support::run(locked.db(), vorlith_supervisor::statements::kLeasePendingJob, job, lease_until, owner,
                       vorlith_persistence::session_db::unix_time_ms());
    if (sqlite3_changes(locked.db()) != 1) throw std::runtime_error("no pending launch " + std::string(job));
  }
  const auto failed = [&](const char* step, const vorlith_persistence::session_db::SessionDbError& error) {
    return std::runtime_error(std::string(step) + " " + std::string(job) + ": " + error.display());
  };
  if (auto ok = vorlith_supervisor::bind_launch_source_identity(sdb, job, owner, "/src", base_oid, "/src/.git"); !ok)
    throw failed("bind", ok.error());
  auto placed = vorlith_supervisor::record_launch_worktree(sdb, job, owner, cwd);
  if (!placed) throw failed("record", placed.error());
  if (auto ok = vorlith_supervisor::mark_worktree_materialized(sdb, job, owner, cwd); !ok)
    throw failed("materialise", ok.error());
  return *placed;
}

}  // namespace bench_support
