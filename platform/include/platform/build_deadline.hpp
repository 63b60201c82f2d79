#pragma once
// Product deadlines as this build applies them.
#include "vorlith_build/seams.hpp"
#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace vorlith_platform {

// The bounds on a launch gate's hand-shake or an outside program's run are
// meant for a responsive desktop. Test builds run hundreds of hosts,
// terminals and programs at once under sanitizers on busy machines, where
// such a bound ends work that would have finished and fails tests about
// something else. There a deadline is at least two minutes, unless its
// variable gives the milliseconds to use: the tests of that deadline itself
// set it to the product's value. Other builds keep the product's value.
inline std::chrono::milliseconds build_deadline(std::chrono::milliseconds product,
                                                [[maybe_unused]] const char* test_variable) {
#ifdef VORLITH_TEST_SEAMS
  if (const char* ms = std::getenv(test_variable)) return std::chrono::milliseconds(std::strtoull(ms, nullptr, 10));
  return std::max<std::chrono::milliseconds>(product, std::chrono::minutes(2));
#else
  return product;
#endif
}

}  // namespace vorlith_platform
