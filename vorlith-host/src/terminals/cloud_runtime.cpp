#include "terminals/cloud_runtime.hpp"

#include <chrono>

#include "vorlith_cloud_sandbox/pty_session.hpp"

namespace vorlith_host::router {

std::shared_ptr<vorlith_terminal::CloudPtyRuntime> cloud_pty_runtime() {
  return vorlith_cloud_sandbox::cloud_pty::start_cloud_pty_runtime();
}

void await_cloud_terminals_released() {
  // Long enough for a SendSignal, short enough not to hold a closing host.
  (void)vorlith_cloud_sandbox::cloud_pty::wait_cloud_pty_sessions_ended(std::chrono::milliseconds(3000));
}

}  // namespace vorlith_host::router
