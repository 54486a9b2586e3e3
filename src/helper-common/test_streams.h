// Test helpers: run a coroutine to completion, a connected local socket pair,
// and scripted streams that deliver or accept a fixed number of bytes a call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace helper_common::testing {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
                 asio::detached);
  io.run();
  io.restart();
  return std::move(*result);
}

struct SocketPair {
  explicit SocketPair(asio::io_context& io) : a(io), b(io) { asio::local::connect_pair(a, b); }
  asio::local::stream_protocol::socket a;
  asio::local::stream_protocol::socket b;
};

// Writes `bytes` into a real socket, at most `chunk` bytes a write with a turn
// of the event loop in between, then ends the stream (shuts down sending).
inline asio::awaitable<void> feed(asio::local::stream_protocol::socket& to,
                                  std::vector<std::uint8_t> bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    co_await asio::async_write(to, asio::buffer(bytes.data() + at, n), asio::use_awaitable);
    co_await asio::post(to.get_executor(), asio::use_awaitable);
  }
  to.shutdown(asio::socket_base::shutdown_send);
}

// A source that hands out its bytes at most `chunk` at a time, then ends
// (or fails with `end`, when that is no end of file).
class ScriptedSource {
 public:
  ScriptedSource(asio::io_context& io, std::vector<std::uint8_t> bytes, std::size_t chunk,
                 std::error_code end = asio::error::eof)
      : io_(io), bytes_(std::move(bytes)), chunk_(chunk), end_(end) {}

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - pos_});
          std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n,
                      static_cast<std::uint8_t*>(buffer.data()));
          pos_ += n;
          std::error_code ec = (n == 0 && buffer.size() > 0) ? end_ : std::error_code{};
          asio::post(io_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
  }

  std::size_t consumed() const { return pos_; }

 private:
  asio::io_context& io_;
  std::vector<std::uint8_t> bytes_;
  std::size_t chunk_;
  std::error_code end_;
  std::size_t pos_ = 0;
};

// A sink that accepts at most `chunk` bytes a call, and none after `limit`.
class ScriptedSink {
 public:
  ScriptedSink(asio::io_context& io, std::size_t chunk, std::size_t limit)
      : io_(io), chunk_(chunk), limit_(limit) {}

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          std::size_t n = std::min({buffer.size(), chunk_, limit_ - written.size()});
          const auto* p = static_cast<const std::uint8_t*>(buffer.data());
          written.insert(written.end(), p, p + n);
          asio::post(io_, [handler = std::move(handler), n]() mutable { handler(std::error_code{}, n); });
        },
        token, asio::const_buffer(*asio::buffer_sequence_begin(buffers)));
  }

  std::vector<std::uint8_t> written;

 private:
  asio::io_context& io_;
  std::size_t chunk_;
  std::size_t limit_;
};

}  // namespace helper_common::testing
