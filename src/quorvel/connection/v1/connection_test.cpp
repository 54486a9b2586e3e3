// The connection's read loop and output on a socket pair, before any Start
// (no workspace is needed): packets read ahead and handled one at a time, in
// order, notifications passed on, and the end of reading.
#include "quorvel/connection/v1/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "actor/test_util.h"
#include "helper-common/fd_io.h"
#include "helper-common/packet.h"
#include "proto/quorvel.h"
#include "zqlog/capture.h"

namespace quorvel::connection::v1 {
namespace {

namespace q = quorvel::proto;
using Bytes = std::vector<std::uint8_t>;

// The log target of the connection's own events; messages() and the last-but-one test keep only
// lines with this target, so lines from the writer and other modules do not count.
constexpr std::string_view kTarget = "quorvel::connection::v1::connection";

// Frames one payload the way the host does: the header encode_packet_header makes for
// payload.size(), then the payload bytes. It appends, so several packets can share one stream and
// be sent in one write or in pieces.
void append_packet(Bytes& stream, const Bytes& payload) {
  const helper_common::PacketHeader header = helper_common::encode_packet_header(payload.size());
  stream.insert(stream.end(), header.begin(), header.end());
  stream.insert(stream.end(), payload.begin(), payload.end());
}

// One framed packet on its own, the form exchange() sends.
Bytes framed(const Bytes& payload) {
  Bytes stream;
  append_packet(stream, payload);
  return stream;
}

// A ClientMessage carrying a Ping whose header id is `id`. Before any Start the connection answers
// it with an error reply that echoes this id, which is how the tests match replies to requests.
Bytes ping(const std::string& id) {
  q::RequestEnvelope envelope;
  envelope.header = q::Header{id};
  envelope.request = zq::data::Ping{1};
  return zq::wire::encode(q::ClientMessage{std::move(envelope)});
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : host(io) {
    // SIGPIPE is ignored so a write to a socket whose peer has closed returns an error instead of
    // ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    Socket ours(io);
    // `ours` and `host` become the two connected ends; the connection gets `ours`, and the test
    // speaks as the host through `host`.
    asio::local::connect_pair(ours, host);
    // Two halves on two descriptors of one socket, as the server hands them over.
    Socket write_half(io);
    // F_DUPFD_CLOEXEC gives a second descriptor for the same socket, so the reading and writing
    // halves own distinct descriptors and each can be closed without closing the other.
    write_half.assign(asio::local::stream_protocol(), ::fcntl(ours.native_handle(), F_DUPFD_CLOEXEC, 0));
    connection = start_connection(io.get_executor(), std::move(ours), std::move(write_half));
  }

  // ASSERT_TRUE in a void helper returns only from send, not from the calling test; the failure is
  // still recorded.
  void send(const Bytes& bytes) { ASSERT_TRUE(helper_common::write_all_fd(host.native_handle(), bytes)); }

  // The next message the host receives (the loop has run meanwhile).
  q::ServerMessage receive() {
    // Reads one framed packet from the host's descriptor. On failure the expectation fails and an
    // empty message is returned, so the caller's own checks still run.
    auto packet = helper_common::read_packet_fd(host.native_handle());
    EXPECT_TRUE(packet) << packet.error().to_string();
    if (!packet) return {};
    auto message = zq::wire::decode<q::ServerMessage>(*packet);
    EXPECT_TRUE(message);
    return message.value_or(q::ServerMessage{});
  }

  // poll with a zero timeout does not wait; a result of 1 means the host's descriptor has
  // something to read. The tests use this to show that nothing beyond the expected replies was
  // written.
  bool host_has_bytes() {
    pollfd ready{host.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

  // Joins each message to its err field, so a line and its cause compare as one string, for
  // example "Error processing request.Payload is empty".
  std::vector<std::string> messages(zqlog::Level level) const {
    std::vector<std::string> out;
    for (const zqlog::CapturedEvent& event : log.events())
      if (event.level == level && event.target == kTarget) out.push_back(event.message + event.field("err").value_or(""));
    return out;
  }

  // The host writes `bytes` and reads one packet (or the end of the stream)
  // on a thread of its own, while the event loop runs here: large packets
  // pass the socket's buffers only while both sides move.
  std::expected<std::vector<std::uint8_t>, helper_common::IoError> exchange(const Bytes& bytes) {
    // `got` is written only on the host thread and read only after join(), which orders the write
    // before the read.
    std::expected<std::vector<std::uint8_t>, helper_common::IoError> got;
    std::atomic<bool> done = false;
    std::thread host_side([&] {
      if (auto written = helper_common::write_all_fd(host.native_handle(), bytes); !written) {
        got = std::unexpected(written.error());
      } else {
        got = helper_common::read_packet_fd(host.native_handle());
      }
      done = true;
    });
    // restart() is needed because an earlier run_idle may have left the context stopped, and
    // run_one_for returns at once on a stopped context.
    io.restart();
    while (!done) io.run_one_for(std::chrono::milliseconds(5));
    // join() comes before `got` is returned, so the thread's result is complete and the thread no
    // longer refers to this frame.
    host_side.join();
    return got;
  }

  // Declared first, so the capture is built before the event loop and the connection and destroyed
  // after them, and it records lines logged during teardown.
  zqlog::Capture log;
  // Declared before `host`, because members are built in declaration order and `host(io)` in the
  // constructor needs `io` already built.
  asio::io_context io;
  Socket host;
  actor::Address<Connection> connection;
};

// Gives "<no reply>" when the message is not a ResponseEnvelope or has no header, so a mismatch
// shows up as a readable id in the failure.
std::string id_of(const q::ServerMessage& message) {
  const auto* envelope = std::get_if<q::ResponseEnvelope>(&message.payload);
  return envelope && envelope->header ? envelope->header->id : "<no reply>";
}

// Six packets: three pings with ids, one undecodable, one with no envelope and one with no header.
// Only the three pings are answered; the other three are only logged.
TEST_F(ConnectionTest, PacketsReadTogetherOrInPiecesAreHandledOneAtATimeInOrder) {
  Bytes stream;
  append_packet(stream, ping("a"));
  append_packet(stream, Bytes{0xff, 0xff, 0xff});  // no ClientMessage
  append_packet(stream, Bytes{});                  // no envelope
  append_packet(stream, ping("b"));
  q::RequestEnvelope headless;
  headless.request = zq::data::Ping{2};
  append_packet(stream, zq::wire::encode(q::ClientMessage{std::move(headless)}));
  append_packet(stream, ping("c"));
  // Lets the connection start before any bytes arrive, so the first read is already waiting when
  // data comes.
  actor::testing::run_idle(io);  // started
  // The first pass sends the whole stream in one write. The second sends 5-byte pieces, so packet
  // headers and payloads are split across reads and the read loop has to join them.
  for (std::size_t piece : {stream.size(), std::size_t{5}}) {
    SCOPED_TRACE(piece);
    log.clear();
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                 stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + piece, stream.size()))));
      actor::testing::run_idle(io);
    }
    // The replies come in request order, each with the "must be SelectShowDirectory" error,
    // because no Start has been handled.
    for (const std::string id : {"a", "b", "c"}) {
      const q::ServerMessage reply = receive();
      EXPECT_EQ(id_of(reply), id);
      const auto& result = std::get<q::ResponseEnvelope>(reply.payload).result;
      ASSERT_TRUE(std::holds_alternative<q::Error>(result));
      EXPECT_EQ(std::get<q::Error>(result).message, "Invalid request: First request must be SelectShowDirectory");
    }
    // No reply was written for the undecodable, empty or headless packets.
    EXPECT_FALSE(host_has_bytes());
    const std::vector<std::string> errors = messages(zqlog::Level::Error);
    // The three ERROR lines follow the order of the three bad packets in the stream.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_TRUE(errors[0].starts_with("Error processing request.Protobuf decode error: ")) << errors[0];
    EXPECT_EQ(errors[1], "Error processing request.Payload is empty");
    EXPECT_EQ(errors[2], "Error processing request.Header is empty");
    // One INFO line for each of the three pings answered with an error.
    EXPECT_EQ(messages(zqlog::Level::Info),
              std::vector<std::string>(3, "Connecttion initialization attempt failed, error sent to client"));
  }
}

