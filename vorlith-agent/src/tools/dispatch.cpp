#include "vorlith_agent/tools/dispatch.hpp"

#include <algorithm>

namespace vorlith_agent::tools {
namespace {

// One row per handler. The terminal, canvas, memory, persona, session
// recall, routing, run task, delegation and discovery handlers join as
// their own rows; until then their names answer "Unknown tool".
constexpr DispatchRow kTable[] = {
    {{}, nullptr},
};

}  // namespace

std::span<const DispatchRow> dispatch_table() noexcept {
  return std::span<const DispatchRow>(kTable).first(0);
}

ToolHandler find_handler(std::string_view name) noexcept {
  for (const auto& row : dispatch_table())
    if (std::find(row.names.begin(), row.names.end(), name) != row.names.end() && !name.empty()) return row.handler;
  return nullptr;
}

}  // namespace vorlith_agent::tools
