// ServerError: why the socket server could not be made (server.h). The debug
// form is the variant's name with the cause's debug form in parentheses, for
// example "IO(Os { code: 11, kind: WouldBlock, ... })".
#pragma once

#include <string>
#include <variant>

#include "helper-common/io_error.h"

namespace quorvel::server {

struct ServerError {
  // The socket's name or folder cannot be formed.
  struct Pipe {
    helper_common::IoError error;
  };
  // The socket or its lock cannot be made.
  struct IO {
    helper_common::IoError error;
  };
  std::variant<Pipe, IO> kind;

  std::string debug_string() const;
};

}  // namespace quorvel::server
