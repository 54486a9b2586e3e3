// Test helper: which of the process's open descriptors a child would inherit.
//
// Every descriptor our code opens must be close-on-exec. A test takes a
// DescriptorSnapshot before the code under test runs and asks it afterwards
// for the descriptors that have appeared since and lack FD_CLOEXEC.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace helper_common::testing {

// The descriptors open in this process now (from /proc/self/fd).
inline std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::atoi(name.c_str());
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

class DescriptorSnapshot {
 public:
  DescriptorSnapshot() : before_(open_descriptors()) {}

  // Descriptors opened since the snapshot that a child would inherit.
  std::vector<int> new_inheritable() const { return inheritable(&before_); }

  // Every open descriptor that a child would inherit now, standard streams
  // included.
  static std::vector<int> inheritable_now() { return inheritable(nullptr); }

  // How many descriptors were opened since the snapshot (and are open now).
  std::size_t new_count() const {
    const std::set<int> now = open_descriptors();
    return static_cast<std::size_t>(std::count_if(now.begin(), now.end(), [&](int fd) { return !before_.contains(fd); }));
  }

 private:
  static std::vector<int> inheritable(const std::set<int>* except) {
    std::vector<int> found;
    for (int fd : open_descriptors()) {
      if (except != nullptr && except->contains(fd)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
    }
    return found;
  }

  std::set<int> before_;
};

}  // namespace helper_common::testing
