#pragma once
// The run time the host's cloud terminals run on.
#include <memory>

#include "vorlith_terminal/authority.hpp"

namespace vorlith_host::router {

std::shared_ptr<vorlith_terminal::CloudPtyRuntime> cloud_pty_runtime();

// After the terminals were let go of: a bounded wait for the cloud
// terminals' tasks to stop their attach processes in the sandbox.
void await_cloud_terminals_released();

}  // namespace vorlith_host::router
