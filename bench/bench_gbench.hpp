#pragma once
// Google Benchmark programs report like every other driver: the library's
// own table goes to standard error, and each measurement is then printed as
// one result line, held to its target, from the times the runs collected.
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace bench_support {

// The table as Google Benchmark prints it, on standard error, keeping each
// run's time per iteration in seconds by its name ("BM_X/1").
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() {
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) fail(run.benchmark_name() + ": " + run.error_message);
      if (run.iterations > 0)
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  // The time per iteration of run `name` in seconds; a run that was not
  // made (filtered out, or never reached) ends the program.
  double seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    if (it == seconds_.end()) fail("no run of " + name);
    return it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Runs the registered benchmarks with `argv`'s options into `reporter`;
// false on an option the library does not know.
inline bool run_registered(int argc, char** argv, CollectingReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace bench_support
