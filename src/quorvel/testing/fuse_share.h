// A share for tests: a bindfs (FUSE) mount of a folder, whose process can be
// stopped (SIGSTOP) to stand in for a share that hangs, and continued.
//
//   auto share = FuseShare::mount(source, point);
//   if (!share) GTEST_SKIP() << share.error();   // no bindfs, no /dev/fuse, not permitted
//   share->hang();   // every call on `point` blocks from here ...
//   share->answer(); // ... until this
//
// The mount goes (lazily, so that nothing waits for it) when the object does.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::testing {

class FuseShare {
 public:
  static std::expected<std::unique_ptr<FuseShare>, std::string> mount(const std::filesystem::path& source,
                                                                      const std::filesystem::path& point) {
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) return std::unexpected("bindfs is not installed");
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::unexpected("/dev/fuse cannot be opened");
    std::filesystem::create_directories(point);
    // In the foreground (-f), so that the child is the FUSE process itself.
    const pid_t child = ::fork();
    if (child < 0) return std::unexpected("fork failed");
    if (child == 0) {
      ::execlp("bindfs", "bindfs", "-f", "--no-allow-other", source.c_str(), point.c_str(), nullptr);
      ::_exit(127);
    }
    std::unique_ptr<FuseShare> share(new FuseShare(child, point));
    for (int i = 0; i < 500; ++i) {
      if (share->mounted()) return share;
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        share->pid_ = -1;
        return std::unexpected("bindfs could not mount (not permitted here?)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unexpected("bindfs did not mount within 5 s");
  }

  ~FuseShare() {
    answer();
    ::umount2(point_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FuseShare(const FuseShare&) = delete;
  FuseShare& operator=(const FuseShare&) = delete;

  void hang() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void answer() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  const std::filesystem::path& point() const { return point_; }
  // The FUSE process (bindfs in the foreground).
  pid_t pid() const { return pid_; }

 private:
  FuseShare(pid_t pid, std::filesystem::path point) : pid_(pid), point_(std::move(point)) {}

  bool mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string wanted(1, ' ');
    wanted += point_.string();
    wanted += ' ';
    while (std::getline(in, line))
      if (line.find(wanted) != std::string::npos && line.find("fuse") != std::string::npos) return true;
    return false;
  }

  pid_t pid_;
  std::filesystem::path point_;
};

}  // namespace quorvel::testing
