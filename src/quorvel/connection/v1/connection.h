// The Connection: serves one host, in protocol version 1, once the server's
// handshake has accepted it.
//
//   socket ─ read half ─> Connection ──> workspace (catalogue, subscriptions)
//          └ write half <─ Writer <── replies, notifications
//
// It reads one framed packet at a time from the read half and handles it to
// the end (the workspace's answer, the reply written to the host) before it
// reads the next one: nothing is read ahead, and notifications that arrive
// meanwhile wait in its mailbox, so the host gets a request's reply before
// any notification that came during the request. A packet that does not
// decode, or lacks its envelope or header, is logged and not answered.
//
// State: without workspace, only Start is served (initialize); from the
// first successful Start on, the connection has a current workspace, which
// only a successful ChangeShowDirectory replaces, and every request goes to
// handle_request. The connection stops when its host has gone (the first read
// failure) and its last packet has been handled; workspaces hold it weakly.
//
// Log events have the target quorvel::connection::v1::connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "actor/actor.h"
#include "helper-common/io_error.h"
#include "quorvel/workspace/subscriptions.h"
#include "quorvel/workspace/workspace.h"
#include "quorvel/writer/writer.h"

namespace quorvel::connection::v1 {

using Socket = asio::local::stream_protocol::socket;

// One packet's payload, queued by the connection to itself.
struct IncomingPacket {
  explicit IncomingPacket(std::vector<std::uint8_t> payload) : bytes(std::move(payload)) {}
  std::vector<std::uint8_t> bytes;
};

// The outcome of one read of the read half.
struct PacketRead {
  std::expected<std::vector<std::uint8_t>, helper_common::IoError> packet;
};

class Connection : public actor::Actor<Connection> {
 public:
  Connection(std::shared_ptr<Socket> read_half, writer::WriterHandle writer);
  Connection(Connection&&) noexcept = default;
  ~Connection();

  void started();
  void stopped();

  void handle(PacketRead read);
  asio::awaitable<void> handle(IncomingPacket packet);
  // Passed on to the Writer at once, without waiting for the write.
  void handle(workspace::Notification notification);

 private:
  void read_next();

  std::shared_ptr<Socket> reader_;
  writer::WriterHandle writer_;
  std::optional<actor::Address<workspace::Workspace>> workspace_;
};

// Starts the Writer on the write half and the Connection on the read half.
// The caller may drop the address: the connection keeps itself alive while it
// reads.
actor::Address<Connection> start_connection(const asio::any_io_executor& executor, Socket read_half,
                                            Socket write_half);

}  // namespace quorvel::connection::v1
