#include "plaxen/sandbox/syscall_policy.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "helper-common/descriptor_passing.h"

#if defined(__SANITIZE_ADDRESS__)
#define PLAXEN_SANITIZER_BUILD 1
#else
#define PLAXEN_SANITIZER_BUILD 0
#endif

namespace plaxen::sandbox {

namespace {

struct FilterDeleter {
  void operator()(void* filter) const noexcept { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

// The open flags of the two files plaxen itself may create: the JPEG's
// temporary file (jpeg_writer.cpp) and the log file of a new day
// (zqlog/daily_file.cpp).
constexpr int kJpegTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int kDailyLogFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
// Any of these makes an open one that may change a file.
constexpr int kWritingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

// fstat of glibc 2.36 (newfstatat with an empty path and AT_EMPTY_PATH),
// answered with the kernel's fstat of the same descriptor: the path is never
// given to the kernel, so no file is reached by name whatever the caller put
// there. Async-signal-safe; errno is left as it was.
bool answer_descriptor_stat(ucontext_t* context) {
  greg_t* registers = context->uc_mcontext.gregs;
  const auto path = reinterpret_cast<const char*>(registers[REG_RSI]);
  const auto flags = static_cast<int>(registers[REG_R10]);
  if ((flags & AT_EMPTY_PATH) == 0 || path == nullptr || path[0] != '\0') return false;
  const int saved = errno;
  const long result = ::syscall(SYS_fstat, static_cast<int>(registers[REG_RDI]),
                                reinterpret_cast<struct stat*>(registers[REG_RDX]));
  registers[REG_RAX] = result == 0 ? 0 : -errno;
  errno = saved;
  return true;
}

// Answers the one call the policy emulates (above); for any other, writes
// "plaxen: system call N is outside the sandbox policy" to standard error and
// ends the process. Async-signal-safe: no allocation, no locks.
void on_sigsys(int /*signal*/, siginfo_t* info, void* context) {
  if (info->si_syscall == SYS_newfstatat && answer_descriptor_stat(static_cast<ucontext_t*>(context))) return;
  char text[96] = "plaxen: system call ";
  std::size_t length = std::strlen(text);
  int number = info->si_syscall;
  char digits[12];
  std::size_t count = 0;
  if (number < 0) number = -number;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0 && count < sizeof digits);
  while (count > 0) text[length++] = digits[--count];
  const char tail[] = " is outside the sandbox policy\n";
  std::memcpy(text + length, tail, sizeof tail - 1);
  length += sizeof tail - 1;
  (void)!::write(STDERR_FILENO, text, length);
  ::_exit(kSandboxViolationExit);
}

// The whole policy. `allow` admits a call (with argument conditions, all of
// which must hold); `refuse` answers it with an error number instead of
// running it. Conditions of one call never overlap.
std::expected<void, std::string> build_policy(scmp_filter_ctx filter, const PolicyOptions& options) {
  int failed = 0;
  const auto allow = [&](int call, auto... conditions) {
    if (failed == 0) failed = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...);
  };
  const auto refuse = [&](int error, int call, auto... conditions) {
    if (failed == 0) {
      failed = seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, sizeof...(conditions), conditions...);
    }
  };
  const bool paths = options.access == FileAccess::Paths;
  const auto own_pid = static_cast<scmp_datum_t>(::getpid());

