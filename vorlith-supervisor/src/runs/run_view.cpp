/*
 * Reads stored runs and forks back into views, and turns flow stages into JSON. load_run_view does
 * the main work: it reads a run's fork rows, then fills in each fork's stage and lets the critic
 * overlay adjust the set. load_supervised_run adds the run's own row and list_workspace_runs
 * repeats that for each id it selects. These two take the connection lock themselves, while the
 * functions given a sqlite3 handle work on the caller's connection.
 */
#include "vorlith_supervisor/runs/run_view.hpp"

#include <algorithm>

#include "vorlith_core/record.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/runs/ensemble_critic.hpp"

#include "run_row.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// The workspace is part of the condition, so a run of another workspace looks just like one that
// does not exist, and load_supervised_run gives the same error for both.
constexpr std::string_view kRunRow = VORLITH_RUN_COLUMNS "FROM ensemble_runs WHERE id=?1 AND workspace_id=?2";

// The fork columns in the order read_ensemble_fork_row reads them.
#define VORLITH_FORK_COLUMNS                                                                                     \
  "SELECT id,run_id,tile_id,label,agent_type,task_text,status,summary_text,score,winner,started_at,ended_at,"    \
  "goal_text,success_criteria_json,validator_recipe,writable,artifact_path,artifact_sha256,changed_files_json," \
  "validation_outcome,validation_report_json,git_validation_evidence_json,attempt,dispatch_id "                 \
  "FROM ensemble_forks WHERE run_id=?1 ORDER BY "

constexpr std::string_view kForksNewestFirst = VORLITH_FORK_COLUMNS "started_at DESC";
constexpr std::string_view kForksOldestFirst = VORLITH_FORK_COLUMNS "started_at ASC";
constexpr std::string_view kForksOrdinal = VORLITH_FORK_COLUMNS "ordinal";
#undef VORLITH_FORK_COLUMNS

// The comparison with 'running' is 1 or 0, so running runs come first and the newest lead within
// each group. With a limit of 2, one old running run and two newer finished ones give the running
// run and the newest finished one. Dismissed runs are left out.
constexpr std::string_view kWorkspaceRunIds =
    "SELECT id FROM ensemble_runs WHERE workspace_id=?1 AND dismissed_at IS NULL "
    "ORDER BY (status='running') DESC,created_at DESC LIMIT ?2";

// Each dependency of the fork leads to its source fork f and that fork's stage s; target is the
// stage of the fork asked about, and its input_fork_id tells which source supplies the input.
// These are inner joins, so a dependency without a matching fork or stage row gives no result.
constexpr std::string_view kUpstreamRows =
    "SELECT s.stage_key,f.id,f.label,f.attempt,f.status,(target.input_fork_id=f.id) "
    "FROM supervisor_flow_dependencies d "
    "JOIN ensemble_forks f ON f.run_id=d.run_id AND f.id=d.source_fork_id "
    "JOIN supervisor_flow_stages s ON s.run_id=f.run_id AND s.fork_id=f.id "
    "JOIN supervisor_flow_stages target ON target.run_id=d.run_id AND target.fork_id=d.fork_id "
    "WHERE d.run_id=?1 AND d.fork_id=?2 ORDER BY f.ordinal";

std::string_view fork_query(ForkOrder order) {
  switch (order) {
    case ForkOrder::StartedAtDesc:
      return kForksNewestFirst;
    case ForkOrder::StartedAtAsc:
      return kForksOldestFirst;
    case ForkOrder::Ordinal:
      break;
  }
  return kForksOrdinal;
}

bool is_stopped_status(std::string_view status) {
  return status == "lost" || status == "stuck" || status == "failed" || status == "timeout" ||
         status == "cancelled";
}

}  // namespace

// Takes the name from the same table that lists the enum's texts for records; a value that is not
// in the table reads as "preparing".
std::string_view machine_phase_text(MachineAttemptPhase phase) {
  for (const auto& [text, value] : vorlith_core::record::EnumNames<MachineAttemptPhase>::variants)
    if (value == phase) return text;
  return "preparing";
}

