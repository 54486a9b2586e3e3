// --help for every benchmark: its own usage (what it measures, how to steer
// it) instead of a run.
//
//   int main(int argc, char** argv) {
//     if (zq_bench::answer_help(argc, argv, kUsage)) return 0;
//     ...
//   }
//
// Benchmarks on Google Benchmark use ZQ_BENCHMARK_MAIN(kUsage), which also
// lists that library's own options (--benchmark_filter=..., ...) after the
// usage.
#pragma once

#include <cstdio>
#include <string_view>

namespace zq_bench {

inline bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// Prints the usage when the command line asks for help; true then.
inline bool answer_help(int argc, char** argv, std::string_view usage) {
  if (!asks_for_help(argc, argv)) return false;
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace zq_bench

// main of a Google Benchmark program (which includes <benchmark/benchmark.h>):
// with --help, the usage and then the library's options, after which the
// library ends the process with 0.
#define ZQ_BENCHMARK_MAIN(usage)                                                                   \
  int main(int argc, char** argv) {                                                                \
    if (::zq_bench::answer_help(argc, argv, usage)) std::fputs("\nGoogle Benchmark options:\n", stdout); \
    ::benchmark::Initialize(&argc, argv);                                                          \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;                            \
    ::benchmark::RunSpecifiedBenchmarks();                                                         \
    ::benchmark::Shutdown();                                                                       \
    return 0;                                                                                      \
  }
