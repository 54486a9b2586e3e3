#include "quorvel/writer/writer.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "helper-common/packet.h"
#include "helper-common/stream_io.h"
#include "zqlog/log.h"

namespace quorvel::writer {

namespace {

constexpr std::string_view kTarget = "quorvel::writer";

// Packets written by one gather write at the most (two parts each).
constexpr std::size_t kGather = 64;
constexpr std::size_t kHeader = helper_common::kPacketHeaderSize;
// Buffers kept for reuse (replies and notifications are small; one at a time
// is the rule), and the largest one kept.
constexpr std::size_t kSpares = 2;
constexpr std::size_t kSpareCapacity = 16 * 1024;

constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

helper_common::IoError refused() { return helper_common::IoError::from_errno(EPIPE); }

}  // namespace

// A reply's wait for its packet: the outcome, and the timer that wakes the
// waiting coroutine when it is in (cancelled, it never expires on its own).
struct Writer::Reply {
  explicit Reply(const Socket::executor_type& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<Result> result;
};

std::shared_ptr<Writer> Writer::start(Socket write_half, std::size_t max_queued) {
  return std::make_shared<Writer>(std::move(write_half), max_queued);
}

Writer::Writer(Socket write_half, std::size_t max_queued)
    : executor_(write_half.get_executor()), limit_(max_queued) {
  std::error_code ec;
  fd_ = write_half.release(ec);
  if (ec) {
    fd_ = write_half.native_handle();
    watcher_.emplace(std::move(write_half));
  }
  spare_.reserve(kSpares);
}

Writer::~Writer() {
  if (!watcher_ && fd_ >= 0) ::close(fd_);
}

zq::wire::Bytes Writer::buffer() {
  if (spare_.empty()) return {};
  zq::wire::Bytes bytes = std::move(spare_.back());
  spare_.pop_back();
  return bytes;
}

Writer::Written Writer::write(zq::wire::Bytes payload) {
  Written written;
  Done nobody;
  written.outcome_ = hand_over(payload, nobody);
  if (!written.ready()) written.waiting_ = queue_.back().id;
  return written;
}

asio::awaitable<Writer::Result> Writer::written(Written written) {
  if (written.ready()) co_return written.outcome();
  Waiting* waiting = find(written.waiting_);
  if (waiting == nullptr) co_return std::unexpected(helper_common::IoError::of(helper_common::IoErrorKind::Other));
  Reply reply(executor_);
  waiting->done = [&reply](Result result) {
    reply.result = std::move(result);
    reply.timer.cancel();
  };
  std::error_code ec;
  co_await reply.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (reply.result) co_return std::move(*reply.result);
  // Woken by a cancellation of the waiting coroutine: the packet still goes
  // out, unheard.
  if (Waiting* still = find(written.waiting_)) still->done = nullptr;
  co_return std::unexpected(helper_common::IoError::of(helper_common::IoErrorKind::Interrupted));
}

void Writer::post(zq::wire::Bytes payload, Done done) {
  if (std::optional<Result> outcome = hand_over(payload, done)) done(std::move(*outcome));
}

std::optional<Writer::Result> Writer::hand_over(zq::wire::Bytes& payload, Done& done) {
  const std::size_t size = kHeader + payload.size();
  if (auto admitted = admit(size); !admitted) return std::unexpected(std::move(admitted.error()));
  const helper_common::PacketHeader header = helper_common::encode_packet_header(payload.size());
  std::size_t sent = 0;
  if (queue_.empty()) {
    std::expected<std::size_t, helper_common::IoError> written = write_now(header, payload);
    if (!written || *written == size) {
      queued_ -= size;
      // A packet cut off by a failure: nothing may follow it on this stream.
      if (!written) shut(SHUT_WR);
      recycle(std::move(payload));
      if (!written) return std::unexpected(std::move(written.error()));
      return Result{};
    }
    sent = *written;
  }
  queue_.push_back(Waiting{header, std::move(payload), sent, next_id_++, std::move(done)});
  watch();
  return std::nullopt;
}

std::expected<void, helper_common::IoError> Writer::admit(std::size_t size) {
  if (closed_) return std::unexpected(refused());
  if (size - kHeader > helper_common::kMaxPacketSize) {
    // A host would stop reading at its length prefix and lose its place in
    // the stream for good: the connection ends instead.
    closed_ = true;
    ZQ_ERROR(kTarget, "Packet for the host exceeds the packet limit; closing the connection.",
             {"byte_count", size - kHeader}, {"limit", helper_common::kMaxPacketSize});
    shut(SHUT_RDWR);
    return std::unexpected(refused());
  }
  if (queued_ + size > limit_) {
    closed_ = true;
    ZQ_ERROR(kTarget, "Output queued for the host exceeds the limit; closing the connection.",
             {"queued_bytes", queued_ + size}, {"limit", limit_});
    shut(SHUT_RDWR);
    return std::unexpected(refused());
  }
  queued_ += size;
  return {};
}

std::expected<std::size_t, helper_common::IoError> Writer::write_now(const helper_common::PacketHeader& header,
                                                                     const zq::wire::Bytes& payload) {
  std::array<iovec, 2> parts{iovec{const_cast<std::uint8_t*>(header.data()), header.size()},
                             iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = payload.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &message, kSendFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(helper_common::IoError::from_errno(errno));
  }
}

void Writer::flush() {
  while (!queue_.empty()) {
    std::array<iovec, 2 * kGather> parts;
    std::size_t count = 0;
    std::size_t packets = 0;
    for (auto it = queue_.begin(); it != queue_.end() && packets < kGather; ++it, ++packets) {
      if (it->sent < kHeader)
        parts[count++] = iovec{it->header.data() + it->sent, kHeader - it->sent};
      const std::size_t from = it->sent > kHeader ? it->sent - kHeader : 0;
      if (from < it->bytes.size()) parts[count++] = iovec{it->bytes.data() + from, it->bytes.size() - from};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &message, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return watch();
      // The front packet may be cut off: nothing may follow it on this
      // stream, so the packets behind it fail as they are tried.
      const helper_common::IoError error = helper_common::IoError::from_errno(errno);
      shut(SHUT_WR);
      finish_front(std::unexpected(error));
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      Waiting& front = queue_.front();
      const std::size_t rest = kHeader + front.bytes.size() - front.sent;
      if (left < rest) {
        front.sent += left;
        break;
      }
      left -= rest;
      finish_front(Result{});
    }
  }
}

void Writer::watch() {
  if (watching_ || queue_.empty()) return;
  if (!watcher_) {
    // From now on the event loop watches the descriptor.
    Socket watcher(executor_);
    std::error_code ec;
    watcher.assign(asio::local::stream_protocol(), fd_, ec);
    if (ec) {
      // Nothing can wait for the host: what waits fails, as after a failed write.
      shut(SHUT_WR);
      while (!queue_.empty()) finish_front(std::unexpected(helper_common::io_error_from(ec)));
      return;
    }
    watcher_.emplace(std::move(watcher));
  }
  watching_ = true;
  watcher_->async_wait(Socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
    self->watching_ = false;
    if (ec == asio::error::operation_aborted) return;
    self->flush();
  });
}

void Writer::shut(int how) { ::shutdown(fd_, how); }

void Writer::finish_front(Result result) {
  Waiting done = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= kHeader + done.bytes.size();
  recycle(std::move(done.bytes));
  if (done.done) done.done(std::move(result));
}

void Writer::recycle(zq::wire::Bytes bytes) {
  if (spare_.size() >= kSpares || bytes.capacity() > kSpareCapacity || bytes.capacity() == 0) return;
  bytes.clear();
  spare_.push_back(std::move(bytes));
}

Writer::Waiting* Writer::find(std::uint64_t id) {
  for (Waiting& waiting : queue_)
    if (waiting.id == id) return &waiting;
  return nullptr;
}

}  // namespace quorvel::writer
