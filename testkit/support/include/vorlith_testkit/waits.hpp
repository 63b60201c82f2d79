#pragma once
// How long a test waits for something it expects to happen: an answer, an
// event, a line on standard error, a file, a process's exit. On a working
// machine such a wait ends the moment the thing happens, so a long bound
// costs nothing; it only has to outlast a machine busy with other builds
// and sanitizer-instrumented tests. A wait whose length is what a test
// checks (a deadline that must fire on time) keeps its own bound.
#include <chrono>

namespace vorlith_testkit {

inline constexpr std::chrono::seconds kLongWait{60};

}  // namespace vorlith_testkit
