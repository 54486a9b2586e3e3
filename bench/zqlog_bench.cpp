// The cost of logging on the calling thread: the filter check that every
// event pays (most are filtered out), formatting a line, and handing it to
// the background writer.
#include <benchmark/benchmark.h>

#include <chrono>

#include "zqlog/async_writer.h"
#include "zqlog/dispatcher.h"
#include "zqlog/filter.h"
#include "zqlog/format.h"
#include "usage.h"

namespace {

// Parsed once, on the first call, then shared by every benchmark here; the dereference assumes the
// parse succeeded.
const zqlog::Filter& typical_filter() {
  static const zqlog::Filter filter =
      *zqlog::Filter::parse("info,quorvel::db=debug,quorvel::workspace::monitor=trace,plaxen=warn");
  return filter;
}

// A Debug check for a target that no directive in the filter string names, with the default at
// info.
void BM_FilterRejects(benchmark::State& state) {
  const auto& filter = typical_filter();
  for (auto _ : state)
    benchmark::DoNotOptimize(filter.enabled(zqlog::Level::Debug, "quorvel::connection::v1"));
}
BENCHMARK(BM_FilterRejects);

// A Debug check for a target under quorvel::db, which the filter string sets to debug.
void BM_FilterAcceptsDeepTarget(benchmark::State& state) {
  const auto& filter = typical_filter();
  for (auto _ : state)
    benchmark::DoNotOptimize(filter.enabled(zqlog::Level::Debug, "quorvel::db::actor"));
}
BENCHMARK(BM_FilterAcceptsDeepTarget);

void BM_FormatLine(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  // Reused each iteration: clear() keeps its capacity, so later iterations format without growing
  // the buffer.
  std::string line;
  for (auto _ : state) {
    line.clear();
    zqlog::format_line(line, now, zqlog::Level::Info, "quorvel::workspace::workspace",
                       "Opened workspace.",
                       {{"path", "/home/anna/Shows/Demo Show"}, {"asset_id", 1234}}, state.range(0));
    benchmark::DoNotOptimize(line.data());
  }
}
// Runs twice, once with each argument passed as format_line's last parameter.
BENCHMARK(BM_FormatLine)->Arg(0)->Arg(1);

// Takes each line and discards it, so nothing is written anywhere.
struct NullSink : zqlog::LineSink {
  void write_line(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// Format and queue one event, as a logging thread does with the file output.
void BM_DispatchToWriter(benchmark::State& state) {
  // The writer is shared with the dispatcher and must stay reachable here to shut it down
  // afterwards.
  std::shared_ptr<zqlog::AsyncWriter> writer = std::move(*zqlog::AsyncWriter::start(std::make_unique<NullSink>()));
  const zqlog::Dispatcher dispatcher(zqlog::Filter(), false, -1, writer);
  for (auto _ : state)
    dispatcher.dispatch(zqlog::Level::Info, "quorvel::server", "Accepted client.", {{"id", 7}});
  // Shuts the writer down after the loop, then reports how many events it dropped as the "dropped"
  // counter.
  writer->shutdown();
  state.counters["dropped"] = static_cast<double>(writer->dropped());
}
BENCHMARK(BM_DispatchToWriter);

}  // namespace

constexpr const char* kUsage =
    "Usage: zqlog_bench [--help] [Google Benchmark options]\n"
    "\n"
    "The cost of logging on the calling thread: the filter check, formatting a\n"
    "line, and handing it to the background writer.\n";

ZQ_BENCHMARK_MAIN(kUsage)
