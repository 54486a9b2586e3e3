#include "quorvel/generator/generator.h"

#include <cstdio>
#include <utility>

#include "actor/registry.h"
#include "helper-common/child_process.h"
#include "helper-common/path_text.h"
#include "quorvel/generator/client.h"

namespace quorvel::generator {

std::string generator_bin_name(const std::optional<std::filesystem::path>& program) {
  // The stem's bytes are compared: a lossy text of them begins with
  // "quorvel" exactly when they do.
  if (program && program->has_filename() && program->stem().native().starts_with("quorvel")) return "plaxen";
  return "Lumaris Plaxen";
}

std::string generator_bin_name() { return generator_bin_name(helper_common::current_executable()); }

plaxen::proto::Request build_generator_request(const GenerateRequest& request) {
  return plaxen::proto::Request{helper_common::path_text(request.input), helper_common::path_text(request.output),
                                request.transformation};
}

GeneratorActor::GeneratorActor(std::string bin, std::unique_ptr<GeneratorClient> client)
    : bin_(std::move(bin)), client_(std::move(client)) {}
GeneratorActor::GeneratorActor(GeneratorActor&&) noexcept = default;
GeneratorActor::~GeneratorActor() = default;

std::expected<GeneratorActor, GeneratorClientError> GeneratorActor::create(const asio::any_io_executor& executor,
                                                                           std::string bin) {
  auto client = GeneratorClient::spawn(executor, bin);
  if (!client) return std::unexpected(std::move(client.error()));
  return GeneratorActor(std::move(bin), std::make_unique<GeneratorClient>(std::move(*client)));
}

std::optional<GeneratorActor> GeneratorActor::create_default(const asio::any_io_executor& executor) {
  std::string bin = generator_bin_name();
  auto made = create(executor, bin);
  if (!made) {
    std::fprintf(stderr, "Can't start plaxen with default bin: %s\n", bin.c_str());
    return std::nullopt;
  }
  return std::move(*made);
}

asio::awaitable<GenerateRequest::Reply> GeneratorActor::handle(GenerateRequest request) {
  // Lent to this exchange; no other message is taken until it has ended.
  std::unique_ptr<GeneratorClient> client = std::move(client_);
  if (!client) {
    // Only when a restart has left none (it ends the actor instead).
    co_return std::unexpected(GeneratorError::mailbox(actor::MailboxError::Closed));
  }
  plaxen::proto::Request message = build_generator_request(request);
  auto exchange = client->execute(std::move(message));  // named: see docs/coroutines.md
  auto result = co_await std::move(exchange);
  if (result) {
    client_ = std::move(client);
    co_return std::move(*result);
  }
  GeneratorError error = GeneratorError::generator(result.error());
  if (result.error().as<GeneratorClientError::Io>() != nullptr) {
    // Once an exchange has begun, an I/O failure leaves the stream out of
    // step (part of an answer may still be in the pipe) or the child mute:
    // the child is ended and the next request gets a fresh one.
    client->terminate();
    client.reset();
    stop();
  } else if (!client->is_alive()) {
    client.reset();
    stop();
  } else {
    client_ = std::move(client);
  }
  co_return std::unexpected(std::move(error));
}

bool GeneratorActor::restarting() {
  auto client = GeneratorClient::spawn(executor(), bin_);
  if (!client) {
    std::fprintf(stderr, "Can't restart media-generator with bin: %s\n", bin_.c_str());
    return false;
  }
  client_ = std::make_unique<GeneratorClient>(std::move(*client));
  return true;
}

std::expected<actor::Address<GeneratorActor>, std::string> start_generator(const asio::any_io_executor& executor,
                                                                           std::string bin) {
  auto made = GeneratorActor::create(executor, bin);
  if (!made) return std::unexpected("Can't start generator named: " + bin);
  return actor::start_supervised<GeneratorActor>(executor, std::move(*made));
}

actor::Address<GeneratorActor> generator_actor(const asio::any_io_executor& executor) {
  return actor::lookup<GeneratorActor>(executor);
}

}  // namespace quorvel::generator