// Absent values are written as null instead of being left out, so the keys are the same for each
// stage. A dependency has its own attempt, and its input object, when there is one, carries the
// attempt of that input.
nlohmann::json flow_stage_to_json(const FlowStageView& stage) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json dependencies = nlohmann::json::array();
  for (const auto& d : stage.dependencies) {
    nlohmann::json input = nullptr;
    if (d.input)
      input = {{"attempt", d.input->attempt},
               {"dispatch_id", d.input->dispatch_id},
               {"snapshot_oid", d.input->snapshot_oid},
               {"artifact_sha256", d.input->artifact_sha256}};
    dependencies.push_back({{"stage_key", d.stage_key},
                            {"fork_id", d.fork_id},
                            {"role", d.role},
                            {"attempt", d.attempt},
                            {"status", d.status},
                            {"is_code_input", d.is_code_input},
                            {"input", std::move(input)}});
  }
  return {{"schema_version", stage.schema_version},
          {"stage_key", optional_text(stage.stage_key)},
          {"is_result", stage.is_result},
          {"phase", stage.phase},
          {"reason", optional_text(stage.reason)},
          {"dependencies", std::move(dependencies)}};
}

FlowStageView invalid_flow_state_stage() {
  FlowStageView stage;
  stage.phase = "blocked";
  stage.reason = "invalid_flow_state";
  return stage;
}

// The numbers are positions in VORLITH_FORK_COLUMNS, so a change to that list must be made here
// too. A column that does not fit is not reported by the return value; the error stays with the
// row for whoever reads it.
ForkView read_ensemble_fork_row(Row& row) {
  ForkView fork;
  // Attempt and dispatch first: a fork without its attempt is no fork.
  fork.attempt = row.expect<std::int64_t>(22, "attempt");
  fork.dispatch_id = row.expect<std::optional<std::string>>(23, "dispatch_id");
  fork.id = row.expect<std::string>(0, "id");
  fork.run_id = row.expect<std::string>(1, "run_id");
  fork.tile_id = row.expect<std::string>(2, "tile_id");
  fork.label = row.expect<std::string>(3, "label");
  fork.agent_type = row.expect<std::string>(4, "agent_type");
  fork.task_text = row.expect<std::string>(5, "task_text");
  fork.status = row.expect<std::string>(6, "status");
  fork.summary_text = row.expect<std::optional<std::string>>(7, "summary_text");
  // A score stored as an integer is still a score.
  if (auto real = row.lenient<double>(8)) fork.score = real;
  else if (auto whole = row.lenient<std::int64_t>(8)) fork.score = static_cast<double>(*whole);
  else fork.score = row.expect<std::optional<double>>(8, "score");
  fork.winner = row.expect<bool>(9, "winner");
  fork.started_at = row.expect<std::int64_t>(10, "started_at");
  fork.ended_at = row.expect<std::optional<std::int64_t>>(11, "ended_at");
  fork.goal_text = row.expect<std::string>(12, "goal_text");
  fork.success_criteria_json = row.expect<std::string>(13, "success_criteria_json");
  fork.validator_recipe = row.expect<std::string>(14, "validator_recipe");
  fork.writable = row.expect<bool>(15, "writable");
  fork.artifact_path = row.expect<std::optional<std::string>>(16, "artifact_path");
  fork.artifact_sha256 = row.expect<std::optional<std::string>>(17, "artifact_sha256");
  fork.changed_files_json = row.expect<std::optional<std::string>>(18, "changed_files_json");
  fork.validation_outcome = row.expect<std::optional<std::string>>(19, "validation_outcome");
  fork.validation_report_json = row.expect<std::optional<std::string>>(20, "validation_report_json");
  fork.git_validation_evidence_json = row.expect<std::optional<std::string>>(21, "git_validation_evidence_json");
  return fork;
}

// The rows are all collected before the same connection is used for stages and overlay. One
// failing fork fails the whole load, while a run id without forks gives an empty list and no
// error.
DbResult<std::vector<ForkView>> load_run_view(sqlite3* db, std::string_view run_id, ForkOrder order) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, fork_query(order), run_id); !ok) return std::unexpected(ok.error());
  auto forks = collect_rows(statement, [](Row& row) { return read_ensemble_fork_row(row); });
  if (!forks) return std::unexpected(std::move(forks.error()));
  ValidationSnapshotMemo snapshots;
  for (auto& fork : *forks)
    if (auto ok = project_fork_stage(db, fork, snapshots); !ok) return std::unexpected(std::move(ok.error()));
  // The overlay is applied to one to five forks, the same range that run creation accepts.
  if (!forks->empty() && forks->size() <= 5)
    if (auto ok = apply_critic_overlay(db, run_id, *forks); !ok) return std::unexpected(std::move(ok.error()));
  return forks;
}

