#pragma once
// How the process's allocator gives freed memory back to the kernel.

namespace vorlith_platform {

// Keeps freed heap memory for reuse instead of returning it to the kernel
// as soon as a request's buffers are freed. The allocator's defaults trim
// a thread's heap whenever more than 128 KiB at its top is free: a request
// carrying a large frame (a terminal's output, a long history) then pays
// for giving its pages back (a flush of every processor's address cache)
// and for faulting them in again on the next one. Called once, early,
// before threads start.
void keep_freed_heap_for_reuse();

}  // namespace vorlith_platform
