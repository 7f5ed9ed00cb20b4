// Many ports at once: T threads, each pushing packets into a stream port of
// its own through onceParse, as T host read threads do. The scripted
// playback library answers (journal off), so what is measured is the
// plug-in's per-packet path and whatever its ports share. For each T the
// aggregate packet rate (best of five interleaved repetitions) is set
// against T times the one-thread rate.
//
// Output: Google Benchmark's table, then one line per thread count:
//   RESULT many_ports threads=T rate=<packets/s> linear=<T x rate(1)> ratio=<rate/linear>
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench_common.h"
#include "qv_test_support.h"

namespace {

constexpr std::uint32_t kFirstPort = 100;
constexpr std::uint32_t kPacketBytes = 188 * 7;
constexpr std::uint32_t kStreamResult = 14607;  // onceParse's answer to a packet it took

// Filled before the benchmarks run; one port and one packet buffer per
// thread, as hosts have.
std::vector<CISplitterFilter*> g_splitters;
std::vector<std::vector<unsigned char>> g_packets;

void BM_ManyPorts(benchmark::State& state) {
  const std::size_t index = static_cast<std::size_t>(state.thread_index());
  CISplitterFilter* splitter = g_splitters[index];
  const CPacketData packet(g_packets[index].data(), kPacketBytes);
  std::int32_t out = 0;
  std::int64_t refused = 0;
  for (auto _ : state) {
    if (splitter->onceParse(packet, &out, 0) != kStreamResult) ++refused;
  }
  state.SetItemsProcessed(state.iterations());
  if (refused != 0) state.SkipWithError("onceParse refused packets");
}

// The best rate of each thread count.
class Collector : public qvbench::BestRunCollector {
 public:
  std::map<std::int64_t, double> rates;

 protected:
  void take(const Run& r) override {
    auto it = r.counters.find("items_per_second");
    if (it != r.counters.end()) rates[r.threads] = it->second.value;
  }
};

int usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return 1;
}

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

  const int cores = usableCores();
  std::vector<int> counts;
  for (int t = 1; t < cores; t *= 2) counts.push_back(t);
  counts.push_back(cores);

  int status = 0;
  try {
    qvtest::Scripted scripted;
    scripted.setJournalEnabled(false);
    qvtest::PluginModule module;
    std::vector<std::unique_ptr<qvtest::Port>> ports;  // released before the module goes
    // Every port is started by its first packet before the clock runs.
    for (int i = 0; i < cores; ++i) {
      ports.push_back(
          std::make_unique<qvtest::Port>(module, kFirstPort + static_cast<std::uint32_t>(i)));
      g_splitters.push_back(ports.back()->splitter);
      g_packets.emplace_back(kPacketBytes, static_cast<unsigned char>(0x47));
      std::int32_t out = 0;
      const CPacketData first(g_packets.back().data(), kPacketBytes);
      if (g_splitters.back()->onceParse(first, &out, 0) != kStreamResult) {
        throw std::runtime_error("a port did not start");
      }
    }
    const std::uint64_t bytesBefore = scripted.inputBytes();

    for (int t : counts) {
      qvbench::reportBest(benchmark::RegisterBenchmark("many_ports", BM_ManyPorts)
                              ->Threads(t)
                              ->UseRealTime()
                              ->MinTime(0.2)
                              ->Repetitions(5),
                          qvbench::Best::Highest);
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // The library must really have received the packets.
    if (scripted.inputBytes() == bytesBefore) {
      std::fprintf(stderr, "the library received no packet data\n");
      status = 1;
    }
    const auto one = collector.rates.find(1);
    if (collector.failed || one == collector.rates.end() || one->second <= 0) {
      std::fprintf(stderr, "many_ports: no valid one-thread figure\n");
      status = 1;
    } else {
      for (const auto& [threads, rate] : collector.rates) {
        const double linear = one->second * static_cast<double>(threads);
        std::printf("RESULT many_ports threads=%lld rate=%.0f linear=%.0f ratio=%.3f\n",
                    static_cast<long long>(threads), rate, linear, rate / linear);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "many_ports: %s\n", e.what());
    status = 1;
  }
  return status;
}
