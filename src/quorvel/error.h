// quorvel::Error: what ends the service with exit code 1. Each variant carries
// its cause; the debug form is the variant's name with the cause's debug form
// in parentheses, for example "IO(Os { code: 11, kind: WouldBlock, ... })"
// (a server failure shows as the server's own variant: "Pipe(...)", "IO(...)").
#pragma once

#include <string>
#include <variant>

#include "actor/errors.h"
#include "helper-common/io_error.h"
#include "quorvel/server/error.h"
#include "zqlog/standalone.h"

namespace quorvel {

struct Error {
  // The socket server cannot be made: its socket's name, its lock or the
  // socket itself (server/error.h).
  struct Server {
    server::ServerError error;
  };
  // The server could not be asked to report its stop.
  struct Mailbox {
    actor::MailboxError error;
  };
  // The Ctrl-C handler, the signal bridge or the stop channel cannot be set
  // up, or the service's main task failed.
  struct IO {
    helper_common::IoError error;
  };
  // Logging cannot be set up.
  struct Logger {
    zqlog::LogError error;
  };
  // The generator child cannot be started: "Can't start generator named: "
  // and its file name. Reported by its text alone, without "Error: ".
  struct Generator {
    std::string text;
  };
  std::variant<Server, Mailbox, IO, Logger, Generator> kind;

  std::string debug_string() const;
  // The line for standard error: "Error: " and the debug form, or the
  // generator's text.
  std::string report() const;
};

}  // namespace quorvel
