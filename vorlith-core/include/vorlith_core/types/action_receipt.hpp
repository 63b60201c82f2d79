#pragma once
// The front end's report on a terminal action of the agent: whether it ran,
// whether its input reached the terminal, whether the expected postcondition
// was seen, and the canvas as it looked afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_core::types {

struct ActionReceiptTarget {
  std::string tile_id;
  std::optional<std::string> target_generation;
  std::optional<std::string> result_generation;

  bool operator==(const ActionReceiptTarget&) const = default;

  static const auto& record_description() {
    using R = ActionReceiptTarget;
    static const auto d = record::describe<R>(
        "ActionReceiptTarget", record::UnknownKeys::Skip, record::field("tile_id", &R::tile_id),
        record::defaulted("target_generation", &R::target_generation),
        record::defaulted("result_generation", &R::result_generation));
    return d;
  }
};

struct TerminalActionReceipt {
  std::string action_id;
  std::string status;
  std::string delivery;
  std::string postcondition;
  std::optional<std::string> tile_id;
  // Terminal generation tokens before and after the action; opaque.
  std::optional<std::string> target_generation;
  std::optional<std::string> result_generation;
  std::vector<ActionReceiptTarget> targets;
  std::optional<std::string> effect;
  std::optional<std::string> completion_scope;
  // Action-specific data; a JSON null cannot be told from absence.
  std::optional<nlohmann::json> result;
  std::optional<WorkspaceSnapshot> workspace;
  std::uint64_t observed_at_ms = 0;
  std::optional<std::string> error;

  bool operator==(const TerminalActionReceipt&) const = default;

  // Exactly one receipt; only whitespace may surround it.
  static json::Result<TerminalActionReceipt> from_json_text(std::string_view text);
  static json::Result<TerminalActionReceipt> from_value(const nlohmann::json& value);
  // Compact, in declared order; `result` and `workspace` only when present.
  std::string to_json_text() const;

  // The optional fields before `observed_at_ms` may be left off the end of
  // the array form, but the array still needs `observed_at_ms`, so it holds
  // 13 or 14 elements. `targets` defaults only when missing: null is refused.
  static const auto& record_description() {
    using R = TerminalActionReceipt;
    static const auto d = record::describe<R>(
        "TerminalActionReceipt", record::UnknownKeys::Skip, record::field("action_id", &R::action_id),
        record::field("status", &R::status), record::field("delivery", &R::delivery),
        record::field("postcondition", &R::postcondition), record::defaulted("tile_id", &R::tile_id),
        record::defaulted("target_generation", &R::target_generation),
        record::defaulted("result_generation", &R::result_generation), record::defaulted("targets", &R::targets),
        record::defaulted("effect", &R::effect), record::defaulted("completion_scope", &R::completion_scope),
        record::omit_if_absent(record::defaulted("result", &R::result)),
        record::omit_if_absent(record::defaulted("workspace", &R::workspace)),
        record::field("observed_at_ms", &R::observed_at_ms), record::defaulted("error", &R::error));
    return d;
  }
};

// Refreshes the agent turn's picture of the canvas from a receipt's text:
// when the text reads as a receipt carrying a workspace, that snapshot
// replaces `current` (or fills it when empty). Unreadable text, and a receipt
// without a workspace, leave `current` as it was; the reading error is of no
// use to the turn and is dropped.
void parse_terminal_action_receipt(std::string_view text, std::optional<WorkspaceSnapshot>& current);

}  // namespace vorlith_core::types
