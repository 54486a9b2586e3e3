// The Connection: serves one host, in protocol version 1, once the server's
// handshake has accepted it.
//
//   socket ─ read half ─> read loop ──> workspace (catalogue, subscriptions)
//          └ write half <─ Writer <── replies, notifications
//
// A connection is an actor (workspaces post their notifications to it) with
// one read loop, a background task that lives as long as the host sends:
// it reads ahead what the socket holds and handles one packet at a time to
// the end (the workspace's answer, the reply written to the host) before it
// takes the next one. A notification that arrives while a packet is handled
// waits until that packet's reply has been written; otherwise it goes to the
// Writer at once. So the host gets a request's reply before any notification
// that came during the request, and everything else in the order it reached
// the connection. A packet that does not decode, or lacks its envelope or
// header, is logged and not answered.
//
// State: without workspace, only Start is served (initialize); from the
// first successful Start on, the connection has a current workspace, which
// only a successful ChangeShowDirectory replaces, and every request goes to
// handle_request. The connection stops when its host has gone (the first read
// failure) and its last packet has been handled; workspaces hold it weakly.
//
// Everything of one connection runs on the event-loop thread of its socket.
// Log events have the target quorvel::connection::v1::connection.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>

#include "actor/actor.h"
#include "quorvel/workspace/subscriptions.h"
#include "quorvel/writer/writer.h"

namespace quorvel::connection::v1 {

using Socket = asio::local::stream_protocol::socket;

// What the actor shares with its read loop.
struct ConnectionState;

class Connection : public actor::Actor<Connection> {
 public:
  Connection(Socket read_half, std::shared_ptr<writer::Writer> writer);
  Connection(Connection&&) noexcept = default;
  ~Connection();

  // Logs, and starts the read loop.
  void started();
  void stopped();

  // Passed on to the Writer without waiting for the write; while a packet is
  // being handled, after its reply.
  void handle(workspace::Notification notification);

 private:
  std::shared_ptr<ConnectionState> state_;
};

// Starts the Writer on the write half and the Connection on the read half.
// The caller may drop the address: the connection keeps itself alive while it
// reads.
actor::Address<Connection> start_connection(const asio::any_io_executor& executor, Socket read_half,
                                            Socket write_half);

}  // namespace quorvel::connection::v1
