#include "quorvel/generator/client.h"

#include <sys/ioctl.h>

#include <cstring>
#include <span>
#include <string_view>
#include <vector>
#include <utility>
#include <variant>

#include "helper-common/packet.h"
#include "helper-common/try.h"
#include "zqlog/log.h"

extern char** environ;

namespace quorvel::generator {

namespace {

constexpr std::string_view kTarget = "quorvel::generator::client";

void log_exit(int code) { ZQ_DEBUG(kTarget, "Media generator exited with code.", {"code", code}); }

// The child's environment: ours, with its share of the cores when it has one.
helper_common::ChildOptions child_options(std::optional<unsigned> cores) {
  helper_common::ChildOptions options;
  if (!cores) return options;
  const std::string name = std::string(plaxen::proto::kCoresVariable) + "=";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with(name)) environment.emplace_back(*entry);
  environment.push_back(name + std::to_string(*cores));
  options.environment = std::move(environment);
  return options;
}

}  // namespace

std::string exit_status_text(int code) {
  if (code >= 0) return fmt::format("exit code {}", code);
  const char* name = ::sigabbrev_np(-code);
  if (name == nullptr) return fmt::format("signal {}", -code);
  return fmt::format("signal {} (SIG{})", -code, name);
}

GeneratorClient::GeneratorClient(helper_common::ChildProcess child, asio::posix::stream_descriptor input,
                                 asio::posix::stream_descriptor output)
    : child_(std::move(child)), input_(std::move(input)), output_(std::move(output)) {}

std::expected<GeneratorClient, GeneratorClientError> GeneratorClient::spawn(const asio::any_io_executor& executor,
                                                                           const std::string& bin,
                                                                           std::optional<unsigned> cores) {
  ZQ_TRY_ASSIGN(auto child, helper_common::ChildProcess::spawn(bin, child_options(cores)));
  asio::posix::stream_descriptor input(executor, child.release_input());
  asio::posix::stream_descriptor output(executor, child.release_output());
  return GeneratorClient(std::move(child), std::move(input), std::move(output));
}

asio::awaitable<std::expected<plaxen::proto::MediaInfo, GeneratorClientError>> GeneratorClient::execute(
    plaxen::proto::Request request) {
  ZQ_DEBUG(kTarget, "About to execute vxAPI request.", {"request", plaxen::proto::debug_string(request)});
  const std::vector<std::uint8_t> payload = plaxen::proto::encode_snapshot_request(request);
  // A pipe has no buffer of ours to flush: the packet is in the pipe once written.
  auto written = co_await helper_common::write_packet(input_, std::span<const std::uint8_t>(payload));
  request_refused_ = !written;
  ZQ_CO_TRY(written);
  ZQ_TRACE(kTarget, "Written bytes to media-generator", {"byte_count", payload.size()});

  auto read = co_await helper_common::read_packet(output_);
  ZQ_CO_TRY_ASSIGN(auto packet, read);
  ZQ_CO_TRY_ASSIGN(auto envelope, plaxen::proto::decode_snapshot_response(packet));

  if (auto* error = std::get_if<plaxen::proto::Error>(&envelope.result))
    co_return std::unexpected(GeneratorClientError::Generator{std::move(error->message)});
  auto* response = std::get_if<plaxen::proto::Response>(&envelope.result);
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

bool GeneratorClient::left_request_untaken() {
  if (request_refused_) return true;
  // What the child has not read stays in the pipe: we hold its write end.
  int unread = 0;
  return ::ioctl(input_.native_handle(), FIONREAD, &unread) == 0 && unread > 0;
}

void GeneratorClient::terminate() {
  if (!is_alive()) return;
  log_exit(child_.kill_and_wait());
}

}  // namespace quorvel::generator
