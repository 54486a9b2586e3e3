#include "quorvel/service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/registry.h"
#include "helper-common/pipe_name.h"
#include "helper-common/signal_bridge.h"
#include "helper-common/windows.h"
#include "quorvel/connection/v1/connection.h"
#include "quorvel/generator/generator.h"
#include "quorvel/generator/pool.h"
#include "quorvel/server/server.h"
#include "quorvel/workspace/factory.h"
#include "quorvel/workspace/list_file.h"
#include "zqlog/log.h"
#include "zqlog/standalone.h"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel";

namespace windows = helper_common::windows;
using namespace asio::experimental::awaitable_operators;

// The three ways serving ends.
struct CtrlC {};
struct ServerStopped {};
struct OsStop {};

// Where this user's service keeps its files, and what steers it: the end of
// the help text. The paths are those of the current environment; nothing is
// created for them.
std::string help_footer() {
  auto socket = helper_common::socket_location(kPipePrefix);
  const std::optional<std::filesystem::path> logs = zqlog::log_folder();
  auto list = workspace::ConfigIO::create();
  const std::string none = "(none: neither its XDG variable nor HOME names a folder)";
  return fmt::format(
      "Files (for this user, in this environment):\n"
      "  socket      {}\n"
      "              hosts connect here (docs/host-protocol.md); quorvel-cli talks to it\n"
      "  logs        {}\n"
      "              quorvel.<UTC date>.txt and plaxen.<UTC date>.txt, the ten newest kept;\n"
      "              the same lines go to standard error\n"
      "  workspaces  {}\n"
      "              the open show folders; their catalogues and thumbnails are in Workspaces/ beside it\n"
      "\n"
      "Environment:\n"
      "  ZQ_LOG      the log filter: a level (error, warn, info, debug, trace; default info)\n"
      "              and target=level items, e.g. ZQ_LOG=info,quorvel::connection=trace\n"
      "  NO_COLOR    when set and not empty, log lines carry no colour escapes\n"
      "  XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME (else HOME) choose the folders above\n"
      "\n"
      "Ctrl-C (SIGINT) and SIGTERM stop quorvel in order; SIGHUP is logged as the end of the session.",
      socket ? socket->string() : "(none: " + socket.error().to_string() + ")",
      logs ? logs->string() : none, list ? list->path().string() : none);
}

// Help and version end the process with 0, a bad command line with 2; the
// parser writes its text (help and version to standard output, errors to
// standard error).
void parse_command_line(int argc, char** argv) {
  CLI::App app("Quorvel", "quorvel");
  app.footer(help_footer);
  app.set_version_flag("-V,--version", fmt::format("quorvel {}", kProgramVersion));
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    app.exit(e);
    std::fflush(nullptr);
    ::_exit(0);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::fflush(nullptr);
    ::_exit(2);
  }
}

asio::awaitable<CtrlC> wait_for_ctrl_c(asio::signal_set& signals) {
  std::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return CtrlC{};
}

asio::awaitable<ServerStopped> run_server(server::Server& server) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  server::OnConnect on_connect = [executor](server::Socket read_half, server::Socket write_half) {
    connection::v1::start_connection(executor, std::move(read_half), std::move(write_half));
  };
  auto serving = server.run(executor, std::move(on_connect));
  co_await std::move(serving);
  co_return ServerStopped{};
}

// The hidden window's stop: a signal sent, or the window that could not be
// made (the channel closed unsent); both stop the service.
asio::awaitable<OsStop> wait_for_os_stop(const windows::StopReceiver& receiver) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor ready(executor, ::fcntl(receiver.fd(), F_DUPFD_CLOEXEC, 0));
  std::error_code ec;
  co_await ready.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return OsStop{};
}

