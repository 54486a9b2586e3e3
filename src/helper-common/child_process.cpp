/*
 * Finds a program and starts it with posix_spawn, with its stdin and stdout wired to two pipes. A
 * pidfd is then held, so that waits and signals go through that descriptor. spawn runs in order:
 * find_program, the pipes, an optional error file, the caller's prepare hook, the file actions and
 * attributes, argv and envp, posix_spawn, and finally pidfd_open. A ChildProcess owns the pid, the
 * pidfd, the parent's ends of both pipes and the exit code once it is reaped. reset closes the
 * pipes and kills and reaps a child not yet reaped, and both the destructor and move assignment go
 * through it.
 */
#include "helper-common/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace helper_common {

namespace fs = std::filesystem;

namespace {

// Needs a regular file that this process may execute; a folder with its x bit set fails S_ISREG.
bool is_runnable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Setting -1 makes a second close a no-op, which lets close_all run after some descriptors were
// already closed.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Through syscall(): glibc 2.36 declares its wrappers without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfd_send_signal(int pidfd, int number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0U));
}

// A normal exit gives its status; a child ended by a signal gives the signal negated, so SIGKILL
// gives -9.
int exit_code_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

}  // namespace

std::optional<fs::path> current_executable() {
  std::error_code error;
  // The link names the running program's file, so its folder can be searched first.
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return std::nullopt;
  return program;
}

std::expected<fs::path, IoError> find_program(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  const fs::path given(name);
  // An absolute name is used as it stands and must be runnable; no search is made.
  if (given.is_absolute()) {
    if (is_runnable(given)) return given;
    return std::unexpected(IoError::from_errno(ENOENT));
  }
  // An empty name or one like "bin/tool" is refused; only bare names are searched.
  if (name.empty() || name.find('/') != std::string_view::npos)
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, "program must be a bare file name or an absolute path"));
  // The running program's own folder is tried before PATH.
  if (auto own = current_executable()) {
    fs::path candidate = own->parent_path() / given;
    if (is_runnable(candidate)) return candidate;
  }
  if (const char* search = std::getenv("PATH")) {
    std::string_view rest(search);
    while (true) {
      // For PATH "/usr/bin::lib:/bin" the entries are "/usr/bin", "", "lib" and "/bin"; only the
      // absolute ones, the first and the last, are searched.
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (entry.starts_with('/')) {
        fs::path candidate = fs::path(entry) / given;
        if (is_runnable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(IoError::from_errno(ENOENT));
}

std::expected<ChildProcess, IoError> ChildProcess::spawn(std::string_view program, const ChildOptions& options) {
  auto found = find_program(program);
  if (!found) return std::unexpected(std::move(found.error()));
  std::string path = found->string();

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int error_fd = -1;
  // Closing every slot is harmless on those still -1, so one lambda serves every failure path.
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &error_fd}) close_fd(*fd);
  };
  // Every pipe end is close-on-exec; dup2 in the child clears that flag only on its stdin and
  // stdout copies.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    const int error = errno;
    close_all();
    return std::unexpected(IoError::from_errno(error));
  }
  if (options.error_file) {
    // The error file is truncated, and is created readable and writable by its owner only.
    error_fd = ::open(options.error_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (error_fd < 0) {
      const int error = errno;
      close_all();
      return std::unexpected(IoError::from_errno(error));
    }
  }
  // The hook sees the child's ends of the pipes before the spawn.
  if (options.prepare) options.prepare(in[0], out[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  if (error_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, error_fd, STDERR_FILENO);
  } else if (options.error_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, options.error_descriptor, STDERR_FILENO);
  }
  // Everything from this number up is closed in the child, so it keeps only 0, 1, 2 and, when one
  // is passed, 3.
  int first_closed = STDERR_FILENO + 1;
  if (options.descriptor_3 >= 0) {
    // (A descriptor that is 3 already only loses its close-on-exec flag.)
    posix_spawn_file_actions_adddup2(&setup.actions, options.descriptor_3, 3);
    first_closed = 4;
  }
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The child starts with no signals blocked and every signal at its default action, whatever the
  // parent had set.
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  // A new session brings a new process group with it (and a session leader
  // may not change its group).
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // Group 0 makes the child the leader of a new process group whose number is its own pid.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<std::string> arguments;
  arguments.reserve(options.arguments.size() + 1);
  // argv[0] is the resolved path, not the name the caller gave.
  arguments.push_back(path);
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `arguments`, which must live until posix_spawn has returned.
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_copy;
  std::vector<char*> envp;
  // Without options.environment the child inherits the parent's environ.
  char** env = environ;
  if (options.environment) {
    environment_copy = *options.environment;
    for (std::string& e : environment_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), env);
  // The parent's copies of the child's ends are closed whether or not the spawn worked; an open
  // write end would keep the reader from ever seeing end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(error_fd);
  if (spawned != 0) {
    close_all();
    // posix_spawn returns the error number itself rather than setting errno.
    return std::unexpected(IoError::from_errno(spawned));
  }
  // The child stays a zombie until we reap it, so its number still names it here.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return std::unexpected(IoError::from_errno(error));
  }
  // The parent's ends are moved out of the locals into the object.
  return ChildProcess(pid, pidfd, std::exchange(in[1], -1), std::exchange(out[0], -1));
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int input, int output) noexcept
    : pid_(pid), pidfd_(pidfd), input_(input), output_(output) {}

// The moved-from object is left with -1 and no exit code, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object held is ended and reaped before the other's is taken over.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

// Closes the pipes first, then kills and reaps only a child whose exit code is still unknown.
void ChildProcess::reset() noexcept {
  close_input();
  close_output();
  if (pidfd_ >= 0) {
    if (!exit_code_) kill_and_wait();
    close_fd(pidfd_);
  }
  pid_ = -1;
  exit_code_.reset();
}

// The caller takes the descriptor over; close_input and the destructor will no longer close it.
int ChildProcess::release_input() noexcept { return std::exchange(input_, -1); }
int ChildProcess::release_output() noexcept { return std::exchange(output_, -1); }
void ChildProcess::close_input() noexcept { close_fd(input_); }
void ChildProcess::close_output() noexcept { close_fd(output_); }

std::optional<int> ChildProcess::try_wait() {
  // A reaped child returns its cached code; with no pidfd (after a move or reset) the result is
  // nullopt.
  if (exit_code_ || pidfd_ < 0) return exit_code_;
  siginfo_t info{};
  // A failed waitid is reported like a child still running.
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) return std::nullopt;
  // info was zeroed, and WNOHANG leaves si_pid at 0 when no child has exited yet.
  if (info.si_pid == 0) return std::nullopt;  // still running
  exit_code_ = exit_code_of(info);
  return exit_code_;
}

int ChildProcess::wait() {
  // With no child to wait for the result is -1.
  if (exit_code_ || pidfd_ < 0) return exit_code_.value_or(-1);
  siginfo_t info{};
  int done = 0;
  // Retries on EINTR; any other failure caches -1 as the exit code.
  while ((done = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED)) != 0 && errno == EINTR) {
  }
  exit_code_ = done == 0 ? exit_code_of(info) : -1;
  return *exit_code_;
}

void ChildProcess::signal(int number) noexcept {
  // Once the child is reaped no signal is sent.
  if (pidfd_ >= 0 && !exit_code_) (void)pidfd_send_signal(pidfd_, number);
}

int ChildProcess::kill_and_wait() {
  signal(SIGKILL);
  return wait();
}

}  // namespace helper_common
