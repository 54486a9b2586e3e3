// The system calls a confined plaxen may make, as one table
// (syscall_policy.cpp, build_policy): one line per call or group, each with
// why it is needed and what it is limited to. Anything not listed raises
// SIGSYS, whose handler writes the call's number to standard error and ends
// the process with kSandboxViolationExit; the one exception is glibc's fstat
// with descriptors (newfstatat with an empty path), which traps and is
// answered by fstat of the descriptor, as a filter cannot see the path.
#pragma once

#include <expected>
#include <string>

namespace plaxen::sandbox {

// The exit code of a process ended by a call outside the policy (128 + SIGSYS).
inline constexpr int kSandboxViolationExit = 159;

// How the process reaches its files.
enum class FileAccess {
  // The service hands each request's files over descriptor 3: no file is
  // opened while requests are handled.
  Descriptors,
  // Run on its own: the request's paths are opened, media read-only, and the
  // JPEG written beside its output path by a new temporary file and a rename.
  Paths,
};

struct PolicyOptions {
  FileAccess access = FileAccess::Descriptors;
  // Landlock confines file writes to the Logs folder: the log file of a new
  // day may then be created (never without it).
  bool landlock_enforced = false;
};

// Whether this kernel filters system calls (seccomp filter mode).
bool seccomp_available();

// Installs the SIGSYS handler and loads the filter for every thread of the
// process (threads started before it included). An error text when it
// cannot be loaded.
std::expected<void, std::string> load_syscall_policy(const PolicyOptions& options);

}  // namespace plaxen::sandbox
