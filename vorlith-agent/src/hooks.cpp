#include "vorlith_agent/hooks.hpp"

namespace vorlith_agent::hooks {

PreHookOutcome run_pre_tool_hooks(std::string_view, const nlohmann::json&) { return PreHookOutcome::allow(); }

void run_post_tool_hooks(std::string_view, const nlohmann::json&, std::string_view, bool) {}

#ifdef VORLITH_TEST_SEAMS
void reset_for_tests() {}
#endif

}  // namespace vorlith_agent::hooks
