// GeneratorClient: one plaxen child with its two pipes, its socket for
// descriptors and its standard error, and one exchange over them at a time.
//
// The child is started confined from the start: a minimal environment
// (child_environment), "/" as its folder, a session of its own (no
// controlling terminal), as its standard error a pipe whose lines the service
// relays (child_log.h), and as its descriptor 3 one end of a Unix socket
// pair; nothing else is inherited. With ChildSettings::address_space the
// service limits the child's address space itself (prlimit) right after its
// start.
//
// An exchange opens the snapshot's files (snapshot_files.h), hands their
// descriptors to the child over the socket, writes one framed plaxen.Request
// to the child's standard input and reads one framed plaxen.ResponseEnvelope
// from its standard output, all asynchronously on the event loop (Asio
// stream descriptors); a good answer makes the service write its own copy of
// the child's JPEG, checked, in place. The whole exchange has a deadline
// (kExchangeDeadline): past it the exchange fails with an Io error of kind
// TimedOut after one WARN naming the media file, and the caller replaces the
// child like any other that failed an exchange. Dropping the client closes
// the pipes and kills and reaps the child if it still runs.
//
// IN STEP. The child speaks only when asked: a child that has ended, or has
// written anything since its last answer, is out of step, and an exchange
// with it fails before the request is sent, as Untaken (fault.h: the request
// is no try). An answer that does not decode is the child's fault (Child),
// and so is an end or a deadline while it had the request; a request still
// unread in its pipe when the child ended was never taken (Untaken).
//
// WHOSE FAULT (fault.h). The child's answer that it could not write the
// snapshot file is the machine's fault only while the thumbnails' file system
// is short of room (snapshot_files.h, short_of_room); otherwise it is a try of
// the file (Media). The service's own file failures are the machine's.
//
// Log events have the target "quorvel::generator::client".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "helper-common/child_process.h"
#include "proto/plaxen.h"
#include "quorvel/generator/child_log.h"
#include "quorvel/generator/error.h"

namespace quorvel::generator {

// How long one exchange may take, from handing over the files to the last
// byte of the answer: far beyond any real snapshot (the child's own engine
// gives up after 30 s), short of holding up all generation for good.
inline constexpr std::chrono::milliseconds kExchangeDeadline{60'000};

// How children are started and held: the defaults, but in tests.
struct ChildSettings {
  std::chrono::milliseconds exchange_deadline = kExchangeDeadline;
  std::vector<std::string> passed_variables;  // further variables of ours a child gets
  // The share of the cores a child is told to keep busy
  // (plaxen::proto::kCoresVariable); without it the child uses them all.
  std::optional<unsigned> cores;
  // The child's address-space limit, set by the service (prlimit) at its
  // start; none: plaxen's own (not in sanitizer builds, whose shadow memory
  // alone is larger).
  std::optional<std::uint64_t> address_space;
  // The resident memory a child may keep after an answer; one above it is
  // retired once it has answered (over_memory_share). None: no bound.
  std::optional<std::uint64_t> resident_share;
  // Where the child's standard error goes; null: ChildLog::standard().
  std::shared_ptr<ChildLog> log;
  // Whether the file system of an open file is short of room; null:
  // short_of_room (snapshot_files.h).
  std::function<bool(int fd)> short_of_room;
};

// The environment of a child: of ours, only what plaxen reads (ZQ_LOG,
// NO_COLOR, HOME, XDG_DATA_HOME, PLAXEN_UNCONFINED; in sanitizer builds their
// run-time's options too), the `passed` names, and its share of the cores
// when it has one.
std::vector<std::string> child_environment(const std::vector<std::string>& passed = {},
                                           std::optional<unsigned> cores = std::nullopt);

// A good exchange: the media's information, and whether the service put a
// new thumbnail in place (nothing is written for audio, or for a file whose
// frame could not be taken).
struct Generated {
  plaxen::proto::MediaInfo info;
  bool thumbnail_written = false;
};

class GeneratorClient {
 public:
  // Starts the program `bin` (looked up as helper-common/child_process.h
  // says) as `settings` say; a failure is an Io error.
  static std::expected<GeneratorClient, GeneratorClientError> spawn(const asio::any_io_executor& executor,
                                                                   const std::string& bin,
                                                                   const ChildSettings& settings = {});

  GeneratorClient(GeneratorClient&&) noexcept = default;
  GeneratorClient& operator=(GeneratorClient&&) noexcept = default;

  // One exchange for the media file `input` and the JPEG `output` (the
  // request carries their text): the media's information and whether the
  // thumbnail was written, or why there is none, with its fault (fault.h).
  // The thumbnail's file cannot be made or put in place: ThumbnailFile,
  // before or after the exchange, the child stays in use.
  asio::awaitable<std::expected<Generated, GeneratorClientError>> execute(
      plaxen::proto::Request request, std::filesystem::path input, std::filesystem::path output);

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

  // Whether the child's resident memory is above its share
  // (ChildSettings::resident_share); false without one.
  bool over_memory_share() const;

  // Kills the child unless it has exited, reaps it and logs its exit code.
  void terminate();

  pid_t pid() const noexcept { return child_.pid(); }

 private:
  GeneratorClient(helper_common::ChildProcess child, asio::posix::stream_descriptor input,
                  asio::posix::stream_descriptor output, asio::posix::stream_descriptor files_socket,
                  const ChildSettings& settings);
  // Why the child cannot take a request now (it has ended, or spoken out of
  // turn), or nothing.
  std::optional<std::string> out_of_step();
  // The fault of a failed exchange of packets.
  Fault exchange_fault(const GeneratorClientError& error);
  // The request out and the answer back.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, GeneratorClientError>> exchange_packets(
      const std::vector<std::uint8_t>& payload);

  // Declared first, destroyed last: the pipes close before the child is killed.
  helper_common::ChildProcess child_;
  asio::posix::stream_descriptor input_;
  asio::posix::stream_descriptor output_;
  asio::posix::stream_descriptor files_socket_;  // our end of the child's descriptor 3
  std::chrono::milliseconds deadline_;
  std::optional<std::uint64_t> resident_share_;
  std::function<bool(int)> short_of_room_;
  bool request_refused_ = false;  // the last exchange could not write its request
};

// An exit code as a log reader wants it: "exit code 1", "signal 9 (SIGKILL)".
std::string exit_status_text(int code);

}  // namespace quorvel::generator
