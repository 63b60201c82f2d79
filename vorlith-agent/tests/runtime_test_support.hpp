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
  session_persist::TurnBeginRequest r;
  r.workspace_id = "runtime-ws-" + std::to_string(next++);
  r.workspace_name = "Workspace";
  r.agent_type = "rozozozez";
  r.provider = "anthropic";
  r.model = "m";
  r.runtime_run_id = std::move(runtime_run_id);
  r.generation_id = 0;
  auto turn = process_hook()->begin_turn(r);
  if (!turn) throw std::runtime_error("no turn opened");
  return turn;
}

inline std::vector<std::string> db_rows(const std::string& sql) { return process_agent_db().rows(sql); }

}  // namespace vorlith_agent::testing
