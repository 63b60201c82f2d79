#pragma once
// One supervised run's own row: the columns every run read selects and the
// reader that turns them into a view (forks are loaded apart).
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

// The run columns in the order read_run_row reads them, ready for " FROM …".
#define VORLITH_RUN_COLUMNS                                                                                    \
  "SELECT id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,ended_at,winner_fork_id,policy_json," \
  "CASE WHEN parent_session_id IS NULL THEN NULL ELSE lower(hex(parent_session_id)) END "

namespace vorlith_supervisor {

inline SupervisedRunView read_run_row(vorlith_persistence::session_db::Row& row) {
  SupervisedRunView view;
  view.id = row.expect<std::string>(0, "id");
  view.workspace_id = row.expect<std::string>(1, "workspace_id");
  view.prompt = row.expect<std::string>(2, "prompt");
  view.merge_strategy = row.expect<std::string>(3, "merge_strategy");
  view.status = row.expect<std::string>(4, "status");
  view.max_forks = row.expect<std::int64_t>(5, "max_forks");
  view.created_at = row.expect<std::int64_t>(6, "created_at");
  view.ended_at = row.expect<std::optional<std::int64_t>>(7, "ended_at");
  view.winner_fork_id = row.expect<std::optional<std::string>>(8, "winner_fork_id");
  view.policy_json = row.expect<std::string>(9, "policy_json");
  view.parent_session_id = row.expect<std::optional<std::string>>(10, "parent_session_id");
  return view;
}

}  // namespace vorlith_supervisor
