// Cost of one stream packet through onceParse in steady state, against the
// floor the design asks for: the library's InputData through a function
// pointer, the two uncontended locks a packet takes (record, processor
// list) and, with one processor, the host action and its callback. Also
// counts heap allocations on the path, which must be none.
//
// Runs on the scripted library with its journal off, where InputData only
// adds the length to a counter. Prints "ratio 0 processors: X" and
// "ratio 1 processor: Y" last.
#include <ace/Thread_Mutex.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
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

// The same work without the adapter around it.
void BM_Floor(benchmark::State& state) {
  const bool withProcessor = state.range(0) == 1;
  const CPacketData packet(kPacket, sizeof kPacket);
  const PFN_ORVA_FILTER_InputData inputData = g_setup->inputData;
  const std::int32_t port = g_setup->libraryPorts[state.range(0)];
  ACE_Thread_Mutex recordMutex;
  ACE_Thread_Mutex listMutex;
  COutputSourceDataAction action(2, &ignoreOutput, QV_MEDIA_DATA_RAW, "scripted", 0);
  action.init();
  {
    AllocationCount count(state);
    for (auto _ : state) {
      recordMutex.acquire();
      recordMutex.release();
      listMutex.acquire();
      if (withProcessor) benchmark::DoNotOptimize(action.action(packet));
      listMutex.release();
      benchmark::DoNotOptimize(inputData(port, packet.m_data, packet.m_length));
    }
  }
  action.release();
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
  for (int processors = 0; processors < 2; ++processors) {
    const std::string arg = "/" + std::to_string(processors);
    const std::string parse = "BM_OnceParse" + arg;
    const std::string floor = "BM_Floor" + arg;
    if (reporter.nanoseconds.count(parse) == 0 || reporter.nanoseconds.count(floor) == 0) {
      continue;
    }
    std::printf("%s: %.3f\n", labels[processors],
                reporter.nanoseconds[parse] / reporter.nanoseconds[floor]);
  }

  // The ports go before the module, the module before the library.
  g_setup = nullptr;
  for (auto& port : setup.ports) port.reset();
  setup.module.reset();
  setup.library.reset();
  return ok ? 0 : 1;
}
