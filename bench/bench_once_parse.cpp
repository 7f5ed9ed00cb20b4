// Cost of one stream packet through onceParse in steady state, against the
// floor the design asks for: the library's InputData through a function
// pointer, the two uncontended locks a packet takes (record, processor
// list) and, with one processor, the host action and its callback. Also
// counts heap allocations on the path, which must be none.
//
// Runs on the scripted library with its journal off, where InputData only
// adds the length to a counter.
//
// The ratio comes from a paired run after Google Benchmark's table: short
// batches of onceParse and of its floor alternate, pinned to one processor,
// and the ratio is the median of the per-pair ratios. Two figures taken
// seconds apart (the fastest repetition of each) were seen to differ by
// 20% on a busy machine: another process on the sibling hardware thread
// or a frequency change lands on one figure and not the other. A pair
// lies within some 100 us, so both halves see the same machine. The same
// run times the floor's parts (a lock pair, InputData through the pointer,
// the processor's action), so the table shows what the difference is made
// of. Prints "ratio 0 processors: X" and "ratio 1 processor: Y" last.
#include <ace/Thread_Mutex.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/orva_interface.h"
#include "host/qv_common.h"
#include "qv_test_support.h"

// Heap allocations while g_counting is on, from any code in the process
// (the module's operator new binds to this one).
namespace {
std::atomic<bool> g_counting{false};
std::atomic<unsigned long> g_allocations{0};

void* allocate(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const unsigned char kPacket[188] = {0x47, 0x40, 0x11, 0x10};

void ignoreOutput(std::uint32_t, const unsigned char*, std::uint32_t, std::uint32_t, std::int32_t,
                  std::int32_t) {}

// What the benchmarks run on, set up once by main.
struct Setup {
  std::unique_ptr<qvtest::Scripted> library;
  std::unique_ptr<qvtest::PluginModule> module;
  std::unique_ptr<qvtest::Port> ports[2];  // index: number of processors
  std::int32_t libraryPorts[2] = {0, 1};
  PFN_ORVA_FILTER_InputData inputData = nullptr;
};
Setup* g_setup = nullptr;

struct AllocationCount {
  explicit AllocationCount(benchmark::State& state) : m_state(state) {
    g_allocations.store(0);
    g_counting.store(true);
  }
  ~AllocationCount() {
    g_counting.store(false);
    const double packets = static_cast<double>(m_state.iterations());
    m_state.counters["allocs_per_packet"] =
        packets > 0 ? static_cast<double>(g_allocations.load()) / packets : 0;
  }
  benchmark::State& m_state;
};

void BM_OnceParse(benchmark::State& state) {
  CISplitterFilter* splitter = g_setup->ports[state.range(0)]->splitter;
  const CPacketData packet(kPacket, sizeof kPacket);
  std::int32_t out = 0;
  std::uint32_t result = 0;
  {
    AllocationCount count(state);
    for (auto _ : state) {
      result = splitter->onceParse(packet, &out, 0);
      benchmark::DoNotOptimize(result);
    }
  }
  if (result != 14607) state.SkipWithError("onceParse did not take the packet");
}

// The same work without the adapter around it, one packet per step().
class Floor {
 public:
  explicit Floor(int processors)
      : m_withProcessor(processors == 1),
        m_inputData(g_setup->inputData),
        m_port(g_setup->libraryPorts[processors]),
        m_action(2, &ignoreOutput, QV_MEDIA_DATA_RAW, "scripted", 0) {
    m_action.init();
  }
  ~Floor() { m_action.release(); }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  void step(const CPacketData& packet) {
    m_recordMutex.acquire();
    m_recordMutex.release();
    m_listMutex.acquire();
    if (m_withProcessor) benchmark::DoNotOptimize(m_action.action(packet));
    m_listMutex.release();
    benchmark::DoNotOptimize(m_inputData(m_port, packet.m_data, packet.m_length));
  }
  // The parts, one at a time.
  void lockPair() {
    m_recordMutex.acquire();
    m_recordMutex.release();
  }
  void input(const CPacketData& packet) {
    benchmark::DoNotOptimize(m_inputData(m_port, packet.m_data, packet.m_length));
  }
  void action(const CPacketData& packet) { benchmark::DoNotOptimize(m_action.action(packet)); }

 private:
  const bool m_withProcessor;
  const PFN_ORVA_FILTER_InputData m_inputData;
  const std::int32_t m_port;
  ACE_Thread_Mutex m_recordMutex;
  ACE_Thread_Mutex m_listMutex;
  COutputSourceDataAction m_action;
};

void BM_Floor(benchmark::State& state) {
  const CPacketData packet(kPacket, sizeof kPacket);
  Floor floor(static_cast<int>(state.range(0)));
  AllocationCount count(state);
  for (auto _ : state) floor.step(packet);
}

// The paired run: kBursts bursts of kPairs pairs of kBatch packets each,
// spread over a few seconds (the machine's slow spells last seconds).
constexpr int kBatch = 2000;
constexpr int kPairs = 60;
// Pairs first run and dropped: after a pause the caches and branch
// predictors hold other processes' state.
constexpr int kWarmUpPairs = 10;
constexpr int kBursts = 16;
constexpr int kPauseMs = 250;
// A burst counts as quiet when its floor ran within this factor of the
// fastest burst's floor.
constexpr double kQuiet = 1.1;

template <class Body>
double batchNs(Body&& body) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kBatch; ++i) body();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Per-batch figures, ns per packet, one entry per pair.
struct Pairs {
  std::vector<double> parse, floor, ratio, lockPair, input, action;
  void append(const Pairs& other) {
    for (auto [to, from] :
         {std::pair<std::vector<double>*, const std::vector<double>*>{&parse, &other.parse},
          {&floor, &other.floor},
          {&ratio, &other.ratio},
          {&lockPair, &other.lockPair},
          {&input, &other.input},
          {&action, &other.action}}) {
      to->insert(to->end(), from->begin(), from->end());
    }
  }
};

Pairs pairedBurst(int processors) {
  CISplitterFilter* splitter = g_setup->ports[processors]->splitter;
  const CPacketData packet(kPacket, sizeof kPacket);
  Floor floor(processors);
  std::int32_t out = 0;
  const auto parseOne = [&] { benchmark::DoNotOptimize(splitter->onceParse(packet, &out, 0)); };
  const auto floorOne = [&] { floor.step(packet); };
  Pairs p;
  for (int i = -kWarmUpPairs; i < kPairs; ++i) {
    // The order alternates: the second of two batches may gain from the first.
    double parse = 0;
    double floorNs = 0;
    if (i % 2 == 0) {
      parse = batchNs(parseOne);
      floorNs = batchNs(floorOne);
    } else {
      floorNs = batchNs(floorOne);
      parse = batchNs(parseOne);
    }
    const double lockPair = batchNs([&] { floor.lockPair(); });
    const double input = batchNs([&] { floor.input(packet); });
    const double action = processors == 1 ? batchNs([&] { floor.action(packet); }) : 0;
    if (i < 0) continue;
    p.parse.push_back(parse);
    p.floor.push_back(floorNs);
    p.ratio.push_back(parse / floorNs);
    p.lockPair.push_back(lockPair);
    p.input.push_back(input);
    p.action.push_back(action);
  }
  return p;
}

// Pins the calling thread to the processor of the allowed ones on which a
// probe (a lock pair, repeated) runs fastest: on a virtual machine whose
// other processors are busy, some processors were seen to run everything
// 1.5 times slower for seconds (a shared physical core, most likely), and
// that slows onceParse more than its floor. Returns the processor, or -1
// (then the thread stays where it was); *previous gets the mask to restore.
int pinToFastestProcessor(cpu_set_t* previous) {
  if (sched_getaffinity(0, sizeof *previous, previous) != 0) return -1;
  int best = -1;
  double bestNs = 0;
  ACE_Thread_Mutex probe;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, previous)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) continue;
    double ns = 0;
    for (int i = 0; i < 3; ++i) {
      const double t = batchNs([&] {
        probe.acquire();
        probe.release();
      });
      ns = i == 0 ? t : std::min(ns, t);
    }
    if (best < 0 || ns < bestNs) {
      best = cpu;
      bestNs = ns;
    }
  }
  if (best < 0) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(best, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    sched_setaffinity(0, sizeof *previous, previous);
    return -1;
  }
  return best;
}

