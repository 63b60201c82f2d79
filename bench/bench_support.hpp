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

// The medians of two sides timed in turn, ours and the baseline it is held
// against.
struct Sides {
  double ours = 0;
  double baseline = 0;
};

// Runs each side `warmups` times untimed, then `rounds` times alternately,
// each side first in every other round, so a drift of the machine's speed
// touches both alike.
template <class Ours, class Baseline>
Sides alternate(int rounds, Ours&& ours, Baseline&& baseline, int warmups = 1) {
  for (int i = 0; i < warmups; ++i) ours(), baseline();
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      a.push_back(ours());
      b.push_back(baseline());
    } else {
      b.push_back(baseline());
      a.push_back(ours());
    }
  }
  return {median(a), median(b)};
}

}  // namespace bench_support