// Notifications are posted while the loop is not running, so all three are queued before any is
// handled.
TEST_F(ConnectionTest, NotificationsToAnIdleConnectionGoOutInTheOrderTheyCame) {
  actor::testing::run_idle(io);
  for (const char* uuid : {"1", "2", "3"}) {
    q::MediaReferenceState state;
    state.uuid = uuid;
    state.state = q::SnapshotScheduled{};
    ASSERT_TRUE(connection.post(workspace::Notification(std::move(state))));
  }
  // A single run drains the queue; the host must then see the uuids in posting order.
  actor::testing::run_idle(io);
  for (const char* uuid : {"1", "2", "3"}) {
    const q::ServerMessage message = receive();
    const auto* notification = std::get_if<q::Notification>(&message.payload);
    ASSERT_TRUE(notification && notification->state);
    EXPECT_EQ(notification->state->uuid, uuid);
  }
}

TEST_F(ConnectionTest, ALengthAboveTheLimitEndsReadingAndTheConnectionInOrder) {
  Bytes stream;
  append_packet(stream, ping("before"));
  // A header that announces kMaxPacketSize + 1 bytes; the read loop refuses it from the header
  // alone, without waiting for a payload.
  const helper_common::PacketHeader too_long = helper_common::encode_packet_header(helper_common::kMaxPacketSize + 1);
  stream.insert(stream.end(), too_long.begin(), too_long.end());
  send(stream);
  connection = {};  // the connection keeps itself alive while it reads
  actor::testing::run_idle(io);
  // The ping framed before the oversized header is still answered before the connection ends.
  EXPECT_EQ(id_of(receive()), "before");
  // After that reply the host reads end of stream, because the connection has closed its write
  // half.
  const auto end = helper_common::read_packet_fd(host.native_handle());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().to_string(), "unexpected end of file");
  // Trace lines are skipped, so the list holds only the connection's lifecycle and its errors, in
  // the order they were logged.
  std::vector<std::string> lines;
  for (const zqlog::CapturedEvent& event : log.events())
    if (event.target == kTarget && event.level != zqlog::Level::Trace)
      lines.push_back(event.message + event.field("err").value_or(""));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Started serving connection",
                       "Started handling connection v1",
                       "Connecttion initialization attempt failed, error sent to client",
                       "Connection closed due to error.Size is suspiciously big: 1048577. Limit is 1048576 bytes",
                       "Finished handling connection v1",
                       "Stopped serving connection",
                   }));
}