  // Reading and writing what is open already.
  allow(SCMP_SYS(read));                // standard input, the stop channel, the eventfd of the event loop
  allow(SCMP_SYS(write));               // standard output and error, the log file, the JPEG
  allow(SCMP_SYS(writev));              // the same, in pieces
  allow(SCMP_SYS(pread64));             // the media file, at the offsets FFmpeg asks for
  allow(SCMP_SYS(lseek));               // positions of open files
  allow(SCMP_SYS(close));               // the request's descriptors once answered
  allow(SCMP_SYS(fstat));               // size and kind of open files
  if (paths) {
    allow(SCMP_SYS(newfstatat));        // FFmpeg's file protocol stats the media path (readable anyway)
  } else {
    // No path at all: glibc's fstat (an empty path and AT_EMPTY_PATH) traps
    // and is answered by fstat of the descriptor (on_sigsys); a filter cannot
    // read the path, so every other form is refused.
    refuse(EACCES, SCMP_SYS(newfstatat), SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
  }
  refuse(ENOSYS, SCMP_SYS(statx));      // its callers fall back to fstat; a path is never needed
  // fcntl: descriptor and status flags, close-on-exec copies. Nothing that
  // sets an owner, a signal, a lease, a notification or a lock: those are
  // refused, and any other command traps.
  allow(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, F_GETFD));           // close-on-exec checks
  allow(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, F_SETFD));           // close-on-exec of new descriptors
  allow(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, F_GETFL));           // blocking mode of the standard streams
  allow(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, F_SETFL),            // O_NONBLOCK set and restored ...
        SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0));                  // ... never O_ASYNC (signals to an owner)
  refuse(EPERM, SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, F_SETFL), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, O_ASYNC));
  allow(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, F_DUPFD_CLOEXEC));   // the copy of standard input Asio owns
  for (const int command : {F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE, F_NOTIFY}) {
    refuse(EPERM, SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command)));
  }
  allow(SCMP_SYS(ftruncate));           // never grows a file past RLIMIT_FSIZE
  allow(SCMP_SYS(fsync));               // the log writer
  allow(SCMP_SYS(recvmsg), SCMP_A0(SCMP_CMP_EQ, helper_common::kRequestFilesDescriptor));  // request files: descriptor 3 only
  allow(SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, FIONBIO));                // Asio's non-blocking switch
  refuse(ENOTTY, SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_NE, FIONBIO));      // terminals and devices: "not a tty"

  // Opening files: none with descriptors; read-only, and the JPEG's temporary file, on paths.
  refuse(EACCES, SCMP_SYS(open));       // legacy entry point, unused by glibc
  if (paths) {
    allow(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingFlags, 0));          // media, read-only
    allow(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_EQ, kJpegTemporaryFlags));              // a new temporary file
    if (options.landlock_enforced) allow(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_EQ, kDailyLogFlags));  // Logs folder only
    allow(SCMP_SYS(rename));            // the temporary file over the JPEG's path
    allow(SCMP_SYS(unlink));            // a temporary file that could not be written
  } else {
    refuse(EACCES, SCMP_SYS(openat));   // no file at all
  }
  refuse(EACCES, SCMP_SYS(socket));     // no network, no other process's socket

  // Memory: never executable once confined. A library that would load a
  // module now fails as its open does with descriptors (the modules of a
  // decoding path are loaded before the filter, preload.h).
  allow(SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));      // no new code
  refuse(EACCES, SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
  allow(SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));  // no new code
  refuse(EACCES, SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
  allow(SCMP_SYS(munmap));
  allow(SCMP_SYS(mremap));              // realloc of large blocks
  allow(SCMP_SYS(madvise));             // freed memory back to the system
  allow(SCMP_SYS(brk));                 // the heap

  // Threads: decoders start them per file; no other process. How many is
  // bounded by the kernel (RLIMIT_NPROC in a user namespace of its own,
  // thread_bound.h): a filter cannot count.
  allow(SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));  // threads only
  refuse(ENOSYS, SCMP_SYS(clone3));     // its flags sit in memory a filter cannot read: glibc falls back to clone
  allow(SCMP_SYS(set_robust_list));     // thread start
  allow(SCMP_SYS(rseq));                // thread start
  allow(SCMP_SYS(futex));               // locks and condition variables
  allow(SCMP_SYS(sched_getaffinity));   // how many threads to start
  allow(SCMP_SYS(sched_yield));         // spinning locks
  allow(SCMP_SYS(gettid));
  allow(SCMP_SYS(getpid));
  allow(SCMP_SYS(exit));                // a thread ends
  allow(SCMP_SYS(exit_group));          // the process ends

  // Signals: its own only.
  allow(SCMP_SYS(rt_sigaction));
  allow(SCMP_SYS(rt_sigprocmask));
  allow(SCMP_SYS(rt_sigreturn));
  allow(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, own_pid));  // raise() and abort(): this process only

  // Waiting and time.
  allow(SCMP_SYS(epoll_wait));          // the event loop
  allow(SCMP_SYS(epoll_pwait));
  allow(SCMP_SYS(epoll_ctl));
  allow(SCMP_SYS(poll));                // blocking writes to a non-blocking pipe
  allow(SCMP_SYS(ppoll));
  allow(SCMP_SYS(timerfd_settime));     // the event loop's timers
  allow(SCMP_SYS(clock_gettime));       // where the vDSO cannot answer
  allow(SCMP_SYS(clock_nanosleep));     // the log writer's pauses
  allow(SCMP_SYS(nanosleep));
  allow(SCMP_SYS(getrandom));           // hash seeds
  allow(SCMP_SYS(sysinfo));             // glibc's qsort sizes its buffer by the memory
  allow(SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));  // names of its own threads

#if PLAXEN_SANITIZER_BUILD
  // AddressSanitizer builds only: the run-time's own bookkeeping.
  allow(SCMP_SYS(sigaltstack));         // each new thread's stack-overflow handler
  allow(SCMP_SYS(getrlimit));           // stack bounds of new threads
  allow(SCMP_SYS(prlimit64), SCMP_A1(SCMP_CMP_EQ, RLIMIT_STACK));
  allow(SCMP_SYS(pipe2));               // its check whether memory may be read (a pipe of its own)
#endif

  if (failed != 0) return std::unexpected(fmt::format("seccomp_rule_add: {}", std::strerror(-failed)));
  return {};
}

}  // namespace

bool seccomp_available() {
  return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 && seccomp_api_get() >= 1;
}

std::expected<void, std::string> load_syscall_policy(const PolicyOptions& options) {
  struct sigaction action {};
  action.sa_sigaction = on_sigsys;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return std::unexpected(fmt::format("sigaction: {}", std::strerror(errno)));
  sigset_t sys;
  sigemptyset(&sys);
  sigaddset(&sys, SIGSYS);
  ::pthread_sigmask(SIG_UNBLOCK, &sys, nullptr);

  // A call of another architecture (the 32-bit entry points) ends the process.
  Filter filter(seccomp_init(SCMP_ACT_TRAP));
  if (filter == nullptr) return std::unexpected(std::string("seccomp_init failed"));
  if (seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0 ||
      seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0) {
    return std::unexpected(std::string("seccomp_attr_set failed"));
  }
  if (auto built = build_policy(filter.get(), options); !built) return built;
  if (const int loaded = seccomp_load(filter.get()); loaded != 0) {
    return std::unexpected(fmt::format("seccomp_load: {}", std::strerror(-loaded)));
  }
  return {};
}

}  // namespace plaxen::sandbox
