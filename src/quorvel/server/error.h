// quorvel::Error: what ends the service with exit code 1. Each variant carries
// its cause; the debug form is the variant's name with the cause's debug form
// in parentheses, for example "IO(Os { code: 11, kind: WouldBlock, ... })".
#pragma once

#include <string>
#include <variant>

#include "actor/errors.h"
#include "helper-common/io_error.h"
#include "zqlog/standalone.h"

namespace quorvel {

struct Error {
  // The socket's name or folder cannot be formed.
  struct Pipe {
    helper_common::IoError error;
  };
  // The server could not be asked to report its stop.
  struct Mailbox {
    actor::MailboxError error;
  };
  // The socket or its lock cannot be made, or the Ctrl-C handler installed.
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
  std::variant<Pipe, Mailbox, IO, Logger, Generator> kind;

  std::string debug_string() const;
  // The line for standard error: "Error: " and the debug form, or the
  // generator's text.
  std::string report() const;
};

}  // namespace quorvel
