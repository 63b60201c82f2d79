#pragma once
// Small timing helpers the benchmark programs share.
#include <algorithm>
#include <chrono>
#include <vector>

namespace bench_support {

// The middle sample (the upper one of an even count); 0 without samples.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Milliseconds that `f` takes, on the steady clock.
template <class F>
double timed_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench_support
