/*
 * Drives AsyncWriter through a recording sink and a throwing one. It checks that queued lines
 * reach the sink in order and that the sink is flushed at shutdown. It also checks that a full
 * queue drops new lines and counts them, and that a sink exception loses only its own line.
 */
#include "zqlog/async_writer.h"

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace zqlog {
namespace {

// Records lines; optionally holds the writer thread inside the first write
// until released.
class RecordingSink : public LineSink {
 public:
  // State the test keeps after the sink is handed to the writer. Lines and flushed are read under
  // mutex once shutdown has returned.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool flushed = false;
    std::promise<void> entered;
    std::shared_future<void> release;
    bool hold = false;
  };

  explicit RecordingSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void write_line(std::string_view line) override {
    // With hold set, the first write signals entered and blocks on release. This pins the writer
    // thread so the test can fill the queue behind it.
    if (shared_->hold) {
      shared_->hold = false;
      shared_->entered.set_value();
      shared_->release.wait();
    }
    std::lock_guard lock(shared_->mutex);
    shared_->lines.emplace_back(line);
  }
  void flush() override {
    std::lock_guard lock(shared_->mutex);
    shared_->flushed = true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

TEST(AsyncWriterTest, WritesLinesInOrderAndFlushesOnShutdown) {
  auto shared = std::make_shared<RecordingSink::Shared>();
  auto writer = AsyncWriter::start(std::make_unique<RecordingSink>(shared));
  ASSERT_TRUE(writer.has_value());
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    expected.push_back(std::to_string(i));
    EXPECT_TRUE((*writer)->try_write(expected.back()));
  }
  EXPECT_TRUE((*writer)->shutdown());
  EXPECT_FALSE((*writer)->try_write("late"));  // lines after the stop are lost
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->lines, expected);
  EXPECT_TRUE(shared->flushed);
}

TEST(AsyncWriterTest, DropsNewLinesWhenTheQueueIsFull) {
  constexpr std::size_t kCapacity = 8;
  auto shared = std::make_shared<RecordingSink::Shared>();
  std::promise<void> release;
  shared->release = release.get_future().share();
  shared->hold = true;
  auto entered = shared->entered.get_future();
  auto writer = AsyncWriter::start(std::make_unique<RecordingSink>(shared), kCapacity);
  ASSERT_TRUE(writer.has_value());

  ASSERT_TRUE((*writer)->try_write("first"));
  entered.wait();  // the thread holds "first"; the queue is empty again
  // With the thread held, these eight lines fill the queue exactly to capacity, so the next two
  // calls are refused and counted.
  for (std::size_t i = 0; i < kCapacity; ++i) EXPECT_TRUE((*writer)->try_write(std::to_string(i)));
  EXPECT_FALSE((*writer)->try_write("dropped 1"));
  EXPECT_FALSE((*writer)->try_write("dropped 2"));
  EXPECT_EQ((*writer)->dropped(), 2u);

  release.set_value();
  // Once released, the thread drains the queue, so shutdown's room wait finds space for the stop
  // request.
  EXPECT_TRUE((*writer)->shutdown());
  std::lock_guard lock(shared->mutex);
  // The sink holds "first" plus 0 through 7: nine lines, the last being "7". The two dropped lines
  // never appear.
  ASSERT_EQ(shared->lines.size(), kCapacity + 1);
  EXPECT_EQ(shared->lines.front(), "first");
  EXPECT_EQ(shared->lines.back(), std::to_string(kCapacity - 1));
}

TEST(AsyncWriterTest, ALineTheSinkFailsOnIsLostAndTheRestAreWritten) {
  struct Throwing : LineSink {
    explicit Throwing(std::vector<std::string>* out) : lines(out) {}
    void write_line(std::string_view line) override {
      if (line == "bad") throw std::runtime_error("disk on fire");
      lines->emplace_back(line);
    }
    // This throw after the stop is caught in the writer thread, so shutdown still reports a finish
    // in time.
    void flush() override { throw std::runtime_error("still on fire"); }
    std::vector<std::string>* lines;
  };
  std::vector<std::string> lines;
  auto writer = AsyncWriter::start(std::make_unique<Throwing>(&lines));
  ASSERT_TRUE(writer.has_value());
  for (const char* line : {"one", "bad", "two"}) EXPECT_TRUE((*writer)->try_write(line));
  EXPECT_TRUE((*writer)->shutdown());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace zqlog
