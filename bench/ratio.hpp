#pragma once
// Shared runner of the benchmarks: interleaved repetitions, and the median time
// of each benchmark by name so that a program can print ratios against a peer
// or a floor measured in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace korvan::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions where there are several, else the one run.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
        cpu_times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Iteration && !times_.count(r.run_name.function_name)) {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
        cpu_times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time per iteration of a benchmark, or 0 when it did not run.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  // CPU time per iteration, which a busy machine's waiting does not inflate.
  double cpu_time(const std::string& name) const {
    auto it = cpu_times_.find(name);
    return it == cpu_times_.end() ? 0.0 : it->second;
  }
  // a / b, or 0 when either did not run.
  double ratio(const std::string& a, const std::string& b) const {
    const double ta = time(a), tb = time(b);
    return ta > 0 && tb > 0 ? ta / tb : 0.0;
  }
  // The same in CPU time, for single-threaded work on a machine others load.
  double cpu_ratio(const std::string& a, const std::string& b) const {
    const double ta = cpu_time(a), tb = cpu_time(b);
    return ta > 0 && tb > 0 ? ta / tb : 0.0;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_times_;
};

// Runs the registered benchmarks with `repetitions` interleaved repetitions
// (unless the command line says otherwise) and returns their times.
inline RatioReporter run_benchmarks(int argc, char** argv, int repetitions) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string inter = "--benchmark_enable_random_interleaving=true";
  std::string aggr = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {reps.data(), inter.data(), aggr.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return reporter;
}

}  // namespace korvan::bench
