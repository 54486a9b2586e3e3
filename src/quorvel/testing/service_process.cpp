/*
 * ServiceProcess makes a temporary root with runtime, config, data and shows folders and spawns
 * quorvel with an environment that points only into that root. It tracks the child in pid_.
 * running() only peeks at the child's state. wait_exit() reaps it and clears pid_, and stop()
 * signals first and then waits. The destructor kills the child if it still runs and deletes the
 * root, so tests should copy out any logs or output before the object goes.
 */
#include "quorvel/testing/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "helper-common/pipe_name.h"
#include "zqlog/daily_file.h"

extern char** environ;

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  // A missing or unreadable file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline, so a condition that turns true right at the limit still
  // counts; with a zero limit it is checked exactly once.
  return condition();
}

ServiceProcess::ServiceProcess(fs::path quorvel, fs::path plaxen)
    : quorvel_(std::move(quorvel)), plaxen_(std::move(plaxen)) {
  std::string pattern = (fs::temp_directory_path() / "zq-e2e-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then holds the path of the folder it created.
  if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  for (const char* name : {"runtime", "config", "data", "shows"}) fs::create_directories(root_ / name);
  // The runtime folder is made owner-only (replace, not add), whatever the umask gave.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

ServiceProcess::~ServiceProcess() {
  if (running()) stop(SIGKILL);
  std::error_code ec;
  // The error_code form keeps remove_all from throwing inside the destructor.
  fs::remove_all(root_, ec);
}

fs::path ServiceProcess::socket_path() const {
  const auto user = helper_common::current_user_name();
  // The socket lies in the folder XDG_RUNTIME_DIR points to, under a name built from the current
  // user.
  return root_ / "runtime" / helper_common::pipe_file_name("zq_mm", user);
}

bool ServiceProcess::start(std::vector<std::string> args, bool wait_for_socket) {
  // The child gets only this environment, nothing inherited; extra_env_ entries below override
  // these by name.
  std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"HOME", root_.string()},
      {"PATH", plaxen_.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"NO_COLOR", "1"},
  };
  for (const auto& [name, value] : extra_env_) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into env_text's strings, so env_text must stay alive until posix_spawn has
  // returned; argv relies on args in the same way.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // argv[0] is the program's own path.
  args.insert(args.begin(), quorvel_.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (root_ / "stdout.txt").string();
  const std::string err = (root_ / "stderr.txt").string();
  // Standard input is /dev/null, and standard output is truncated on each start.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (stderr_fd_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd_, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // posix_spawn returns an error number rather than setting errno.
  const int spawned = ::posix_spawn(&pid_, quorvel_.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return false;
  }
  if (!wait_for_socket) return true;
  return wait_until([&] {
    // Returning true once the process has ended stops the wait early; the && running() below then
    // turns that into false. Each probe's connection is dropped right away.
    if (!running()) return true;
    return HostClient::connect(socket_path()).has_value();
  }) && running();
}

bool ServiceProcess::running() const {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so wait_exit can still collect its status; si_pid stays 0
  // when it has not exited. A waitid error, such as an already reaped child, counts as not
  // running.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;  // nothing to report: still running
}

int ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  int code = -1;
  const bool ended = wait_until(
      [&] {
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got != pid_) return false;
        // Without WUNTRACED, waitpid reports only ended children, so anything not exited was
        // killed by a signal. SIGKILL (9) gives 137.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  // On a time-out pid_ is kept, so a later wait, stop or the destructor can still deal with the
  // child.
  if (!ended) return -1;
  pid_ = -1;
  return code;
}

int ServiceProcess::stop(int signal_number) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  // Waits with the default limit of 15 s.
  return wait_exit();
}

std::optional<pid_t> ServiceProcess::child_pid() const {
  if (pid_ <= 0) return std::nullopt;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid_) / "task";
  std::error_code ec;
  // Each thread of the service has a children file under /proc/<pid>/task; the first pid found in
  // any of them is returned.
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    if (in >> child) return child;
  }
  return std::nullopt;
}

HostClient ServiceProcess::connect() const {
  auto host = HostClient::connect(socket_path());
  if (!host) {
    ADD_FAILURE() << "cannot connect: " << host.error();
    // connect returns by value and has no failure value, so it records the failure and then aborts
    // the whole test binary.
    std::abort();
  }
  return std::move(*host);
}

HostClient ServiceProcess::connect_and_start(const fs::path& show) {
  HostClient host = connect();
  auto answer = host.handshake();
  // The default handshake version is 1.0.0, so an accepting service must answer exactly "mmvac
  // 1.0.0".
  EXPECT_TRUE(answer && *answer == "mmvac 1.0.0");
  quorvel::proto::Start start;
  start.show_directory = show.string();
  host.send(request("start", std::move(start)));
  auto reply = host.response();
  // gtest evaluates the streamed message only on failure; reply->message is read only when the
  // reply carries an error.
  EXPECT_TRUE(reply && !error_of(*reply)) << (reply ? error_of(*reply)->message : reply.error());
  return host;
}

std::string ServiceProcess::stderr_text() const { return read_text(root_ / "stderr.txt"); }
std::string ServiceProcess::stdout_text() const { return read_text(root_ / "stdout.txt"); }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // The search resumes after each match, so "aa" in "aaaa" counts 2, not 3.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

std::string ServiceProcess::log_text() const {
  const fs::path logs = root_ / "data" / "Corvane" / "Lumaris" / "Logs";
  // The file name comes from the current system-clock date, so a log written just before midnight
  // is not found just after.
  return read_text(logs / zqlog::daily_file_name("quorvel", std::chrono::system_clock::now()));
}

fs::path ServiceProcess::make_show(const std::string& name) const {
  const fs::path show = root_ / "shows" / name;
  // Creating folders that already exist is not an error, so the same name can be used twice.
  fs::create_directories(show / "Media" / "Assets");
  return show;
}

}  // namespace quorvel::testing
