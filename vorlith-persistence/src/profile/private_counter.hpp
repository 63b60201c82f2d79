#pragma once
#include <atomic>
#include <cstdint>

namespace vorlith_persistence::profile::detail {

// The process-wide counter of private temporary names: every attempt of
// every private write takes the next value; never reset.
std::atomic<std::uint64_t>& private_temporary_counter();

}  // namespace vorlith_persistence::profile::detail
