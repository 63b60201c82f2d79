#pragma once
// What the provider tests share: the process's captured log and readable
// failure output for the providers' answers.
#include <ostream>

#include "vorlith_core/json.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_providers::testing {
using vorlith_testkit::captured_log;
using vorlith_testkit::CapturedLog;
using vorlith_testkit::LogLine;
}  // namespace vorlith_providers::testing

namespace vorlith_providers {

inline void PrintTo(const ModelResponse& response, std::ostream* os) {
  *os << "{text: \"" << response.text << "\", calls: [";
  for (const auto& call : response.tool_calls) {
    *os << "{" << call.id << ", " << call.name << ", " << vorlith_core::json::dump_compact(call.input) << "}";
  }
  *os << "], reasoning: " << response.reasoning_content.value_or("<none>")
      << ", stop: " << response.stop_reason.variant_name() << "}";
}

inline void PrintTo(const ProviderError& error, std::ostream* os) { *os << error.display(); }

}  // namespace vorlith_providers
