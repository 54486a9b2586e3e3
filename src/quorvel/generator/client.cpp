#include "quorvel/generator/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>
#include <vector>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/blocking.h"
#include "helper-common/descriptor_passing.h"
#include "helper-common/packet.h"
#include "helper-common/path_text.h"
#include "helper-common/try.h"
#include "quorvel/generator/media_reach.h"
#include "quorvel/generator/snapshot_files.h"
#include "zqlog/log.h"

extern char** environ;

namespace quorvel::generator {

namespace {

using helper_common::IoError;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "quorvel::generator::client";

// The snapshot's files as opened off the event loop, and whether a media
// file that could not be opened lies out of reach (its mount gone).
struct OpenedFiles {
  std::expected<SnapshotFiles, IoError> files;
  bool out_of_reach = false;
};

// The blocking pool stopped under a request: the service is ending, and no
// child's work counts.
GeneratorClientError service_ending() {
  return GeneratorClientError(
      GeneratorClientError::Io{IoError::with_message(helper_common::IoErrorKind::Other, "the service is ending")},
      Fault::Untaken);
}

void log_exit(int code) { ZQ_DEBUG(kTarget, "Media generator exited with code.", {"code", code}); }

// The variables of ours that a child gets.
constexpr const char* kChildVariables[] = {
    "ZQ_LOG", "NO_COLOR", "HOME", "XDG_DATA_HOME", "PLAXEN_UNCONFINED",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
#endif
};

asio::awaitable<void> expired(asio::steady_timer& timer) {
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The box plaxen fits a frame into when the request names none (its default
// transformation).
constexpr JpegBox kDefaultBox{1920, 1080};

JpegBox asked_box(const plaxen::proto::Request& request) {
  if (!request.transformation) return kDefaultBox;
  return JpegBox{request.transformation->width, request.transformation->height};
}

// The child's error answer that it could not write the snapshot file.
bool unwritten_snapshot(const std::string& message) { return message.starts_with(plaxen::proto::kOutputFailure); }

// Sets the child's address-space limit from outside. The child lowers its
// own limits at its start and cannot raise a hard limit we lowered.
void limit_address_space([[maybe_unused]] pid_t pid, [[maybe_unused]] std::uint64_t bytes) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit limit{bytes, bytes};
  if (::prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
    ZQ_WARN(kTarget, "The media generator's address space cannot be limited.", {"pid", pid},
            {"err", IoError::from_errno(errno).to_string()});
  }
#endif
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& passed, std::optional<unsigned> cores) {
  std::vector<std::string> environment;
  const auto pass = [&](const char* name) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  };
  for (const char* name : kChildVariables) pass(name);
  for (const std::string& name : passed) pass(name.c_str());
  if (cores) environment.push_back(fmt::format("{}={}", plaxen::proto::kCoresVariable, *cores));
  return environment;
}

std::string exit_status_text(int code) {
  if (code >= 0) return fmt::format("exit code {}", code);
  const char* name = ::sigabbrev_np(-code);
  if (name == nullptr) return fmt::format("signal {}", -code);
  return fmt::format("signal {} (SIG{})", -code, name);
}

GeneratorClient::GeneratorClient(helper_common::ChildProcess child, asio::posix::stream_descriptor input,
                                 asio::posix::stream_descriptor output, asio::posix::stream_descriptor files_socket,
                                 const ChildSettings& settings)
    : child_(std::move(child)),
      input_(std::move(input)),
      output_(std::move(output)),
      files_socket_(std::move(files_socket)),
      deadline_(settings.exchange_deadline),
      resident_share_(settings.resident_share),
      short_of_room_(settings.short_of_room ? settings.short_of_room : std::function<bool(int)>(short_of_room)) {}

std::expected<GeneratorClient, GeneratorClientError> GeneratorClient::spawn(const asio::any_io_executor& executor,
                                                                           const std::string& bin,
                                                                           const ChildSettings& settings) {
  int pair[2] = {-1, -1};
  // Ours is non-blocking: a child that never takes its descriptors fails the
  // exchange instead of stalling the event loop.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(GeneratorClientError::Io{IoError::from_errno(errno)});
  }
  (void)::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  asio::posix::stream_descriptor files_socket(executor, pair[0]);
  int errors[2] = {-1, -1};  // the child's standard error: it writes, we read
  if (::pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(pair[1]);
    return std::unexpected(GeneratorClientError::Io{IoError::from_errno(errno)});
  }
  asio::posix::stream_descriptor error_stream(executor, errors[0]);
  // Its end blocks as a standard stream does; room for a burst of lines.
  (void)::fcntl(errors[1], F_SETFL, 0);
  (void)::fcntl(errors[1], F_SETPIPE_SZ, 256 * 1024);
  helper_common::ChildOptions options;
  options.environment = child_environment(settings.passed_variables, settings.cores);
  options.working_directory = "/";
  options.new_session = true;
  options.descriptor_3 = pair[1];
  options.error_descriptor = errors[1];
  auto child = helper_common::ChildProcess::spawn(bin, options);
  ::close(pair[1]);
  ::close(errors[1]);
  ZQ_TRY(child);
  if (settings.address_space) limit_address_space(child->pid(), *settings.address_space);
  asio::co_spawn(executor,
                 relay_child_log(std::move(error_stream), settings.log ? settings.log : ChildLog::standard(),
                                 child->pid()),
                 asio::detached);
  asio::posix::stream_descriptor input(executor, child->release_input());
  asio::posix::stream_descriptor output(executor, child->release_output());
  return GeneratorClient(std::move(*child), std::move(input), std::move(output), std::move(files_socket), settings);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, GeneratorClientError>> GeneratorClient::exchange_packets(
    const std::vector<std::uint8_t>& payload) {
  // A pipe has no buffer of ours to flush: the packet is in the pipe once written.
  auto written = co_await helper_common::write_packet(input_, std::span<const std::uint8_t>(payload));
  request_refused_ = !written;
  ZQ_CO_TRY(written);
  ZQ_TRACE(kTarget, "Written bytes to media-generator", {"byte_count", payload.size()});
  auto read = co_await helper_common::read_packet(output_);
  ZQ_CO_TRY(read);
  co_return std::move(*read);
}

asio::awaitable<std::expected<Generated, GeneratorClientError>> GeneratorClient::execute(
    plaxen::proto::Request request, std::filesystem::path input, std::filesystem::path output) {
  ZQ_DEBUG(kTarget, "About to execute vxAPI request.", {"request", plaxen::proto::debug_string(request)});
  if (auto why = out_of_step()) {
    request_refused_ = true;
    co_return std::unexpected(GeneratorClientError(
        GeneratorClientError::Io{IoError::with_message(helper_common::IoErrorKind::BrokenPipe, std::move(*why))},
        Fault::Untaken));
  }
  // The files are opened on the blocking pool: the media may lie on a share
  // that hangs, and the event loop serves every other show meanwhile.
  auto open = [input, output] {
    OpenedFiles opened{SnapshotFiles::open(input, output)};
    opened.out_of_reach =
        opened.files && opened.files->input() < 0 && media_out_of_reach(input, opened.files->input_error());
    return opened;
  };
  auto ran = co_await actor::run_blocking(std::move(open));  // named: see docs/coroutines.md
  if (!ran) co_return std::unexpected(service_ending());
  if (!ran->files) co_return std::unexpected(GeneratorClientError::ThumbnailFile{std::move(ran->files.error())});
  SnapshotFiles files = std::move(*ran->files);
  // A drive unplugged or a share that errors is no fault of the file: the
  // generation is held until its folder is back.
  if (ran->out_of_reach)
    co_return std::unexpected(GeneratorClientError(
        GeneratorClientError::Generator{"The media file's folder is out of reach"}, Fault::Machine));
  const JpegBox box = asked_box(request);
  const std::vector<std::uint8_t> payload = plaxen::proto::encode_snapshot_request(request);

  // The files go first: the child finds them waiting once it has the request.
  auto handed = helper_common::send_request_files(files_socket_.native_handle(), files.input(), files.output());
  if (!handed) {
    request_refused_ = true;
    co_return std::unexpected(GeneratorClientError(GeneratorClientError::Io{std::move(handed.error())}, Fault::Untaken));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
  auto first = co_await (exchange_packets(payload) || expired(timer));
  if (first.index() == 1) {
    ZQ_WARN(kTarget, "Media generator did not answer in time; it is replaced and the snapshot fails.",
            {"file", helper_common::path_text(input)}, {"deadline_ms", deadline_.count()});
    co_return std::unexpected(GeneratorClientError::Io{IoError::with_message(
        helper_common::IoErrorKind::TimedOut, fmt::format("no answer within {} ms", deadline_.count()))});
  }
  auto& exchanged = std::get<0>(first);
  if (!exchanged) {
    const Fault fault = exchange_fault(exchanged.error());
    co_return std::unexpected(GeneratorClientError(std::move(exchanged.error()).cause(), fault));
  }
  // An answer that does not decode leaves the child's stream in doubt: Child.
  ZQ_CO_TRY_ASSIGN(auto envelope, plaxen::proto::decode_snapshot_response(*exchanged));

  // What follows touches the file systems of the thumbnail and the media:
  // off the event loop.
  if (auto* error = std::get_if<plaxen::proto::Error>(&envelope.result)) {
    // The child's word that it could not write is checked against the room
    // the file system really has; a media file that opened, then failed to
    // read because its drive was unplugged or its share failed meanwhile, is
    // held like one that could not be opened.
    auto judge = [files = std::move(files), input, short_of_room = short_of_room_,
                  unwritten = unwritten_snapshot(error->message)] {
      if (unwritten && short_of_room(files.output())) return Fault::Machine;
      return media_out_of_reach(input) ? Fault::Machine : Fault::Media;
    };
    auto judged = co_await actor::run_blocking(std::move(judge));  // named: see docs/coroutines.md
    co_return std::unexpected(GeneratorClientError(GeneratorClientError::Generator{std::move(error->message)},
                                                   judged.value_or(Fault::Media)));
  }
  auto* response = std::get_if<plaxen::proto::Response>(&envelope.result);
  if (response == nullptr) co_return std::unexpected(GeneratorClientError::NoResult{});
  if (!response->metadata) co_return std::unexpected(GeneratorClientError::NoMetadata{});
  auto place = [files = std::move(files), box]() mutable { return files.put_in_place(box); };
  auto put = co_await actor::run_blocking(std::move(place));  // named: see docs/coroutines.md
  if (!put) co_return std::unexpected(service_ending());
  auto& placed = *put;
  if (!placed) {
    if (placed.error().kind == ThumbnailFault::Kind::NotJpeg) {
      co_return std::unexpected(GeneratorClientError::BadThumbnail{std::move(placed.error().detail)});
    }
    co_return std::unexpected(GeneratorClientError::ThumbnailFile{std::move(placed.error().error)});
  }
  co_return Generated{std::move(*response->metadata), *placed};
}

std::optional<std::string> GeneratorClient::out_of_step() {
  pollfd answer{output_.native_handle(), POLLIN, 0};
  if (::poll(&answer, 1, 0) <= 0 || answer.revents == 0) return std::nullopt;
  int unread = 0;
  if (::ioctl(output_.native_handle(), FIONREAD, &unread) == 0 && unread > 0)
    return fmt::format("the media generator wrote {} bytes out of turn", unread);
  return std::string("the media generator has ended");
}

Fault GeneratorClient::exchange_fault(const GeneratorClientError& error) {
  if (error.as<GeneratorClientError::Io>() != nullptr && left_request_untaken()) return Fault::Untaken;
  return Fault::Child;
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

bool GeneratorClient::over_memory_share() const {
  if (!resident_share_) return false;
  // The second field of statm: resident pages.
  std::ifstream statm(fmt::format("/proc/{}/statm", child_.pid()));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return false;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return resident * page > *resident_share_;
}

void GeneratorClient::terminate() {
  if (!is_alive()) return;
  log_exit(child_.kill_and_wait());
}

}  // namespace quorvel::generator
