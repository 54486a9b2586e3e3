#include "plaxen/sandbox/thread_bound.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "helper-common/try.h"

namespace plaxen::sandbox {

namespace {

std::string failure_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Whether the kernel counts RLIMIT_NPROC per user namespace (5.14 on).
bool counts_per_namespace() {
  utsname name{};
  int major = 0;
  int minor = 0;
  if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 14);
}

std::expected<void, std::string> write_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure_text(path));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!written) return std::unexpected(failure_text(path));
  return {};
}

// The user and group keep their ids inside, so files and /proc read the same.
std::expected<void, std::string> map_ids_to_themselves(uid_t uid, gid_t gid) {
  ZQ_TRY(write_file("/proc/self/uid_map", fmt::format("{0} {0} 1\n", uid)));
  ZQ_TRY(write_file("/proc/self/setgroups", "deny"));
  ZQ_TRY(write_file("/proc/self/gid_map", fmt::format("{0} {0} 1\n", gid)));
  return {};
}

// The namespace's owner holds every capability in it: none is kept.
std::expected<void, std::string> drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capset, &header, data) != 0) return std::unexpected(failure_text("capset"));
  return {};
}

}  // namespace

unsigned thread_bound() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return kThreadsPerCore * static_cast<unsigned>(cores > 0 ? cores : 1) + kThreadsBesideDecoders;
}

std::expected<unsigned, std::string> bound_threads() {
  const uid_t uid = ::geteuid();
  if (uid == 0) return std::unexpected(std::string(kRootIsExempt));
  if (!counts_per_namespace()) return std::unexpected(std::string("the kernel counts threads per user only"));
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return std::unexpected(failure_text("unshare(CLONE_NEWUSER)"));
  // Unmapped, the ids read as the overflow id inside; nothing plaxen does
  // depends on them (the kernel checks files by the ids outside).
  (void)map_ids_to_themselves(uid, gid);
  ZQ_TRY(drop_capabilities());
  const unsigned bound = thread_bound();
  const rlimit limit{bound, bound};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::unexpected(failure_text("setrlimit(RLIMIT_NPROC)"));
  return bound;
}

}  // namespace plaxen::sandbox
