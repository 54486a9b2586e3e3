/*
 * Checks how IoError is built from a std::error_code or an errno value, and what its text and
 * debug forms read. Each test walks a table of cases, so a failing row is named by the scoped
 * trace or by the expectation's output.
 */
#include "helper-common/io_error.h"

#include <cerrno>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace helper_common {
namespace {

// The same system error reads the same whichever category reports it; Asio
// reports stream errors in a category of its own.
TEST(IoError, FromErrorCodeKeepsTheSystemsErrorNumber) {
  const struct {
    std::error_code code;
    IoErrorKind kind;
    int os_error;
  } cases[] = {
      {std::error_code(EPIPE, std::system_category()), IoErrorKind::BrokenPipe, EPIPE},
      {std::make_error_code(std::errc::connection_reset), IoErrorKind::ConnectionReset, ECONNRESET},
      {asio::error::broken_pipe, IoErrorKind::BrokenPipe, EPIPE},
      {asio::error::connection_reset, IoErrorKind::ConnectionReset, ECONNRESET},
      {asio::error::operation_aborted, IoErrorKind::Other, ECANCELED},
      {asio::error::access_denied, IoErrorKind::PermissionDenied, EACCES},
      {asio::error::eof, IoErrorKind::UnexpectedEof, 0},
      {asio::error::not_found, IoErrorKind::Other, 0},
  };
  for (const auto& c : cases) {
    // Labels any failure in this iteration with the code's own message, since the table rows carry
    // no names.
    SCOPED_TRACE(c.code.message());
    const IoError error = IoError::from_error_code(c.code);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.os_error, c.os_error);
    // A message is kept only for kind Other with no system error number: asio's not_found gets
    // one, while operation_aborted, also Other, maps to ECANCELED and gets none.
    EXPECT_EQ(error.message.has_value(), c.kind == IoErrorKind::Other && c.os_error == 0);
  }
}

TEST(IoError, TextAndDebugForms) {
  const struct {
    IoError error;
    std::string_view text;
    std::string_view debug;
  } cases[] = {
      {IoError::of(IoErrorKind::UnexpectedEof), "unexpected end of file", "Kind(UnexpectedEof)"},
      {IoError::with_message(IoErrorKind::UnexpectedEof, "early eof"), "early eof",
       "Custom { kind: UnexpectedEof, error: \"early eof\" }"},
      {IoError::from_errno(ENOENT), "No such file or directory (os error 2)",
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace helper_common
