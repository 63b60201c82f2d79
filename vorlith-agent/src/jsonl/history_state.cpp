// The transcript state of JSONL text already in memory, by the same record
// rules the incremental transcript readers apply.
#include <nlohmann/json.hpp>

#include "vorlith_agent/history.hpp"

namespace vorlith_agent::history {

jsonl::TranscriptState transcript_state_of_text(std::string_view text, jsonl::AgentKind kind) {
  jsonl::TranscriptScanState scan;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded()) continue;
    std::string_view type;
    if (record.is_object()) {
      if (auto t = record.find("type"); t != record.end() && t->is_string()) type = t->get_ref<const std::string&>();
    }
    jsonl::apply_transcript_record(type, record, scan);
  }
  return {std::string(jsonl::derive_transcript_state(kind, scan)), scan.has_typed_records};
}

}  // namespace vorlith_agent::history
