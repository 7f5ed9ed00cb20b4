// What the suite's Google Benchmark programs share: reading back the best
// repetition of each benchmark, and interleaving repetitions.
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace qvbench {

// Hands the "best" aggregate of each benchmark to take(): on a machine that
// also runs other work, the least disturbed repetition is the one that
// shows what the code allows. Remembers whether any run failed.
class BestRunCollector : public benchmark::ConsoleReporter {
 public:
  BestRunCollector() : ConsoleReporter(OO_Tabular) {}  // no colours: the output is read back
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "best") continue;
      if (r.error_occurred) {
        failed = true;
        continue;
      }
      take(r);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed = false;

 protected:
  virtual void take(const Run& best) = 0;
};

// What "best" means for a benchmark's repetitions: the lowest time, or the
// highest rate (when a counter such as items_per_second is read).
enum class Best { Lowest, Highest };

// Adds the "best" aggregate that BestRunCollector reads, and reports only
// the aggregates.
inline benchmark::internal::Benchmark* reportBest(benchmark::internal::Benchmark* b, Best best) {
  benchmark::StatisticsFunc* const pick =
      best == Best::Lowest
          ? [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
          : [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  return b->ComputeStatistics("best", pick)->ReportAggregatesOnly(true);
}

// argv with random interleaving of repetitions switched on, so that a slow
// spell of the machine spreads over all cases instead of hitting one.
inline std::vector<char*> withInterleaving(int argc, char** argv) {
  static char flag[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, flag);
  args.push_back(nullptr);
  return args;
}

}  // namespace qvbench

#endif  // BENCH_COMMON_H
