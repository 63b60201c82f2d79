#include "vorlith_build/seams.hpp"
#include "terminals/cloud_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "vorlith_cloud_sandbox/cloud_pty.hpp"
#include "vorlith_cloud_sandbox/pty_session.hpp"

namespace vorlith_host::router {

namespace {
// How much longer than their own limits envd calls may take (test builds).
std::atomic<int> g_envd_time_scale{1};
}  // namespace

std::shared_ptr<vorlith_terminal::CloudPtyRuntime> cloud_pty_runtime() {
#ifdef VORLITH_TEST_SEAMS
  // End-to-end tests on a loaded machine widen the envd calls' limits.
  if (const char* scale = std::getenv("VORLITH_TEST_ENVD_TIMEOUT_SCALE")) {
    g_envd_time_scale.store(std::max(1, std::atoi(scale)));
    vorlith_cloud_sandbox::cloud_pty::test_seams::scale_envd_unary_timeouts(g_envd_time_scale.load());
  }
#endif
  return vorlith_cloud_sandbox::cloud_pty::start_cloud_pty_runtime();
}

void await_cloud_terminals_released() {
  // Long enough for a SendSignal, short enough not to hold a closing host.
  (void)vorlith_cloud_sandbox::cloud_pty::wait_cloud_pty_sessions_ended(std::chrono::milliseconds(3000) *
                                                                        g_envd_time_scale.load());
}

}  // namespace vorlith_host::router