asio::awaitable<std::expected<void, Error>> serve() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ZQ_INFO(kTarget, "Configuring media-generator location.", {"location", "DEFAULT"});
  const std::string bin = generator::generator_bin_name();
  auto generator = generator::start_generator_pool(executor, bin, generator::default_pool_options());
  if (!generator) co_return std::unexpected(Error{Error::Generator{std::move(generator.error())}});
  actor::register_singleton(executor, generator->address());

  ZQ_INFO(kTarget, "Starting server on socket.", {"socket_name", kPipePrefix});
  // The stops are in place before any host can connect (and so before any
  // workspace exists): every host that can reach us can also stop us in order.
  asio::signal_set ctrl_c(executor);
  std::error_code ec;
  ctrl_c.add(SIGINT, ec);
  if (ec) co_return std::unexpected(Error{Error::IO{helper_common::io_error_from(ec)}});
  if (auto bridge = windows::install_signal_bridge(); !bridge)
    co_return std::unexpected(Error{Error::IO{std::move(bridge.error())}});
  std::expected<server::Server, server::ServerError> server = server::Server::create(kPipePrefix);
  if (!server) co_return std::unexpected(Error{Error::Server{std::move(server.error())}});

  auto channel = windows::try_make_stop_channel();
  if (!channel) co_return std::unexpected(Error{Error::IO{std::move(channel.error())}});
  auto [stop_sender, stop_receiver] = std::move(*channel);
  // The window's loop may wait for the whole life of the service; the process
  // ends without waiting for it.
  std::thread([sender = std::move(stop_sender)]() mutable {
    (void)windows::start_event_loop(std::move(sender));
  }).detach();

  // Created once the event loop next runs, which is in the wait below.
  (void)actor::lookup<workspace::WorkspaceFactory>(executor);

  std::variant<CtrlC, ServerStopped, OsStop> outcome =
      co_await (wait_for_ctrl_c(ctrl_c) || run_server(*server) || wait_for_os_stop(stop_receiver));
  switch (outcome.index()) {
    case 0: ZQ_INFO(kTarget, "Exiting due to Ctrl-C input"); break;
    case 1: ZQ_INFO(kTarget, "Exiting as the server stopped"); break;
    default: ZQ_INFO(kTarget, "Exiting as we got a notification to stop from the OS"); break;
  }
  ZQ_INFO(kTarget, "Quorvel is finished");
  co_return std::expected<void, Error>{};
}

// Bounds the orderly end. File work on a share that hangs cannot be
// interrupted, and what waits for it (a watcher's pass, a store being closed)
// would hold the end for as long as the share does: once the limit has passed,
// the process ends with `code` without waiting for the rest.
class EndDeadline {
 public:
  EndDeadline(std::chrono::milliseconds limit, int code)
      : thread_([this, limit, code] {
          std::unique_lock lock(mutex_);
          if (done_cv_.wait_for(lock, limit, [this] { return done_; })) return;
          ZQ_WARN(kTarget, "Ending without waiting for work that is blocked.",
                  {"limit_ms", static_cast<std::int64_t>(limit.count())});
          std::fflush(nullptr);
          ::_exit(code);
        }) {}
  ~EndDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  EndDeadline(const EndDeadline&) = delete;
  EndDeadline& operator=(const EndDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

// How long the end may take, from the stop to the last actor torn down.
constexpr std::chrono::milliseconds kEndLimit{700};

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    ZQ_WARN(kTarget, "Can't raise the limit of open files.", {"err", helper_common::IoError::from_errno(errno).to_string()});
}

std::expected<void, Error> service_main(int argc, char** argv) {
  zqlog::LogConfig config;
  config.max_files = 10;
  config.app_id = "com.corvane.quorvel";
  config.name = "quorvel";
  config.console = zqlog::ConsoleStream::Stderr;
  std::expected<zqlog::LogGuard, zqlog::LogError> guard = zqlog::init_logging(std::move(config));
  if (!guard) return std::unexpected(Error{Error::Logger{std::move(guard.error())}});

  parse_command_line(argc, argv);
  raise_descriptor_limit();

  std::optional<std::expected<void, Error>> result;
  std::optional<EndDeadline> deadline;
  {
    // One thread runs the loop (others only post to it): Asio then queues
    // the loop's own handlers without taking its lock.
    asio::io_context io(1);
    asio::co_spawn(io, serve(), [&](std::exception_ptr failure, std::expected<void, Error> served) {
      if (failure) {
        result = std::unexpected(Error{Error::IO{helper_common::IoError::with_message(
            helper_common::IoErrorKind::Other, "the service's main task failed")}});
      } else {
        result = std::move(served);
      }
      deadline.emplace(kEndLimit, result && *result ? 0 : 1);
      io.stop();
    });
    io.run();
    // Leaving this scope tears the actor system down: connections end, the
    // generator child is killed, the socket file is removed.
  }
  deadline.reset();
  // The guard goes before the caller's error line, which then follows the
  // last log line.
  { zqlog::LogGuard flushed = std::move(*guard); }
  if (!result) return {};
  return std::move(*result);
}

}  // namespace quorvel
