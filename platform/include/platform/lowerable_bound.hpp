#pragma once
// A product's count bound that a test build's tests may lower.
#include "vorlith_build/seams.hpp"
#include <cstdint>
#ifdef VORLITH_TEST_SEAMS
#include <atomic>
#endif

namespace vorlith_platform {

// A test of what happens at a bound sets it low, so that it reaches the
// bound with a thousand entries where the product's needs hundreds of
// thousands; zero restores the product's value. Other builds always answer
// the product's value.
class LowerableBound {
 public:
  explicit constexpr LowerableBound(std::uint64_t product) : product_(product) {}

  std::uint64_t get() const {
#ifdef VORLITH_TEST_SEAMS
    if (const auto set = set_.load(std::memory_order_relaxed); set > 0) return set;
#endif
    return product_;
  }

#ifdef VORLITH_TEST_SEAMS
  void set(std::uint64_t value) { set_.store(value, std::memory_order_relaxed); }
#endif

 private:
  std::uint64_t product_;
#ifdef VORLITH_TEST_SEAMS
  std::atomic<std::uint64_t> set_{0};
#endif
};

}  // namespace vorlith_platform