// Reads the run row and the forks under two separate holds of the lock. The inner block ends the
// statement before it releases the first hold, as locals are destroyed in reverse order.
DbResult<SupervisedRunView> load_supervised_run(const SessionDb& session_db, std::string_view workspace_id,
                                                std::string_view run_id) {
  SupervisedRunView view;
  {
    auto locked = session_db.lock_connection();
    Statement statement;
    if (auto ok = prepare_cached_bound(statement, locked.db(), kRunRow, run_id, workspace_id); !ok)
      return std::unexpected(ok.error());
    auto found = statement.step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(SessionDbError::schema("task does not belong to this workspace"));
    Row row(statement);
    view = read_run_row(row);
    // read_run_row reports nothing itself, so the view may be used only after the row has been
    // asked for its error.
    if (auto error = row.take_error()) return std::unexpected(std::move(*error));
  }
  auto locked = session_db.lock_connection();
  auto forks = load_run_view(locked.db(), run_id, ForkOrder::StartedAtDesc);
  if (!forks) return std::unexpected(std::move(forks.error()));
  view.forks = std::move(*forks);
  return view;
}

DbResult<std::vector<SupervisedRunView>> list_workspace_runs(const SessionDb& session_db,
                                                             std::string_view workspace_id, std::int64_t limit) {
  std::vector<std::string> ids;
  {
    auto locked = session_db.lock_connection();
    Statement statement;
    // SQLite treats a negative LIMIT as no limit, so the value is raised to at least 1: both 0 and
    // -5 ask for one run.
    if (auto ok = prepare_cached_bound(statement, locked.db(), kWorkspaceRunIds, workspace_id, std::max<std::int64_t>(limit, 1));
        !ok)
      return std::unexpected(ok.error());
    auto collected = collect_text_rows(statement);
    if (!collected) return std::unexpected(std::move(collected.error()));
    ids = std::move(*collected);
  }
  std::vector<SupervisedRunView> views;
  views.reserve(ids.size());
  // The block above has released the lock by now, since load_supervised_run takes it again for
  // each id. The views keep the order of the query, and one failed load fails the list.
  for (const auto& id : ids) {
    auto view = load_supervised_run(session_db, workspace_id, id);
    if (!view) return std::unexpected(std::move(view.error()));
    views.push_back(std::move(*view));
  }
  return views;
}

UpstreamStageRow read_upstream_stage_row(Row& row) {
  UpstreamStageRow out;
  out.stage_key = row.expect<std::string>(0, "stage_key");
  out.fork_id = row.expect<std::string>(1, "id");
  out.label = row.expect<std::string>(2, "label");
  out.attempt = row.expect<std::int64_t>(3, "attempt");
  out.status = row.expect<std::string>(4, "status");
  // A stage without an input fork compares to NULL: not the input.
  out.is_input = row.expect<std::optional<bool>>(5, "is_input").value_or(false);
  return out;
}

// Gives the direct dependencies only, ordered by the source forks' ordinals; a stage that depends
// on nothing gets an empty list.
DbResult<std::vector<UpstreamStageRow>> load_upstream_stage_rows(sqlite3* db, std::string_view run_id,
                                                                 std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kUpstreamRows, run_id, fork_id); !ok)
    return std::unexpected(ok.error());
  return collect_rows(statement, [](Row& row) { return read_upstream_stage_row(row); });
}

// Key, fork and input flag must all match: a binding for the right fork that differs in
// is_code_input does not count. The result points into bindings and is valid only while that
// vector is unchanged; null means that nothing matched.
const FlowInputBinding* find_upstream_binding(const std::vector<FlowInputBinding>& bindings,
                                              const UpstreamStageRow& row) {
  for (const auto& binding : bindings)
    if (binding.stage_key == row.stage_key && binding.fork_id == row.fork_id &&
        binding.is_code_input == row.is_input)
      return &binding;
  return nullptr;
}

// One stopped source is enough, and an empty list gives false.
bool find_stopped_upstream(const std::vector<UpstreamStageRow>& rows) {
  for (const auto& row : rows)
    if (is_stopped_status(row.status)) return true;
  return false;
}

}  // namespace vorlith_supervisor
