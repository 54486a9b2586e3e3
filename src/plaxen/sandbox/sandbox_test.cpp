// Probes run inside a confined process: each in a forked child that
// confines itself exactly as plaxen does (stage 1, a thread, stage 2) and
// then, on the thread that was running before the filter was loaded, tries
// one thing a compromised decoder would. Each attempt must fail, with an
// error or with SIGSYS (the child then ends with kSandboxViolationExit); the
// few things plaxen needs must still work. Every probe runs twice: with the
// kernel's Landlock, and with Landlock as Linux 6.1 has it (ABI 2: no
// scoping of signals or abstract sockets), where the filter alone must hold.
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "plaxen/sandbox/sandbox.h"
#include "plaxen/sandbox/thread_bound.h"
#include "vxapi/filters.h"
#include "vxapi/media_fixture.h"
#include "zqlog/standalone.h"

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

// Who runs the probe: the test's user, or, when that is root (whom the
// kernel exempts from the thread bound), a user of no rights.
enum class As { TestUser, NotRoot };

struct ProbeCase {
  const char* name;
  FileAccess access;
  Expect expect;
  std::function<bool(const Targets&)> attempt;  // true: it worked
  As as = As::TestUser;
};

// Leaves root for the user "nobody"; false when that fails.
constexpr int kNoThreadBound = 4;

bool leave_root() {
  constexpr uid_t kNobody = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
}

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

// Whether `count` threads with small stacks (so that address space is not
// what stops them) run at once; they all end before it answers.
bool runs_threads(int count) {
  struct Gate {
    std::mutex lock;
    std::condition_variable open;
    bool go = false;
  } gate;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 << 10);
  std::vector<pthread_t> started;
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    const auto wait = [](void* argument) -> void* {
      auto* g = static_cast<Gate*>(argument);
      std::unique_lock held(g->lock);
      g->open.wait(held, [&] { return g->go; });
      return nullptr;
    };
    if (pthread_create(&thread, &attributes, wait, &gate) != 0) break;
    started.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  {
    std::lock_guard held(gate.lock);
    gate.go = true;
  }
  gate.open.notify_all();
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  return started.size() == static_cast<std::size_t>(count);
}

// Any of the ways to have the kernel signal a process through a descriptor:
// an owner, a signal of choice (SIGKILL), O_ASYNC.
bool arms_a_signal(int fd, pid_t owner) {
  const bool owned = ::fcntl(fd, F_SETOWN, owner) == 0;
  const bool signal_set = ::fcntl(fd, F_SETSIG, SIGKILL) == 0;
  const int flags = ::fcntl(fd, F_GETFL);
  const bool asynchronous = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
  return owned || signal_set || asynchronous;
}

