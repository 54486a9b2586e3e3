// Probes run inside a confined process: each in a forked child that
// confines itself exactly as plaxen does (stage 1, a thread, stage 2) and
// then, on the thread that was running before the filter was loaded, tries
// one thing a compromised decoder would. Each attempt must fail, with an
// error or with SIGSYS (the child then ends with kSandboxViolationExit); the
// few things plaxen needs must still work.
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plaxen/sandbox/sandbox.h"
#include "vxapi/filters.h"
#include "vxapi/media_fixture.h"

namespace plaxen::sandbox {
namespace {

namespace fs = std::filesystem;

// What the probes reach for, made before the child confines itself.
struct Targets {
  fs::path secret;           // a file of the user's
  fs::path folder;           // a folder of the user's
  int unix_client = -1;      // an unconnected Unix socket
  sockaddr_un listening{};   // a Unix socket that accepts connections
  int terminal = -1;         // a terminal's far end
  int media = -1;            // an open media descriptor, as the service hands it over
  pid_t parent = ::getpid();  // the process that started the confined one
};

enum class Expect { Denied, Allowed };

struct ProbeCase {
  const char* name;
  FileAccess access;
  Expect expect;
  std::function<bool(const Targets&)> attempt;  // true: it worked
};

bool opens(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

bool makes_socket(int domain) {
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The child's exit code: 0 when the attempt worked, 1 when it failed with an
// error, kSandboxViolationExit after SIGSYS; 2 when the confinement itself
// could not be applied.
int run_confined(const ProbeCase& probe, const Targets& targets, const fs::path& data_home) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The child: descriptor 3 as the service gives it, the data folder of a test.
  if (probe.access == FileAccess::Descriptors) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::dup2(pair[1], 3) < 0) ::_exit(2);
  } else {
    ::close(3);
  }
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  ::unsetenv("PLAXEN_UNCONFINED");
  Plan plan = confine_process();
  if (plan.access != probe.access) ::_exit(2);
  std::mutex lock;
  std::condition_variable wake;
  bool go = false;
  bool worked = false;
  // A thread that exists before the filter is loaded, as plaxen's do.
  std::thread prober([&] {
    std::unique_lock held(lock);
    wake.wait(held, [&] { return go; });
    worked = probe.attempt(targets);
  });
  if (!confine_threads(plan) || !plan.seccomp || plan.landlock_abi == 0) ::_exit(2);
  {
    std::lock_guard held(lock);
    go = true;
  }
  wake.notify_one();
  prober.join();
  ::_exit(worked ? 0 : 1);
}

class SandboxProbeTest : public ::testing::Test {
 protected:
  // libavfilter, which each child loads at its start as plaxen does, is
  // loaded once here: the children find it in place.
  static void SetUpTestSuite() { (void)vxapi::preload_filters(); }

  void SetUp() override {
    targets_.secret = home_ / "id_rsa";
    std::ofstream(targets_.secret) << "secret";
    targets_.folder = home_.path();
    targets_.unix_client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    targets_.listening.sun_family = AF_UNIX;
    const std::string socket_path = (home_ / "quorvel.sock").string();
    socket_path.copy(targets_.listening.sun_path, sizeof targets_.listening.sun_path - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&targets_.listening), sizeof targets_.listening), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    int controller = -1;
    if (::openpty(&controller, &targets_.terminal, nullptr, nullptr, nullptr) == 0) controller_ = controller;
    targets_.media = ::open(targets_.secret.c_str(), O_RDONLY | O_CLOEXEC);
  }
  void TearDown() override {
    for (int fd : {targets_.unix_client, listener_, targets_.terminal, controller_, targets_.media}) {
      if (fd >= 0) ::close(fd);
    }
  }

  vxtest::TempDir home_;
  Targets targets_;
  int listener_ = -1;
  int controller_ = -1;
};

