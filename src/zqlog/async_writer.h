// A non-blocking writer: logging threads hand finished lines to one
// background thread that writes them to a sink, in order.
//
// The queue between them is bounded. When it is full a new line is dropped
// at once, so a logging thread never waits for the disk. Shutting down hands
// the thread a stop request (waiting a bounded time for room in the queue)
// and waits a bounded time for it to write the lines queued before it; when
// a wait runs out the writer gives up and the thread finishes on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zqlog {

inline constexpr std::size_t kQueueCapacity = 128'000;

// Where the background thread writes lines. Called only on that thread.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
  virtual void flush() {}
};

class AsyncWriter {
 public:
  struct State;

  // Starts the writer thread; the error text when it cannot be started.
  static std::expected<std::unique_ptr<AsyncWriter>, std::string> start(
      std::unique_ptr<LineSink> sink, std::size_t capacity = kQueueCapacity);

  // Shuts down with the default waits.
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues a line; false (and the line is dropped) when the queue is full or
  // the writer is shut down.
  bool try_write(std::string line);

  // Lines dropped so far.
  std::uint64_t dropped() const;

  // Stops the thread after the lines queued so far. True when it finished in
  // time; later calls return at once.
  bool shutdown(std::chrono::milliseconds room_wait = std::chrono::milliseconds(100),
                std::chrono::milliseconds finish_wait = std::chrono::milliseconds(1000));

 private:
  explicit AsyncWriter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  bool shut_down_ = false;
};

}  // namespace zqlog
