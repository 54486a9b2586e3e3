#include "quorvel/writer/writer.h"

#include <sys/socket.h>

#include <csignal>
#include <cstdint>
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

using Bytes = std::vector<std::uint8_t>;
using Outcome = std::optional<std::expected<void, WriteError>>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() : ours(io), host(io) {
    std::signal(SIGPIPE, SIG_IGN);
    asio::local::connect_pair(ours, host);
  }

  // Starts a write through its own copy of the handle, as replies and
  // notifications do; the outcome lands in `out`.
  void write(const WriterHandle& writer, std::string text, Outcome& out) {
    actor::testing::spawn(io, [writer, text, &out]() -> asio::awaitable<void> {
      out = co_await writer.write(bytes_of(text));
    });
  }

  std::string read_host_packet() {
    auto packet = helper_common::read_packet_fd(host.native_handle());
    if (!packet) return "<" + packet.error().to_string() + ">";
    return std::string(packet->begin(), packet->end());
  }

  asio::io_context io;
  Socket ours;
  Socket host;
};

TEST_F(WriterTest, WritesPacketsInTheOrderTheyReachIt) {
  WriterHandle writer = start_writer(io.get_executor(), std::move(ours));
  Outcome a, b, c;
  write(writer, "first", a);
  write(writer, "", b);
  write(writer, "third", c);
  actor::testing::run_idle(io);
  ASSERT_TRUE(a && *a && b && *b && c && *c);
  host.non_blocking(false);
  EXPECT_EQ(read_host_packet(), "first");
  EXPECT_EQ(read_host_packet(), "");
  EXPECT_EQ(read_host_packet(), "third");
}

TEST_F(WriterTest, AfterAFailedWriteNothingMoreIsWritten) {
  WriterHandle writer = start_writer(io.get_executor(), std::move(ours));
  host.close();
  Outcome first, second;
  write(writer, "lost", first);
  actor::testing::run_idle(io);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(std::holds_alternative<helper_common::IoError>(first->error().cause));
  // The Writer still answers: the next write is tried and fails too.
  write(writer, "also lost", second);
  actor::testing::run_idle(io);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
}

TEST_F(WriterTest, QueuedOutputBeyondTheLimitClosesTheConnection) {
  zqlog::Capture log;
  // Room for one packet of 40 bytes (plus its 8-byte prefix), not for two.
  WriterHandle writer = start_writer(io.get_executor(), std::move(ours), 64);
  Outcome a, b, c;
  write(writer, std::string(40, 'a'), a);
  write(writer, std::string(40, 'b'), b);
  write(writer, "c", c);  // small, but the connection is closed by now
  actor::testing::run_idle(io);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(b->has_value());
  EXPECT_FALSE(c->has_value());
  EXPECT_TRUE(log.contains(zqlog::Level::Error, "quorvel::writer",
                           "Output queued for the host exceeds the limit; closing the connection."));
  // The host sees at most the first packet, then the end of the stream.
  host.non_blocking(false);
  std::string first = read_host_packet();
  if (first == std::string(40, 'a')) first = read_host_packet();
  EXPECT_EQ(first, "<unexpected end of file>");
}

TEST_F(WriterTest, QueuedBytesAreGivenBackWhenWritten) {
  WriterHandle writer = start_writer(io.get_executor(), std::move(ours), 64);
  for (int i = 0; i < 5; ++i) {
    Outcome out;
    write(writer, std::string(40, 'x'), out);
    actor::testing::run_idle(io);
    ASSERT_TRUE(out && *out) << i;
  }
}

}  // namespace
}  // namespace quorvel::writer
