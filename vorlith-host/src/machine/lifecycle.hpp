#pragma once
// The native execution service as the router's stop paths see it.
#include <optional>

#include "host/subsystem.hpp"
#include "machine/native_execution.hpp"

namespace vorlith_host::router {

// "native_execution": "shutdown" asks the service to shut down without
// waiting; "await_exit" waits within the row's bound until it has exited.
// Nothing to do for a profile that has no service.
Subsystem native_execution_subsystem(std::optional<machine::NativeExecutionHandle>& service);

}  // namespace vorlith_host::router
