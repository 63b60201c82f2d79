#pragma once
// The session database and persistence hook of the executor and tool-round
// tests: both are process-wide services installed once, so one database in
// a temporary directory serves every test of the process, and each test
// opens turns of its own in it.
#include <filesystem>
#include <memory>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/memory_hook.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_agent::testing {

// The opening of a turn of the tests' chat in `workspace_id`.
inline session_persist::TurnBeginRequest turn_request(std::string workspace_id, std::optional<std::string> run,
                                                      std::int64_t generation) {
  session_persist::TurnBeginRequest r;
  r.workspace_id = std::move(workspace_id);
  r.workspace_name = "Workspace";
  r.agent_type = "rozozozez";
  r.provider = "anthropic";
  r.model = "m";
  r.runtime_run_id = std::move(run);
  r.generation_id = generation;
  return r;
}

// A best-of-n run request `id` of the tests' chat with `forks` codex forks
// "{id}-f{k}" on tiles "{id}-t{k}", dispatches "{id}-d{k}", all in "/src".
inline vorlith_supervisor::SupervisedRunRequest supervised_run_request(const std::string& id, std::size_t forks,
                                                                       std::string workspace_id,
                                                                       const vorlith_persistence::session_db::RowId& parent_session_id,
                                                                       std::string policy_json = "{}") {
  auto run = vorlith_testkit::supervised_run(id, forks, id + "-");
  run.workspace_id = std::move(workspace_id);
  run.policy_json = std::move(policy_json);
  run.parent_session_id = parent_session_id;
  return run;
}

struct ProcessAgentDb {
  vorlith_testkit::TempDir dir{"vorlith-agent-db"};
  vorlith_persistence::session_db::SessionDb db = open(dir.path() / "sessions.db");
  std::shared_ptr<session_persist::SessionDbPersistHook> hook =
      std::make_shared<session_persist::SessionDbPersistHook>(db);
  std::shared_ptr<memory_hook::SessionDbMemoryHook> memory = std::make_shared<memory_hook::SessionDbMemoryHook>(db);

  ProcessAgentDb() {
    if (!vorlith_persistence::session_db::install_process_session_db(db))
      throw std::runtime_error("another session database is installed in this process");
    agent_globals::install_session_persist_hook(hook);
    agent_globals::install_memory_hook(memory);
  }

  static vorlith_persistence::session_db::SessionDb open(const std::filesystem::path& path) {
    auto opened = vorlith_persistence::session_db::SessionDb::open(path);
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::move(*opened);
  }

  // A new turn of a chat in workspace "ws"; with `run`, under that runtime
  // run id.
  session_persist::TurnState begin_turn(std::optional<std::string> run = std::nullopt) {
    auto state = hook->begin_turn(turn_request("ws", std::move(run), 1));
    if (!state) throw std::runtime_error("no turn opened");
    return state;
  }

  std::vector<std::string> rows(const std::string& sql) const {
    auto locked = db.lock_connection();
    return vorlith_testkit::sqlite_rows(locked.db(), sql);
  }
};

// Its directory goes at exit; the installed handle keeps the file open
// until then.
inline ProcessAgentDb& process_agent_db() {
  static ProcessAgentDb instance;
  return instance;
}

}  // namespace vorlith_agent::testing
