// Landlock for plaxen: which files the process may still reach, enforced
// by the kernel on this process and every thread and child it makes.
//
// Every access right the running kernel's Landlock ABI knows is handled
// (denied unless a rule grants it below a folder), TCP bind and connect
// from ABI 4, and from ABI 6 the abstract Unix sockets and signals of
// processes outside the sandbox. Debian 12's headers stop at ABI 2: the
// later constants are defined here, with the kernel's values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace plaxen::sandbox {

// A folder (or file) and the rights granted below it.
struct PathGrant {
  std::filesystem::path path;
  std::uint64_t rights = 0;
};

namespace landlock {
inline constexpr std::uint64_t kExecute = 1ULL << 0;
inline constexpr std::uint64_t kWriteFile = 1ULL << 1;
inline constexpr std::uint64_t kReadFile = 1ULL << 2;
inline constexpr std::uint64_t kReadDir = 1ULL << 3;
inline constexpr std::uint64_t kRemoveDir = 1ULL << 4;
inline constexpr std::uint64_t kRemoveFile = 1ULL << 5;
inline constexpr std::uint64_t kMakeChar = 1ULL << 6;
inline constexpr std::uint64_t kMakeDir = 1ULL << 7;
inline constexpr std::uint64_t kMakeReg = 1ULL << 8;
inline constexpr std::uint64_t kMakeSock = 1ULL << 9;
inline constexpr std::uint64_t kMakeFifo = 1ULL << 10;
inline constexpr std::uint64_t kMakeBlock = 1ULL << 11;
inline constexpr std::uint64_t kMakeSym = 1ULL << 12;
inline constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
inline constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

inline constexpr std::uint64_t kRead = kReadFile | kReadDir;
inline constexpr std::uint64_t kWrite = kWriteFile | kMakeReg | kRemoveFile | kTruncate;

// Every file-system right the ABI `abi` knows.
std::uint64_t fs_rights(int abi);
}  // namespace landlock

// The running kernel's Landlock ABI; 0 when it has none (or it is disabled).
int landlock_abi();

// Restricts this process to the grants; `handled` is the set of rights that
// are denied unless granted (reduced to what the kernel knows). Grants whose
// path does not exist are left out. Answers the ABI enforced; an error text
// when the kernel refused the rules. `abi_limit` (when not 0) uses no more
// than that ABI offers, as an older kernel would.
std::expected<int, std::string> restrict_files(std::uint64_t handled, const std::vector<PathGrant>& grants,
                                               int abi_limit = 0);

}  // namespace plaxen::sandbox