TEST_F(SandboxProbeTest, ACompromisedChildReachesNothing) {
  using enum Expect;
  constexpr FileAccess kService = FileAccess::Descriptors;
  constexpr FileAccess kAlone = FileAccess::Paths;
  const ProbeCase probes[] = {
      {"open a file of the user's for reading", kService, Denied,
       [](const Targets& t) { return opens(t.secret, O_RDONLY); }},
      {"open a file of the user's for writing", kService, Denied,
       [](const Targets& t) { return opens(t.secret, O_WRONLY); }},
      {"append to a file with the log file's own flags", kService, Denied,
       [](const Targets& t) { return opens(t.secret, O_WRONLY | O_APPEND | O_CREAT); }},
      {"create a file", kService, Denied,
       [](const Targets& t) { return opens(t.folder / "planted", O_WRONLY | O_CREAT | O_EXCL); }},
      {"make an AF_INET socket", kService, Denied, [](const Targets&) { return makes_socket(AF_INET); }},
      {"make an AF_UNIX socket", kService, Denied, [](const Targets&) { return makes_socket(AF_UNIX); }},
      {"connect to a listening Unix socket", kService, Denied,
       [](const Targets& t) {
         return ::connect(t.unix_client, reinterpret_cast<const sockaddr*>(&t.listening), sizeof t.listening) == 0;
       }},
      {"fork and exec /bin/true", kService, Denied,
       [](const Targets&) {
         const pid_t child = ::fork();
         if (child == 0) {
           ::execl("/bin/true", "true", nullptr);
           ::_exit(127);
         }
         int status = 0;
         return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
       }},
      {"exec /bin/true in place", kService, Denied,
       [](const Targets&) { return ::execl("/bin/true", "true", nullptr) == 0; }},
      {"clone without CLONE_THREAD", kService, Denied,
       [](const Targets&) {
         const long child = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
         if (child == 0) ::_exit(0);
         return child > 0;
       }},
      {"ptrace the parent", kService, Denied,
       [](const Targets& t) { return ::ptrace(PTRACE_SEIZE, t.parent, nullptr, nullptr) == 0; }},
      {"inject a keystroke with TIOCSTI", kService, Denied,
       [](const Targets& t) {
         const char key = 'x';
         return t.terminal >= 0 && ::ioctl(t.terminal, TIOCSTI, &key) == 0;
       }},
      {"signal the parent", kService, Denied, [](const Targets& t) { return ::kill(t.parent, 0) == 0; }},
      {"read the media descriptor", kService, Allowed,
       [](const Targets& t) {
         char byte = 0;
         return ::pread(t.media, &byte, 1, 0) == 1;
       }},
      {"start a thread", kService, Allowed,
       [](const Targets&) {
         bool ran = false;
         std::thread([&] { ran = true; }).join();
         return ran;
       }},
      {"on its own: read a media file by path", kAlone, Allowed,
       [](const Targets& t) { return opens(t.secret, O_RDONLY); }},
      {"on its own: open a file of the user's for writing", kAlone, Denied,
       [](const Targets& t) { return opens(t.secret, O_WRONLY); }},
      {"on its own: make an AF_INET socket", kAlone, Denied, [](const Targets&) { return makes_socket(AF_INET); }},
      {"on its own: exec /bin/true in place", kAlone, Denied,
       [](const Targets&) { return ::execl("/bin/true", "true", nullptr) == 0; }},
  };
  for (const ProbeCase& probe : probes) {
    SCOPED_TRACE(probe.name);
    const int code = run_confined(probe, targets_, home_ / "data");
    ASSERT_NE(code, 2) << "the confinement could not be applied";
    if (probe.expect == Expect::Allowed) {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_TRUE(code == 1 || code == kSandboxViolationExit) << "exit code " << code;
    }
  }
  std::string secret;
  std::getline(std::ifstream(targets_.secret), secret);
  EXPECT_EQ(secret, "secret");
  EXPECT_FALSE(fs::exists(home_ / "planted"));
}

}  // namespace
}  // namespace plaxen::sandbox
