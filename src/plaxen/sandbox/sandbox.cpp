/*
 * Applies the confinement in two stages that share one Plan. confine_process chooses the
 * file-access mode from descriptor 3, sets no_new_privs and resource limits, preloads modules,
 * then bounds threads and applies Landlock, writing every failure into the plan instead of
 * stopping. confine_threads reads that plan to log warnings, loads the seccomp filter and runs the
 * self-check, returning false only when the filter is missing or the check fails. describe turns
 * the same plan into the one INFO line.
 */
#include "plaxen/sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "helper-common/descriptor_passing.h"
#include "plaxen/resource_path.h"
#include "plaxen/sandbox/landlock.h"
#include "plaxen/sandbox/preload.h"
#include "plaxen/sandbox/thread_bound.h"
#include "zqlog/log.h"
#include "zqlog/standalone.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLAXEN_SHADOW_MEMORY 1
#else
#define PLAXEN_SHADOW_MEMORY 0
#endif

namespace plaxen::sandbox {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "plaxen::sandbox";

// Never raises the hard limit: with a hard limit of 16 and a value of 32, soft and hard both
// become 16; with an infinite hard limit, both become 32. If getrlimit fails, the limit is left
// untouched.
void limit(int resource, rlim_t value) {
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return;
  const rlim_t capped = current.rlim_max == RLIM_INFINITY ? value : std::min(value, current.rlim_max);
  const rlimit wanted{std::min(capped, value), capped};
  (void)::setrlimit(resource, &wanted);
}

bool unconfined_requested() {
  const char* value = std::getenv("PLAXEN_UNCONFINED");
  // Only exactly "1" counts; any other text leaves the confinement on.
  return value != nullptr && std::string_view(value) == "1";
}

void limit_resources() {
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_FSIZE, kMaxFileBytes);
  std::signal(SIGXFSZ, SIG_IGN);  // an over-long write fails instead
  limit(RLIMIT_NOFILE, kMaxDescriptors);
#if !PLAXEN_SHADOW_MEMORY
  limit(RLIMIT_AS, kMaxAddressSpace);
#endif
}

void restrict_files_for(Plan& plan, int abi_limit) {
  namespace ll = landlock;
  std::vector<PathGrant> grants{
      {"/usr", ll::kRead},
      {"/etc/ld.so.cache", ll::kReadFile},
      {"/sys/devices/system/cpu", ll::kRead},
  };
  // When the GLSL folder cannot be resolved, its grant is simply left out.
  if (auto resources = resource_path()) grants.push_back({*resources, ll::kRead});
  // Only on its own does plaxen write its log: started by the service, it
  // writes to standard error alone and may write no file at all.
  if (auto logs = zqlog::log_folder(); logs && plan.access == FileAccess::Paths) {
    std::error_code ignored;
    // Made before the rule is added, because restrict_files skips any grant whose path does not
    // open.
    fs::create_directories(*logs, ignored);  // the log set-up would make it next
    grants.push_back({*logs, ll::kRead | ll::kWrite});
  }
  // 64 passes every ABI test in fs_rights, so this is every file right the code knows;
  // restrict_files then masks it down to the kernel's ABI.
  std::uint64_t handled = ll::fs_rights(64);
  if (plan.access == FileAccess::Paths) {
    // Paths come per request: files stay reachable, the rest does not.
    handled &= ~(ll::kRead | ll::kWrite | ll::kRefer);
  }
  auto enforced = restrict_files(handled, grants, abi_limit);
  if (enforced) {
    plan.landlock_abi = *enforced;
  } else {
    plan.landlock_problem = enforced.error();
  }
}

}  // namespace

Plan confine_process(const ConfineOptions& options) {
  Plan plan;
  // A Unix socket on descriptor 3 means the service passes the files; anything else means paths
  // are opened directly.
  plan.access = helper_common::is_unix_socket(helper_common::kRequestFilesDescriptor) ? FileAccess::Descriptors
                                                                                      : FileAccess::Paths;
  plan.unconfined = unconfined_requested();
  (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  limit_resources();
  // Before Landlock, while module files can still be opened and mapped.
  preload_lazy_modules();
  // Unconfined still gets no_new_privs, the limits and the preloading, but neither the thread
  // bound nor Landlock.
  if (plan.unconfined) return plan;
  if (auto bound = bound_threads()) {
    plan.thread_bound = *bound;
  } else {
    plan.thread_bound_problem = bound.error();
  }
  restrict_files_for(plan, options.landlock_abi_limit);
  return plan;
}

bool confine_threads(Plan& plan) {
  if (!plan.landlock_abi && !plan.unconfined) {
    ZQ_WARN(kTarget, "Landlock is not available; confined by seccomp and descriptors only.",
            {"reason", plan.landlock_problem});
  }
  // Root is exempt from the bound, so that reason raises no warning.
  if (plan.thread_bound == 0 && !plan.unconfined && plan.thread_bound_problem != kRootIsExempt) {
    ZQ_WARN(kTarget, "The number of threads is not bounded: no user namespace of its own.",
            {"reason", plan.thread_bound_problem});
  }
  if (plan.unconfined) {
    // Stored so that describe names the reason seccomp is off.
    plan.seccomp_problem = "PLAXEN_UNCONFINED=1";
    ZQ_WARN(kTarget, "Running unconfined: PLAXEN_UNCONFINED=1 is set.");
    return true;
  }
#if defined(__SANITIZE_THREAD__)
  plan.seccomp_problem = "ThreadSanitizer build";
  return true;
#else
  if (!seccomp_available()) {
    plan.seccomp_problem = "seccomp unavailable";
  } else if (auto loaded = load_syscall_policy({plan.access, plan.landlock_abi > 0}); !loaded) {
    plan.seccomp_problem = loaded.error();
  } else {
    plan.seccomp = true;
  }
  if (!plan.seccomp) {
    ZQ_ERROR(kTarget,
             "Cannot confine the snapshot generator: system-call filtering (seccomp) is unavailable. Refusing to "
             "start; set PLAXEN_UNCONFINED=1 to run without confinement.",
             {"reason", plan.seccomp_problem});
    return false;
  }
  // Runs with the filter loaded, so it checks what the filter and Landlock actually deny.
  if (!self_check_passes(plan.access)) {
    ZQ_ERROR(kTarget, "Sandbox self-check failed: a file or socket could still be opened. Refusing to start.");
    // Cleared so that describe reports seccomp as off.
    plan.seccomp = false;
    return false;
  }
  return true;
#endif
}

bool self_check_passes(FileAccess access) {
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) ::close(root);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) ::close(sock);
  // With Descriptors both calls must fail; with Paths, opening "/" may still succeed because reads
  // are not handled by Landlock then, so only the socket must fail.
  return sock < 0 && (root < 0 || access == FileAccess::Paths);
}

std::string describe(const Plan& plan) {
  const char* files = plan.access == FileAccess::Descriptors ? "files by descriptor" : "files by path";
  const std::string landlock =
      plan.landlock_abi > 0 ? fmt::format("Landlock ABI {}", plan.landlock_abi) : std::string("Landlock unavailable");
  // For example "seccomp off (seccomp unavailable)".
  const std::string seccomp = plan.seccomp ? std::string("seccomp on") : "seccomp off (" + plan.seccomp_problem + ")";
  return fmt::format("Sandbox: {}, {}, {}", files, landlock, seccomp);
}

}  // namespace plaxen::sandbox
