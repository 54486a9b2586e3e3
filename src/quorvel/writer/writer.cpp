#include "quorvel/writer/writer.h"

#include <sys/socket.h>

#include <array>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "helper-common/packet.h"
#include "helper-common/stream_io.h"
#include "zqlog/log.h"

namespace quorvel::writer {

namespace detail {

// What the handles of one Writer share: the bytes in flight and the socket
// (weakly, for the emergency stop).
struct Outbox {
  std::size_t queued = 0;
  std::size_t limit = kMaxQueuedOutput;
  bool closed = false;
  std::weak_ptr<Socket> socket;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "quorvel::writer";

void shut(const std::shared_ptr<Socket>& socket, Socket::shutdown_type how) {
  if (!socket || !socket->is_open()) return;
  std::error_code ignored;
  socket->shutdown(how, ignored);
}

helper_common::IoError refused() { return helper_common::IoError::from_errno(EPIPE); }

}  // namespace

Writer::Writer(std::shared_ptr<Socket> socket, std::shared_ptr<detail::Outbox> outbox)
    : socket_(std::move(socket)), outbox_(std::move(outbox)) {}

Writer::~Writer() = default;

asio::awaitable<WritePacket::Reply> Writer::handle(WritePacket packet) {
  const helper_common::PacketHeader header = helper_common::encode_packet_header(packet.bytes.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(packet.bytes)};
  std::error_code ec;
  co_await asio::async_write(*socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return WritePacket::Reply{};
  // The packet may be cut off: nothing may follow it on this stream.
  shut(socket_, Socket::shutdown_send);
  co_return std::unexpected(helper_common::io_error_from(ec));
}

asio::awaitable<std::expected<void, WriteError>> WriterHandle::write(
    std::vector<std::uint8_t> bytes) const {
  detail::Outbox* outbox = outbox_.get();
  if (!outbox) co_return std::unexpected(WriteError{actor::MailboxError::Closed});
  if (outbox->closed) co_return std::unexpected(WriteError{refused()});
  const std::size_t size = bytes.size() + helper_common::kPacketHeaderSize;
  if (outbox->queued + size > outbox->limit) {
    outbox->closed = true;
    ZQ_ERROR(kTarget, "Output queued for the host exceeds the limit; closing the connection.",
             {"queued_bytes", outbox->queued + size}, {"limit", outbox->limit});
    shut(outbox->socket.lock(), Socket::shutdown_both);
    co_return std::unexpected(WriteError{refused()});
  }
  outbox->queued += size;
  const std::shared_ptr<detail::Outbox> hold = outbox_;
  actor::Address<Writer> once = address_;  // a copy of its own: never held back
  WritePacket packet(std::move(bytes));
  auto sending = once.send(std::move(packet));  // named: see docs/coroutines.md
  actor::Result<WritePacket::Reply> written = co_await std::move(sending);
  hold->queued -= size;
  if (!written) co_return std::unexpected(WriteError{written.error()});
  if (!*written) co_return std::unexpected(WriteError{std::move(written->error())});
  co_return std::expected<void, WriteError>{};
}

WriterHandle start_writer(const asio::any_io_executor& executor, Socket write_half,
                          std::size_t max_queued) {
  auto socket = std::make_shared<Socket>(std::move(write_half));
  auto outbox = std::make_shared<detail::Outbox>();
  outbox->limit = max_queued;
  outbox->socket = socket;
  actor::Address<Writer> address = actor::start<Writer>(executor, std::move(socket), outbox);
  return WriterHandle(std::move(address), std::move(outbox));
}

}  // namespace quorvel::writer
