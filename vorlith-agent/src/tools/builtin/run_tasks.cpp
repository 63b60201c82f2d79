#include "vorlith_agent/tools/builtin/run_tasks.hpp"

#include <fmt/format.h>

#include <span>

#include "vorlith_agent/tools/builtin/runs.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_supervisor/commands/run_commands.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::builtin::run_tasks {
namespace {

namespace sdb = vorlith_persistence::session_db;
using vorlith_core::types::RunCommand;
using vorlith_providers::ToolCall;

constexpr std::int64_t kDefaultLimit = 10;
constexpr std::int64_t kMaxLimit = 20;

ToolResult compact(const ToolCall& call, const nlohmann::json& value) {
  return ToolResult{call.id, vorlith_core::json::dump_compact_strict(value).value_or(std::string()), false};
}

const nlohmann::json* member(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

// The workspace whose runs the call sees: an explicit id (the store checks
// it against the run), the snapshot's project, then the turn's workspace.
std::expected<std::string, std::string> task_workspace(const ToolCall& call, const ToolContext& context,
                                                       const sdb::SessionDb& db) {
  if (const auto* id = member(call.input, "workspace_id"); id && id->is_string()) return id->get<std::string>();
  if (context.snapshot && context.snapshot->active_project) {
    auto target = resolve_workspace_target(db, *context.snapshot->active_project);
    if (!target) return std::unexpected(std::move(target.error()));
    return std::move(target->workspace_id);
  }
  if (context.turn_binding && !context.turn_binding->workspace_id().empty())
    return context.turn_binding->workspace_id();
  return std::unexpected(std::string("No active task workspace"));
}

// Non-negative integers count, 0 is raised to 1 and anything above the cap
// lowered to it; every other value is the default.
std::int64_t list_limit(const nlohmann::json& input) {
  const auto* limit = member(input, "limit");
  if (!limit) return kDefaultLimit;
  if (limit->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          std::max<std::uint64_t>(limit->get<std::uint64_t>(), 1), kMaxLimit));
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0)
    return std::clamp<std::int64_t>(limit->get<std::int64_t>(), 1, kMaxLimit);
  return kDefaultLimit;
}

// The same turn and call always give the same id, which is what makes the
// store's acceptance of a repeated call a replay.
std::string request_id(const ToolContext& context, const ToolCall& call) {
  std::string id = hex_id(context.turn_binding->turn_id());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(call.id.data());
  id += hex_id(std::span<const std::uint8_t>(bytes, call.id.size()));
  return id;
}

ToolResult list_runs(const ToolCall& call, const sdb::SessionDb& db, const std::string& workspace) {
  auto runs = vorlith_supervisor::list_workspace_runs(db, workspace, list_limit(call.input));
  if (!runs) return ToolResult::error(call.id, runs.error().display());
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& run : *runs) listed.push_back(runs::render_run_detail(run));
  return compact(call, nlohmann::json{{"runs", std::move(listed)}});
}

ToolResult command(const ToolCall& call, const ToolContext& context, const sdb::SessionDb& db,
                   const std::string& workspace, const std::string& run_id, const RunCommand& run_command) {
  auto accepted = vorlith_supervisor::accept_task_command(db, workspace, run_id, request_id(context, call), run_command);
  if (!accepted) return ToolResult::error(call.id, accepted.error().display());
  return compact(call, nlohmann::json{{"__action", "run_updated"},
                                      {"receipt", runs::render_control_receipt(*accepted)},
                                      {"run_id", run_id}});
}

ToolResult branch_action(const ToolCall& call, const vorlith_supervisor::SupervisedRunView& run,
                         const std::string& run_id) {
  auto fork_id = required_str_arg(call, "fork_id");
  if (!fork_id) return ToolResult::error(call.id, std::move(fork_id.error()));
  std::span<const vorlith_supervisor::ForkView> forks(run.forks);
  auto cursor = forks.begin();
  const auto* branch = runs::find_branch(cursor, forks.end(), *fork_id);
  if (!branch) return ToolResult::error(call.id, std::string(runs::kBranchNotInTask));
  if (call.name == catalogue::kRequestRunFix && !branch->fix_request_eligible)
    return ToolResult::error(call.id,
                             "This branch is not eligible for validation repair; inspect its state before choosing "
                             "a follow-up");
  if (!branch->artifact_sha256) return ToolResult::error(call.id, "Branch has no validated patch to review");
  return compact(call, nlohmann::json{{"__action", call.name},
                                      {"__receipt_required", true},
                                      {"artifact_sha256", *branch->artifact_sha256},
                                      {"fork_id", *fork_id},
                                      {"run_id", run_id}});
}

ToolResult run_tool(const ToolCall& call, const ToolContext& context, const sdb::SessionDb& db,
                    const std::string& workspace) {
  if (call.name == catalogue::kListRuns) return list_runs(call, db, workspace);

  auto run_id = required_str_arg(call, "run_id");
  if (!run_id) return ToolResult::error(call.id, std::move(run_id.error()));
  auto run = vorlith_supervisor::load_supervised_run(db, workspace, *run_id);
  if (!run) return ToolResult::error(call.id, run.error().display());

  if (call.name == catalogue::kInspectRun) return compact(call, runs::render_run_detail(*run));
  if (call.name == catalogue::kSteerRun) {
    auto instruction = required_str_arg(call, "instruction");
    if (!instruction) return ToolResult::error(call.id, std::move(instruction.error()));
    std::optional<std::string> fork_id;
    if (const auto* fork = member(call.input, "fork_id"); fork && fork->is_string()) fork_id = fork->get<std::string>();
    return command(call, context, db, workspace, *run_id,
                   RunCommand{RunCommand::Steer{std::move(*instruction), std::move(fork_id)}});
  }
  if (call.name == catalogue::kCancelRun)
    return command(call, context, db, workspace, *run_id, RunCommand{RunCommand::Cancel{}});
  if (call.name == catalogue::kRetryRunBranch) {
    auto fork_id = required_str_arg(call, "fork_id");
    if (!fork_id) return ToolResult::error(call.id, std::move(fork_id.error()));
    auto reason = required_str_arg(call, "reason");
    if (!reason) return ToolResult::error(call.id, std::move(reason.error()));
    return command(call, context, db, workspace, *run_id,
                   RunCommand{RunCommand::Retry{std::move(*fork_id), std::move(*reason)}});
  }
  return branch_action(call, *run, *run_id);
}

}  // namespace

ToolResult execute(const ToolCall& call, const ToolContext& context, bool durable,
                   const std::optional<sdb::SessionDb>& db) {
  // A durable call always has its turn binding, which the request id needs.
  if (!durable || !context.turn_binding)
    return ToolResult::error(call.id, "Task tools require a durable desktop conversation");
  if (!db) return ToolResult::error(call.id, "SessionDB is unavailable");
  try {
    auto workspace = task_workspace(call, context, *db);
    if (!workspace) return ToolResult::error(call.id, std::move(workspace.error()));
    return run_tool(call, context, *db, *workspace);
  } catch (const sdb::SessionDbPoisoned& e) {
    return ToolResult::error(call.id, e.what());
  } catch (const sdb::SessionDbClosed& e) {
    return ToolResult::error(call.id, e.what());
  }
}

}  // namespace vorlith_agent::tools::builtin::run_tasks
