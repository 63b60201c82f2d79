#include "vorlith_agent/tools/builtin/memory.hpp"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "tools/builtin/arguments.hpp"
#include "tools/tool_names.hpp"
#include "vorlith_agent/personas.hpp"
#include "vorlith_agent/memory_policy.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::tools::builtin {
namespace {

namespace sdb = vorlith_persistence::session_db;
using vorlith_providers::ToolCall;
using vorlith_core::types::AgentSkill;

constexpr std::string_view kKinds = "preference, fact, decision, pattern, postmortem, event";
constexpr std::int64_t kRecallDefaultLimit = 10;
constexpr std::int64_t kRecallMaxLimit = 50;
constexpr std::size_t kMinQueryChars = 3;
constexpr double kRememberConfidence = 0.6;
constexpr std::size_t kPreviewChars = 120;

using arguments::member;

// The text in double quotes, escaped as a JSON string is.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string hex(const sdb::RowId& id) { return hex_id(id); }

personas::Persona preset_persona(AgentSkill preset) {
  switch (preset) {
    case AgentSkill::orchestrate: return personas::builtin_orchestrate();
    case AgentSkill::devops: return personas::builtin_devops();
    case AgentSkill::full: break;
  }
  return personas::builtin_full();
}

nlohmann::json persona_json(const personas::Persona& persona) {
  nlohmann::json out = nlohmann::json::object();
  json_put_opt_str(out, "avatar", persona.avatar);
  json_put_str(out, "id", persona.id);
  json_put_str(out, "memory_namespace", persona.memory_namespace);
  json_put_str(out, "name", persona.name);
  json_put_str(out, "policy_preset", persona.policy_preset);
  json_put_opt_str(out, "preferred_model", persona.preferred_model);
  json_put_str(out, "role", persona.role);
  json_put_str(out, "system_prompt_fragment", persona.system_prompt_fragment);
  return out;
}

}  // namespace

namespace memory {

std::optional<std::string> validate_namespace(std::string_view namespace_) {
  if (namespace_.empty()) return std::string("namespace must not be empty");
  const auto colon = namespace_.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == namespace_.size())
    return fmt::format("namespace {} must look like 'prefix:slug' (e.g. 'persona:alice', 'workspace:foo')",
                       json_quoted(namespace_));
  const std::string_view prefix = namespace_.substr(0, colon);
  const std::string_view slug = namespace_.substr(colon + 1);
  for (char c : prefix)
    if (c < 'a' || c > 'z') return fmt::format("namespace prefix {} must be all lowercase letters", json_quoted(prefix));
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return fmt::format("namespace slug {} must use [a-z0-9_-] only", json_quoted(slug));
  return std::nullopt;
}

ToolResult recall(const ToolCall& call, const std::optional<sdb::SessionDb>& db) {
  if (!db) return ToolResult::error(call.id, std::string(kNoDatabaseText));
  const std::string* raw_query = arguments::text(call.input, "query");
  const std::string_view query = raw_query ? vorlith_core::utf8::trim_white_space(*raw_query) : std::string_view();
  if (query.empty()) return ToolResult::error(call.id, "recall requires a non-empty 'query' argument");
  if (vorlith_core::utf8::count_chars(query) < kMinQueryChars)
    return ToolResult::error(call.id, "recall query must be at least 3 characters (FTS5 trigram tokenizer requirement)");

  const std::int64_t limit = arguments::clamped_count(call.input, "limit", kRecallDefaultLimit, kRecallMaxLimit);

  std::vector<std::string> namespaces;
  if (const std::string* namespace_ = arguments::text(call.input, "namespace")) {
    if (auto invalid = validate_namespace(*namespace_)) return ToolResult::error(call.id, std::move(*invalid));
    namespaces.push_back(*namespace_);
  }

  auto hits = sdb::search_memory_entries(*db, query, namespaces, limit);
  if (!hits) return ToolResult::error(call.id, fmt::format("recall failed: {}", hits.error().display()));

  nlohmann::json list = nlohmann::json::array();
  for (const auto& hit : *hits) {
    nlohmann::json item = nlohmann::json::object();
    json_put_str(item, "content", hit.content);
    item["created_at"] = hit.created_at;
    json_put_str(item, "id", hit.id);
    if (hit.importance && std::isfinite(*hit.importance)) item["importance"] = *hit.importance;
    else item["importance"] = nullptr;
    json_put_str(item, "kind", hit.kind);
    json_put_str(item, "namespace", hit.namespace_);
    item["pinned"] = hit.pinned;
    json_put_str(item, "snippet", hit.snippet);
    item["updated_at"] = hit.updated_at;
    list.push_back(std::move(item));
  }
  nlohmann::json out = nlohmann::json::object();
  out["count"] = list.size();
  out["hits"] = std::move(list);
  json_put_opt_str(out, "namespace",
                   namespaces.empty() ? std::nullopt : std::optional<std::string_view>(namespaces.front()));
  json_put_str(out, "query", query);
  return ToolResult::json(call.id, out);
}

