#include "vorlith_persistence/session_db/recovery.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_persistence::session_db {

namespace {

// Open turns that belong to a runtime run or delegated work cannot still be
// running once their host is gone; a plain open turn may be resumed by its
// chat, so it is left open.
constexpr std::string_view kInterruptTurns =
    "UPDATE turns SET ended_at=?1,stop_reason='interrupted' WHERE ended_at IS NULL AND "
    "(runtime_run_id IS NOT NULL OR id IN (SELECT turn_id FROM worker_tasks))";

// Headless interrupted turns are resumed by their continuation, dormant ones
// included; every other lease was held by a thread of the dead host.
constexpr std::string_view kRequeueContinuations =
    "UPDATE worker_tasks SET continuation_status='pending',continuation_owner=NULL,continuation_lease_until=NULL "
    "WHERE continuation_status IN ('dormant','pending','leased') AND status!='cancelled' AND turn_id IN "
    "(SELECT id FROM turns WHERE stop_reason='interrupted' AND delegation_recovery='headless');"
    "UPDATE worker_tasks SET continuation_status='pending',continuation_owner=NULL,continuation_lease_until=NULL "
    "WHERE continuation_status='leased';";

// A task without a dispatch action was never handed to a terminal, so no
// worker can be running for it; one with an action may have launched and
// is settled later from its receipts.
constexpr std::string_view kUnadmittedTasks =
    "SELECT k.tile_id,k.receipt_nonce FROM worker_tasks k JOIN turns t ON t.id=k.turn_id "
    "WHERE k.status='prepared' AND k.dispatch_action_id IS NULL AND t.stop_reason='interrupted'";

constexpr std::string_view kFailTask =
    "UPDATE worker_tasks SET status='failed',result_json=?2,updated_at=?3 WHERE tile_id=?1";

struct UnadmittedTask {
  std::string tile_id;
  std::string receipt_nonce;
};

DbResult<std::vector<UnadmittedTask>> read_unadmitted_tasks(sqlite3* db) {
  Statement statement;
  if (auto ok = statement.prepare(db, kUnadmittedTasks); !ok) return std::unexpected(ok.error());
  std::vector<UnadmittedTask> tasks;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return tasks;
    tasks.push_back({statement.column_text(0), statement.column_text(1)});
  }
}

// The recorded outcome of a task the dead host never dispatched, as a
// generic object: compact, keys in ascending order.
DbResult<std::string> unadmitted_failure_record(const UnadmittedTask& task) {
  nlohmann::json record = {
      {"tile_id", task.tile_id},
      {"dispatch_action_id", "prepared:" + task.tile_id},
      {"done", true},
      {"failed", true},
      {"completion_scope", "worker_attempt"},
      {"task_postcondition", "unverified"},
      {"execution_state", "not_started"},
      {"error", "Host stopped before dispatch was admitted; no worker was relaunched"},
      {"evidence", {{"kind", "worker_dispatch_not_admitted"}, {"receipt_nonce", task.receipt_nonce}}},
  };
  auto text = vorlith_core::json::dump_compact_strict(record);
  if (!text) return std::unexpected(SessionDbError::integrity("worker task identity is not valid UTF-8"));
  return std::move(*text);
}

DbResult<void> fail_unadmitted_task(sqlite3* db, const UnadmittedTask& task) {
  auto record = unadmitted_failure_record(task);
  if (!record) return std::unexpected(record.error());
  Statement statement;
  if (auto ok = statement.prepare(db, kFailTask); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(1, task.tile_id); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(2, *record); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_int64(3, unix_time_ms()); !ok) return std::unexpected(ok.error());
  if (auto done = statement.step(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

DbResult<void> recover_interrupted_work(const SessionDb& session_db) {
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  return run_in_transaction(db, TransactionKind::Immediate, [db]() -> DbResult<void> {
    {
      Statement interrupt;
      if (auto ok = interrupt.prepare(db, kInterruptTurns); !ok) return ok;
      if (auto ok = interrupt.bind_int64(1, unix_time_ms()); !ok) return ok;
      if (auto done = interrupt.step(); !done) return std::unexpected(done.error());
    }
    if (auto ok = execute_batch(db, kRequeueContinuations); !ok) return ok;
    // Every row is read before the first is changed, so the updates never
    // run under an open cursor of the same table.
    auto tasks = read_unadmitted_tasks(db);
    if (!tasks) return std::unexpected(tasks.error());
    for (const auto& task : *tasks)
      if (auto ok = fail_unadmitted_task(db, task); !ok) return ok;
    return {};
  });
}

}  // namespace vorlith_persistence::session_db
