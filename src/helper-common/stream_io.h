// Exact reads and whole writes on Asio byte streams, as coroutines.
//
// read_exact fills the buffer completely, asking the stream for no more than
// what is still missing, so nothing behind the buffer is taken from the
// stream. A stream that ends first gives UnexpectedEof without a message; the
// caller adds one where its protocol names one. write_all hands every byte to
// the stream; a write that accepts none gives WriteZero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "helper-common/io_error.h"

namespace helper_common {

// How far a read got: the bytes received before the stream ended or failed.
struct ReadFailure {
  IoError error;
  std::size_t received = 0;
};

IoError io_error_from(const std::error_code& code);

template <typename AsyncReadStream>
asio::awaitable<std::expected<void, ReadFailure>> read_exact(AsyncReadStream& stream,
                                                              std::span<std::uint8_t> buffer) {
  std::size_t received = 0;
  while (received < buffer.size()) {
    std::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        asio::buffer(buffer.data() + received, buffer.size() - received),
        asio::redirect_error(asio::use_awaitable, ec));
    received += n;
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return std::unexpected(ReadFailure{IoError::of(IoErrorKind::UnexpectedEof), received});
    if (ec) co_return std::unexpected(ReadFailure{io_error_from(ec), received});
  }
  co_return std::expected<void, ReadFailure>{};
}

template <typename AsyncWriteStream>
asio::awaitable<std::expected<void, IoError>> write_all(AsyncWriteStream& stream,
                                                        std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    std::error_code ec;
    const std::size_t n = co_await stream.async_write_some(
        asio::buffer(bytes.data() + sent, bytes.size() - sent),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error_from(ec));
    if (n == 0) co_return std::unexpected(IoError::of(IoErrorKind::WriteZero));
    sent += n;
  }
  co_return std::expected<void, IoError>{};
}

}  // namespace helper_common
