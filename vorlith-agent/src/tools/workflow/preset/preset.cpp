#include "vorlith_build/seams.hpp"
#include "vorlith_agent/tools/workflow/preset/preset.hpp"

#include <utility>
#include <vector>

#include "vorlith_agent/tools/workflow/roles.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"

#if defined(VORLITH_TEST_SEAMS)
#include <map>
#include <mutex>
#endif

namespace vorlith_agent::tools::workflow::preset {

namespace {

namespace fc = vorlith_supervisor::flow_contract;
namespace utf8 = vorlith_core::utf8;
using vorlith_providers::ToolCall;
using Expanded = std::expected<ToolCall, std::string>;

constexpr std::string_view kUnknownPreset =
    "Unknown workflow preset; use single-agent-v1, peer-review-v1 or explicit custom roles";

Expanded fail(std::string message) { return std::unexpected(std::move(message)); }

#if defined(VORLITH_TEST_SEAMS)
std::mutex g_documents_mutex;
std::map<std::string, std::string, std::less<>> g_documents;
#endif

// The text a test put in place of the named preset's document, if any.
std::optional<std::string> replaced_document([[maybe_unused]] std::string_view preset) {
#if defined(VORLITH_TEST_SEAMS)
  std::lock_guard lock(g_documents_mutex);
  if (auto found = g_documents.find(preset); found != g_documents.end()) return found->second;
#endif
  return std::nullopt;
}

// The seats' agent types in stage order, or the refusal.
std::expected<std::vector<std::string>, std::string> chosen_agents(bool single, const nlohmann::json& agents) {
  if (single) {
    auto choice = vorlith_core::record::from_value<SingleAgent>(agents);
    if (!choice) return std::unexpected("Invalid single-agent choice: " + choice.error().display());
    return std::vector<std::string>{std::move(choice->worker)};
  }
  auto choice = vorlith_core::record::from_value<Agents>(agents);
  if (!choice) return std::unexpected("Invalid peer-review agents: " + choice.error().display());
  return std::vector<std::string>{std::move(choice->author), std::move(choice->reviewer)};
}

bool has_stage_keys(const fc::FlowGraphContract& contract, std::initializer_list<std::string_view> keys) {
  if (contract.stages.size() != keys.size()) return false;
  std::size_t i = 0;
  for (std::string_view key : keys)
    if (contract.stages[i++].key != key) return false;
  return true;
}

}  // namespace

Expanded expand_preset(const ToolCall& call) {
  auto request = vorlith_core::record::from_value<Request>(call.input);
  if (!request) return fail("Invalid preset request: " + request.error().display());

  const bool single = request->preset == fc::kSingleAgentPresetName;
  if (!single && request->preset != fc::kPeerReviewPresetName) return fail(std::string(kUnknownPreset));
  const std::string_view name = single ? fc::kSingleAgentPresetName : fc::kPeerReviewPresetName;
  const std::string_view label = single ? "single-agent" : "peer-review";

  auto agents = chosen_agents(single, request->agents);
  if (!agents) return fail(std::move(agents.error()));

  const auto replaced = replaced_document(name);
  const std::string_view text = replaced ? std::string_view(*replaced)
                                : single   ? fc::single_agent_preset_document()
                                           : fc::peer_review_preset_document();
  auto document = fc::Preset::parse(text);
  if (!document) return fail("Invalid bundled " + std::string(label) + " preset: " + document.error().display());
  if (document->preset != name || utf8::trim_white_space(document->description).empty())
    return fail("Invalid bundled " + std::string(label) + " preset identity");
  fc::FlowGraphContract& contract = document->contract;
  if (auto failure = contract.validate()) return fail(std::move(*failure));
  if (single && !has_stage_keys(contract, {"worker"})) return fail("Invalid bundled single-agent stage");
  if (!single && !has_stage_keys(contract, {"author", "reviewer"})) return fail("Invalid bundled peer-review stages");

  contract.objective = std::string(utf8::trim_white_space(request->objective));
  if (request->name) contract.flow_name = std::string(utf8::trim_white_space(*request->name));
  for (std::size_t i = 0; i < agents->size(); ++i) contract.stages[i].agent_type = std::move((*agents)[i]);
  if (request->retry_budget) contract.limits.retry_budget = *request->retry_budget;
  if (auto failure = contract.validate()) return fail(std::move(*failure));

  // The stages read as roles, as a team's would be, give the approaches
  // and the contract's stage objects alike.
  std::vector<Role> roles;
  roles.reserve(contract.stages.size());
  for (auto& stage : contract.stages)
    roles.push_back(Role{std::move(stage.key), std::move(stage.role), std::move(stage.responsibility),
                         std::move(stage.success_criteria), std::move(stage.agent_type),
                         std::move(stage.validator_recipe), std::move(stage.depends_on), std::move(stage.input_from)});
  auto approaches = roles_to_approaches(roles, contract.objective);
  nlohmann::json object{
      {"schema_version", contract.schema_version},
      {"flow_id", std::move(contract.flow_id)},
      {"flow_name", std::move(contract.flow_name)},
      {"objective", contract.objective},
      {"coordination_policy", std::move(contract.coordination_policy)},
      {"execution_strategy", std::move(contract.execution_strategy)},
      {"completion_policy", std::move(contract.completion_policy)},
      {"limits",
       {{"max_concurrency", contract.limits.max_concurrency},
        {"retry_budget", contract.limits.retry_budget},
        {"inactivity_ms", contract.limits.inactivity_ms},
        {"branch_deadline_ms", contract.limits.branch_deadline_ms},
        {"report_cadence_ms", contract.limits.report_cadence_ms}}},
      // Every stage's depends_on is a list here, so each is written as one.
      {"stages", roles_to_stages(roles, 0, true)},
      {"result_stage", std::move(contract.result_stage)},
  };
  if (contract.companion_request_id) object["companion_request_id"] = std::move(*contract.companion_request_id);
  return build_fork_explore_call(call.id, contract.objective, std::move(object), std::move(approaches));
}

#if defined(VORLITH_TEST_SEAMS)
void set_preset_document_for_tests(std::string_view preset, std::optional<std::string> document) {
  std::lock_guard lock(g_documents_mutex);
  if (document) g_documents.insert_or_assign(std::string(preset), std::move(*document));
  else if (auto found = g_documents.find(preset); found != g_documents.end()) g_documents.erase(found);
}
#endif

}  // namespace vorlith_agent::tools::workflow::preset
