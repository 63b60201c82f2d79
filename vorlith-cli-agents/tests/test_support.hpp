#pragma once
// What the outside agents' tests share: the process's captured log.
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_cli_agents::testing {
using vorlith_testkit::captured_log;
using vorlith_testkit::CapturedLog;
using vorlith_testkit::LogLine;
}  // namespace vorlith_cli_agents::testing
