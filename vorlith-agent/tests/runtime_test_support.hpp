#pragma once
// What the turn runtime's tests share on top of the process's session
// database and persistence hook (agent_db_support.hpp): durable turns that
// keep apart by workspace, so each test's sessions hold only its own rows.
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_db_support.hpp"

namespace vorlith_agent::testing {

inline vorlith_persistence::session_db::SessionDb process_db() { return process_agent_db().db; }

inline std::shared_ptr<session_persist::SessionPersistHook> process_hook() { return process_agent_db().hook; }

// A fresh turn in a workspace of its own.
inline session_persist::TurnState open_turn(std::optional<std::string> runtime_run_id = std::nullopt) {
  static std::atomic<int> next{0};
  auto turn =
      process_hook()->begin_turn(turn_request("runtime-ws-" + std::to_string(next++), std::move(runtime_run_id), 0));
  if (!turn) throw std::runtime_error("no turn opened");
  return turn;
}

inline std::vector<std::string> db_rows(const std::string& sql) { return process_agent_db().rows(sql); }

}  // namespace vorlith_agent::testing

namespace vorlith_agent::testing {

// One worker_tasks row of `turn`'s session and turn, inserted as stored.
struct SeededWorker {
  std::string tile;
  std::string status = "dispatched";
  std::string continuation = "dormant";
  std::optional<std::int64_t> lease_until = std::nullopt;
  std::optional<std::string> dispatch_action_id = std::nullopt;
  std::int64_t created_at = 1000;
};

inline void seed_worker(const session_persist::TurnState& turn, const SeededWorker& w) {
  auto hex = [](const vorlith_persistence::session_db::RowId& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : id) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  };
  auto quoted = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
  const std::string sql =
      "INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, spec_sha256, "
      "receipt_nonce, dispatch_action_id, status, continuation_status, continuation_owner, continuation_lease_until, "
      "created_at, updated_at) VALUES ('" +
      w.tile + "', '" + turn->workspace_id() + "', x'" + hex(turn->session_id()) + "', x'" + hex(turn->turn_id()) +
      "', '/work/" + w.tile + "', 'sha-" + w.tile + "', 'nonce-" + w.tile + "', " + quoted(w.dispatch_action_id) +
      ", '" + w.status + "', '" + w.continuation + "', " +
      (w.lease_until ? std::string("'owner'") : std::string("NULL")) + ", " +
      (w.lease_until ? std::to_string(*w.lease_until) : std::string("NULL")) + ", " + std::to_string(w.created_at) +
      ", 1000)";
  auto db = process_db();
  auto locked = db.lock_connection();
  if (!vorlith_persistence::session_db::execute_batch(locked.db(), sql))
    throw std::runtime_error("could not seed worker: " + sql);
}

}  // namespace vorlith_agent::testing
