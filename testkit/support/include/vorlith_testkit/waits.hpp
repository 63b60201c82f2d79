#pragma once
// How long a test waits for something it expects to happen: an answer, an
// event, a line on standard error, a file, a process's exit. On a working
// machine such a wait ends the moment the thing happens, so a long bound
// costs nothing; it only has to outlast a machine busy with other builds
// and sanitizer-instrumented tests. A wait whose length is what a test
// checks (a deadline that must fire on time) keeps its own bound.
#include <chrono>
#include <thread>

namespace vorlith_testkit {

inline constexpr std::chrono::seconds kLongWait{60};

// Polls `holds` every 10 ms until it is true (true) or `limit` has passed
// (false): for a state nothing announces, such as a thread that has gone.
template <class Predicate>
bool wait_until(Predicate holds, std::chrono::milliseconds limit = kLongWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vorlith_testkit
