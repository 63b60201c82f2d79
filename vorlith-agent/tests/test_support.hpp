#pragma once
// What the agent's tests share: the process's captured log.
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_agent::testing {
using vorlith_testkit::captured_log;
using vorlith_testkit::CapturedLog;
using vorlith_testkit::LogLine;
}  // namespace vorlith_agent::testing
