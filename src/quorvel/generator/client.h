// GeneratorClient: one plaxen child with its two pipes, and one exchange
// over them at a time.
//
// An exchange writes one framed plaxen.Request to the child's standard input
// and reads one framed plaxen.ResponseEnvelope from its standard output, both
// asynchronously on the event loop (Asio stream descriptors), with no time
// limit. The child's standard error is ours. Dropping the client closes the
// pipes and kills and reaps the child if it still runs.
//
// Log events have the target "quorvel::generator::client".
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "helper-common/child_process.h"
#include "proto/plaxen.h"
#include "quorvel/generator/error.h"

namespace quorvel::generator {

class GeneratorClient {
 public:
  // Starts the program `bin` (looked up as helper-common/child_process.h
  // says); a failure is an Io error. With `cores`, the child is told to keep
  // that many cores busy (plaxen::proto::kCoresVariable); otherwise it uses
  // them all.
  static std::expected<GeneratorClient, GeneratorClientError> spawn(const asio::any_io_executor& executor,
                                                                   const std::string& bin,
                                                                   std::optional<unsigned> cores = std::nullopt);

  GeneratorClient(GeneratorClient&&) noexcept = default;
  GeneratorClient& operator=(GeneratorClient&&) noexcept = default;

  // One exchange: the media's information, or why there is none.
  asio::awaitable<std::expected<plaxen::proto::MediaInfo, GeneratorClientError>> execute(
      plaxen::proto::Request request);

  // False once the child has exited (its exit code is logged then); true
  // while it runs or when the query fails.
  bool is_alive();
  // The exit code (helper-common/child_process.h, EXIT CODES) of a child that
  // is_alive() or terminate() has seen end; nothing while it runs.
  std::optional<int> exit_code() { return child_.try_wait(); }

  // After a failed exchange with a child that has ended: true when it ended
  // without taking the request (the pipe refused the request, or its bytes
  // still wait in the pipe), so it never got going; false when it read the
  // request and ended on it.
  bool left_request_untaken();

  // Kills the child unless it has exited, reaps it and logs its exit code.
  void terminate();

  pid_t pid() const noexcept { return child_.pid(); }

 private:
  GeneratorClient(helper_common::ChildProcess child, asio::posix::stream_descriptor input,
                  asio::posix::stream_descriptor output);

  // Declared first, destroyed last: the pipes close before the child is killed.
  helper_common::ChildProcess child_;
  asio::posix::stream_descriptor input_;
  asio::posix::stream_descriptor output_;
  bool request_refused_ = false;  // the last exchange could not write its request
};

// An exit code as a log reader wants it: "exit code 1", "signal 9 (SIGKILL)".
std::string exit_status_text(int code);

}  // namespace quorvel::generator
