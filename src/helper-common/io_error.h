// The error of a byte-stream operation: a kind, an optional message of its
// own, and the operating system's error number where the system reported it.
//
// It prints like this: the message when there is one; otherwise, for an
// operating-system error, the system's text and "(os error N)"; otherwise the
// kind's description ("unexpected end of file", "write zero", ...).
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace helper_common {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<std::string> message;  // a message of the error's own
  int os_error = 0;                    // errno, or 0 when the system did not report one

  static IoError of(IoErrorKind kind) { return IoError{kind, std::nullopt, 0}; }
  static IoError with_message(IoErrorKind kind, std::string text) {
    return IoError{kind, std::move(text), 0};
  }
  static IoError from_errno(int error_number);
  // The system's errors (std's or Asio's category) by their number, Asio's
  // end of stream as UnexpectedEof; anything else as Other with the code's
  // message.
  static IoError from_error_code(const std::error_code& code);

  std::string to_string() const;
  // "Kind(UnexpectedEof)", "Custom { kind: UnexpectedEof, error: \"early eof\" }" or
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }".
  std::string debug_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

std::string_view kind_name(IoErrorKind kind) noexcept;         // "UnexpectedEof"
std::string_view kind_description(IoErrorKind kind) noexcept;  // "unexpected end of file"

}  // namespace helper_common

template <>
struct fmt::formatter<helper_common::IoError> : fmt::formatter<std::string> {
  auto format(const helper_common::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
