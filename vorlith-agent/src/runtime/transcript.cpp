#include "vorlith_agent/runtime/transcript.hpp"

#include <algorithm>

#include "vorlith_agent/runtime/run_state.hpp"
#include "vorlith_core/json.hpp"
#include "tools/catalogue.hpp"

namespace vorlith_agent::runtime::agent_loop {

using nlohmann::json;

namespace {

json image_content(const std::string& text, const vorlith_core::types::ChatImage& image, ProviderWireStyle style) {
  const std::string data_url = "data:" + image.mediaType + ";base64," + image.data;
  switch (style) {
    case ProviderWireStyle::Anthropic:
      return json::array({{{"type", "text"}, {"text", text}},
                          {{"type", "image"},
                           {"source", {{"type", "base64"}, {"media_type", image.mediaType}, {"data", image.data}}}}});
    case ProviderWireStyle::Responses:
      return json::array(
          {{{"type", "input_text"}, {"text", text}}, {{"type", "input_image"}, {"image_url", data_url}}});
    case ProviderWireStyle::ChatCompletions:
      break;
  }
  return json::array(
      {{{"type", "text"}, {"text", text}}, {{"type", "image_url"}, {"image_url", {{"url", data_url}}}}});
}

// The arguments text of a call: empty when the input cannot be written.
std::string arguments_text(const json& input) { return vorlith_core::json::dump_compact_strict(input).value_or(""); }

void add_reasoning(json& message, const std::optional<std::string>& reasoning, ProviderWireStyle style) {
  if (style == ProviderWireStyle::ChatCompletions && reasoning && !reasoning->empty())
    message["reasoning_content"] = *reasoning;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Appends `name` to the schema's "required" array unless it is there;
// false when there is no such array.
bool require(json& schema, std::string_view name) {
  auto it = schema.find("required");
  if (it == schema.end() || !it->is_array()) return false;
  if (std::find(it->begin(), it->end(), json(name)) == it->end()) it->push_back(name);
  return true;
}

}  // namespace

std::vector<json> render_history(std::span<const vorlith_core::types::ChatMessage> messages,
                                 const vorlith_core::types::ChatImage* image, ProviderWireStyle style) {
  std::vector<json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
  if (image != nullptr) {
    for (std::size_t i = messages.size(); i-- > 0;) {
      if (messages[i].role != "user") continue;
      out[i]["content"] = image_content(messages[i].content, *image, style);
      break;
    }
  }
  return out;
}

json render_assistant_message(std::string_view text, const std::optional<std::string>& reasoning,
                              ProviderWireStyle style) {
  json message{{"role", "assistant"}, {"content", text}};
  add_reasoning(message, reasoning, style);
  return message;
}

void append_round_messages(std::string_view text, const std::optional<std::string>& reasoning,
                           std::span<const vorlith_providers::ToolCall> calls, std::span<const ToolResultPair> results,
                           ProviderWireStyle style, std::vector<json>& transcript, std::vector<SeqRange>& ranges) {
  const std::size_t before = transcript.size();
  switch (style) {
    case ProviderWireStyle::Anthropic: {
      json blocks = json::array();
      if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
      for (const auto& call : calls)
        blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}});
      transcript.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
      json outcomes = json::array();
      for (const auto& [result, call] : results)
        outcomes.push_back({{"type", "tool_result"},
                            {"tool_use_id", result.call_id},
                            {"content", result.content},
                            {"is_error", result.is_error}});
      transcript.push_back({{"role", "user"}, {"content", std::move(outcomes)}});
      break;
    }
    case ProviderWireStyle::Responses:
      for (const auto& [result, call] : results) {
        transcript.push_back({{"type", "function_call"},
                              {"call_id", call.id},
                              {"name", call.name},
                              {"arguments", arguments_text(call.input)}});
        transcript.push_back({{"type", "function_call_output"}, {"call_id", call.id}, {"output", result.content}});
      }
      break;
    case ProviderWireStyle::ChatCompletions: {
      json tool_calls = json::array();
      for (const auto& call : calls)
        tool_calls.push_back({{"id", call.id},
                              {"type", "function"},
                              {"function", {{"name", call.name}, {"arguments", arguments_text(call.input)}}}});
      json assistant{{"role", "assistant"},
                     {"content", text.empty() ? json(nullptr) : json(text)},
                     {"tool_calls", std::move(tool_calls)}};
      add_reasoning(assistant, reasoning, style);
      transcript.push_back(std::move(assistant));
      for (const auto& [result, call] : results)
        transcript.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", result.content}});
      break;
    }
  }
  ranges.resize(ranges.size() + (transcript.size() - before));
}

