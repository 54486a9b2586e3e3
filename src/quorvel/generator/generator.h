// Generator control: the service's side of the snapshot generator child.
//
// The GeneratorActor is a process-wide, supervised singleton that owns one
// plaxen child (through a GeneratorClient, client.h) and carries out
// GenerateRequests strictly one at a time: a framed plaxen.Request to the
// child's standard input, one framed plaxen.ResponseEnvelope back from its
// standard output, on the event-loop thread with asynchronous pipe I/O.
//
//   // start-up, once: the child is started before start_generator returns
//   auto generator = generator::start_generator(executor, generator::generator_bin_name());
//   if (!generator) return fail(generator.error());   // "Can't start generator named: plaxen"
//   actor::register_singleton(executor, *generator);
//
//   // a workspace, inside a coroutine on the event loop
//   generator::GenerateRequest request(asset_path, jpeg_path, std::move(transformation));
//   auto reply = co_await generator::generator_actor(executor).send(std::move(request));
//   // actor::Result<std::expected<plaxen::proto::MediaInfo, GeneratorError>>
//
// When an exchange fails with an I/O error (the child died, it closed its
// output, the answer's length was refused, a write failed) the child is killed
// and reaped and the actor restarts with a fresh one, so the next request is
// served by a new child; requests queued meanwhile are served in their order.
// An answer that frames correctly but does not decode, or carries no result,
// keeps the child. When no child can be started on a restart the actor ends
// for good and every request fails with GeneratorError Mailbox. There is no
// time limit on an exchange.
//
// The program ignores SIGPIPE (both programs do), so that a write to a child
// that has ended fails instead of ending the service.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "actor/actor.h"
#include "proto/plaxen.h"
#include "proto/zq_data.h"
#include "quorvel/generator/error.h"

namespace quorvel::generator {

class GeneratorClient;

// A request for one snapshot; the sender awaits the media's information.
struct GenerateRequest {
  using Reply = std::expected<plaxen::proto::MediaInfo, GeneratorError>;

  GenerateRequest(std::filesystem::path input_path, std::filesystem::path output_path,
                  std::optional<zq::data::Transformation> transformation_message = std::nullopt)
      : input(std::move(input_path)),
        output(std::move(output_path)),
        transformation(std::move(transformation_message)) {}

  std::filesystem::path input;   // the media file to render
  std::filesystem::path output;  // the JPEG file the generator writes
  std::optional<zq::data::Transformation> transformation;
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

class GeneratorActor : public actor::Actor<GeneratorActor> {
 public:
  // Starts the child `bin`; fails with the start's error.
  static std::expected<GeneratorActor, GeneratorClientError> create(const asio::any_io_executor& executor,
                                                                    std::string bin);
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

  const std::string& bin() const { return bin_; }

 private:
  GeneratorActor(std::string bin, std::unique_ptr<GeneratorClient> client);

  std::string bin_;
  std::unique_ptr<GeneratorClient> client_;  // absent while lent to an exchange
};

// Starts the supervised GeneratorActor for `bin`, its child first. Fails with
// "Can't start generator named: " and `bin`; nothing is started then. The
// caller registers the address (actor::register_singleton).
std::expected<actor::Address<GeneratorActor>, std::string> start_generator(const asio::any_io_executor& executor,
                                                                           std::string bin);

// The process-wide GeneratorActor: the registered one (whether or not it still
// runs), or, when none is registered, a new one for the running program.
actor::Address<GeneratorActor> generator_actor(const asio::any_io_executor& executor);

}  // namespace quorvel::generator
