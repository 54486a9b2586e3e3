#include "quorvel/generator/client.h"

#include <span>
#include <utility>
#include <variant>

#include "helper-common/packet.h"
#include "zqlog/log.h"

namespace quorvel::generator {

namespace {

constexpr std::string_view kTarget = "quorvel::generator::client";

void log_exit(int code) { ZQ_DEBUG(kTarget, "Media generator exited with code.", {"code", code}); }

}  // namespace

GeneratorClient::GeneratorClient(helper_common::ChildProcess child, asio::posix::stream_descriptor input,
                                 asio::posix::stream_descriptor output)
    : child_(std::move(child)), input_(std::move(input)), output_(std::move(output)) {}

std::expected<GeneratorClient, GeneratorClientError> GeneratorClient::spawn(const asio::any_io_executor& executor,
                                                                           const std::string& bin) {
  auto child = helper_common::ChildProcess::spawn(bin);
  if (!child) return std::unexpected(GeneratorClientError::Io{std::move(child.error())});
  asio::posix::stream_descriptor input(executor, child->release_input());
  asio::posix::stream_descriptor output(executor, child->release_output());
  return GeneratorClient(std::move(*child), std::move(input), std::move(output));
}

asio::awaitable<std::expected<plaxen::proto::MediaInfo, GeneratorClientError>> GeneratorClient::execute(
    plaxen::proto::Request request) {
  using Io = GeneratorClientError::Io;
  ZQ_DEBUG(kTarget, "About to execute vxAPI request.", {"request", plaxen::proto::debug_string(request)});
  const std::vector<std::uint8_t> payload = plaxen::proto::encode_snapshot_request(request);
  // A pipe has no buffer of ours to flush: the packet is in the pipe once written.
  auto written = co_await helper_common::write_packet(input_, std::span<const std::uint8_t>(payload));
  if (!written) co_return std::unexpected(Io{std::move(written.error())});
  ZQ_TRACE(kTarget, "Written bytes to media-generator", {"byte_count", payload.size()});

  auto packet = co_await helper_common::read_packet(output_);
  if (!packet) co_return std::unexpected(Io{std::move(packet.error())});
  auto envelope = plaxen::proto::decode_snapshot_response(*packet);
  if (!envelope) co_return std::unexpected(GeneratorClientError::Protobuf{std::move(envelope.error())});

  if (auto* error = std::get_if<plaxen::proto::Error>(&envelope->result))
    co_return std::unexpected(GeneratorClientError::Generator{std::move(error->message)});
  auto* response = std::get_if<plaxen::proto::Response>(&envelope->result);
  if (response == nullptr) co_return std::unexpected(GeneratorClientError::NoResult{});
  if (!response->metadata) co_return std::unexpected(GeneratorClientError::NoMetadata{});
  co_return std::move(*response->metadata);
}

bool GeneratorClient::is_alive() {
  const std::optional<int> code = child_.try_wait();
  if (!code) return true;
  log_exit(*code);
  return false;
}

void GeneratorClient::terminate() {
  if (!is_alive()) return;
  log_exit(child_.kill_and_wait());
}

}  // namespace quorvel::generator
