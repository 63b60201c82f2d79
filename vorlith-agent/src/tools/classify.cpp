#include "vorlith_agent/tools/classify.hpp"

#include "tools/catalogue.hpp"

namespace vorlith_agent::tools {

ToolClass classify_tool(std::string_view name) noexcept {
  constexpr ToolClass kOutside{false, false, true};
  const catalogue::Entry* entry = catalogue::find(name);
  return entry ? entry->tool_class : kOutside;
}

}  // namespace vorlith_agent::tools
