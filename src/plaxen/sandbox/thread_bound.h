// The bound on plaxen's threads, kept by the kernel: a decoder taken over by
// a crafted file may start threads (clone with CLONE_THREAD is in the policy)
// but not thousands of them, each with its kernel stack and process id.
//
// A seccomp filter cannot count, and RLIMIT_NPROC alone counts every process
// and thread of the user (the service, the user's other programs). Since
// Linux 5.14 the kernel counts RLIMIT_NPROC per user namespace, so plaxen
// first enters a user namespace of its own (unshare(CLONE_NEWUSER), its user
// and group mapped to themselves, every capability in it dropped at once),
// where the count is its own threads, and then sets the limit, soft and hard.
// A clone past it fails with EAGAIN. The code that runs later cannot lift it:
// setrlimit and prlimit64 are outside the policy, and raising a hard limit
// takes CAP_SYS_RESOURCE in the first namespace, which it never has.
//
// Where no user namespace can be made (a kernel that forbids them to users,
// a container's own filter, a kernel before 5.14) the bound is not kept and
// the plan says why (a WARN once logging runs). The kernel never applies
// RLIMIT_NPROC to root (user id 0 in the first namespace): run as root,
// plaxen does not try, and says so only in the plan.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace plaxen::sandbox {

// Decoders start at most as many threads as there are cores (8 at most per
// decoder); the scaler and the filter graph as many again; plaxen's own
// (event loop, log writer, window, signal bridge) are a handful.
inline constexpr unsigned kThreadsPerCore = 4;
inline constexpr unsigned kThreadsBesideDecoders = 16;

inline constexpr std::string_view kRootIsExempt = "root is exempt from RLIMIT_NPROC";

// kThreadsPerCore x the online cores + kThreadsBesideDecoders.
unsigned thread_bound();

// Enters a user namespace of its own and bounds the threads to
// thread_bound(). Call single-threaded (the kernel refuses otherwise). The
// bound kept, or why there is none.
std::expected<unsigned, std::string> bound_threads();

}  // namespace plaxen::sandbox
