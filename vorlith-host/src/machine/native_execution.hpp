#pragma once
// The router's names for its hold on the native execution service, which
// vorlith-machine owns: the handle the router keeps from the handshake to
// its stop, what backend workers call through, and one exchange.
#include "vorlith_machine/process_runtime/service_owner.hpp"

namespace vorlith_host::machine {

using vorlith_machine::process_runtime::CallError;
using vorlith_machine::process_runtime::CallOutcome;
using vorlith_machine::process_runtime::NativeExecutionHandle;
using vorlith_machine::process_runtime::Operation;
using vorlith_machine::process_runtime::call;
using vorlith_machine::process_runtime::call_coded;

}  // namespace vorlith_host::machine