// Keeps each benchmark's fastest repetition, per iteration.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run reads as plain text.
  CollectingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate) continue;
      if (run.aggregate_name != "min") continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      nanoseconds[name] = run.GetAdjustedRealTime();
      auto allocs = run.counters.find("allocs_per_packet");
      if (allocs != run.counters.end()) allocations[name] = allocs->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
  std::map<std::string, double> allocations;
};

int setUp(Setup& setup) {
  setenv("QV_MODULE_PATH", QV_BENCH_MODULE_PATH, 0);
  setenv("QV_TEST_ROOT", QV_BENCH_TEST_ROOT, 0);
  setup.library = std::make_unique<qvtest::Scripted>("scripted");
  setup.library->setJournalEnabled(false);
  setup.module = std::make_unique<qvtest::PluginModule>();
  for (int processors = 0; processors < 2; ++processors) {
    setup.ports[processors] =
        std::make_unique<qvtest::Port>(*setup.module, static_cast<std::uint32_t>(processors + 1));
  }
  // The counter must see the module's allocations, or a zero means nothing.
  g_allocations.store(0);
  g_counting.store(true);
  const std::uint32_t set =
      setup.ports[1]->as<CISourceMediaOutput>()->setOutputSourceMedia(&ignoreOutput, 0, 0);
  g_counting.store(false);
  if (set != 0) {
    std::fprintf(stderr, "setOutputSourceMedia failed: %u\n", static_cast<unsigned>(set));
    return 1;
  }
  if (g_allocations.load() == 0) {
    std::fprintf(stderr, "the allocation counter does not see the module's allocations\n");
    return 1;
  }
  for (int processors = 0; processors < 2; ++processors) {
    std::int32_t out = 0;
    const std::uint32_t r =
        setup.ports[processors]->splitter->onceParse(CPacketData(kPacket, sizeof kPacket), &out, 0);
    if (r != 14607) {
      std::fprintf(stderr, "stream start failed: %u\n", static_cast<unsigned>(r));
      return 1;
    }
  }
  void* handle =
      dlopen(qvtest::libraryPath("scripted").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  void* address = handle != nullptr ? dlsym(handle, "ORVA_FILTER_InputData") : nullptr;
  if (address == nullptr) {
    std::fprintf(stderr, "ORVA_FILTER_InputData not found in the scripted library\n");
    return 1;
  }
  setup.inputData = reinterpret_cast<PFN_ORVA_FILTER_InputData>(address);
  dlclose(handle);  // the Scripted object keeps it loaded
  return 0;
}

}  // namespace