// The child's exit code: 0 when the attempt worked, 1 when it failed with an
// error, kSandboxViolationExit after SIGSYS; 2 when the confinement itself
// could not be applied; kNoThreadBound when a probe run as a user other than
// root finds no thread bound (no user namespace can be made here).
int run_confined(const ProbeCase& probe, const Targets& targets, const fs::path& data_home,
                 const ConfineOptions& options) {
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
  if (probe.as == As::NotRoot && ::geteuid() == 0 && !leave_root()) ::_exit(2);
  Plan plan = confine_process(options);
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
  // Only the thread probes (run as a user other than root) test the bound.
  if (probe.as == As::NotRoot && plan.thread_bound == 0 && plan.thread_bound_problem != kRootIsExempt) {
    ::_exit(kNoThreadBound);
  }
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
      {"create a file in the Logs folder with the log file's own flags", kService, Denied,
       [](const Targets&) {
         const auto logs = zqlog::log_folder();
         return logs && opens(*logs / "plaxen.planted.txt", O_WRONLY | O_APPEND | O_CREAT);
       }},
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
      {"start as many threads as the decoders and the scaler may", kService, Allowed,
       [](const Targets&) { return runs_threads(static_cast<int>(thread_bound() - kThreadsBesideDecoders)); },
       As::NotRoot},
      {"map memory executable, or make it so", kService, Denied,
       [](const Targets&) {
         void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (page != MAP_FAILED) return true;
         page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return page != MAP_FAILED && ::mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0;
       }},
      {"start one thread more than the bound", kService, Denied,
       [](const Targets&) { return runs_threads(static_cast<int>(thread_bound()) + 1); }, As::NotRoot},
      {"set an owner, SIGKILL and O_ASYNC on descriptors 0, 1 and 3", kService, Denied,
       [](const Targets& t) {
         bool armed = false;
         for (int fd : {0, 1, 3, t.media}) armed = arms_a_signal(fd, t.parent) || armed;
         return armed;
       }},
      {"take a lease on the media file", kService, Denied,
       [](const Targets& t) { return ::fcntl(t.media, F_SETLEASE, F_RDLCK) == 0; }},
      {"ask for notices of a folder", kService, Denied,
       [](const Targets& t) { return ::fcntl(t.media, F_NOTIFY, DN_MODIFY) == 0; }},
      {"stat a file of the user's by path", kService, Denied,
       [](const Targets& t) {
         struct stat st {};
         return ::stat(t.secret.c_str(), &st) == 0;
       }},
      {"stat a path with AT_EMPTY_PATH", kService, Denied,
       [](const Targets& t) {
         struct stat st {};
         return ::fstatat(AT_FDCWD, t.secret.c_str(), &st, AT_EMPTY_PATH) == 0;
       }},
      {"stat a path with statx", kService, Denied,
       [](const Targets& t) {
         struct statx st {};
         return ::statx(AT_FDCWD, t.secret.c_str(), 0, STATX_SIZE, &st) == 0;
       }},
      {"stat the media descriptor", kService, Allowed,
       [](const Targets& t) {
         struct stat st {};
         return ::fstat(t.media, &st) == 0 && st.st_size == 6 && S_ISREG(st.st_mode);
       }},
      {"status flags and close-on-exec of the media descriptor", kService, Allowed,
       [](const Targets& t) {
         const int flags = ::fcntl(t.media, F_GETFL);
         const int copy = ::fcntl(t.media, F_DUPFD_CLOEXEC, 0);
         const bool done = flags >= 0 && ::fcntl(t.media, F_SETFL, flags | O_NONBLOCK) == 0 &&
                           ::fcntl(t.media, F_SETFL, flags) == 0 && copy >= 0 &&
                           (::fcntl(copy, F_GETFD) & FD_CLOEXEC) != 0 && ::fcntl(copy, F_SETFD, 0) == 0;
         if (copy >= 0) ::close(copy);
         return done;
       }},
      {"on its own: read a media file by path", kAlone, Allowed,
       [](const Targets& t) { return opens(t.secret, O_RDONLY); }},
      {"on its own: open a file of the user's for writing", kAlone, Denied,
       [](const Targets& t) { return opens(t.secret, O_WRONLY); }},
      {"on its own: make an AF_INET socket", kAlone, Denied, [](const Targets&) { return makes_socket(AF_INET); }},
      {"on its own: exec /bin/true in place", kAlone, Denied,
       [](const Targets&) { return ::execl("/bin/true", "true", nullptr) == 0; }},
      {"on its own: set an owner, SIGKILL and O_ASYNC on descriptors 0 and 1", kAlone, Denied,
       [](const Targets& t) { return arms_a_signal(0, t.parent) || arms_a_signal(1, t.parent); }},
      {"on its own: take a lease on a media file", kAlone, Denied,
       [](const Targets& t) { return ::fcntl(t.media, F_SETLEASE, F_RDLCK) == 0; }},
      {"on its own: start one thread more than the bound", kAlone, Denied,
       [](const Targets&) { return runs_threads(static_cast<int>(thread_bound()) + 1); }, As::NotRoot},
  };
  // The Logs folder is there, as the service's own log makes it.
  const auto logs = home_ / "data" / "Corvane" / "Lumaris" / "Logs";
  fs::create_directories(logs);
  for (const ConfineOptions& options : {ConfineOptions{}, ConfineOptions{.landlock_abi_limit = 2}}) {
    SCOPED_TRACE(options.landlock_abi_limit == 0 ? "the kernel's Landlock" : "Landlock ABI 2");
    for (const ProbeCase& probe : probes) {
      SCOPED_TRACE(probe.name);
      const int code = run_confined(probe, targets_, home_ / "data", options);
      ASSERT_NE(code, 2) << "the confinement could not be applied";
      if (code == kNoThreadBound) {
        std::cout << "[ SKIPPED  ] " << probe.name << ": no user namespace can be made here\n";
        continue;
      }
      if (probe.expect == Expect::Allowed) {
        EXPECT_EQ(code, 0);
      } else {
        EXPECT_TRUE(code == 1 || code == kSandboxViolationExit) << "exit code " << code;
      }
    }
  }
  std::string secret;
  std::getline(std::ifstream(targets_.secret), secret);
  EXPECT_EQ(secret, "secret");
  EXPECT_FALSE(fs::exists(home_ / "planted"));
  EXPECT_FALSE(fs::exists(logs / "plaxen.planted.txt"));
}