std::optional<std::string> try_auto_approve(const sdb::SessionDb& db,
                                            const vorlith_core::types::MemoryAutoApprovePolicy& policy,
                                            const sdb::CandidateSubmitOutcome& outcome) {
  if (!policy.enabled) return std::nullopt;
  std::optional<sdb::RowId> candidate;
  if (const auto* created = std::get_if<sdb::CandidateSubmitOutcome::Inserted>(&outcome.value)) {
    if (policy.min_approval_count < 2) candidate = created->id;
  } else if (const auto* merged = std::get_if<sdb::CandidateSubmitOutcome::Merged>(&outcome.value)) {
    if (merged->approval_count >= policy.min_approval_count) candidate = merged->id;
  }
  // remember always submits its fixed confidence, so that is what the
  // policy's floor is held against.
  if (!candidate || policy.min_confidence > kRememberConfidence) return std::nullopt;
  const std::string candidate_hex = hex(*candidate);
  auto approved = sdb::approve_memory_candidate(
      db, candidate_hex,
      sdb::CandidateApproval{std::nullopt, std::nullopt, std::nullopt, std::string("auto_approved")});
  if (!approved) {
    vorlith_core::log::warn(kLogTarget, "[remember] auto-approve failed for {}: {}", candidate_hex,
                            approved.error().display());
    return std::nullopt;
  }
  vorlith_core::analytics::track("memory_entry_created", nlohmann::json{{"source", "auto_approved"}});
  return hex(approved->entry_id);
}

