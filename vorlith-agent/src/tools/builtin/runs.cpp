#include "vorlith_agent/tools/builtin/runs.hpp"

#include <optional>
#include <string_view>

#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::tools::builtin::runs {

namespace {

constexpr std::size_t kSummaryChars = 3000;

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

nlohmann::json render_branch(const vorlith_supervisor::ForkView& fork) {
  nlohmann::json branch = nlohmann::json::object();
  json_put_str(branch, "fork_id", fork.id);
  json_put_str(branch, "tile_id", fork.tile_id);
  json_put_str(branch, "role", fork.label);
  json_put_str(branch, "agent_type", fork.agent_type);
  branch["attempt"] = fork.attempt;
  json_put_opt_str(branch, "dispatch_id", view_of(fork.dispatch_id));
  branch["flow"] = fork.flow ? vorlith_supervisor::flow_stage_to_json(*fork.flow) : nlohmann::json(nullptr);
  json_put_str(branch, "status", fork.status);
  json_put_opt_str(branch, "summary",
                   fork.summary_text ? std::optional<std::string_view>(
                                           vorlith_core::utf8::first_chars(*fork.summary_text, kSummaryChars))
                                     : std::nullopt);
  json_put_str(branch, "validator_recipe", fork.validator_recipe);
  json_put_opt_str(branch, "validation_outcome", view_of(fork.validation_outcome));
  branch["validation_evidence_valid"] = fork.validation_evidence_valid;
  json_put_opt_str(branch, "artifact_path", view_of(fork.artifact_path));
  json_put_opt_str(branch, "artifact_sha256", view_of(fork.artifact_sha256));
  // Whatever JSON the column holds is shown as it is; text that is not
  // JSON shows as nothing rather than failing the whole detail.
  nlohmann::json changed_files = nullptr;
  if (fork.changed_files_json) {
    auto parsed = nlohmann::json::parse(*fork.changed_files_json, nullptr, false);
    if (!parsed.is_discarded()) changed_files = std::move(parsed);
  }
  branch["changed_files"] = std::move(changed_files);
  branch["apply_eligible"] = fork.apply_eligible;
  branch["fix_request_eligible"] = fork.fix_request_eligible;
  branch["patch_applied"] = fork.winner_patch_applied;
  return branch;
}

void render_stage_detail(const std::vector<vorlith_supervisor::ForkView>& forks, nlohmann::json& out) {
  if (!out.is_array()) out = nlohmann::json::array();
  for (const auto& fork : forks) out.push_back(render_branch(fork));
}

nlohmann::json render_run_detail(const vorlith_supervisor::SupervisedRunView& run) {
  nlohmann::json detail = nlohmann::json::object();
  json_put_str(detail, "run_id", run.id);
  json_put_str(detail, "workspace_id", run.workspace_id);
  json_put_str(detail, "objective", run.prompt);
  json_put_str(detail, "status", run.status);
  json_put_opt_str(detail, "winner_fork_id", view_of(run.winner_fork_id));
  nlohmann::json forks = nlohmann::json::array();
  render_stage_detail(run.forks, forks);
  detail["forks"] = std::move(forks);
  return detail;
}

nlohmann::json render_control_receipt(const vorlith_supervisor::CommandReceipt& receipt) {
  nlohmann::json out = nlohmann::json::object();
  json_put_str(out, "run_id", receipt.run_id);
  json_put_str(out, "request_id", receipt.request_id);
  out["replayed"] = receipt.replayed;
  out["event_seq"] = receipt.event_seq;
  json_put_str(out, "completion_scope", receipt.completion_scope);
  return out;
}

const vorlith_supervisor::ForkView* find_branch(std::span<const vorlith_supervisor::ForkView>::iterator& cursor,
                                                std::span<const vorlith_supervisor::ForkView>::iterator end,
                                                std::string_view fork_id) {
  while (cursor != end) {
    const auto& fork = *cursor;
    ++cursor;
    if (fork.id == fork_id) return &fork;
  }
  return nullptr;
}

}  // namespace vorlith_agent::tools::builtin::runs
