// Throughput of the folder monitor's event path: holding and releasing events
// in the debouncer, and reducing a batch to its distinct paths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorvel/monitor/changed_paths.h"
#include "quorvel/monitor/debouncer.h"
#include "usage.h"

namespace {

using quorvel::monitor::Debouncer;
using quorvel::monitor::EventKind;
using quorvel::monitor::ModifyKind;
using quorvel::monitor::WatchEvent;

std::vector<WatchEvent> make_events(std::size_t count, std::size_t distinct) {
  std::vector<WatchEvent> events;
  events.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    events.push_back({EventKind::Modify,
                      ModifyKind::Data,
                      {"/show/Media/Assets/clips/file_" + std::to_string(i % distinct) + ".mov"}});
  return events;
}

// A burst of `range(0)` events over `range(1)` files, then one release.
void BM_DebounceBurst(benchmark::State& state) {
  auto events = make_events(static_cast<std::size_t>(state.range(0)),
                            static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    Debouncer::TimePoint now{};
    Debouncer debouncer(Debouncer::kQuietTime, [&] { return now; });
    for (const auto& event : events) debouncer.add(event);
    now += Debouncer::kQuietTime;
    benchmark::DoNotOptimize(debouncer.take());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DebounceBurst)->Args({10000, 1})->Args({10000, 1000})->Args({100000, 10000});

void BM_SummarizeBatch(benchmark::State& state) {
  auto events = make_events(static_cast<std::size_t>(state.range(0)),
                            static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::monitor::summarized_paths(events));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SummarizeBatch)->Arg(1000)->Arg(10000);

}  // namespace

constexpr const char* kUsage =
    "Usage: quorvel_monitor_bench [--help] [Google Benchmark options]\n"
    "\n"
    "Throughput of the folder monitor's event path: holding and releasing events\n"
    "in the debouncer, and reducing a batch to its distinct paths.\n";

ZQ_BENCHMARK_MAIN(kUsage)
