#pragma once
// How the tool loop treats a call, by the tool's name alone. This answers a
// different question from the tool's capability and disagrees with it for
// several tools (get_workspace_context is a Read tool that counts as an
// action, for one).
#include <string_view>

namespace vorlith_agent::tools {

struct ToolClass {
  // Waits for or samples the progress of a terminal or an agent: a round of
  // only such calls does not use up the turn's round budget.
  bool poll = false;
  // Acts on the canvas, a terminal, another agent or a durable run: its
  // result is never spilled to a result file.
  bool action = false;
  // Changes nothing: such calls are queued in a batch of their own.
  bool read_only = false;
  bool operator==(const ToolClass&) const = default;
};

// The class of the tool named exactly `name` (byte for byte). Every other
// name, the empty one included, is read_only. Allocates nothing.
ToolClass classify_tool(std::string_view name) noexcept;

}  // namespace vorlith_agent::tools