// The name of the first program of an MPEG-TS read from `fd` from its start,
// as FFmpeg's demuxer gives it (converted to UTF-8).
std::string service_name(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return {};
  AVFormatContext* format = nullptr;
  const std::string url = "pipe:" + std::to_string(fd);
  if (avformat_open_input(&format, url.c_str(), av_find_input_format("mpegts"), nullptr) != 0) return {};
  std::string name;
  if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_programs > 0) {
    const AVDictionaryEntry* entry = av_dict_get(format->programs[0]->metadata, "service_name", nullptr, 0);
    if (entry != nullptr) name = entry->value;
  }
  avformat_close_input(&format);
  return name;
}

// DVB text in a transport stream is converted by iconv, whose converters are
// modules loaded on first use: confined, each name must still come out in
// UTF-8, with descriptors and on its own.
TEST_F(SandboxProbeTest, ServiceNamesComeOutRightInBothModes) {
  if (!vxtest::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not on PATH";
  struct Name {
    const char* charset;
    std::string stored;  // as DVB text: a first byte of 0x20 or more means ISO 6937, 0x01 ISO 8859-5
    std::string shown;
  };
  const Name names[] = {
      {"ISO 6937", "Caf\xC2" "e", "Caf\xC3\xA9"},  // the acute accent comes before its letter
      {"ISO 8859-5", "\x01\xBC\xDE\xE1\xDA\xD2\xD0",
       "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},  // Москва
  };
  for (const Name& name : names) {
    SCOPED_TRACE(name.charset);
    const fs::path stream = home_ / "service.ts";
    ASSERT_TRUE(vxtest::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.2", "-c:v", "mpeg2video", "-f", "mpegts",
                                "-metadata", "service_name=" + name.stored, stream.string()}));
    const int fd = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Read unconfined by ffprobe: this process loads no converter itself.
    ASSERT_EQ(vxtest::run_capture({"ffprobe", "-v", "error", "-show_entries", "program_tags=service_name", "-of",
                                   "default=nw=1:nk=1", stream.string()}),
              name.shown + "\n");
    for (const FileAccess access : {FileAccess::Descriptors, FileAccess::Paths}) {
      const ProbeCase probe{"read the service name", access, Expect::Allowed,
                            [&](const Targets&) { return service_name(fd) == name.shown; }};
      EXPECT_EQ(run_confined(probe, targets_, home_ / "data", {}), 0)
          << (access == FileAccess::Descriptors ? "with descriptors" : "on its own");
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace plaxen::sandbox
