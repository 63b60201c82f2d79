#include "vorlith_agent/tools/executor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <exception>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "vorlith_agent/tools/dispatch.hpp"
#include "vorlith_agent/tools/policy.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "tools/catalogue.hpp"

namespace vorlith_agent::tools {
namespace {

namespace sdb = vorlith_persistence::session_db;

// Step 2: the worker-continuation authority of a bound turn. The answer is
// the durability of the call, or the refusal's text.
std::expected<bool, std::string> check_durability(const std::optional<sdb::SessionDb>& db,
                                                  const ToolContext& context) {
  if (!db) return context.turn_binding != nullptr;
  if (!context.turn_binding) return false;
  auto refused = [](std::string_view answer) {
    return std::unexpected(fmt::format("Worker continuation authority is unavailable: {}", answer));
  };
  try {
    auto held = sdb::check_worker_resume_lease(*db, context.turn_binding->turn_id());
    if (!held) return refused(fmt::format("Err({})", held.error().debug()));
    if (!*held) return refused("Ok(false)");
    return true;
  } catch (const sdb::SessionDbPoisoned& e) {
    // A poisoned or closed database cannot vouch for the lease either.
    return refused(fmt::format("Err({})", e.what()));
  } catch (const sdb::SessionDbClosed& e) {
    return refused(fmt::format("Err({})", e.what()));
  }
}

std::optional<std::string> mark_delegation(const sdb::SessionDb& db, const session_persist::TurnState& binding) {
  try {
    auto marked = sdb::mark_delegation_mixed(db, binding->turn_id());
    if (!marked) return fmt::format("Cannot persist delegation ownership: {}", marked.error().display());
  } catch (const sdb::SessionDbPoisoned& e) {
    return fmt::format("Cannot persist delegation ownership: {}", e.what());
  } catch (const sdb::SessionDbClosed& e) {
    return fmt::format("Cannot persist delegation ownership: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

std::string_view skill_log_name(AgentSkill skill) noexcept {
  switch (skill) {
    case AgentSkill::orchestrate: return "Orchestrate";
    case AgentSkill::devops: return "Devops";
    case AgentSkill::full: return "Full";
  }
  return "Full";
}

ToolResult execute_tool(const vorlith_providers::ToolCall& call, const ToolContext& context) {
  return execute_row(catalogue::find(call.name), call, context);
}

ToolResult execute_row(const catalogue::Entry* row, const vorlith_providers::ToolCall& call,
                       const ToolContext& context) {
  vorlith_core::log::info(kLogTarget, "[agent-tool] Executing tool: {} (id={}, skill={})", call.name, call.id,
                          skill_log_name(context.skill));
  const auto db = sdb::process_session_db();

  auto durable = check_durability(db, context);
  if (!durable) return ToolResult::error(call.id, std::move(durable.error()));

  // Made before the Companion and policy checks: a call they refuse has
  // still claimed the turn's delegation.
  if (row != nullptr && row->has(catalogue::kStartsAgents) && db && *durable) {
    if (auto failed = mark_delegation(*db, context.turn_binding)) return ToolResult::error(call.id, std::move(*failed));
  }

  if (context.companion_request && call.name != catalogue::kForkExplore) {
    vorlith_core::log::warn(kLogTarget, "[agent-tool] BLOCKED non-Flow tool during trusted Companion turn: {}",
                            call.name);
    return ToolResult::error(call.id, "Trusted Companion Flow turns only allow fork_explore");
  }

  if (auto violation = ToolPolicy::for_skill(context.skill).check(call.name, call.input)) {
    vorlith_core::log::warn(kLogTarget, "[agent-tool] BLOCKED by policy: tool={}, reason={}", call.name,
                            violation->debug());
    return ToolResult::error(call.id, std::move(violation->message));
  }

  const CallFacts facts{*durable, db, row};
  if (row != nullptr) return row->run(call, context, facts);
  return ToolResult::error(call.id, fmt::format("Unknown tool: {}", call.name));
}

std::expected<std::string, std::string> required_str_arg(const vorlith_providers::ToolCall& call, std::string_view name) {
  if (call.input.is_object()) {
    auto it = call.input.find(name);
    if (it != call.input.end() && it->is_string()) {
      auto trimmed = vorlith_core::utf8::trim_white_space(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::unexpected(fmt::format("{} is required", name));
}

std::expected<WorkspaceTarget, std::string> resolve_workspace_target(const sdb::SessionDb& db, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("Workspace target must be absolute"));
  auto canonical = vorlith_platform::canonical_path(path);
  if (!canonical)
    return std::unexpected(
        fmt::format("Cannot resolve workspace: {}", vorlith_platform::describe_os_error(canonical.error())));
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string("Workspace target must be a directory"));
  if (!vorlith_core::utf8::is_valid(*canonical)) return std::unexpected(std::string("Workspace path must be UTF-8"));

  const std::filesystem::path directory(*canonical);
  // One walk up the directory's parents serves both the id and the row.
  const auto git = sdb::inspect_workspace_git_identity(directory);
  const std::string id = sdb::workspace_identity_key(directory, git);
  std::string name = directory.filename().string();
  if (name.empty()) name = "workspace";  // the root has no last component
  const std::int64_t now = sdb::unix_time_ms();
  sdb::WorkspaceRecord record;
  record.id = id;
  record.name = std::move(name);
  record.absolute_path = *canonical;
  if (git) {
    record.repo_remote_url = git->repo_remote_url;
    record.relative_path = git->relative_path;
  }
  record.created_at = now;
  record.last_seen_at = now;
  if (auto upserted = sdb::upsert_workspace(db, record); !upserted) return std::unexpected(upserted.error().display());
  return WorkspaceTarget{id, *canonical};
}

}  // namespace vorlith_agent::tools
