#include "platform/heap.hpp"

#include <malloc.h>

namespace vorlith_platform {

namespace {
// A few large requests' worth, per heap: enough that a burst of big frames
// reuses its pages, small enough that an idle host holds little.
constexpr int kTrimThreshold = 4 * 1024 * 1024;
// Setting the trim threshold freezes the allocator's adaptive choice of
// when to map blocks on their own, so that choice is fixed here as well:
// blocks up to 1 MiB come from the heap and are reused.
constexpr int kMapThreshold = 1024 * 1024;
}  // namespace

void keep_freed_heap_for_reuse() {
  // Under a sanitizer's allocator these settings do nothing, which is fine.
  (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace vorlith_platform
