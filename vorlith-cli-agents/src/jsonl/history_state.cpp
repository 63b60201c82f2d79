// The transcript state of JSONL text already in memory, by the same record
// rules the incremental transcript readers apply.
#include <nlohmann/json.hpp>

#include "vorlith_cli_agents/history.hpp"

namespace vorlith_cli_agents::history {
namespace {

// The record on one line and its "type" member (empty when it has none);
// false when the line is not JSON.
bool parse_line(std::string_view line, nlohmann::json& record, std::string_view& type) {
  record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return false;
  type = {};
  if (record.is_object()) {
    if (auto t = record.find("type"); t != record.end() && t->is_string()) type = t->get_ref<const std::string&>();
  }
  return true;
}

// Every record in order: a Codex event's effect depends on the events
// before it.
jsonl::TranscriptScanState scan_forward(std::string_view text) {
  jsonl::TranscriptScanState scan;
  nlohmann::json record;
  std::string_view type;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || !parse_line(line, record, type)) continue;
    jsonl::apply_transcript_record(type, record, scan);
  }
  return scan;
}

// From the last record back, stopping at the one that decides. Claude's
// state word rests only on the record type and pending tool call that the
// last record of a known kind sets outright (never built up from earlier
// records), and the other kinds read here rest on no record at all, only on
// whether one is typed; so the lines before the deciding one need not be
// parsed. The watcher reads each admitted transcript's whole tail this way
// on every change, and only the end of it matters.
jsonl::TranscriptScanState scan_from_end(std::string_view text, bool needs_record) {
  jsonl::TranscriptScanState scan;
  nlohmann::json record;
  std::string_view type;
  while (!text.empty()) {
    auto nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    text.remove_suffix(nl == std::string_view::npos ? text.size() : text.size() - nl);
    if (line.empty() || !parse_line(line, record, type) || type.empty()) continue;
    scan.has_typed_records = true;
    if (!needs_record) break;
    jsonl::TranscriptScanState alone;
    jsonl::apply_transcript_record(type, record, alone);
    if (!alone.last_record_type.empty()) return alone;
  }
  return scan;
}

}  // namespace

jsonl::TranscriptState transcript_state_of_text(std::string_view text, jsonl::AgentKind kind) {
  using jsonl::AgentKind;
  jsonl::TranscriptScanState scan;
  switch (kind) {
    case AgentKind::Claude: scan = scan_from_end(text, true); break;
    case AgentKind::Amp:
    case AgentKind::OpenCode: scan = scan_from_end(text, false); break;
    case AgentKind::Codex:
    case AgentKind::Other: scan = scan_forward(text); break;
  }
  return {std::string(jsonl::derive_transcript_state(kind, scan)), scan.has_typed_records};
}

}  // namespace vorlith_cli_agents::history
