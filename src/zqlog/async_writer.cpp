#include "zqlog/async_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace zqlog {

struct AsyncWriter::State {
  State(std::unique_ptr<LineSink> line_sink, std::size_t queue_capacity)
      : sink(std::move(line_sink)), capacity(queue_capacity) {}

  std::unique_ptr<LineSink> sink;  // used by the thread only
  const std::size_t capacity;

  std::mutex mutex;
  std::condition_variable has_item;  // the thread waits here
  std::condition_variable has_room;  // a stop request waits here
  std::condition_variable finished_cv;
  // A queued empty optional is the stop request.
  std::deque<std::optional<std::string>> queue;
  bool stop_queued = false;
  bool finished = false;
  std::uint64_t dropped = 0;
};

namespace {

// A line the sink fails on is lost; the thread itself must live on, or every
// later line would pile up in the queue unwritten.
void write_quietly(LineSink& sink, std::string_view line) {
  try {
    sink.write_line(line);
  } catch (...) {
  }
}

void run(const std::shared_ptr<AsyncWriter::State>& state) {
  for (;;) {
    std::optional<std::string> item;
    {
      std::unique_lock lock(state->mutex);
      state->has_item.wait(lock, [&] { return !state->queue.empty(); });
      item = std::move(state->queue.front());
      state->queue.pop_front();
    }
    state->has_room.notify_one();
    if (!item) break;
    write_quietly(*state->sink, *item);
  }
  try {
    state->sink->flush();
  } catch (...) {
  }
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  state->finished_cv.notify_all();
}

}  // namespace

std::expected<std::unique_ptr<AsyncWriter>, std::string> AsyncWriter::start(
    std::unique_ptr<LineSink> sink, std::size_t capacity) {
  auto state = std::make_shared<State>(std::move(sink), capacity == 0 ? 1 : capacity);
  try {
    // The thread keeps the state alive when a shutdown gives up on it.
    std::thread(run, state).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<AsyncWriter>(new AsyncWriter(std::move(state)));
}

AsyncWriter::AsyncWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

AsyncWriter::~AsyncWriter() { shutdown(); }

bool AsyncWriter::try_write(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop_queued || state_->queue.size() >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    state_->queue.emplace_back(std::move(line));
  }
  state_->has_item.notify_one();
  return true;
}

std::uint64_t AsyncWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

bool AsyncWriter::shutdown(std::chrono::milliseconds room_wait,
                           std::chrono::milliseconds finish_wait) {
  if (shut_down_) return false;
  shut_down_ = true;
  std::unique_lock lock(state_->mutex);
  if (!state_->has_room.wait_for(lock, room_wait,
                                 [&] { return state_->queue.size() < state_->capacity; })) {
    state_->stop_queued = true;  // refuse further lines all the same
    return false;
  }
  state_->queue.emplace_back(std::nullopt);
  state_->stop_queued = true;
  state_->has_item.notify_one();
  return state_->finished_cv.wait_for(lock, finish_wait, [&] { return state_->finished; });
}

}  // namespace zqlog
