#include "vorlith_agent/tools/orchestration/flow_contract.hpp"

#include "tools/orchestration/flow_contract_check.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"

namespace vorlith_agent::tools::orchestration {

namespace {

namespace fc = vorlith_supervisor::flow_contract;
namespace utf8 = vorlith_core::utf8;
using nlohmann::json;
using Checked = std::optional<std::string>;
using Names = std::span<const std::string_view>;

constexpr std::string_view kHeaderMessage = "invalid Agent-native flow_contract header";
constexpr std::string_view kPolicyMessage = "invalid Agent-native flow execution policy";
constexpr std::string_view kLimitsObjectMessage = "flow_contract limits must be an object";
constexpr std::string_view kLimitsMessage = "invalid Agent-native flow limits";
constexpr std::string_view kCompanionMessage = "invalid flow_contract companion request id";
constexpr std::string_view kIdentityMessage = "invalid Agent-native flow identity or objective";
constexpr std::string_view kStagesArrayMessage = "flow_contract stages must be an array";
constexpr std::string_view kStageCountMessage = "flow_contract stages must map one-to-one to approaches";
constexpr std::string_view kSizeMessage = "flow_contract exceeds 32 KiB";
constexpr std::string_view kGraphStageCountMessage = "Flow graph stages must map one-to-one to approaches";

constexpr std::string_view kSchema1Members[] = {"schema_version",      "flow_id",
                                                "flow_name",           "objective",
                                                "coordination_policy", "companion_request_id",
                                                "stages"};
constexpr std::string_view kSchema2Members[] = {"schema_version",       "flow_id",           "flow_name",
                                                "objective",            "coordination_policy", "execution_strategy",
                                                "completion_policy",    "companion_request_id", "limits",
                                                "stages"};
constexpr std::string_view kLimitMembers[] = {"max_concurrency", "retry_budget", "inactivity_ms",
                                              "branch_deadline_ms", "report_cadence_ms"};
constexpr std::string_view kStage1Members[] = {"key", "role", "agent_type", "responsibility", "success_criteria"};
constexpr std::string_view kStage2Members[] = {"key",           "role",           "agent_type",
                                               "responsibility", "success_criteria", "validator_recipe"};

Checked fail(std::string_view message) { return std::string(message); }

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// An integer of exactly this value: 2.0 is a number but no integer.
bool is_integer(const json* value, std::uint64_t expected) {
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == expected;
  if (value->is_number_integer()) return value->get<std::int64_t>() == static_cast<std::int64_t>(expected);
  return false;
}

bool text_equals(const json& object, std::string_view key, std::string_view expected) {
  const std::string* text = text_member(object, key);
  return text != nullptr && *text == expected;
}

bool bounded_text_member(const json& object, std::string_view key, std::size_t max_chars) {
  const std::string* text = text_member(object, key);
  return text != nullptr && fc::is_bounded_text(*text, max_chars);
}

// Both texts name the same supervised agent ("Claude-Code" and "claude"
// do); a text that names none matches nothing.
bool same_agent_type(const json& left, const json& right) {
  const std::string* a = text_member(left, "agent_type");
  const std::string* b = text_member(right, "agent_type");
  if (a == nullptr || b == nullptr) return false;
  auto canonical = fc::SupervisedAgentType::parse(*a);
  return canonical && canonical == fc::SupervisedAgentType::parse(*b);
}

// 1 to 10 texts, each with something left after trimming and at most 500
// characters.
bool criteria_hold(const json& criteria) {
  if (criteria.empty() || criteria.size() > 10) return false;
  return std::all_of(criteria.begin(), criteria.end(), [](const json& item) {
    return item.is_string() && fc::is_bounded_text(item.get_ref<const std::string&>(), 500);
  });
}

bool stage_fields_hold(const json& stage, std::unordered_set<std::string_view>& keys) {
  const std::string* key = text_member(stage, "key");
  if (key == nullptr || key->empty() || key->size() > 128 || !keys.insert(*key).second) return false;
  const std::string* agent_type = text_member(stage, "agent_type");
  return bounded_text_member(stage, "role", 200) && bounded_text_member(stage, "responsibility", 4000) &&
         agent_type != nullptr && fc::SupervisedAgentType::parse(*agent_type).has_value() &&
         criteria_hold(stage.at("success_criteria"));
}

bool stage_matches(const json& stage, const json& approach, bool schema2) {
  const std::string* role = text_member(stage, "role");
  const std::string* label = text_member(approach, "label");
  if (role == nullptr || label == nullptr || *role != *label) return false;
  if (!same_agent_type(stage, approach)) return false;
  const json* criteria = member(approach, "success_criteria");
  if (criteria == nullptr || !criteria->is_array() || *criteria != stage.at("success_criteria")) return false;
  if (!schema2) return true;
  const std::string* recipe = text_member(stage, "validator_recipe");
  const std::string* approach_recipe = text_member(approach, "validator_recipe");
  return recipe != nullptr && fc::is_validator_recipe(*recipe) && approach_recipe != nullptr &&
         *recipe == *approach_recipe;
}

std::optional<std::string> check_limits(const json& contract, std::size_t approach_count) {
  const json* limits = member(contract, "limits");
  if (limits == nullptr || !limits->is_object()) return std::string(kLimitsObjectMessage);
  // The flow store's limits record refuses other members, a missing one,
  // a fraction and a negative number alike.
  auto decoded = vorlith_core::record::from_value<fc::FlowGraphLimits>(*limits);
  if (has_unknown_key(*limits, kLimitMembers) || !decoded || !fc::limits_hold(*decoded, approach_count))
    return std::string(kLimitsMessage);
  return std::nullopt;
}

Checked check_agent_native(const json& contract, std::span<const json> approaches) {
  const json* version = member(contract, "schema_version");
  const bool schema1 = is_integer(version, 1);
  const bool schema2 = is_integer(version, 2);
  if (has_unknown_key(contract, schema1 ? Names(kSchema1Members) : Names(kSchema2Members)) ||
      !(schema1 || schema2) || !text_equals(contract, "coordination_policy", "adaptive-supervisor"))
    return fail(kHeaderMessage);

  if (schema2) {
    if (!text_equals(contract, "execution_strategy", "parallel-consensus") ||
        !text_equals(contract, "completion_policy", "validator-backed-supervisor"))
      return fail(kPolicyMessage);
    if (auto failure = check_limits(contract, approaches.size())) return fail(*failure);
  }

  if (const json* companion = member(contract, "companion_request_id")) {
    if (!companion->is_string() || fc::check_companion_request_id(companion->get_ref<const std::string&>()))
      return fail(kCompanionMessage);
  }

  const std::string* flow_id = text_member(contract, "flow_id");
  if (flow_id == nullptr || !fc::is_flow_identifier(*flow_id) || !bounded_text_member(contract, "flow_name", 200) ||
      !bounded_text_member(contract, "objective", 8000))
    return fail(kIdentityMessage);

  const json* stages = member(contract, "stages");
  if (stages == nullptr || !stages->is_array()) return fail(kStagesArrayMessage);
  if (stages->size() != approaches.size() || stages->empty() || stages->size() > fc::kMaxStages)
    return fail(kStageCountMessage);

  std::unordered_set<std::string_view> keys;
  for (std::size_t i = 0; i < stages->size(); ++i) {
    const json& stage = (*stages)[i];
    const std::string prefix = "flow_contract stages[" + std::to_string(i) + "]";
    if (!stage.is_object()) return fail(prefix + " must be an object");
    if (has_unknown_key(stage, schema1 ? Names(kStage1Members) : Names(kStage2Members)))
      return fail(prefix + " has unknown fields");
    const json* criteria = member(stage, "success_criteria");
    if (criteria == nullptr || !criteria->is_array()) return fail(prefix + " has invalid criteria");
    if (!stage_fields_hold(stage, keys)) return fail("invalid flow_contract stage at index " + std::to_string(i));
    if (!stage_matches(stage, approaches[i], schema2))
      return fail("flow_contract stage " + stage.at("key").get<std::string>() +
                  " does not match its supervised approach");
  }

  auto written = vorlith_core::json::dump_compact_strict(contract);
  if (!written) return fail("flow_contract cannot be written as JSON: invalid UTF-8");
  if (written->size() > fc::kMaxContractBytes) return fail(kSizeMessage);
  return std::nullopt;
}

// A JSON array of exactly these texts, in this order.
bool same_texts(const json& array, const std::vector<std::string>& texts) {
  if (!array.is_array() || array.size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (!array[i].is_string() || array[i].get_ref<const std::string&>() != texts[i]) return false;
  return true;
}

bool graph_stage_matches(const fc::FlowGraphStage& stage, const std::string& objective, const json& approach) {
  const std::string* label = text_member(approach, "label");
  const std::string* task = text_member(approach, "task");
  const std::string* goal = text_member(approach, "goal");
  const std::string* agent_type = text_member(approach, "agent_type");
  const std::string* recipe = text_member(approach, "validator_recipe");
  const json* criteria = member(approach, "success_criteria");
  if (label == nullptr || *label != stage.role || task == nullptr || *task != stage.responsibility ||
      goal == nullptr || *goal != objective || recipe == nullptr || *recipe != stage.validator_recipe)
    return false;
  if (agent_type == nullptr) return false;
  auto canonical = fc::SupervisedAgentType::parse(*agent_type);
  if (!canonical || canonical != fc::SupervisedAgentType::parse(stage.agent_type)) return false;
  return criteria != nullptr && same_texts(*criteria, stage.success_criteria);
}

Checked check_graph(const json& contract, std::span<const json> approaches) {
  auto graph = fc::FlowGraphContract::from_value(contract);
  if (!graph) return fail(graph.error());
  if (graph->stages.size() != approaches.size()) return fail(kGraphStageCountMessage);
  for (std::size_t i = 0; i < graph->stages.size(); ++i) {
    const auto& stage = graph->stages[i];
    if (!graph_stage_matches(stage, graph->objective, approaches[i]))
      return fail("Flow graph stage " + stage.key + " does not match its supervised approach");
  }
  return std::nullopt;
}

}  // namespace

bool has_unknown_key(const json& object, std::span<const std::string_view> allowed) {
  if (!object.is_object()) return false;
  for (const auto& item : object.items())
    if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) return true;
  return false;
}

bool has_unknown_key(const json& object, std::initializer_list<std::string_view> allowed) {
  return has_unknown_key(object, std::span(allowed.begin(), allowed.size()));
}

std::optional<std::string> check_flow_contract(const json& contract, std::span<const json> approaches) {
  if (!contract.is_object()) return fail("flow_contract must be an object");
  if (is_integer(member(contract, "schema_version"), 3) ||
      text_equals(contract, "execution_strategy", "dependency-graph"))
    return check_graph(contract, approaches);
  return check_agent_native(contract, approaches);
}

std::expected<std::optional<json>, std::string> parse_flow_contract(const json* contract,
                                                                     std::span<const json> approaches) {
  if (contract == nullptr) return std::optional<json>();
  if (auto failure = check_flow_contract(*contract, approaches)) return std::unexpected(std::move(*failure));
  return std::optional<json>(*contract);
}

}  // namespace vorlith_agent::tools::orchestration
