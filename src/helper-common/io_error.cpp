/*
 * Maps error numbers and std::error_code values to IoError kinds and renders an IoError as text.
 * from_errno turns an errno into a kind and keeps the number, and from_error_code sends codes of
 * the system categories through that same mapping. to_string and debug_string choose, in this
 * order, the error's own message, the system's text for its number, and the kind's fixed wording.
 */
#include "helper-common/io_error.h"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

namespace helper_common {

// Gives the enumerator's name as written; the return after the switch covers a value outside the
// enumeration, such as one made by a cast.
std::string_view kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

// The lowercase wording to_string uses when an error has neither a message nor an os error.
std::string_view kind_description(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

namespace {

// Numbers with no case here, EBADF for one, become Other while os_error still keeps them; no
// number maps to InvalidData, WriteZero or UnexpectedEof.
IoErrorKind kind_of_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK equals EAGAIN on Linux, so it needs no case of its own; a second label with that
    // value would not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

std::string os_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  // Copied into a string before buffer goes out of scope, since text may point into it.
  return text;
}

}  // namespace

IoError IoError::from_errno(int error_number) {
  return IoError{kind_of_errno(error_number), std::nullopt, error_number};
}

IoError IoError::from_error_code(const std::error_code& code) {
  // Asio reports the system's errors in a category of its own.
  if (code.category() == std::system_category() || code.category() == std::generic_category() ||
      code.category() == asio::error::get_system_category())
    return from_errno(code.value());
  // The end of a stream that was still expected to deliver.
  if (code == asio::error::eof) return of(IoErrorKind::UnexpectedEof);
  // Codes of any other category keep their own message text, as Other.
  return with_message(IoErrorKind::Other, code.message());
}

std::string IoError::to_string() const {
  // The error's own message wins, even when an os error number is set as well.
  if (message) return *message;
  // For ENOENT this gives "No such file or directory (os error 2)".
  if (os_error != 0) return fmt::format("{} (os error {})", os_text(os_error), os_error);
  return std::string(kind_description(kind));
}

std::string IoError::debug_string() const {
  // The doubled braces in the format string print as literal braces.
  if (message) return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind), *message);
  if (os_error != 0)
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_error, kind_name(kind),
                       os_text(os_error));
  return fmt::format("Kind({})", kind_name(kind));
}

}  // namespace helper_common
