#include "quorvel/generator/generator.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "helper-common/child_process.h"
#include "helper-common/path_text.h"
#include "helper-common/try.h"
#include "quorvel/generator/client.h"
#include "zqlog/log.h"

namespace quorvel::generator {

namespace {

constexpr std::string_view kActorTarget = "quorvel::generator::actor";

std::int64_t whole_ms(std::chrono::steady_clock::duration duration) {
  return std::chrono::ceil<std::chrono::milliseconds>(duration).count();
}

}  // namespace

std::chrono::milliseconds doubling_pause(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                         std::uint32_t doublings) {
  std::chrono::milliseconds pause = std::min(first, longest);
  for (std::uint32_t doubled = 0; doubled < doublings && pause < longest; ++doubled)
    pause = std::min(pause * 2, longest);
  return pause;
}

std::chrono::milliseconds RestartPauses::after(std::uint32_t ends) const {
  if (ends <= 1) return std::chrono::milliseconds(0);
  return doubling_pause(first, longest, ends - 2);
}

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

GeneratorActor::GeneratorActor(std::string bin, std::unique_ptr<GeneratorClient> client, RestartPauses pauses,
                               ChildSettings settings)
    : bin_(std::move(bin)), client_(std::move(client)), pauses_(std::move(pauses)), settings_(std::move(settings)) {}
GeneratorActor::GeneratorActor(GeneratorActor&&) noexcept = default;
GeneratorActor::~GeneratorActor() = default;

std::expected<GeneratorActor, GeneratorClientError> GeneratorActor::create(const asio::any_io_executor& executor,
                                                                           std::string bin, RestartPauses pauses,
                                                                           ChildSettings settings) {
  ZQ_TRY_ASSIGN(auto client, GeneratorClient::spawn(executor, bin, settings));
  return GeneratorActor(std::move(bin), std::make_unique<GeneratorClient>(std::move(client)), std::move(pauses),
                        std::move(settings));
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
  if (paused_until_) {
    const auto now = pauses_.now();
    if (now < *paused_until_) {
      // As a request to the dead child would: no child is started for it.
      ZQ_DEBUG(kActorTarget, "Media generator restart is paused; request failed at once.",
               {"restart_in_ms", whole_ms(*paused_until_ - now)});
      co_return std::unexpected(*pause_error_);
    }
    paused_until_.reset();
    pause_error_.reset();
    if (!start_child()) {
      // As a restart that cannot start a child: the actor ends for good.
      cannot_start_ = true;
      stop();
      co_return std::unexpected(GeneratorError::mailbox(actor::MailboxError::Closed));
    }
  }
  // Lent to this exchange; no other message is taken until it has ended.
  std::unique_ptr<GeneratorClient> client = std::move(client_);
  if (!client) {
    // Only when a restart has left none (it ends the actor instead).
    co_return std::unexpected(GeneratorError::mailbox(actor::MailboxError::Closed));
  }
  plaxen::proto::Request message = build_generator_request(request);
  auto exchange = client->execute(std::move(message), request.input, request.output);  // named: see docs/coroutines.md
  auto result = co_await std::move(exchange);
  if (result) {
    answered();
    if (client->over_memory_share()) {
      // A child that keeps more memory than its share is retired; the next
      // request gets a fresh one.
      ZQ_INFO(kActorTarget, "Media generator keeps more memory than its share; it is replaced.",
              {"pid", client->pid()});
      client->terminate();
      client.reset();
      stop();  // supervision restarts the actor with a new child
    } else {
      client_ = std::move(client);
    }
    co_return std::move(*result);
  }
  const Fault fault = result.error().fault();
  if (fault == Fault::Child || fault == Fault::Untaken) {
    // The child ended, passed its deadline, or left the stream out of step
    // (part of an answer may still be in the pipe): it is ended and the next
    // request gets a fresh one. One that never read the request never got
    // going: no child took the request.
    client->terminate();
    const bool untaken = fault == Fault::Untaken || client->left_request_untaken();
    const std::optional<int> code = client->exit_code();
    client.reset();
    GeneratorError error = untaken ? GeneratorError::generator(GeneratorClientError(result.error().cause(), Fault::Untaken))
                                   : GeneratorError::generator(result.error());
    child_ended(untaken, code, error);
    co_return std::unexpected(std::move(error));
  }
  GeneratorError error = GeneratorError::generator(result.error());
  answered();
  if (!client->is_alive()) {
    client.reset();
    child_ended(false, std::nullopt, error);
  } else {
    client_ = std::move(client);
  }
  co_return std::unexpected(std::move(error));
}

void GeneratorActor::answered() {
  if (warned_) ZQ_INFO(kActorTarget, "Media generator answers again; restarts are no longer paused.");
  warned_ = false;
  early_ends_ = 0;
}

void GeneratorActor::child_ended(bool untaken_request, std::optional<int> exit_code, const GeneratorError& error) {
  // A child that read its request and ended on it got going: the request is
  // to blame, and the next child is started at once.
  const std::chrono::milliseconds pause = untaken_request ? pauses_.after(++early_ends_) : std::chrono::milliseconds(0);
  if (pause <= std::chrono::milliseconds(0)) {
    stop();  // supervision restarts the actor with a new child
    return;
  }
  if (!warned_) {
    warned_ = true;
    ZQ_WARN(kActorTarget,
            "Media generator keeps ending right after its start; it is started again after a growing pause.",
            {"status", exit_code ? exit_status_text(*exit_code) : std::string("unknown")},
            {"pause_ms", pause.count()}, {"longest_pause_ms", pauses_.longest.count()});
  }
  paused_until_ = pauses_.now() + pause;
  pause_error_ = error;
}

bool GeneratorActor::start_child() {
  client_.reset();
  auto client = GeneratorClient::spawn(executor(), bin_, settings_);
  if (!client) {
    std::fprintf(stderr, "Can't restart media-generator with bin: %s\n", bin_.c_str());
    return false;
  }
  client_ = std::make_unique<GeneratorClient>(std::move(*client));
  return true;
}

void GeneratorActor::stopped() {
  // A restart has released the child already; only an end for good finds one.
  if (client_) client_->terminate();
}

bool GeneratorActor::restarting() {
  // A start after a pause has failed and said so already.
  if (cannot_start_) return false;
  return start_child();
}

}  // namespace quorvel::generator