// The fastest of several interleaved repetitions: on a busy machine the
// other processes only ever add time, so the minimum is the steadiest
// estimate of the path's own cost.
double minimum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

BENCHMARK(BM_OnceParse)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(12)
    ->ReportAggregatesOnly(true)
    ->MinTime(0.05)
    ->ComputeStatistics("min", minimum);
BENCHMARK(BM_Floor)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(12)
    ->ReportAggregatesOnly(true)
    ->MinTime(0.05)
    ->ComputeStatistics("min", minimum);

int main(int argc, char** argv) {
  Setup setup;
  if (setUp(setup) != 0) return 1;
  g_setup = &setup;

  // Repetitions of the four benchmarks interleave, so that a slow spell
  // of the machine hits a path and its floor alike.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const char* const labels[2] = {"ratio 0 processors", "ratio 1 processor"};
  bool ok = true;
  for (int processors = 0; processors < 2; ++processors) {
    const std::string arg = "/" + std::to_string(processors);
    const std::string parse = "BM_OnceParse" + arg;
    const std::string floor = "BM_Floor" + arg;
    if (reporter.nanoseconds.count(parse) == 0 || reporter.nanoseconds.count(floor) == 0) {
      continue;  // filtered out on the command line
    }
    std::printf("allocations per packet, %d processor(s): %g\n", processors,
                reporter.allocations[parse]);
    if (reporter.allocations[parse] != 0) ok = false;
  }
  // The paired run gives the ratios: each burst pinned to the fastest
  // processor at its start, with pauses unpinned in between.
  std::vector<Pairs> bursts[2];
  std::vector<int> cpus;
  for (int burst = 0; burst < kBursts; ++burst) {
    if (burst > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    cpu_set_t previous;
    cpus.push_back(pinToFastestProcessor(&previous));
    for (int processors = 0; processors < 2; ++processors) {
      bursts[processors].push_back(pairedBurst(processors));
    }
    if (cpus.back() >= 0) sched_setaffinity(0, sizeof previous, &previous);
  }
  double ratios[2] = {0, 0};
  for (int processors = 0; processors < 2; ++processors) {
    // The quiet bursts: the machine as fast as it was seen in this run.
    std::vector<double> speed;
    for (const Pairs& b : bursts[processors]) speed.push_back(quantile(b.floor, 0.5));
    const double fastest = *std::min_element(speed.begin(), speed.end());
    const double slowest = *std::max_element(speed.begin(), speed.end());
    Pairs quiet;
    Pairs slow;
    Pairs all;
    int quietCount = 0;
    for (std::size_t i = 0; i < speed.size(); ++i) {
      all.append(bursts[processors][i]);
      if (speed[i] <= fastest * kQuiet) {
        quiet.append(bursts[processors][i]);
        ++quietCount;
      }
      if (speed[i] == slowest) slow.append(bursts[processors][i]);
    }
    ratios[processors] = quantile(quiet.ratio, 0.5);
    // What the floor is made of, and what onceParse adds to it: the
    // adapter's own checks and calls (the virtual call, the start state,
    // the record and processor-list calls out of line).
    const auto print = [&](const char* state, const Pairs& p) {
      const double lockPair = quantile(p.lockPair, 0.5);
      const double input = quantile(p.input, 0.5);
      const double action = quantile(p.action, 0.5);
      const double parse = quantile(p.parse, 0.5);
      const double floorNs = quantile(p.floor, 0.5);
      std::printf(
          "RESULT once_parse processors=%d state=%s pairs=%zu parse_ns=%.2f floor_ns=%.2f "
          "lock_pair_ns=%.2f input_ns=%.2f action_ns=%.2f parts_ns=%.2f adapter_ns=%.2f "
          "ratio_p10=%.3f ratio=%.3f ratio_p90=%.3f\n",
          processors, state, p.ratio.size(), parse, floorNs, lockPair, input, action,
          2 * lockPair + input + action, parse - floorNs, quantile(p.ratio, 0.1),
          quantile(p.ratio, 0.5), quantile(p.ratio, 0.9));
    };
    print("quiet", quiet);
    print("slowest", slow);
    print("all", all);
    std::printf(
        "RESULT once_parse_bursts processors=%d quiet=%d of=%d floor_ns_fastest=%.2f "
        "floor_ns_slowest=%.2f\n",
        processors, quietCount, kBursts, fastest, slowest);
  }
  std::string cpuList;
  for (int cpu : cpus) cpuList += (cpuList.empty() ? "" : ",") + std::to_string(cpu);
  std::printf("RESULT once_parse_cpus %s\n", cpuList.c_str());
  for (int processors = 0; processors < 2; ++processors) {
    std::printf("%s: %.3f\n", labels[processors], ratios[processors]);
  }

  // The ports go before the module, the module before the library.
  g_setup = nullptr;
  for (auto& port : setup.ports) port.reset();
  setup.module.reset();
  setup.library.reset();
  return ok ? 0 : 1;
}
