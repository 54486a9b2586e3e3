#include "plaxen/generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "helper-common/descriptor_passing.h"
#include "helper-common/io_error.h"
#include "helper-common/packet.h"
#include "helper-common/signal_bridge.h"
#include "helper-common/windows.h"
#include "plaxen/jpeg_writer.h"
#include "plaxen/memory.h"
#include "plaxen/render.h"
#include "plaxen/request.h"
#include "plaxen/resource_path.h"
#include "plaxen/status_flags.h"
#include "proto/plaxen.h"
#include "vxapi/cores.h"
#include "zqlog/log.h"
#include "zqlog/standalone.h"

namespace plaxen {

namespace {

namespace windows = helper_common::windows;
using helper_common::IoError;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kTarget = "plaxen";
constexpr const char* kShutdownTarget = "plaxen::shutdown";

std::unexpected<Error> fail(ErrorKind kind, std::string cause) {
  return std::unexpected(Error{kind, std::move(cause)});
}

// The hidden window's loop on a thread of its own, for the program's life.
// The thread is never waited for on an error: the process ends without it.
struct StopWatcher {
  windows::StopReceiver receiver;
  std::thread thread;

  ~StopWatcher() {
    if (thread.joinable()) thread.detach();
  }
};

// Fails only when the system has no descriptor or thread left for it.
std::expected<std::unique_ptr<StopWatcher>, IoError> watch_os_stop() {
  auto channel = windows::try_make_stop_channel();
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto watcher = std::make_unique<StopWatcher>();
  watcher->receiver = std::move(channel->second);
  try {
    watcher->thread = std::thread([stop = std::move(channel->first)]() mutable {
      auto ended = windows::start_event_loop(std::move(stop));
      if (!ended) ZQ_ERROR(kShutdownTarget, "Got error from start_event_loop.", {"err", ended.error().to_string()});
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_error_code(e.code()));
  }
  return watcher;
}

// A close-on-exec copy of a descriptor for Asio to own.
std::expected<int, IoError> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(IoError::from_errno(errno));
  return copy;
}

asio::awaitable<void> readable(asio::posix::stream_descriptor& descriptor) {
  std::error_code ignored;
  co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> expired(asio::steady_timer& timer) {
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Waits until a request comes in or the stop does; freed memory goes back
// to the system if neither has come for a while.
asio::awaitable<void> wait_for_work(asio::posix::stream_descriptor& input, asio::posix::stream_descriptor& stop) {
  asio::steady_timer idle(co_await asio::this_coro::executor, kIdleRelease);
  auto first = co_await (readable(input) || readable(stop) || expired(idle));
  if (first.index() == 2) release_freed_memory();
}

using Packet = std::expected<std::vector<std::uint8_t>, IoError>;

// The next whole packet, or nothing when the stop came first.
asio::awaitable<std::optional<Packet>> next_packet_or_stop(asio::posix::stream_descriptor& input,
                                                           asio::posix::stream_descriptor& stop) {
  auto first = co_await (helper_common::read_packet(input) || readable(stop));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// The JPEG work as a task of its own. (A plain function rather than a
// capturing lambda: the arguments then live in the coroutine's frame.)
asio::awaitable<std::expected<void, JpegError>> jpeg_task(plaxen::renderer_bridge::Snapshot snapshot, std::string output,
                                                          std::optional<int> output_fd) {
  if (output_fd) co_return encode_jpeg_to(std::move(snapshot), *output_fd);
  co_return encode_jpeg(std::move(snapshot), output);
}

// Encodes the frame on the blocking pool and waits for it; into `output_fd`
// when the service hands the files over (-1: it gave none), otherwise at the
// path `output`. A snapshot file that could not be written is a failure of
// the machine, not of the program: it is answered (the error answer comes
// back), and the next request is served as ever.
using Written = std::optional<proto::Error>;
asio::awaitable<std::expected<Written, Error>> write_jpeg(asio::thread_pool& blocking, plaxen::renderer_bridge::Snapshot&& snapshot,
                                                          const std::string& output, std::optional<int> output_fd) {
  try {
    auto written =
        co_await asio::co_spawn(blocking, jpeg_task(std::move(snapshot), output, output_fd), asio::use_awaitable);
    if (!written) {
      if (const auto* io = std::get_if<IoError>(&written.error()))
        co_return Written(proto::Error{std::string(proto::kOutputFailure) + io->to_string()});
      co_return fail(ErrorKind::Jpeg, debug_string(written.error()));
    }
    co_return Written();
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Join, fmt::format("JoinError::Panic({:?})", e.what()));
  }
}

// Handles one request packet and writes its answer.
// With descriptors, the request's files come over descriptor 3: the service
// sent them before the request.
asio::awaitable<std::expected<void, Error>> handle_request(plaxen::renderer_bridge::ThumbnailRenderer& renderer,
                                                           asio::thread_pool& blocking,
                                                           std::span<const std::uint8_t> payload,
                                                           sandbox::FileAccess access) {
  auto decoded = proto::decode_snapshot_request(payload);
  if (!decoded) co_return fail(ErrorKind::Decode, decoded.error().debug_string());
  const proto::Request& request = *decoded;
  ZQ_INFO(kTarget, "Handling request: " + proto::debug_string(request));

  helper_common::RequestFiles files;
  if (access == sandbox::FileAccess::Descriptors) {
    auto received = helper_common::receive_request_files(helper_common::kRequestFilesDescriptor);
    if (!received) co_return fail(ErrorKind::IO, received.error().debug_string());
    files = std::move(*received);
  }
  RenderRequest render = render_request(request);
  render.input_descriptor = files.input();
  RenderResult rendered = render_snapshot(renderer, std::move(render));
  proto::ResponseEnvelope answer;
  if (!rendered.properties) {
    answer.result = proto::Error{"Invalid File"};
  } else {
    std::optional<proto::Error> unwritten;
    if (rendered.snapshot) {
      const std::optional<int> output_fd =
          access == sandbox::FileAccess::Descriptors ? std::optional<int>(files.output()) : std::nullopt;
      auto written = co_await write_jpeg(blocking, std::move(*rendered.snapshot), request.output, output_fd);
      if (!written) co_return std::unexpected(std::move(written.error()));
      unwritten = std::move(*written);
    }
    if (unwritten) {
      answer.result = std::move(*unwritten);
    } else {
      answer.result = proto::Response{media_info(*rendered.properties, request.input)};
    }
  }
  files.reset();  // let go of the service's files before it hears the answer
  const zq::wire::Bytes bytes = proto::encode_snapshot_response(answer);
  // Standard output is written unbuffered: a written packet is a flushed one.
  if (auto sent = helper_common::write_packet_fd(STDOUT_FILENO, bytes); !sent) {
    co_return fail(ErrorKind::IO, sent.error().debug_string());
  }
  co_return std::expected<void, Error>{};
}

// The share of the cores that the service gives this child when it runs
// several side by side; the engine sizes its threads from it.
void take_core_share() {
  const char* share = std::getenv(proto::kCoresVariable);
  if (share == nullptr) return;
  char* end = nullptr;
  const unsigned long cores = std::strtoul(share, &end, 10);
  if (end != share && *end == '\0' && cores > 0 && cores <= 1024) vxapi::set_usable_cores(static_cast<unsigned>(cores));
}

}  // namespace

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::IO: return "IO";
    case ErrorKind::ThumbnailEngine: return "ThumbnailEngine";
    case ErrorKind::CString: return "CString";
    case ErrorKind::Decode: return "Decode";
    case ErrorKind::Encode: return "Encode";
    case ErrorKind::Jpeg: return "Jpeg";
    case ErrorKind::Join: return "Join";
    case ErrorKind::Logger: return "Logger";
  }
  return "Unknown";
}

std::string Error::debug_string() const { return fmt::format("{}({})", kind_name(kind), cause); }

asio::awaitable<std::expected<void, Error>> generator_main(asio::thread_pool& blocking, sandbox::Plan& confinement) {
  auto logging = zqlog::init_logging({.max_files = 10,
                                      .app_id = "com.corvane.plaxen",
                                      .name = "plaxen",
                                      .console = zqlog::ConsoleStream::Stderr,
                                      // Started by the service, which writes our lines to our log file.
                                      .file = confinement.access != sandbox::FileAccess::Descriptors});
  if (!logging) co_return fail(ErrorKind::Logger, logging.error().debug_string());
  std::optional<zqlog::LogGuard> guard(std::move(*logging));
  // Termination signals become window messages from here on, so that one
  // arriving before the window exists waits for it instead of killing us.
  (void)windows::install_signal_bridge();
  ZQ_INFO(kTarget, "Started....");

  auto resources = resource_path();
  if (!resources) co_return fail(ErrorKind::IO, resources.error().debug_string());
  ZQ_INFO(kTarget, "Resource Path: " + *resources);

  auto made = plaxen::renderer_bridge::new_thumbnail_renderer(*resources);
  if (!made) {
    // Without a renderer nothing can be done: end at once, before any request.
    // The engine has said why on standard error.
    guard.reset();  // writes the queued lines
    std::fflush(stderr);
    std::_Exit(2);
  }
  std::unique_ptr<plaxen::renderer_bridge::ThumbnailRenderer> renderer = std::move(*made);

  auto watching = watch_os_stop();
  if (!watching) co_return fail(ErrorKind::IO, watching.error().debug_string());
  std::unique_ptr<StopWatcher> watcher = std::move(*watching);
  const auto executor = co_await asio::this_coro::executor;
  auto input_fd = duplicate(STDIN_FILENO);
  if (!input_fd) co_return fail(ErrorKind::IO, input_fd.error().debug_string());
  asio::posix::stream_descriptor input(executor, *input_fd);
  auto stop_fd = duplicate(watcher->receiver.fd());
  if (!stop_fd) co_return fail(ErrorKind::IO, stop_fd.error().debug_string());
  asio::posix::stream_descriptor stop(executor, *stop_fd);

  // Every thread of the start runs now (the pool's, the log writer's, the
  // window's); the decoders' threads come later, under the same filter.
  if (!sandbox::confine_threads(confinement)) {
    renderer.reset();
    guard.reset();  // writes the queued lines
    std::fflush(stderr);
    std::_Exit(sandbox::kRefusedExit);
  }
  ZQ_INFO(kTarget, sandbox::describe(confinement));

  for (;;) {
    co_await wait_for_work(input, stop);
    std::optional<Packet> packet = co_await next_packet_or_stop(input, stop);
    if (!packet) break;
    if (!*packet) co_return fail(ErrorKind::IO, packet->error().debug_string());
    auto handled = co_await handle_request(*renderer, blocking, **packet, confinement.access);
    if (!handled) co_return handled;
  }

  ZQ_INFO(kTarget, "Exiting as we got a notification to stop from the OS");
  if (watcher->thread.joinable()) watcher->thread.join();
  ZQ_INFO(kTarget, "Plaxen is finished");
  input.close();
  stop.close();
  watcher.reset();
  renderer.reset();
  co_return std::expected<void, Error>{};
}

int run_generator(sandbox::Plan& confinement) {
  const StatusFlagsGuard input_flags(STDIN_FILENO);
  keep_freed_memory();
  take_core_share();
  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> blocking;
  try {
    io.emplace(1);
    blocking.emplace(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::optional<std::expected<void, Error>> outcome;
  asio::co_spawn(*io, generator_main(*blocking, confinement),
                 [&outcome](std::exception_ptr thrown, std::expected<void, Error> result) {
                   if (thrown) {
                     try {
                       std::rethrow_exception(thrown);
                     } catch (const std::exception& e) {
                       result = fail(ErrorKind::Join, fmt::format("Panic({:?})", e.what()));
                     } catch (...) {
                       result = fail(ErrorKind::Join, "Panic(\"unknown exception\")");
                     }
                   }
                   outcome = std::move(result);
                 });
  io->run();
  if (!outcome || !*outcome) {
    const std::string text = outcome ? (*outcome).error().debug_string() : "Join(Cancelled)";
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace plaxen
