#pragma once
// What the turn runtime's tests share: the process's session database (a
// process installs one for good, so every test of the binary shares it and
// keeps apart by workspace) and durable turns opened on it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_agent::testing {

inline vorlith_persistence::session_db::SessionDb process_db() {
  static vorlith_testkit::TempDir dir("vorlith-runtime");
  static const auto db = [] {
    auto opened = vorlith_persistence::session_db::SessionDb::open(dir.path() / "sessions.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    vorlith_persistence::session_db::install_process_session_db(*opened);
    agent_globals::install_session_persist_hook(std::make_shared<session_persist::SessionDbPersistHook>(*opened));
    return *vorlith_persistence::session_db::process_session_db();
  }();
  return db;
}

inline std::shared_ptr<session_persist::SessionPersistHook> process_hook() {
  process_db();
  return agent_globals::session_persist_hook();
}

// A fresh turn in a workspace of its own.
inline session_persist::TurnState open_turn(std::optional<std::string> runtime_run_id = std::nullopt) {
  static std::atomic<int> next{0};
  session_persist::TurnBeginRequest r;
  r.workspace_id = "ws-" + std::to_string(next++);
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

inline std::vector<std::string> db_rows(const std::string& sql) {
  auto db = process_db();
  auto locked = db.lock_connection();
  return vorlith_testkit::sqlite_rows(locked.db(), sql);
}

}  // namespace vorlith_agent::testing
