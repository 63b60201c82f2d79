#pragma once
#include <atomic>
#include <cstdint>

namespace vorlith_persistence::profile::detail {

// The process-wide counter of workspace publish temporaries: one relaxed
// increment per name tried; never reset.
std::atomic<std::uint64_t>& publish_counter();

}  // namespace vorlith_persistence::profile::detail
