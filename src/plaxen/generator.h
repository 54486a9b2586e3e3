// The generator program: start-up, the request loop over standard input and
// output, and the orderly stop when the hidden window is closed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "plaxen/sandbox/sandbox.h"

namespace plaxen {

// The error with which the generator ends, by kind, with its cause.
enum class ErrorKind { IO, ThumbnailEngine, CString, Decode, Encode, Jpeg, Join, Logger };

struct Error {
  ErrorKind kind = ErrorKind::IO;
  std::string cause;  // the debug form of the cause

  // The kind's name and, in parentheses, the cause: "IO(Kind(UnexpectedEof))".
  std::string debug_string() const;
};

std::string_view kind_name(ErrorKind kind) noexcept;

// The program's main routine, run on an io_context; `blocking` runs the
// JPEG encoding. `sandbox` is the confinement begun at the start of main
// (sandbox/sandbox.h); its second stage is applied once the threads run.
asio::awaitable<std::expected<void, Error>> generator_main(asio::thread_pool& blocking, sandbox::Plan& sandbox);

// Builds the runtime, runs generator_main and answers the exit code: 0 after
// an orderly stop, 1 after an error (written to standard error as "Error: "
// and its debug form), 101 when the runtime cannot be built.
int run_generator(sandbox::Plan& sandbox);

}  // namespace plaxen
