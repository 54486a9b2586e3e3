// The confinement of plaxen, which decodes media that nobody vouches for:
// if a crafted file takes a decoder over, the process can read, write,
// connect and start nothing.
//
//   int main() {
//     auto plan = plaxen::sandbox::confine_process();   // first thing, one thread
//     ...                                               // logging, renderer, threads
//     plaxen::sandbox::confine_threads(plan);          // once the threads exist
//   }
//
// Stage 1, confine_process (single-threaded, at the start of main):
//   - no_new_privs: nothing it could start gains privileges;
//   - resource limits: no core files, files of at most kMaxFileBytes (a
//     longer write fails with EFBIG, SIGXFSZ is ignored), kMaxDescriptors
//     descriptors, kMaxAddressSpace of address space (a decoder bomb ends the
//     child, not the machine; not in sanitizer builds, whose shadow memory
//     alone is larger);
//   - the modules libraries would load on first use are loaded now
//     (preload.h; none starts a thread);
//   - a user namespace of its own with at most thread_bound() threads
//     (thread_bound.h);
//   - Landlock (landlock.h): read-only /usr, /etc/ld.so.cache, the GLSL
//     folder, /sys/devices/system/cpu; on its own, read and write the Logs
//     folder (started by the service, plaxen logs to standard error only and
//     has no write right anywhere); no TCP, no signals or abstract sockets
//     out of the sandbox. Without
//     Landlock in the kernel: a WARN once logging runs, and on.
// Stage 2, confine_threads (threads running): the system-call allow-list of
// syscall_policy.h for every thread, then a self-check (opening "/" and
// making a socket must fail) and one INFO line with the state.
//
// FILE ACCESS. Started by the service, plaxen finds a Unix socket on
// descriptor 3 and each request's files come over it (Descriptors): no path
// is opened after the start. Run on its own (no descriptor 3: tests, tools,
// a person at a shell), it opens the request's paths (Paths): media
// read-only, the JPEG by a new temporary file and a rename; Landlock then
// only denies what plaxen never does (exec, devices, folders, links, TCP),
// as the paths are only known per request.
//
// WITHOUT SECCOMP. A kernel that cannot filter system calls makes plaxen
// refuse to start (an ERROR and exit code kRefusedExit) unless
// PLAXEN_UNCONFINED=1, which skips Landlock and seccomp altogether (a WARN
// says so). ThreadSanitizer builds never load the filter: its run-time makes
// calls of its own at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plaxen/sandbox/syscall_policy.h"

namespace plaxen::sandbox {

inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxDescriptors = 32;
// The largest fixtures peak at 0.5 GiB (2160p 10-bit HEVC) and 0.65 GiB of
// address space (a 200-megapixel JPEG); the cap leaves room for the largest
// picture the engine decodes at 16 bits a channel (kMaxPicturePixels x 8 bytes)
// and its conversions.
inline constexpr std::uint64_t kMaxAddressSpace = std::uint64_t{6} << 30;
inline constexpr int kRefusedExit = 3;

// What tests vary: the kernel's features as an older kernel has them.
struct ConfineOptions {
  // Landlock as of this ABI at most (0: what the kernel offers), e.g. 2 for
  // Linux 6.1, which scopes no signals or abstract sockets.
  int landlock_abi_limit = 0;
};

struct Plan {
  FileAccess access = FileAccess::Paths;
  bool unconfined = false;         // PLAXEN_UNCONFINED=1
  int landlock_abi = 0;            // enforced; 0: none
  std::string landlock_problem;    // why not, when it is not
  bool seccomp = false;            // loaded by confine_threads
  std::string seccomp_problem;     // why not, when it is not
  unsigned thread_bound = 0;       // threads at most; 0: not bounded
  std::string thread_bound_problem;  // why not, when it is not
};

// Stage 1. Never fails: what cannot be had is noted in the plan.
Plan confine_process(const ConfineOptions& options = {});

// Stage 2. False when the filter is required and cannot be loaded (the ERROR
// is logged); the caller ends the process with kRefusedExit.
bool confine_threads(Plan& plan);

// The INFO line's text: "Sandbox: files by descriptor, Landlock ABI 7, seccomp on".
std::string describe(const Plan& plan);

// Making a socket fails, and so does opening "/" with descriptors.
bool self_check_passes(FileAccess access);

}  // namespace plaxen::sandbox
