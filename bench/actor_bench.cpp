// Messages per second between two actors on one event-loop thread: posted
// messages, and requests each awaited before the next is sent.
#include <cstdint>

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "actor/actor.h"
#include "usage.h"

namespace {

// Messages each benchmark iteration sends from Source to Sink; the throughput figures count
// iterations times this.
constexpr int kBatch = 10'000;

struct Count {
  std::int64_t n;
};
struct Square {
  using Reply = std::int64_t;
  std::int64_t n;
};

class Sink : public actor::Actor<Sink> {
 public:
  void handle(Count m) { total_ += m.n; }
  // Replies with the square, so request i gets i*i; with i below kBatch it stays far inside int64.
  std::int64_t handle(Square m) { return m.n * m.n; }

 private:
  std::int64_t total_ = 0;
};

struct Burst {
  int count;
};
struct Converse {
  int count;
};

class Source : public actor::Actor<Source> {
 public:
  explicit Source(actor::Address<Sink> sink) : sink_(std::move(sink)) {}
  void handle(Burst m) {
    for (int i = 0; i < m.count; ++i) sink_.post(Count{i});
  }
  asio::awaitable<void> handle(Converse m) {
    std::int64_t sum = 0;
    // Each request is awaited before the next is sent, so only one is in flight; an empty reply
    // adds 0.
    for (int i = 0; i < m.count; ++i) sum += (co_await sink_.send(Square{i})).value_or(0);
    benchmark::DoNotOptimize(sum);
  }

 private:
  actor::Address<Sink> sink_;
};

// Drains the loop without blocking: restart clears the stopped state a previous drain left, and
// poll repeats until a pass runs no handler, so every posted message and awaited reply finishes.
void run_idle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

template <typename Message>
void exchange(benchmark::State& state) {
  asio::io_context io;
  auto sink = actor::start<Sink>(io.get_executor());
  auto source = actor::start<Source>(io.get_executor(), sink);
  for (auto _ : state) {
    source.post(Message{kBatch});
    run_idle(io);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // A rate counter divides by elapsed time: 50 iterations make 500,000 messages over the run's
  // seconds.
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

void BM_Post(benchmark::State& state) { exchange<Burst>(state); }
void BM_RequestReply(benchmark::State& state) { exchange<Converse>(state); }

BENCHMARK(BM_Post)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestReply)->Unit(benchmark::kMillisecond);

}  // namespace

constexpr const char* kUsage =
    "Usage: actor_bench [--help] [Google Benchmark options]\n"
    "\n"
    "Messages per second between two actors on one event-loop thread: posted\n"
    "messages, and requests each awaited before the next is sent.\n";

ZQ_BENCHMARK_MAIN(kUsage)
