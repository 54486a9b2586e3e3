/*
 * Tests find_program and ChildProcess against real programs on the host (cat, false, sh), and
 * inspects each child through /proc: its pipes, signal state, open descriptors, process group and
 * session, exit codes and reaping. Small helpers read a descriptor to its end, pick one field out
 * of a process status file, write script files whose execute bit can be left off, and swap PATH
 * for one scope. FindProgram also changes the current folder, and puts it back at its end.
 */
#include "helper-common/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zqlog/test_folder.h"

namespace helper_common {
namespace {

namespace fs = std::filesystem;
using zqlog::testing::TestFolder;

// Reads until end of stream, so the caller gets the text only once the writer has closed its end;
// with cat that means close_input must come first.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried rather than taken as the end.
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of stream; a negative result also ends the loop and gives what was read so far.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// One "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
  // Reads the live /proc entry, so the child must still be running and unreaped when this is
  // called.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the tab or spaces after the colon: for "SigBlk:\t0000000000000000" the search starts
    // at index 7, the tab, and the value begins at index 8.
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

void make_program(const fs::path& path, bool executable = true) {
  // The shebang only makes a script of it; lookup checks that the file is regular and executable,
  // not what it holds.
  std::ofstream(path) << "#!/bin/true\n";
  // owner_all grants the owner read, write and execute; the other choice leaves execute off, so
  // lookup must pass the file over.
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Sets PATH for one scope and puts the old value back in its destructor, so later tests in the
// same process see the PATH they started with.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(FindProgram, LooksInOurFolderThenAbsolutePathEntries) {
  TestFolder folder;
  const fs::path first = folder.path() / "first";
  const fs::path second = folder.path() / "second";
  fs::create_directories(first / "tool");  // a folder of that name is passed over
  fs::create_directories(second);
  make_program(first / "plain", false);   // not executable: passed over
  make_program(second / "plain");
  make_program(second / "tool");
  const fs::path was = fs::current_path();
  fs::current_path(folder.path());
  make_program(folder.path() / "here");   // in the current folder only
  // A relative entry, an empty one between the two colons, then two absolute ones; were the
  // relative entry used, plain would come back as the relative path second/plain, and were the
  // empty one used, here would be found in the current folder.
  ScopedPath path("second::first:" + first.string() + ":" + second.string());

  // first/plain comes earlier in PATH but lacks execute permission, so the search goes on to
  // second.
  EXPECT_EQ(find_program("plain").value(), second / "plain");
  EXPECT_EQ(find_program("tool").value(), second / "tool");
  EXPECT_EQ(find_program("here").error().kind, IoErrorKind::NotFound);  // relative entries skipped
  EXPECT_EQ(find_program("missing").error().kind, IoErrorKind::NotFound);
  // A name with a slash that is not absolute is refused rather than resolved against the current
  // folder.
  EXPECT_EQ(find_program("second/plain").error().kind, IoErrorKind::InvalidInput);
  // Six bytes with an embedded NUL, which no C string could carry to exec.
  EXPECT_EQ(find_program(std::string_view("pl\0ain", 6)).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(find_program((second / "plain").string()).value(), second / "plain");
  // Our own folder comes before PATH.
  const fs::path own = current_executable().value();
  // A file of the same name in second, the one usable PATH entry, so the result shows our own
  // folder winning over PATH.
  make_program(second / own.filename());
  EXPECT_EQ(find_program(own.filename().string()).value(), own);
  fs::current_path(was);
}

TEST(ChildProcess, MissingProgramIsNotFound) {
  auto child = ChildProcess::spawn("zq-no-such-program");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, IoErrorKind::NotFound);
}

TEST(ChildProcess, PipesCarryTheStreams) {
  auto child = ChildProcess::spawn("cat");
  ASSERT_TRUE(child) << child.error().to_string();
  // Our ends must be close-on-exec so later children do not inherit them; an inherited write end
  // would keep cat from ever seeing end of input.
  EXPECT_NE(::fcntl(child->input(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(child->output(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(child->input(), "hello", 5), 5);
  // Closing our write end gives cat end of input, so it exits and closes its output; without it
  // read_to_end would block.
  child->close_input();
  EXPECT_EQ(read_to_end(child->output()), "hello");
  EXPECT_EQ(child->wait(), 0);
}

// The child gets the standard streams only, a process group of its own, no
// blocked and no ignored signal, whatever this process has.
TEST(ChildProcess, StartsClean) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(leaked, 0);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // SIGUSR1 is blocked and SIGPIPE ignored here in the parent; the child must still show neither.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  struct sigaction ignore {}, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);

  auto child = ChildProcess::spawn("cat");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // Once it has echoed a byte, the child is past its own start-up (which
  // opens and closes files of its own).
  ASSERT_EQ(::write(child->input(), "x", 1), 1);
  char echoed = 0;
  ASSERT_EQ(::read(child->output(), &echoed, 1), 1);
  // In a process group of its own, the child's group id equals its own id.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
  // Signals 32 and 33 are the C library's own; it leaves them alone.
  const unsigned long long reserved = 3ULL << 31;
  // SigIgn is a hex mask in which bit n-1 stands for signal n; once the reserved bits are masked
  // off, nothing may be left.
  EXPECT_EQ(std::stoull(status_field(pid, "SigIgn"), nullptr, 16) & ~reserved, 0U);
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(entry.path().filename().string());
  // Directory order is not fixed, so the names are sorted; string order suffices for single
  // digits.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  child->close_input();
  EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, ExitCodesAndSignals) {
  auto failing = ChildProcess::spawn("false");
  ASSERT_TRUE(failing);
  // false exits with status 1.
  EXPECT_EQ(failing->wait(), 1);

  auto running = ChildProcess::spawn("cat");
  ASSERT_TRUE(running);
  // cat waits on its input, which stays open here, so it is still running.
  EXPECT_EQ(running->try_wait(), std::nullopt);
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait(), -SIGTERM);
  EXPECT_EQ(running->try_wait(), -SIGTERM);  // kept once reaped
  running->signal(SIGKILL);                  // reaped: nothing is signalled
}

TEST(ChildProcess, DroppingKillsAndReaps) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("cat");
    ASSERT_TRUE(child);
    pid = child->pid();
    ChildProcess moved = std::move(*child);  // the moved-from handle owns nothing
  }
  // The destructor killed and reaped the child, so waitpid finds no such child of ours: ECHILD
  // rather than 0, which would mean it still runs.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, ArgumentsEnvironmentAndErrorFile) {
  TestFolder folder;
  ChildOptions options;
  // The arguments follow the program's own name, so sh gets -c and then the script.
  options.arguments = {"-c", "echo \"$GREETING\"; echo oops >&2; exit 3"};
  // This list replaces our environment whole, so the script sees GREETING and nothing of ours.
  options.environment = std::vector<std::string>{"GREETING=hi there"};
  options.error_file = folder.path() / "errors.txt";
  auto child = ChildProcess::spawn("sh", options);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_to_end(child->output()), "hi there\n");
  EXPECT_EQ(child->wait(), 3);
  // Only standard error went into the file; standard output went to the pipe.
  EXPECT_EQ(zqlog::testing::read_file(folder.path() / "errors.txt"), "oops\n");
}

// A child of its own session, in a given folder, with one more descriptor
// as its descriptor 3.
TEST(ChildProcess, SessionFolderAndDescriptor3) {
  int extra[2] = {-1, -1};
  // Close-on-exec, so the child gets the write end only through descriptor_3 and our read end not
  // at all.
  ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
  ChildOptions options;
  // read line keeps the shell alive until its input is closed, so getsid can still be checked
  // while it runs.
  options.arguments = {"-c", "pwd; echo three >&3; read line"};
  options.working_directory = "/";
  options.new_session = true;
  options.descriptor_3 = extra[1];
  auto child = ChildProcess::spawn("sh", options);
  ::close(extra[1]);
  ASSERT_TRUE(child);
  char line[6] = {};
  ASSERT_EQ(::read(extra[0], line, 6), 6);
  ::close(extra[0]);
  EXPECT_EQ(std::string(line, 6), "three\n");
  // A process that started a session has its own id as its session id.
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  child->close_input();
  // pwd printed the working directory given in the options.
  EXPECT_EQ(read_to_end(child->output()), "/\n");
  child->wait();
}

}  // namespace
}  // namespace helper_common
