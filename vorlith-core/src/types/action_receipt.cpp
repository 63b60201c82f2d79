/*
 * Reads and writes terminal action receipts as JSON through the shared record helpers, and lets
 * the workspace in a receipt replace the caller's current snapshot.
 */
#include "vorlith_core/types/action_receipt.hpp"

#include <utility>

namespace vorlith_core::types {

json::Result<TerminalActionReceipt> TerminalActionReceipt::from_json_text(std::string_view text) {
  return record::from_text<TerminalActionReceipt>(text);
}

json::Result<TerminalActionReceipt> TerminalActionReceipt::from_value(const nlohmann::json& value) {
  return record::from_value<TerminalActionReceipt>(value);
}

std::string TerminalActionReceipt::to_json_text() const { return record::to_text(*this); }

void parse_terminal_action_receipt(std::string_view text, std::optional<WorkspaceSnapshot>& current) {
  auto receipt = TerminalActionReceipt::from_json_text(text);
  // Text that fails to parse, or a receipt without a workspace, leaves the caller's snapshot as it
  // was.
  if (!receipt || !receipt->workspace) return;
  current = std::move(*receipt->workspace);
}

}  // namespace vorlith_core::types
