// Registry cost against its size: the host creates the four roles of one
// port and deletes them again while 16, resp. 4096, other ports hold all
// four roles. The port cycled sits in the middle of the others' numbers, so
// every lookup walks the map as deep as it goes. Each size's figure is the
// fastest of seven interleaved repetitions: other work on the machine
// evicts the large map from the caches at random, which says nothing of
// the registry.
//
// Output: Google Benchmark's table, then
//   RESULT registry small=16 large=4096 small_ns=<ns> large_ns=<ns> ratio=<large/small>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

#include "bench_common.h"
#include "qv_test_support.h"

namespace {

constexpr std::int64_t kSmall = 16;
constexpr std::int64_t kLarge = 4096;

qvtest::PluginModule* g_module = nullptr;
std::vector<std::uint32_t> g_alive;  // even numbers 2, 4, ...; the cycled port is odd

bool createRoles(std::uint32_t port) {
  static const std::string kName = "orva";
  qvtest::PluginModule& m = *g_module;
  return m.createSourceFilter(port, kName) != nullptr &&
         m.createSplitterFilter(port, kName) != nullptr &&
         m.createDecoderFilter(port, kName) != nullptr &&
         m.createRenderFilter(port, kName) != nullptr;
}

int deleteRoles(std::uint32_t port) {
  qvtest::PluginModule& m = *g_module;
  return m.deleteSourceFilter(port) + m.deleteSplitterFilter(port) + m.deleteDecoderFilter(port) +
         m.deleteRenderFilter(port);
}

// Grows or shrinks the set of other ports to `n`.
bool keepAlive(std::size_t n) {
  while (g_alive.size() > n) {
    if (deleteRoles(g_alive.back()) != 0) return false;
    g_alive.pop_back();
  }
  while (g_alive.size() < n) {
    const std::uint32_t port = 2 * static_cast<std::uint32_t>(g_alive.size() + 1);
    if (!createRoles(port)) return false;
    g_alive.push_back(port);
  }
  return true;
}

void BM_Registry(benchmark::State& state) {
  const std::size_t others = static_cast<std::size_t>(state.range(0));
  if (!keepAlive(others)) {
    state.SkipWithError("could not set up the other ports");
    return;
  }
  const std::uint32_t port = static_cast<std::uint32_t>(others) + 1;  // odd: between two others
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (!createRoles(port)) ++failures;
    if (deleteRoles(port) != 0) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  if (failures != 0) state.SkipWithError("a create or delete failed");
}

class Collector : public qvbench::BestRunCollector {
 public:
  std::map<std::int64_t, double> nanos;

 protected:
  void take(const Run& r) override {
    // Real time per cycle in ns; the run name ends with the port count.
    const double ns = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond   ? 1e3
                                                 : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                                          : 1.0);
    const std::string args = r.run_name.args;
    nanos[std::strtoll(args.c_str(), nullptr, 10)] = ns;
  }
};

// The repetitions of all runs are interleaved at random, so that a busy
// moment of the machine does not fall on one figure alone; flags given on
// the command line come later and win.
}  // namespace

int main(int argc, char** argv) {
  setenv("QV_MODULE_PATH", QV_BENCH_MODULE, 0);
  setenv("QV_TEST_ROOT", QV_BENCH_TEST_ROOT, 0);
  std::vector<char*> args = qvbench::withInterleaving(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  int status = 0;
  try {
    qvtest::PluginModule module;
    g_module = &module;
    qvbench::reportBest(benchmark::RegisterBenchmark("registry_cycle", BM_Registry)
                            ->Arg(kSmall)
                            ->Arg(kLarge)
                            ->UseRealTime()
                            ->Unit(benchmark::kNanosecond)
                            ->MinTime(0.1)
                            ->Repetitions(7),
                        qvbench::Best::Lowest);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    const bool ok = keepAlive(0);
    g_module = nullptr;

    auto small = collector.nanos.find(kSmall);
    auto large = collector.nanos.find(kLarge);
    if (!ok || collector.failed || small == collector.nanos.end() ||
        large == collector.nanos.end() || small->second <= 0) {
      std::fprintf(stderr, "registry: no valid figures\n");
      status = 1;
    } else {
      std::printf("RESULT registry small=%lld large=%lld small_ns=%.1f large_ns=%.1f ratio=%.3f\n",
                  static_cast<long long>(kSmall), static_cast<long long>(kLarge), small->second,
                  large->second, large->second / small->second);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registry: %s\n", e.what());
    status = 1;
  }
  return status;
}
