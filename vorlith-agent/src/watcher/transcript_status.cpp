// The state words the watcher reports. The transcript readers shared with
// the delegation tools will answer these; until then the watcher keeps its
// own copy of their record rules here, and only here.
#include <nlohmann/json.hpp>

#include "vorlith_agent/agent_watch.hpp"
#include "watcher/thread_documents.hpp"

namespace vorlith_agent::watcher {
namespace {

using nlohmann::json;

struct ScanState {
  std::string last_record_type;
  std::string last_event;
  bool tool_use_pending = false;
  bool has_typed_records = false;
};

bool is_turn_start(std::string_view e) { return e == "task_started" || e == "turn_started" || e == "user_message"; }
bool is_turn_boundary(std::string_view e) {
  return is_turn_start(e) || e == "task_complete" || e == "turn_complete" || e == "turn_aborted" || e == "error";
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool string_member_is(const json& object, const char* key, std::string_view value) {
  const json* m = member(object, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == value;
}

void apply_record(const std::string& type, const json& record, ScanState& s) {
  if (type.empty()) return;
  s.has_typed_records = true;
  if (type == "user" || type == "progress") {
    s.last_record_type = type;
    s.tool_use_pending = false;
  } else if (type == "summary" || type == "file-history-snapshot") {
    s.last_record_type = "idle-marker";
    s.tool_use_pending = false;
  } else if (type == "assistant") {
    s.last_record_type = "assistant";
    s.tool_use_pending = false;
    const json* message = member(record, "message");
    const json* content = message ? member(*message, "content") : nullptr;
    if (content && content->is_array())
      for (const auto& part : *content)
        if (string_member_is(part, "type", "tool_use")) s.tool_use_pending = true;
  } else if (type == "event_msg" || type == "response_item") {
    const json* payload = member(record, "payload");
    const json* kind = payload ? member(*payload, "type") : nullptr;
    if (!kind || !kind->is_string()) return;
    const std::string& name = kind->get_ref<const std::string&>();
    if (type == "event_msg") {
      if (!is_turn_start(s.last_event) || is_turn_boundary(name)) s.last_event = name;
    } else if ((name == "message" && string_member_is(*payload, "phase", "final_answer")) ||
               !is_turn_start(s.last_event)) {
      s.last_event = "ri_" + name;
    }
    s.last_record_type = type;
  }
}

std::string derive(std::uint8_t kind, const ScanState& s) {
  if (kind == kAmp || kind == kOpenCode) return "idle";
  if (kind == kClaude) {
    if (s.last_record_type == "user" || s.last_record_type == "progress") return "working";
    if (s.last_record_type == "assistant") return s.tool_use_pending ? "working" : "stopped";
    return "idle";
  }
  const std::string& e = s.last_event;
  if (e == "error" || e == "turn_aborted") return "failed";
  if (e == "task_started" || e == "turn_started" || e == "user_message" || e == "agent_message") return "working";
  if (e == "task_complete" || e == "turn_complete") return "completed";
  if (e == "ri_message") return "stopped";
  if (e == "ri_reasoning" || e == "ri_function_call" || e == "ri_function_call_output") return "working";
  return "idle";
}

}  // namespace

TextStatus transcript_status_of_text(std::string_view text, std::uint8_t kind) {
  ScanState state;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    json record = json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    const json* type = member(record, "type");
    apply_record(type && type->is_string() ? type->get<std::string>() : std::string(), record, state);
  }
  return {derive(kind, state), state.has_typed_records};
}

std::string amp_thread_status(const json& document) {
  const json* messages = member(document, "messages");
  if (!messages || !messages->is_array() || messages->empty()) return "idle";
  const json& last = messages->back();
  const json* role = member(last, "role");
  if (!role || !role->is_string()) return "idle";
  const std::string& who = role->get_ref<const std::string&>();
  if (who == "user") return "working";
  if (who != "assistant") return "idle";
  const json* state = member(last, "state");
  const json* type = state ? member(*state, "type") : nullptr;
  if (!type || !type->is_string()) return "working";
  const std::string& t = type->get_ref<const std::string&>();
  if (t.empty() || t == "streaming") return "working";
  if (t == "complete") return string_member_is(*state, "stopReason", "tool_use") ? "working" : "completed";
  if (t == "error" || t == "failed" || t == "aborted" || t == "errored" || t == "cancelled" || t == "interrupted")
    return "failed";
  return "idle";
}

std::optional<std::string> amp_tree_directory(const json& document) {
  const json* env = member(document, "env");
  const json* initial = env ? member(*env, "initial") : nullptr;
  const json* trees = initial ? member(*initial, "trees") : nullptr;
  if (!trees || !trees->is_array() || trees->empty()) return std::nullopt;
  const json* uri = member(trees->front(), "uri");
  if (!uri || !uri->is_string()) return std::nullopt;
  std::string_view text = uri->get_ref<const std::string&>();
  if (!text.starts_with("file://")) return std::nullopt;
  return std::string(text.substr(7));
}

}  // namespace vorlith_agent::watcher
