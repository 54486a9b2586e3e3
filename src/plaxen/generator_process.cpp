#include "plaxen/generator_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "helper-common/packet.h"
#include "vxapi/media_fixture.h"

extern char** environ;

namespace plaxen::testing {

namespace fs = std::filesystem;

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
    if (setup.small_nonblocking_output) {
      (void)::fcntl(child_output, F_SETPIPE_SZ, 4096);
      (void)::fcntl(child_output, F_SETFL, O_NONBLOCK);
    }
    if (setup.share_input) shared_input_ = ::fcntl(child_input, F_DUPFD_CLOEXEC, 0);
  };
  auto child = helper_common::ChildProcess::spawn(program, options);
  if (child) {
    child_.emplace(std::move(*child));
  } else {
    start_error_ = std::move(child.error());
  }
}

GeneratorProcess::~GeneratorProcess() {
  if (shared_input_ >= 0) ::close(shared_input_);
}

bool GeneratorProcess::send(const std::vector<std::uint8_t>& payload) {
  return child_ && helper_common::write_packet_fd(child_->input(), payload).has_value();
}

bool GeneratorProcess::send(const proto::Request& request) { return send(proto::encode_snapshot_request(request)); }

bool GeneratorProcess::send_raw(const std::vector<std::uint8_t>& bytes) {
  return child_ && ::write(child_->input(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

proto::ResponseEnvelope GeneratorProcess::answer() {
  if (!child_) return {};
  auto packet = helper_common::read_packet_fd(child_->output());
  if (!packet) return {};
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

int GeneratorProcess::wait() { return child_ ? child_->wait() : -1; }

std::string GeneratorProcess::errors() const { return contents(stderr_path_); }

bool GeneratorProcess::shared_input_is_nonblocking() const {
  return shared_input_ >= 0 && (::fcntl(shared_input_, F_GETFL) & O_NONBLOCK) != 0;
}

}  // namespace plaxen::testing
