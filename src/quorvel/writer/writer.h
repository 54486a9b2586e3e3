// The Writer: the one place where bytes go out to a host.
//
// Every connection has one Writer, which owns the write half of the host's
// socket and writes framed packets in the order in which they are handed to
// it: each payload behind its 8-byte length prefix, the two in one gather
// write, and packets that wait together in one gather write as well:
//
//   std::shared_ptr<Writer> writer = Writer::start(std::move(write_half));
//   zq::wire::Bytes packet = writer->buffer();    // reuses the room of earlier payloads
//   zq::wire::encode_to(message, packet);         // the payload
//
//   // A reply, whose sender waits until it is out:
//   Writer::Written written = writer->write(std::move(packet));
//   if (!written.ready()) {                       // a slow host: the packet waits
//     auto waiting = writer->written(std::move(written));
//     Writer::Result result = co_await std::move(waiting);
//   }
//   // A notification, which nobody waits for:
//   writer->post(std::move(packet), on_result);
//
// A packet is written at once when nothing waits before it and the socket
// takes it all; otherwise it waits in the Writer's queue, and the Writer
// watches the socket and writes on as the host reads. The Writer lives while
// its owner holds it or packets wait; when it goes, its half of the socket
// closes. It runs on the event-loop thread of its socket and takes no lock.
//
// Two guards keep a misbehaving host from harming the service:
// - Output queued for one connection (every packet handed over and not yet
//   written, prefixes included) is limited. A packet that would pass the
//   limit shuts the whole socket down instead, logs an ERROR, and fails; so
//   does every later packet. The reader then sees the end of the stream and
//   the connection ends.
// - No packet passes the packet limit hosts read with (1 MiB): one that
//   would is refused the same way, and the connection ends.
// - After a failed write the socket's write half is shut down, so that a
//   packet cut off half-way is never followed by another packet: later
//   writes fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "helper-common/io_error.h"
#include "helper-common/packet.h"
#include "proto/wire.h"

namespace quorvel::writer {

using Socket = asio::local::stream_protocol::socket;

// Output that may wait for one host: far more than the largest packet a host
// accepts (1 MiB), far less than what would strain the service.
inline constexpr std::size_t kMaxQueuedOutput = 16 * 1024 * 1024;

class Writer : public std::enable_shared_from_this<Writer> {
 public:
  using Result = std::expected<void, helper_common::IoError>;
  // Hears how the write of one posted packet ended.
  using Done = std::move_only_function<void(Result)>;

  // A Writer on the write half of a connection's socket.
  static std::shared_ptr<Writer> start(Socket write_half, std::size_t max_queued = kMaxQueuedOutput);

  Writer(Socket write_half, std::size_t max_queued);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // An empty buffer for the next payload, with the room of one written before.
  zq::wire::Bytes buffer();

  // The outcome of a packet handed to write(): known in the call when the
  // packet went out at once or was refused; otherwise written() gives it.
  class Written {
   public:
    bool ready() const noexcept { return outcome_.has_value(); }
    Result outcome() { return std::move(*outcome_); }

   private:
    friend class Writer;
    std::optional<Result> outcome_;
    std::uint64_t waiting_ = 0;
  };

  // Writes one packet with this payload, without waiting.
  Written write(zq::wire::Bytes payload);
  // The outcome of a packet that had to wait: completes once it has been
  // written, or has failed. Awaited right after write(), before anything else.
  asio::awaitable<Result> written(Written written);
  // Writes one packet that nobody waits for; `done` hears the outcome (in
  // the call, when the packet is refused or written straight away).
  void post(zq::wire::Bytes payload, Done done);

  // Bytes handed over and not yet written.
  std::size_t queued_bytes() const noexcept { return queued_; }

 private:
  struct Waiting {
    helper_common::PacketHeader header;
    zq::wire::Bytes bytes;  // the payload
    std::size_t sent = 0;   // of the prefix and the payload
    std::uint64_t id = 0;
    Done done;
  };
  struct Reply;

  // Writes a packet at once if nothing waits before it and the socket takes
  // all of it, or refuses it; otherwise queues it (with `done`, which hears
  // its outcome later) and gives nothing.
  std::optional<Result> hand_over(zq::wire::Bytes& payload, Done& done);
  // Counts a packet in; the refusal when it may not go.
  std::expected<void, helper_common::IoError> admit(std::size_t size);
  // Writes what the socket takes of a packet while nothing waits: the bytes
  // written, or the failure.
  std::expected<std::size_t, helper_common::IoError> write_now(const helper_common::PacketHeader& header,
                                                               const zq::wire::Bytes& payload);
  // Writes waiting packets while the socket takes them.
  void flush();
  void watch();
  void finish_front(Result result);
  void recycle(zq::wire::Bytes bytes);
  Waiting* find(std::uint64_t id);

  void shut(int how);

  // The write half, as a plain descriptor: the host's incoming bytes do not
  // wake the event loop for it as well. The loop watches it (`watcher_`, then
  // its owner) only once a packet has had to wait.
  Socket::executor_type executor_;
  int fd_ = -1;
  std::optional<Socket> watcher_;
  std::size_t limit_;
  std::size_t queued_ = 0;
  bool closed_ = false;    // the output guard has shut the socket down
  bool watching_ = false;  // a wait for the socket's room is pending
  std::uint64_t next_id_ = 1;
  std::deque<Waiting> queue_;
  std::vector<zq::wire::Bytes> spare_;  // buffers of written packets, for reuse
};

}  // namespace quorvel::writer