void append_steering_messages(std::span<const runtime::SteerItem> items, std::vector<json>& transcript,
                              std::vector<SeqRange>& ranges) {
  for (const auto& item : items) {
    transcript.push_back({{"role", "user"}, {"content", item.text}});
    ranges.push_back({true, item.seq, item.seq});
  }
}

std::optional<std::string> tool_definition_name(const json& definition) {
  if (const json* name = member(definition, "name"); name && name->is_string()) return name->get<std::string>();
  if (const json* function = member(definition, "function")) {
    if (const json* name = member(*function, "name"); name && name->is_string()) return name->get<std::string>();
  }
  return std::nullopt;
}

std::optional<json> narrow_tool_for_companion(const json& definition, const json& companion_request) {
  if (tool_definition_name(definition) != tools::catalogue::kForkExplore) return std::nullopt;
  const json* request_id = member(companion_request, "companion_request_id");
  const json* objective = member(companion_request, "objective");
  const json* stages = member(companion_request, "stages");
  if (!request_id || !request_id->is_string() || !objective || !objective->is_string() || !stages ||
      !stages->is_array() || stages->empty() || stages->size() > 5)
    return std::nullopt;
  const std::size_t n = stages->size();

  json narrowed = definition;
  json* schema = nullptr;
  if (auto it = narrowed.find("input_schema"); it != narrowed.end()) {
    schema = &*it;
  } else if (auto it = narrowed.find("parameters"); it != narrowed.end()) {
    schema = &*it;
  } else if (auto fn = narrowed.find("function"); fn != narrowed.end() && fn->is_object()) {
    if (auto it = fn->find("parameters"); it != fn->end()) schema = &*it;
  }
  if (schema == nullptr || !schema->is_object()) return std::nullopt;

  for (std::string_view name : {"prompt", "flow_contract", "approaches", "max_forks"}) {
    if (!require(*schema, name)) return std::nullopt;
  }
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object()) return std::nullopt;
  for (std::string_view name : {"prompt", "merge_strategy", "max_forks", "approaches"}) {
    auto it = props->find(name);
    if (it == props->end() || !it->is_object()) return std::nullopt;
  }
  (*props)["prompt"]["enum"] = json::array({*objective});
  (*props)["merge_strategy"]["enum"] = json::array({"consensus"});
  (*props)["max_forks"]["enum"] = json::array({n});
  (*props)["approaches"]["minItems"] = n;
  (*props)["approaches"]["maxItems"] = n;

  auto contract = props->find("flow_contract");
  if (contract == props->end() || !contract->is_object()) return std::nullopt;
  if (!require(*contract, "companion_request_id")) return std::nullopt;
  auto contract_props = contract->find("properties");
  if (contract_props == contract->end() || !contract_props->is_object()) return std::nullopt;
  (*contract_props)["companion_request_id"] = {{"type", "string"},
                                               {"enum", json::array({*request_id})},
                                               {"description", "Immutable phone companion request id."}};
  return narrowed;
}

std::vector<std::string> message_call_ids(const json& message) {
  std::vector<std::string> ids;
  if (!message.is_object()) return ids;
  auto string_member = [](const json& object, std::string_view key) -> const json* {
    const json* value = member(object, key);
    return value && value->is_string() ? value : nullptr;
  };
  if (const json* id = string_member(message, "call_id")) ids.push_back(id->get<std::string>());
  if (const json* id = string_member(message, "tool_call_id")) ids.push_back(id->get<std::string>());
  if (const json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      if (const json* id = string_member(call, "id")) ids.push_back(id->get<std::string>());
    }
  }
  if (const json* content = member(message, "content"); content && content->is_array()) {
    for (const auto& block : *content) {
      const json* type = string_member(block, "type");
      if (!type) continue;
      const json* id = nullptr;
      if (*type == "tool_use") id = string_member(block, "id");
      else if (*type == "tool_result") id = string_member(block, "tool_use_id");
      if (id) ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

}  // namespace vorlith_agent::runtime::agent_loop
