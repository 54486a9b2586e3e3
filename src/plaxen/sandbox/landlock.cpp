/*
 * Drives the kernel's Landlock system calls directly. landlock_abi asks the kernel for its ABI
 * version, fs_rights builds the file-rights mask an ABI knows, and restrict_files creates a
 * ruleset sized to the ABI in use, adds one path-beneath rule per grant whose path opens, and
 * applies it to the calling thread. Every descriptor opened on the way is closed on each path out,
 * with errno saved first so the error text names the failing call.
 */
#include "plaxen/sandbox/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace plaxen::sandbox {

namespace {

// The kernel's structures and numbers (include/uapi/linux/landlock.h).
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

// Packed so the 64-bit mask and the descriptor take 12 bytes with no padding, the layout the
// kernel reads.
struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif

std::string os_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

std::uint64_t landlock::fs_rights(int abi) {
  if (abi <= 0) return 0;
  // kMakeSym is bit 12, so (1 << 13) - 1 sets bits 0 to 12: every right of ABI 1.
  std::uint64_t rights = (kMakeSym << 1) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

int landlock_abi() {
  // With no attribute, size 0 and the version flag, the call answers the ABI number instead of
  // making a ruleset; a negative answer becomes 0.
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

std::expected<int, std::string> restrict_files(std::uint64_t handled, const std::vector<PathGrant>& grants,
                                               int abi_limit) {
  // For example, a kernel at ABI 6 with a limit of 2 gives 2; a limit of 0 takes the kernel's
  // value unchanged.
  const int abi = abi_limit > 0 ? std::min(landlock_abi(), abi_limit) : landlock_abi();
  if (abi == 0) return std::unexpected(std::string("Landlock unavailable"));
  RulesetAttr attr{};
  attr.handled_access_fs = handled & landlock::fs_rights(abi);
  // The size tells the kernel which fields are present: only the file mask below ABI 4, up to
  // scoped from ABI 4, the whole struct from ABI 6, so a kernel is never handed fields its ABI
  // lacks.
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
  if (ruleset < 0) return std::unexpected(os_text("landlock_create_ruleset"));
  for (const PathGrant& grant : grants) {
    const int fd = ::open(grant.path.c_str(), O_PATH | O_CLOEXEC);
    // Any open failure, not only a missing path, drops the grant without an error.
    if (fd < 0) continue;  // nothing there to reach
    PathBeneathAttr rule{grant.rights & attr.handled_access_fs, fd};
    // A file takes only the rights that apply to files.
    if (std::filesystem::is_regular_file(grant.path)) {
      rule.allowed_access &= landlock::kExecute | landlock::kWriteFile | landlock::kReadFile | landlock::kTruncate |
                             landlock::kIoctlDev;
    }
    // A grant whose rights mask to nothing adds no rule and counts as added (0); errno is read
    // before close can overwrite it.
    const long added = rule.allowed_access == 0 ? 0 : ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0U);
    const int error = errno;
    ::close(fd);
    if (added != 0) {
      ::close(ruleset);
      errno = error;
      return std::unexpected(os_text(fmt::format("landlock_add_rule {}", grant.path.string()).c_str()));
    }
  }
  // Binds the calling thread and whatever it later creates, and needs no_new_privs (set by
  // confine_process), so it must run while the process has a single thread.
  const long restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0U);
  const int error = errno;
  ::close(ruleset);
  if (restricted != 0) {
    errno = error;
    return std::unexpected(os_text("landlock_restrict_self"));
  }
  // The ABI the ruleset was built for, which is below the kernel's when abi_limit capped it.
  return abi;
}

}  // namespace plaxen::sandbox
