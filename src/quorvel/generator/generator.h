// Generator control: the service's side of one snapshot generator child.
//
// A GeneratorActor owns one plaxen child (through a GeneratorClient,
// client.h) and carries out GenerateRequests strictly one at a time: a
// framed plaxen.Request to the child's standard input, one framed
// plaxen.ResponseEnvelope back from its standard output, on the event-loop
// thread with asynchronous pipe I/O. It runs supervised: the GeneratorPool
// (pool.h), which the workspaces send to, starts each of its children this
// way.
//
//   // the child is started before create returns
//   auto made = generator::GeneratorActor::create(executor, bin, pauses, settings);
//   if (!made) return fail(made.error());
//   auto generator = actor::start_supervised<generator::GeneratorActor>(executor, std::move(*made));
//
//   // inside a coroutine on the event loop
//   generator::GenerateRequest request(asset_path, jpeg_path, std::move(transformation));
//   auto reply = co_await generator.send(std::move(request));
//   // actor::Result<std::expected<Generated, GeneratorError>>
//
// Every failure carries whose fault it is (fault.h). When an exchange fails
// through a fault of the child (it died, it closed its output, the answer's
// length was refused, a write failed, the answer does not decode, the
// deadline passed) the child is killed and reaped and the actor restarts with
// a fresh one, so the next request is served by a new child; requests queued
// meanwhile are served in their order. A child that had ended before it read
// the request leaves it untaken (Fault::Untaken): no child took it, and the
// pool (pool.h) hands it to a fresh child instead of failing it. An answer of
// the media's or the machine's fault keeps the child. When no child can be
// started on a restart the actor ends for good and every request fails with
// GeneratorError Mailbox.
//
// DEADLINE. An exchange that takes longer than kExchangeDeadline (client.h)
// fails with an Io error of kind TimedOut: the child is killed and replaced
// like one that died, the snapshot fails for this try (the workspace's
// retry rule applies), the client has logged one WARN naming the file, and
// the next request goes to a fresh child. (Without it, one file on which a
// decoder loops for ever would stop all generation.)
//
// The thumbnail's file is made and put in place by the service
// (snapshot_files.h); when that fails the request fails with GeneratorError
// ThumbnailFile, the child stays in use.
//
// RESTART PAUSES. A child that ends without taking the request offered to it
// (it never got going: a missing resource folder, a broken installation) is
// replaced at once the first time; when its successor ends the same way, the
// next child is started only after a pause (RestartPauses: 100 ms, doubled at
// each further such end, at most 30 s), and only when a request comes after
// it. Requests meanwhile are answered at once with the error of the exchange
// that found the last child gone (Fault::Untaken: the pool keeps them waiting
// for a child). The first
// pause logs one WARN naming the child's exit status; an answer from a child
// ends the pauses (INFO when it ends them). A child that reads its request
// and then ends on it is replaced at once, so that one file that kills the
// child cannot hold up the others.
//
// The program ignores SIGPIPE (both programs do), so that a write to a child
// that has ended fails instead of ending the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "actor/actor.h"
#include "proto/plaxen.h"
#include "proto/zq_data.h"
#include "quorvel/generator/client.h"
#include "quorvel/generator/error.h"

namespace quorvel::generator {

class GeneratorClient;

// Orders the requests of one snapshot: a later request has a larger one
// (scheduler.h, next_sequence).
using Sequence = std::uint64_t;

// A request for one snapshot; the sender awaits the media's information and
// whether the thumbnail was written.
struct GenerateRequest {
  using Reply = std::expected<Generated, GeneratorError>;

  GenerateRequest(std::filesystem::path input_path, std::filesystem::path output_path,
                  std::optional<zq::data::Transformation> transformation_message = std::nullopt)
      : input(std::move(input_path)),
        output(std::move(output_path)),
        transformation(std::move(transformation_message)) {}

