#include "plaxen/generator_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  if (setup.small_nonblocking_output) {
    (void)::fcntl(out[1], F_SETPIPE_SZ, 4096);
    if (::fcntl(out[1], F_SETFL, O_NONBLOCK) != 0) std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  // The child starts with SIGPIPE at its default action (this process ignores
  // it, and an ignored signal stays ignored across exec): plaxen must ignore it
  // on its own.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  if (::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, envp.data()) != 0) std::abort();
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (setup.share_input) {
    shared_input_ = in[0];
  } else {
    ::close(in[0]);
  }
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

GeneratorProcess::~GeneratorProcess() {
  close_input();
  close_output();
  if (shared_input_ >= 0) ::close(shared_input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

bool GeneratorProcess::send(const std::vector<std::uint8_t>& payload) {
  return helper_common::write_packet_fd(input_, payload).has_value();
}

bool GeneratorProcess::send(const proto::Request& request) { return send(proto::encode_snapshot_request(request)); }

bool GeneratorProcess::send_raw(const std::vector<std::uint8_t>& bytes) {
  return ::write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

proto::ResponseEnvelope GeneratorProcess::answer() {
  auto packet = helper_common::read_packet_fd(output_);
  if (!packet) return {};
  return proto::decode_snapshot_response(*packet).value_or(proto::ResponseEnvelope{});
}

void GeneratorProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void GeneratorProcess::close_output() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

std::string GeneratorProcess::rest_of_output() { return vxtest::read_all(output_); }

void GeneratorProcess::signal(int number) { ::kill(pid_, number); }

int GeneratorProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string GeneratorProcess::errors() const { return contents(stderr_path_); }

bool GeneratorProcess::shared_input_is_nonblocking() const {
  return shared_input_ >= 0 && (::fcntl(shared_input_, F_GETFL) & O_NONBLOCK) != 0;
}

}  // namespace plaxen::testing
