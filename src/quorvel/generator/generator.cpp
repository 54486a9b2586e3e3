#include "quorvel/generator/generator.h"

#include <cstdio>

#include "actor/registry.h"

namespace quorvel::generator {

class GeneratorClient {};

std::string generator_bin_name(const std::optional<std::filesystem::path>& program) {
  if (program && program->filename().stem().string().starts_with("quorvel")) return "plaxen";
  return "Lumaris Plaxen";
}

std::string generator_bin_name() { return generator_bin_name(std::nullopt); }

plaxen::proto::Request build_generator_request(const GenerateRequest& request) {
  return plaxen::proto::Request{request.input.string(), request.output.string(), request.transformation};
}

GeneratorActor::GeneratorActor(std::string bin, std::unique_ptr<GeneratorClient> client)
    : bin_(std::move(bin)), client_(std::move(client)) {}
GeneratorActor::GeneratorActor(GeneratorActor&&) noexcept = default;
GeneratorActor::~GeneratorActor() = default;

std::expected<GeneratorActor, GeneratorClientError> GeneratorActor::create(const asio::any_io_executor&,
                                                                           std::string bin) {
  return GeneratorActor(std::move(bin), std::make_unique<GeneratorClient>());
}

std::optional<GeneratorActor> GeneratorActor::create_default(const asio::any_io_executor& executor) {
  auto made = create(executor, generator_bin_name());
  if (!made) return std::nullopt;
  return std::move(*made);
}

asio::awaitable<GenerateRequest::Reply> GeneratorActor::handle(GenerateRequest) {
  co_return std::unexpected(GeneratorError::generator(GeneratorClientError::NoResult{}));
}

bool GeneratorActor::restarting() { return true; }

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
