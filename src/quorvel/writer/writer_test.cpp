#include "quorvel/writer/writer.h"

#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "actor/test_util.h"
#include "helper-common/fd_io.h"
#include "helper-common/packet.h"
#include "zqlog/capture.h"

namespace quorvel::writer {
namespace {

using Outcome = std::optional<Writer::Result>;

zq::wire::Bytes payload_of(Writer& writer, const std::string& text) {
  zq::wire::Bytes payload = writer.buffer();
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() : ours(io), host(io) {
    std::signal(SIGPIPE, SIG_IGN);
    asio::local::connect_pair(ours, host);
  }

  // The socket takes little before it has to wait for the host.
  void small_buffers() {
    const int size = 4096;
    ASSERT_EQ(::setsockopt(ours.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(::setsockopt(host.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }

  // A reply: written, and waited for when it has to wait.
  void write(const std::shared_ptr<Writer>& writer, const std::string& text, Outcome& out) {
    Writer::Written written = writer->write(payload_of(*writer, text));
    if (written.ready()) {
      out = written.outcome();
      return;
    }
    actor::testing::spawn(io, [writer, written, &out]() mutable -> asio::awaitable<void> {
      out = co_await writer->written(std::move(written));
    });
  }

  // A notification: nobody waits for it.
  void post(const std::shared_ptr<Writer>& writer, const std::string& text, Outcome& out) {
    writer->post(payload_of(*writer, text), [&out](Writer::Result result) { out = std::move(result); });
  }

  // Runs the loop until `done` holds (or a generous bound of turns passes).
  void run_until(const std::function<bool()>& done) {
    for (int turn = 0; turn < 20'000 && !done(); ++turn) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
    }
  }

  std::string read_host_packet() {
    auto packet = helper_common::read_packet_fd(host.native_handle());
    if (!packet) return std::string("<").append(packet.error().to_string()).append(">");
    return std::string(packet->begin(), packet->end());
  }

  asio::io_context io;
  Socket ours;
  Socket host;
};

TEST_F(WriterTest, RepliesAndNotificationsGoOutInTheOrderTheyReachIt) {
  auto writer = Writer::start(std::move(ours));
  Outcome a, b, c;
  write(writer, "first", a);
  post(writer, "", b);
  write(writer, "third", c);
  // The socket took each at once: nothing waits.
  ASSERT_TRUE(a && *a && b && *b && c && *c);
  EXPECT_EQ(writer->queued_bytes(), 0u);
  EXPECT_EQ(read_host_packet(), "first");
  EXPECT_EQ(read_host_packet(), "");
  EXPECT_EQ(read_host_packet(), "third");
}

TEST_F(WriterTest, PacketsWaitForASlowHostAndGoOutInOrderAsItReads) {
  small_buffers();
  auto writer = Writer::start(std::move(ours));
  const std::string big(20'000, 'b');
  std::vector<Outcome> outcomes(6);
  write(writer, big, outcomes[0]);  // more than the socket takes at once
  post(writer, "n1", outcomes[1]);
  write(writer, big, outcomes[2]);
  post(writer, "n2", outcomes[3]);
  post(writer, "n3", outcomes[4]);
  write(writer, "r", outcomes[5]);
  actor::testing::run_idle(io);
  EXPECT_FALSE(outcomes[0].has_value());
  EXPECT_GT(writer->queued_bytes(), 0u);
  // The host reads; the Writer writes on as the socket takes more.
  std::vector<std::string> got;
  std::atomic<bool> read_all{false};
  std::thread reader([&] {
    for (int i = 0; i < 6; ++i) got.push_back(read_host_packet());
    read_all = true;
  });
  run_until([&] { return read_all.load(); });
  reader.join();
  actor::testing::run_idle(io);
  EXPECT_EQ(got, (std::vector<std::string>{big, "n1", big, "n2", "n3", "r"}));
  for (const Outcome& out : outcomes) EXPECT_TRUE(out && *out);
  EXPECT_EQ(writer->queued_bytes(), 0u);
}

TEST_F(WriterTest, AfterAFailedWriteNothingMoreIsWritten) {
  auto writer = Writer::start(std::move(ours));
  host.close();
  Outcome first, second;
  write(writer, "lost", first);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().kind, helper_common::IoErrorKind::BrokenPipe);
  // The next packet is tried and fails too.
  post(writer, "also lost", second);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(writer->queued_bytes(), 0u);
}

TEST_F(WriterTest, APacketCutOffByAFailureIsFollowedByNothing) {
  small_buffers();
  auto writer = Writer::start(std::move(ours));
  Outcome cut, behind;
  write(writer, std::string(50'000, 'x'), cut);
  post(writer, "behind", behind);
  actor::testing::run_idle(io);
  ASSERT_FALSE(cut.has_value());  // waits for the host
  host.close();
  run_until([&] { return cut && behind; });
  ASSERT_TRUE(cut && behind);
  EXPECT_FALSE(cut->has_value());
  EXPECT_FALSE(behind->has_value());
  EXPECT_EQ(writer->queued_bytes(), 0u);
}

TEST_F(WriterTest, QueuedOutputBeyondTheLimitClosesTheConnection) {
  zqlog::Capture log;
  small_buffers();
  // A host that reads nothing: the output waits until it passes the limit.
  auto writer = Writer::start(std::move(ours), 64 * 1024);
  std::vector<Outcome> outcomes(40);
  for (std::size_t i = 0; i < outcomes.size(); ++i) post(writer, std::string(4'000, 'p'), outcomes[i]);
  Outcome reply;
  write(writer, "small, but the connection is closed by now", reply);
  actor::testing::run_idle(io);
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->has_value());
  EXPECT_TRUE(log.contains(zqlog::Level::Error, "quorvel::writer",
                           "Output queued for the host exceeds the limit; closing the connection."));
  // Every packet has an outcome; those that waited fail on the closed socket.
  std::size_t written = 0;
  for (const Outcome& out : outcomes) {
    ASSERT_TRUE(out.has_value());
    if (*out) ++written;
  }
  EXPECT_LT(written, outcomes.size());
  EXPECT_EQ(writer->queued_bytes(), 0u);
  // The host sees the packets written, then the end of the stream (inside
  // the packet that was being written when the socket was shut down).
  for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(read_host_packet(), std::string(4'000, 'p'));
  const std::string end = read_host_packet();
  EXPECT_TRUE(end == "<unexpected end of file>" || end == "<early eof>") << end;
}

TEST_F(WriterTest, BuffersOfWrittenPacketsAreReused) {
  auto writer = Writer::start(std::move(ours));
  Outcome out;
  write(writer, std::string(300, 'r'), out);
  ASSERT_TRUE(out && *out);
  const zq::wire::Bytes again = writer->buffer();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 300u);
}

}  // namespace
}  // namespace quorvel::writer
