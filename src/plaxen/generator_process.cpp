/*
 * Runs a plaxen child for tests and talks to it as the service would. The constructor builds the
 * child's environment around a scratch home. It can shrink and unblock the child's output pipe or
 * keep a copy of its input, and in descriptor mode it gives the child one end of a socket pair as
 * descriptor 3. send(Request) hands the input file and an unnamed output file over that socket
 * before writing the request packet. answer reads the reply and, if the output file got any bytes,
 * links it into place at the requested path. The child's standard error goes to a file in the
 * home, which errors reads back.
 */
#include "plaxen/generator_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "helper-common/descriptor_passing.h"
#include "helper-common/packet.h"
#include "vxapi/media_fixture.h"

extern char** environ;

namespace plaxen::testing {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, just as for an empty file.
std::string contents(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = vxtest::read_all(fd);
  ::close(fd);
  return out;
}

GeneratorProcess::GeneratorProcess(const std::string& program, const fs::path& home, StreamSetup setup)
    : stderr_path_(home / "stderr.txt") {
  // A write to a child that has ended fails instead of ending this process.
  // (The child starts with every signal at its default action: plaxen must
  // ignore SIGPIPE on its own.)
  ::signal(SIGPIPE, SIG_IGN);
  helper_common::ChildOptions options;
  options.error_file = stderr_path_;
  // The parent's HOME, XDG_*, NO_COLOR and ZQ_LOG entries are left out so these take their place,
  // and entries from setup.environment are appended after all the others.
  std::vector<std::string> env{"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(), "NO_COLOR=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") && !entry.starts_with("NO_COLOR=") &&
        !entry.starts_with("ZQ_LOG=")) {
      env.emplace_back(entry);
    }
  }
  env.insert(env.end(), setup.environment.begin(), setup.environment.end());
  options.environment = std::move(env);
  options.prepare = [&](int child_input, int child_output) {
    // A 4096-byte, non-blocking output pipe lets a test make the child's reply writes fill the
    // pipe and fail to block.
    if (setup.small_nonblocking_output) {
      (void)::fcntl(child_output, F_SETPIPE_SZ, 4096);
      (void)::fcntl(child_output, F_SETFL, O_NONBLOCK);
    }
    // A close-on-exec copy of the child's input stays here so that shared_input_is_nonblocking can
    // later read the flags on the same open file.
    if (setup.share_input) shared_input_ = ::fcntl(child_input, F_DUPFD_CLOEXEC, 0);
  };
  int pair[2] = {-1, -1};
  // files_socket_ is set only when the socket pair is made, and send uses that to decide whether
  // to hand files over.
  if (setup.descriptors && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    files_socket_ = pair[0];
    options.descriptor_3 = pair[1];
  }
  auto child = helper_common::ChildProcess::spawn(program, options);
  // The parent drops its copy of the child's end once spawning is over.
  if (pair[1] >= 0) ::close(pair[1]);
  if (child) {
    child_.emplace(std::move(*child));
  } else {
    start_error_ = std::move(child.error());
  }
}

GeneratorProcess::~GeneratorProcess() {
  for (int fd : {shared_input_, files_socket_, pending_output_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool GeneratorProcess::send(const std::vector<std::uint8_t>& payload) {
  return child_ && helper_common::write_packet_fd(child_->input(), payload).has_value();
}

bool GeneratorProcess::send(const proto::Request& request) {
  // In descriptor mode the files go over the socket before the request packet. The input's open
  // result, -1 on failure, is passed on as it is.
  if (files_socket_ >= 0) {
    const int input = ::open(request.input.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const fs::path output(request.output);
    if (pending_output_ >= 0) ::close(pending_output_);
    // The output starts as an unnamed file in the output path's directory, and answer names it
    // later. Any earlier pending output is closed first, so only the latest request's file is
    // kept.
    pending_output_ = ::open(output.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    pending_output_path_ = request.output;
    const bool handed = helper_common::send_request_files(files_socket_, input, pending_output_).has_value();
    if (input >= 0) ::close(input);
    if (!handed) return false;
  }
  return send(proto::encode_snapshot_request(request));
}

bool GeneratorProcess::send_raw(const std::vector<std::uint8_t>& bytes) {
  // True only when a single write call takes every byte; a partial write counts as failure.
  return child_ && ::write(child_->input(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

proto::ResponseEnvelope GeneratorProcess::answer() {
  if (!child_) return {};
  auto packet = helper_common::read_packet_fd(child_->output());
  if (!packet) return {};
  struct stat info {};
  // An empty output file is not linked, so nothing appears at the path when no JPEG was written.
  // Example: output "/t/a.fd.jpg" is linked as "/t/a.fd.jpg.linked" through /proc/self/fd, then
  // renamed to "/t/a.fd.jpg".
  if (pending_output_ >= 0 && ::fstat(pending_output_, &info) == 0 && info.st_size > 0) {
    // Into place as the service puts it: linked under a temporary name, renamed over.
    const std::string linked = pending_output_path_ + ".linked";
    const std::string proc = "/proc/self/fd/" + std::to_string(pending_output_);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      ::rename(linked.c_str(), pending_output_path_.c_str());
    }
  }
  // A failed read, or a packet that does not decode, gives a default-constructed envelope.
  return proto::decode_snapshot_response(*packet).value_or(proto::ResponseEnvelope{});
}

void GeneratorProcess::close_input() {
  if (child_) child_->close_input();
}

void GeneratorProcess::close_output() {
  if (child_) child_->close_output();
}

std::string GeneratorProcess::rest_of_output() { return child_ ? vxtest::read_all(child_->output()) : std::string(); }

void GeneratorProcess::signal(int number) {
  if (child_) child_->signal(number);
}

// -1 when the child never started.
int GeneratorProcess::wait() { return child_ ? child_->wait() : -1; }

std::string GeneratorProcess::errors() const { return contents(stderr_path_); }

// False when no input copy was kept.
bool GeneratorProcess::shared_input_is_nonblocking() const {
  return shared_input_ >= 0 && (::fcntl(shared_input_, F_GETFL) & O_NONBLOCK) != 0;
}

}  // namespace plaxen::testing
