/*
 * Validates a Flow graph contract, writes its canonical JSON and hash, and reads one from JSON.
 * from_value() limits the size, decodes and then calls validate(), which works from the header
 * through each stage's own fields to the graph as a whole. The later graph checks rely on the
 * earlier ones: an index of unique stage keys is built first, and dependencies are resolved
 * against it before the cycle and reachability walks. Failures come back as message text, and an
 * empty optional means the contract holds.
 */
#include "vorlith_supervisor/flow/flow_contract.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_supervisor/vocabulary/success_criteria.hpp"

namespace vorlith_supervisor::flow_contract {

namespace {

namespace utf8 = vorlith_core::utf8;

constexpr std::string_view kBoundsMessage = "Invalid Flow graph identity, execution policy or bounds";
constexpr std::string_view kStageMessage = "Invalid or duplicate Flow stage";
constexpr std::string_view kSizeMessage = "Flow graph contract exceeds 32 KiB";

bool header_and_bounds_hold(const FlowGraphContract& c) {
  return c.schema_version == 3 && c.execution_strategy == "dependency-graph" &&
         c.coordination_policy == "adaptive-supervisor" && c.completion_policy == "validator-backed-supervisor" &&
         is_flow_identifier(c.flow_id) && is_bounded_text(c.flow_name, 200) && is_bounded_text(c.objective, 8000) &&
         !c.stages.empty() && c.stages.size() <= kMaxStages && limits_hold(c.limits, c.stages.size());
}

// check_success_criteria() returns a failure when there is one, hence the negation.
bool stage_fields_hold(const FlowGraphStage& s) {
  return is_bounded_text(s.role, 200) && is_bounded_text(s.responsibility, 4000) &&
         SupervisedAgentType::parse(s.agent_type).has_value() && is_validator_recipe(s.validator_recipe) &&
         !s.success_criteria.empty() && s.success_criteria.size() <= 10 && !check_success_criteria(s.success_criteria);
}

bool dependencies_hold(const FlowGraphStage& s, const std::map<std::string_view, const FlowGraphStage*>& index) {
  for (std::size_t i = 0; i < s.depends_on.size(); ++i) {
    const std::string& entry = s.depends_on[i];
    if (entry == s.key || !index.contains(entry)) return false;
    // Searches only the entries before position i. Finding nothing returns the end of that range,
    // so any other result means this entry is a duplicate.
    if (std::find(s.depends_on.begin(), s.depends_on.begin() + static_cast<std::ptrdiff_t>(i), entry) !=
        s.depends_on.begin() + static_cast<std::ptrdiff_t>(i))
      return false;
  }
  // input_from must be set exactly when there are dependencies: a stage without any may not name
  // an input, and a stage with some must name one of them.
  if (s.input_from.has_value() != !s.depends_on.empty()) return false;
  return !s.input_from ||
         std::find(s.depends_on.begin(), s.depends_on.end(), *s.input_from) != s.depends_on.end();
}

// Passes over the stages in order, resolving each whose dependencies are
// all resolved, until all are or a pass resolves nothing.
bool is_acyclic(const std::vector<FlowGraphStage>& stages) {
  // If A depends on B and is listed first, pass one resolves B and pass two resolves A. If each
  // depends on the other, pass one resolves nothing, the size stays 0 and the graph is cyclic.
  std::set<std::string_view> resolved;
  std::size_t before = 0;
  for (;;) {
    for (const auto& stage : stages) {
      if (resolved.contains(stage.key)) continue;
      if (std::all_of(stage.depends_on.begin(), stage.depends_on.end(),
                      [&](const std::string& d) { return resolved.contains(d); }))
        resolved.insert(stage.key);
    }
    if (resolved.size() == stages.size()) return true;
    if (resolved.size() == before) return false;
    before = resolved.size();
  }
}

}  // namespace

bool is_flow_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Text made only of white space is refused, but the limit counts characters of the untrimmed text,
// so surrounding white space uses up the allowance.
bool is_bounded_text(std::string_view text, std::size_t max_chars) {
  return !utf8::trim_white_space(text).empty() && utf8::count_chars(text) <= max_chars;
}

// Concurrency may not exceed the number of stages, so three stages allow at most 3, and a count of
// zero always fails. The branch deadline must be strictly longer than the inactivity limit: 60000
// for both is refused.
bool limits_hold(const FlowGraphLimits& l, std::size_t stage_count) {
  return l.max_concurrency >= 1 && l.max_concurrency <= stage_count && l.max_concurrency <= kMaxStages &&
         l.retry_budget <= 5 && l.inactivity_ms >= 30'000 && l.inactivity_ms <= 86'400'000 &&
         l.branch_deadline_ms >= 60'000 && l.branch_deadline_ms <= 604'800'000 &&
         l.branch_deadline_ms > l.inactivity_ms && l.report_cadence_ms >= 60'000 && l.report_cadence_ms <= 3'600'000;
}

std::optional<std::string> check_companion_request_id(std::string_view text) {
  auto bytes = vorlith_core::uuid::parse(text);
  if (!bytes) return "Invalid companion request id";
  // The unique index over this text compares bytes, so only one spelling
  // of an id may ever be stored.
  if (vorlith_core::uuid::format_hyphenated(*bytes) != text) return "Companion request id must be canonical";
  // The high half of byte 6 is the version and that of byte 8 holds the variant bits. Bytes 0x4a
  // and 0x9c give 4 and 9, which pass; the nil id gives version 0 and fails.
  const int version = (*bytes)[6] >> 4;
  const int variant = (*bytes)[8] >> 4;
  if (version < 1 || version > 5 || variant < 8 || variant > 0xb) return "Companion request id must be canonical";
  return std::nullopt;
}

std::string FlowGraphContract::to_canonical_json() const { return vorlith_core::record::to_text(*this); }

// Hashes the canonical text without validating the contract first.
std::string flow_contract_sha256(const FlowGraphContract& contract) {
  return vorlith_core::sha256_hex(contract.to_canonical_json());
}

std::optional<std::string> FlowGraphContract::validate() const {
  if (!header_and_bounds_hold(*this)) return std::string(kBoundsMessage);
  if (companion_request_id)
    if (auto failure = check_companion_request_id(*companion_request_id)) return failure;

  // Every stage's own fields before any dependency is looked at.
  std::map<std::string_view, const FlowGraphStage*> index;
  // The index is completed before dependencies are checked, so a stage may depend on one listed
  // after it. emplace() reports a repeated key by inserting nothing. Keys and pointers refer into
  // stages, which must not change while the index is in use.
  for (const auto& stage : stages) {
    if (!is_flow_identifier(stage.key) || !index.emplace(stage.key, &stage).second) return std::string(kStageMessage);
    if (!stage_fields_hold(stage)) return std::string(kStageMessage);
  }
  for (const auto& stage : stages)
    if (!dependencies_hold(stage, index)) return "Invalid dependencies or code input for stage " + stage.key;
  if (!is_acyclic(stages)) return "Flow dependencies contain a cycle";

  // Terminal means that the result stage exists and no stage depends on it.
  const bool result_is_terminal =
      index.contains(result_stage) && std::none_of(stages.begin(), stages.end(), [&](const FlowGraphStage& s) {
        return std::find(s.depends_on.begin(), s.depends_on.end(), result_stage) != s.depends_on.end();
      });
  if (!result_is_terminal) return "Flow result must identify a terminal stage";

  // Walks backwards from the result along dependencies. A stage shared by two branches is queued
  // twice but expanded once. With stages a, b and c, where result c depends only on a, two of
  // three are visited and b makes the contract fail.
  std::set<std::string_view> visited;
  std::vector<std::string_view> pending{result_stage};
  while (!pending.empty()) {
    std::string_view key = pending.back();
    pending.pop_back();
    if (!visited.insert(key).second) continue;
    // at() finds every key here, since dependencies_hold() has already confirmed that each
    // dependency is in the index.
    for (const auto& dependency : index.at(key)->depends_on) pending.push_back(dependency);
  }
  if (visited.size() != stages.size()) return "Every Flow stage must contribute to the result stage";

  // Measures the canonical form, so the limit also covers contracts that did not come through
  // from_value(), which measures the incoming value instead.
  if (to_canonical_json().size() > kMaxContractBytes) return std::string(kSizeMessage);
  return std::nullopt;
}

std::expected<FlowGraphContract, std::string> FlowGraphContract::from_value(const nlohmann::json& value) {
  // The whole value counts, unknown keys included, before any is read.
  if (vorlith_core::json::dump_compact(value).size() > kMaxContractBytes) return std::unexpected(std::string(kSizeMessage));
  auto contract = vorlith_core::record::from_value<FlowGraphContract>(value);
  if (!contract) return std::unexpected(contract.error().display());
  if (auto failure = contract->validate()) return std::unexpected(std::move(*failure));
  return std::move(*contract);
}

// Accepts aliases in any ASCII case with white space around them: " Codex-CLI " gives "codex". The
// returned view points at a string literal in the table, not into text, so it stays valid after
// the argument is gone.
std::optional<std::string_view> SupervisedAgentType::parse(std::string_view text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > 16) return std::nullopt;
  std::string lower(trimmed);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNames{{
      {"claude", "claude"},
      {"claude-code", "claude"},
      {"codex", "codex"},
      {"codex-cli", "codex"},
      {"opencode", "opencode"},
      {"amp", "amp"},
      {"e2b-sandbox", "e2b-sandbox"},
      {"e2b", "e2b-sandbox"},
  }};
  for (const auto& [accepted, canonical] : kNames)
    if (lower == accepted) return canonical;
  return std::nullopt;
}

bool is_validator_recipe(std::string_view recipe) {
  return recipe == "git_integrity" || recipe == "git_integrity_no_empty_diff" || recipe == "project_checks_v1";
}

}  // namespace vorlith_supervisor::flow_contract