  std::filesystem::path input;   // the media file to render
  std::filesystem::path output;  // the JPEG file the generator writes
  std::optional<zq::data::Transformation> transformation;
  // How the pool (pool.h) orders it; the GeneratorActor does not look.
  bool asked = true;  // a host asked for it, rather than a background check
  std::string show;   // whose work it is: the shows take turns
  Sequence sequence = 0;  // 0: the pool gives it the next one
  bool held = false;      // sent again after a fault of the machine: waits its back-off
};

// The generator's file name for a service program at `program` (nothing when
// the program's path is unknown): "plaxen" when the program's file stem begins
// with "quorvel" (case-sensitive), otherwise "Lumaris Plaxen". A bare name:
// the child-process layer looks it up (helper-common/child_process.h).
std::string generator_bin_name(const std::optional<std::filesystem::path>& program);
// The same for the running program.
std::string generator_bin_name();

// The plaxen.Request of a GenerateRequest: the paths as text (ill-formed
// UTF-8 replaced by U+FFFD), the transformation as given.
plaxen::proto::Request build_generator_request(const GenerateRequest& request);

// `first` doubled `doublings` times, at most `longest`: the back-off of the
// restarts below and of held work (scheduler.h).
std::chrono::milliseconds doubling_pause(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                         std::uint32_t doublings);

// How long the actor waits before it starts a child again after children that
// ended without taking their request: nothing after the first such end, then
// `first`, doubled after each further one, at most `longest`. An answer from a
// child starts the count afresh.
struct RestartPauses {
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds first{100};
  std::chrono::milliseconds longest{30'000};
  // The time the pauses are measured in (tests move a clock of their own).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // The pause after the `ends`-th such end in a row (1 for the first).
  std::chrono::milliseconds after(std::uint32_t ends) const;
};

class GeneratorActor : public actor::Actor<GeneratorActor> {
 public:
  // Starts the child `bin`; fails with the start's error.
  // `settings` are the defaults but in tests.
  static std::expected<GeneratorActor, GeneratorClientError> create(const asio::any_io_executor& executor,
                                                                    std::string bin, RestartPauses pauses = {},
                                                                    ChildSettings settings = {});
  // The actor that the registry lookup starts when none is registered: the
  // generator for the running program. On failure "Can't start plaxen with
  // default bin: " and the name go to standard error and the actor never runs.
  static std::optional<GeneratorActor> create_default(const asio::any_io_executor& executor);

  GeneratorActor(GeneratorActor&&) noexcept;
  GeneratorActor& operator=(GeneratorActor&&) = delete;
  ~GeneratorActor();

  asio::awaitable<GenerateRequest::Reply> handle(GenerateRequest request);
  // Starts a new child in place of the old one; false (the actor ends) when
  // it cannot, after "Can't restart media-generator with bin: " and the name
  // on standard error.
  bool restarting();
  // When the actor ends for good (its last address dropped): its child is
  // ended and its exit logged.
  void stopped();

  const std::string& bin() const { return bin_; }

 private:
  GeneratorActor(std::string bin, std::unique_ptr<GeneratorClient> client, RestartPauses pauses,
                 ChildSettings settings);

  // A new child in place of none; false (with the text on standard error)
  // when it cannot be started.
  bool start_child();
  // After an exchange that the child answered, with success or not.
  void answered();
  // The child has ended and is released: restart now, or pause first.
  void child_ended(bool untaken_request, std::optional<int> exit_code, const GeneratorError& error);

  std::string bin_;
  std::unique_ptr<GeneratorClient> client_;  // absent while lent to an exchange, or during a pause
  RestartPauses pauses_;
  ChildSettings settings_;
  std::uint32_t early_ends_ = 0;  // children in a row that ended without taking their request
  // While no child runs because of a pause: when the next may start, and what
  // requests get until then.
  std::optional<RestartPauses::Clock::time_point> paused_until_;
  std::optional<GeneratorError> pause_error_;
  bool warned_ = false;      // the WARN of this run of early ends is out
  bool cannot_start_ = false;  // a start after a pause failed: the actor ends
};

}  // namespace quorvel::generator
