#pragma once
// The guide every chat turn's system prompt carries after the persona's
// own opening: how delegated work, Flow requests, desktop actions and the
// memory tools are meant to be used.
#include <string_view>

namespace vorlith_agent::chat {

extern const std::string_view kOrchestrationGuide;

}  // namespace vorlith_agent::chat
