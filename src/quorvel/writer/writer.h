// The Writer: the one place where bytes go out to a host.
//
// Every connection has one Writer actor, which owns the write half of the
// host's socket and writes one framed packet per WritePacket, in mailbox
// order, each with one gather write of the length prefix and the payload.
// Replies and notifications reach it through a WriterHandle:
//
//   WriterHandle writer = start_writer(executor, std::move(write_half));
//   std::expected<void, WriteError> sent = co_await writer.write(std::move(bytes));
//
// Every write() sends through a fresh copy of the Writer's address, so no send
// is ever held back by a full mailbox. The Writer runs while a handle (or a
// write in flight) exists; when the last one is gone it stops and closes its
// half of the socket.
//
// Two guards keep a misbehaving host from harming the service:
// - Output queued for one connection (the payload bytes of every write that
//   has been handed over and not yet finished) is limited. A write that would
//   pass the limit shuts the whole socket down instead, logs an ERROR, and
//   fails; so does every later write. The reader then sees the end of the
//   stream and the connection ends.
// - After a failed write the socket's write half is shut down, so that a
//   packet cut off half-way is never followed by another packet: later writes
//   fail at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "actor/actor.h"
#include "helper-common/io_error.h"

namespace quorvel::writer {

using Socket = asio::local::stream_protocol::socket;

// Output that may wait for one host: far more than the largest packet a host
// accepts (1 MiB), far less than what would strain the service.
inline constexpr std::size_t kMaxQueuedOutput = 16 * 1024 * 1024;

// One encoded ServerMessage (a packet's payload, without length prefix).
struct WritePacket {
  using Reply = std::expected<void, helper_common::IoError>;
  explicit WritePacket(std::vector<std::uint8_t> payload) : bytes(std::move(payload)) {}
  std::vector<std::uint8_t> bytes;
};

// What a write() can fail with: the Writer has stopped, or the socket write
// failed (or was refused by one of the guards above).
struct WriteError {
  std::variant<actor::MailboxError, helper_common::IoError> cause;
};

namespace detail {
struct Outbox;
}

class Writer : public actor::Actor<Writer> {
 public:
  Writer(std::shared_ptr<Socket> socket, std::shared_ptr<detail::Outbox> outbox);
  Writer(Writer&&) noexcept = default;
  ~Writer();

  asio::awaitable<WritePacket::Reply> handle(WritePacket packet);

 private:
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<detail::Outbox> outbox_;
};

class WriterHandle {
 public:
  WriterHandle() = default;
  WriterHandle(actor::Address<Writer> address, std::shared_ptr<detail::Outbox> outbox)
      : address_(std::move(address)), outbox_(std::move(outbox)) {}

  // Hands one packet to the Writer and waits until it has been written.
  asio::awaitable<std::expected<void, WriteError>> write(std::vector<std::uint8_t> bytes) const;

  const actor::Address<Writer>& address() const { return address_; }

 private:
  actor::Address<Writer> address_;
  std::shared_ptr<detail::Outbox> outbox_;
};

// Starts the Writer on the write half of a connection's socket.
WriterHandle start_writer(const asio::any_io_executor& executor, Socket write_half,
                          std::size_t max_queued = kMaxQueuedOutput);

}  // namespace quorvel::writer