// Every reply echoes the request's header id. A reply that does not fit a
// packet even as the error that says so (an id of nearly the limit) is never
// written: the connection ends, with one ERROR line that says why.
TEST_F(ConnectionTest, NoReplyPassesThePacketLimitEvenForAnIdOfNearlyTheLimit) {
  const std::string message = "Invalid request: First request must be SelectShowDirectory";
  // The encoded size of the error reply for an id of `id_length` bytes, built as the connection
  // builds it.
  const auto reply_size = [&](std::size_t id_length) {
    q::ResponseEnvelope envelope;
    envelope.header = q::Header{std::string(id_length, 'i')};
    envelope.result = q::Error{402, message};
    q::ServerMessage reply;
    reply.payload = std::move(envelope);
    return q::encode_server_message(reply).size();
  };
  // Near the limit a reply grows byte for byte with its id.
  const std::size_t near = helper_common::kMaxPacketSize - 200;
  // The fixed overhead is reply_size(near) - near. If a reply with an id of near bytes took near +
  // 70 bytes, the overhead would be 70 and `longest` would be kMaxPacketSize - 70, the id whose
  // reply exactly fills a packet.
  const std::size_t longest = helper_common::kMaxPacketSize - (reply_size(near) - near);
  ASSERT_EQ(reply_size(longest), helper_common::kMaxPacketSize);

  // exchange() is used because a reply the size of a packet passes the socket buffers only while
  // the host reads and the loop runs at the same time.
  const auto packet = exchange(framed(ping(std::string(longest, 'i'))));
  ASSERT_TRUE(packet) << packet.error().to_string();
  EXPECT_EQ(packet->size(), helper_common::kMaxPacketSize);
  // A reply of exactly the limit is written without any error line.
  EXPECT_TRUE(messages(zqlog::Level::Error).empty());

  // One byte more in the id pushes the reply one byte past the limit.
  const Bytes request = ping(std::string(longest + 1, 'i'));
  // The request itself still fits in a packet, so the failure comes from the reply and not from
  // reading.
  ASSERT_LE(request.size(), helper_common::kMaxPacketSize);
  const auto end = exchange(framed(request));
  ASSERT_FALSE(end);
  // No reply is written at all; the host sees the stream end instead.
  EXPECT_EQ(end.error().to_string(), "unexpected end of file");
  std::vector<std::string> errors;
  for (const zqlog::CapturedEvent& event : log.events())
    if (event.level == zqlog::Level::Error && event.target == "quorvel::writer") errors.push_back(event.message);
  EXPECT_EQ(errors, std::vector<std::string>{"Packet for the host exceeds the packet limit; closing the connection."});
}

}  // namespace
}  // namespace quorvel::connection::v1