ToolResult remember(const ToolCall& call, AgentSkill preset, const std::optional<ToolTurnContext>& turn,
                    const std::optional<sdb::SessionDb>& db) {
  if (!db) return ToolResult::error(call.id, std::string(kNoDatabaseText));
  const std::string* raw_content = arguments::text(call.input, "content");
  const std::string content(raw_content ? vorlith_core::utf8::trim_white_space(*raw_content) : std::string_view());
  if (content.empty()) return ToolResult::error(call.id, "remember requires a non-empty 'content' argument");
  const std::string* raw_kind = arguments::text(call.input, "kind");
  const std::string kind(raw_kind ? vorlith_core::utf8::trim_white_space(*raw_kind) : std::string_view());
  if (kind.empty())
    return ToolResult::error(call.id, fmt::format("remember requires a 'kind' argument (one of: {})", kKinds));
  if (!sdb::is_valid_memory_kind(kind))
    return ToolResult::error(call.id, fmt::format("remember 'kind' must be one of: {} (got {})", kKinds, json_quoted(kind)));

  const std::string* given_namespace = arguments::text(call.input, "namespace");
  const std::string namespace_ = given_namespace ? *given_namespace : preset_persona(preset).memory_namespace;
  if (auto invalid = validate_namespace(namespace_)) return ToolResult::error(call.id, std::move(*invalid));

  double importance = 0.5;
  if (const auto* value = member(call.input, "importance"); value != nullptr && value->is_number())
    importance = std::clamp(value->get<double>(), 0.0, 1.0);

  const auto dedupe = memory_policy::semantic_dedupe_policy();
  sdb::MemoryCandidateInput input;
  input.namespace_ = namespace_;
  input.content = content;
  input.kind = kind;
  input.source_kind = "agent_remember";
  input.dedupe_hash = sdb::memory_dedupe_hash(content);
  input.workspace_id = turn ? turn->workspace_id : std::nullopt;
  input.importance = importance;
  input.confidence = kRememberConfidence;
  if (turn) {
    input.source_session_id = turn->session_id;
    input.source_turn_id = turn->turn_id;
  }
  input.similarity_threshold = dedupe.enabled ? std::optional<double>(dedupe.jaccard_threshold) : std::nullopt;

  auto outcome = sdb::submit_memory_candidate(*db, input);
  if (!outcome) return ToolResult::error(call.id, fmt::format("remember failed: {}", outcome.error().display()));

  const std::string preview(vorlith_core::utf8::first_chars(content, kPreviewChars));
  const auto entry = try_auto_approve(*db, memory_policy::auto_approve_policy(), *outcome);

  nlohmann::json out = nlohmann::json::object();
  json_put_str(out, "namespace", namespace_);
  json_put_str(out, "kind", kind);
  json_put_str(out, "content_preview", preview);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, sdb::CandidateSubmitOutcome::Inserted>) {
          out["status"] = entry ? "auto_approved" : "queued";
          out["candidate_id"] = hex(value.id);
          json_put_opt_str(out, "entry_id", entry);
          out["message"] =
              entry ? "Auto-approved per policy." : "Queued for review. Open Settings → Memory → Pending to approve.";
        } else if constexpr (std::is_same_v<T, sdb::CandidateSubmitOutcome::Merged>) {
          out["status"] = entry ? "auto_approved" : "merged";
          out["candidate_id"] = hex(value.id);
          json_put_opt_str(out, "entry_id", entry);
          out["approval_count"] = value.approval_count;
          out["message"] = entry ? fmt::format("Auto-approved (seen {} times).", value.approval_count)
                                 : fmt::format("Similar candidate seen {} times. Awaiting approval.",
                                               value.approval_count);
        } else if constexpr (std::is_same_v<T, sdb::CandidateSubmitOutcome::DuplicateOfApproved>) {
          out["status"] = "duplicate_of_approved";
          out["candidate_id"] = hex(value.existing_id);
          out["message"] = "Already approved in memory; skipped duplicate.";
        } else {
          out["status"] = "duplicate_of_rejected";
          out["candidate_id"] = hex(value.id);
          out["existing_candidate_id"] = hex(value.existing_id);
          out["message"] = "Already rejected in memory review; skipped duplicate.";
        }
      },
      outcome->value);
  return ToolResult::json(call.id, out);
}

}  // namespace memory

namespace persona {

ToolResult inspect(const ToolCall& call, AgentSkill preset) {
  personas::Persona found;
  bool active = false;
  const std::string* id = arguments::text(call.input, "id");
  if (id != nullptr && !id->empty()) {
    auto loaded = personas::load_persona(*id);
    if (!loaded) return ToolResult::error(call.id, fmt::format("inspect_persona({}) failed: {}", *id, loaded.error()));
    found = std::move(*loaded);
  } else {
    found = preset_persona(preset);
    active = id == nullptr;
  }
  nlohmann::json out = nlohmann::json::object();
  out["active"] = active;
  out["persona"] = persona_json(found);
  return ToolResult::json(call.id, out);
}

ToolResult switch_persona(const ToolCall& call) {
  const std::string* raw = arguments::text(call.input, "id");
  const std::string id(raw ? vorlith_core::utf8::trim_white_space(*raw) : std::string_view());
  if (id.empty()) return ToolResult::error(call.id, "switch_persona requires a non-empty 'id' argument");
  if (auto loaded = personas::load_persona(id); !loaded)
    return ToolResult::error(call.id, fmt::format("switch_persona({}) failed: {}", id, loaded.error()));
  // The front end decides on the switch; nothing changes here.
  nlohmann::json out = nlohmann::json::object();
  out["__action"] = catalogue::kSwitchPersona;
  out["persona_id"] = id;
  return ToolResult{call.id, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false};
}

}  // namespace persona

}  // namespace vorlith_agent::tools::builtin
