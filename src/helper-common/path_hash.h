// SipHash-1-3 and the hash of a show folder's path that names its meta folder.
//
// The meta folder of a workspace is "<last component>-<path_hash(root)>", so
// this number must stay the same from run to run and release to release:
// folders written by earlier runs are found by it.
//
// path_hash feeds SipHash-1-3 (both keys 0) with the path's components, split
// on "/" only, leaving out empty and "." components (".." is fed like any
// other name). After each component's bytes a running value
//   c = rotr64(c + component byte count, 2)
// is updated (c starts at 0); c is fed last, as 8 bytes little-endian. The
// root "/" feeds nothing of its own. Nothing is looked up in the file system:
// hash the canonical path (canonicalize()) to get one number per folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace helper_common {

// Incremental SipHash-1-3: one compression round per 8-byte block, three
// finalisation rounds, the total length modulo 256 in the top byte of the
// last block. Bytes fed in pieces hash as the same bytes fed at once.
class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t key0 = 0, std::uint64_t key1 = 0) noexcept;

  void write(std::string_view bytes) noexcept;
  void write_u64(std::uint64_t value) noexcept;  // 8 bytes, least significant first
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t block) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // bytes not yet in a full block, little-endian
  std::size_t tail_size_ = 0;
  std::size_t length_ = 0;
};

// SipHash-1-3 of the bytes, both keys 0.
std::uint64_t siphash13(std::string_view bytes) noexcept;

std::uint64_t path_hash(const std::filesystem::path& path) noexcept;

}  // namespace helper_common
