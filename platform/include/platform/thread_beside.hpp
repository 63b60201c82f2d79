#pragma once
// Starting a thread that the caller is about to wait for, or to leave its
// processor to, on the caller's own processor.
#include <expected>
#include <functional>
#include <string>
#include <system_error>

#include "platform/thread.hpp"

namespace vorlith_platform {

// As spawn_named_thread, for a thread the caller is about to wait for (or to
// leave the processor to): the thread is started on the caller's processor
// and may run anywhere the caller may once it has begun. Left to itself the
// scheduler puts a new thread on another processor, where on a busy machine
// it waits for that processor's running task, and on a virtual machine an
// idle one has to be woken first: milliseconds per thread, where a handover
// on one processor costs microseconds. Where the caller's processor cannot
// be told, the thread starts where spawn_named_thread's would.
std::expected<ThreadHandle, std::error_code> spawn_named_thread_beside_caller(std::string name,
                                                                              std::function<void()> body,
                                                                              PanicHandler on_panic = {});

}  // namespace vorlith_platform
