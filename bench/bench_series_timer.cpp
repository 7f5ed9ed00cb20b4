// Punctuality of the series timer: a series of 50 runs at 40 ms whose
// action only notes the monotonic time of each run. Each run is compared
// with the ideal schedule anchored at the first run (first + i * 40 ms).
//
// Output: Google Benchmark's table, then
//   RESULT series_timer pictures=50 interval_ms=40 mean_dev_ms=<mean of |dev|>
//     worst_dev_ms=<max |dev|> worst_late_ms=<max dev> earliest_ms=<min dev>
//     drift_ms=<least-squares trend of the deviations over the series>
//     start_ms=<first run - start call>
// all on one line; with repetitions, the worst figures over all of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "timer_snatch_object.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPictures = 50;
constexpr std::uint32_t kIntervalMs = 40;

struct Record {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<Clock::time_point> runs;
  bool finished = false;
};

// A picture that takes no time: the run's timestamp is all it keeps.
class StampAction {
 public:
  explicit StampAction(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
  unsigned long init() { return 0; }
  unsigned long action() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_record->mutex);
    m_record->runs.push_back(now);
    return 0;
  }
  void release() const {}
  unsigned long getChannelID() const { return 1; }

 private:
  std::shared_ptr<Record> m_record;
};

// The series' end reaches the bench through the notification callback,
// which carries no user value.
Record* g_current = nullptr;
void onRunInfo(std::uint32_t, std::uint32_t code, QvUserValue) {
  if (code != 20 || g_current == nullptr) return;
  std::lock_guard<std::mutex> lock(g_current->mutex);
  g_current->finished = true;
  g_current->done.notify_all();
}

struct Figures {
  double meanDev = 0, worstDev = 0, worstLate = 0, earliest = 0, drift = 0, start = 0;
  bool valid = false;
};
Figures g_worst;
int g_repetitions = 0;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_Series(benchmark::State& state) {
  for (auto _ : state) {
    auto record = std::make_shared<Record>();
    record->runs.reserve(kPictures);
    g_current = record.get();
    CTimerSnatchObject<StampAction> series(StampAction(record), kIntervalMs, kPictures, &onRunInfo);
    const Clock::time_point start = Clock::now();
    if (series.initProcData() != 0) {
      state.SkipWithError("the series did not start");
      return;
    }
    {
      std::unique_lock<std::mutex> lock(record->mutex);
      const bool ok =
          record->done.wait_for(lock, std::chrono::seconds(30), [&] { return record->finished; });
      if (!ok || record->runs.size() != kPictures) {
        lock.unlock();
        series.releaseProcData();
        g_current = nullptr;
        state.SkipWithError("the series did not finish with 50 runs");
        return;
      }
    }
    series.releaseProcData();
    g_current = nullptr;

    Figures f;
    double sumAbs = 0;
    f.earliest = 1e9;
    f.worstLate = -1e9;
    const Clock::time_point first = record->runs.front();
    std::vector<double> devs(kPictures);
    double sumI = 0, sumD = 0;
    for (std::uint32_t i = 0; i < kPictures; ++i) {
      const Clock::time_point ideal = first + std::chrono::milliseconds(i * kIntervalMs);
      const double dev = millis(record->runs[i] - ideal);
      devs[i] = dev;
      sumI += i;
      sumD += dev;
      sumAbs += std::fabs(dev);
      f.worstDev = std::max(f.worstDev, std::fabs(dev));
      f.worstLate = std::max(f.worstLate, dev);
      f.earliest = std::min(f.earliest, dev);
    }
    f.meanDev = sumAbs / kPictures;
    // Drift is the trend of the deviations over the series (least-squares
    // slope times its length), so a late first picture, which shifts every
    // deviation alike, does not count as drift.
    const double meanI = sumI / kPictures, meanD = sumD / kPictures;
    double cov = 0, var = 0;
    for (std::uint32_t i = 0; i < kPictures; ++i) {
      cov += (i - meanI) * (devs[i] - meanD);
      var += (i - meanI) * (i - meanI);
    }
    f.drift = cov / var * (kPictures - 1);
    f.start = millis(first - start);
    f.valid = true;

    state.counters["mean_dev_ms"] = f.meanDev;
    state.counters["worst_dev_ms"] = f.worstDev;
    state.counters["worst_late_ms"] = f.worstLate;
    state.counters["earliest_ms"] = f.earliest;
    state.counters["drift_ms"] = f.drift;
    state.counters["start_ms"] = f.start;

    if (!g_worst.valid) {
      g_worst = f;
    } else {
      g_worst.meanDev = std::max(g_worst.meanDev, f.meanDev);
      g_worst.worstDev = std::max(g_worst.worstDev, f.worstDev);
      g_worst.worstLate = std::max(g_worst.worstLate, f.worstLate);
      g_worst.earliest = std::min(g_worst.earliest, f.earliest);
      if (std::fabs(f.drift) > std::fabs(g_worst.drift)) g_worst.drift = f.drift;
      g_worst.start = std::max(g_worst.start, f.start);
    }
    ++g_repetitions;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("series_50_x_40ms", BM_Series)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_worst.valid) {
    std::fprintf(stderr, "series_timer: no valid figures\n");
    return 1;
  }
  std::printf(
      "RESULT series_timer pictures=%u interval_ms=%u runs=%d mean_dev_ms=%.3f worst_dev_ms=%.3f "
      "worst_late_ms=%.3f earliest_ms=%.3f drift_ms=%.3f start_ms=%.3f\n",
      static_cast<unsigned>(kPictures), static_cast<unsigned>(kIntervalMs), g_repetitions,
      g_worst.meanDev, g_worst.worstDev, g_worst.worstLate, g_worst.earliest, g_worst.drift,
      g_worst.start);
  return 0;
}
