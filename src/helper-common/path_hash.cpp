/*
 * Computes SipHash-1-3 step by step, and on top of it a hash of a path's components. SipHasher13
 * gathers written bytes into 8-byte little-endian blocks and compresses each full block with one
 * round of SipState. finish mixes in the leftover bytes and the length on a copy of the state.
 * path_hash splits the native path on '/', writes each kept component, then writes a running
 * length value, so that different splits of the same bytes hash differently.
 */
#include "helper-common/path_hash.h"

#include <bit>

namespace helper_common {
namespace {

// Four-word state with the SipRound permutation; it is only worked on as a copy, which compress
// writes back and finish discards.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1) noexcept
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t block) noexcept {
  SipState s{v0_, v1_, v2_, v3_};
  s.v3 ^= block;
  s.round();
  s.v0 ^= block;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::string_view bytes) noexcept {
  length_ += bytes.size();
  for (const char c : bytes) {
    // Shifts the byte into the next free slot, so the first byte of a block ends up least
    // significant.
    tail_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * tail_size_);
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
}

void SipHasher13::write_u64(std::uint64_t value) noexcept {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
  write(std::string_view(bytes, sizeof bytes));
}

std::uint64_t SipHasher13::finish() const noexcept {
  // tail_ holds at most 7 bytes here, so its top byte is free for the length; 33 bytes written
  // leave one tail byte and put 33 in the top byte.
  const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56);
  // finish works on a copy and is const, so calling it twice gives the same value and leaves the
  // hasher usable.
  SipState s{v0_, v1_, v2_, v3_};
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view bytes) noexcept {
  SipHasher13 hasher;
  hasher.write(bytes);
  return hasher.finish();
}

std::uint64_t path_hash(const std::filesystem::path& path) noexcept {
  SipHasher13 hasher;
  std::uint64_t c = 0;
  std::string_view rest = path.native();
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (component.empty() || component == ".") continue;
    hasher.write(component);
    // For "/home/u", c goes rotr(4,2) = 1, then rotr(2,2) = 0x8000000000000000. For "/home/uShows"
    // it goes 1, then rotr(7,2) = 0xC000000000000001, so the two differ though their bytes match.
    c = std::rotr(c + component.size(), 2);
  }
  hasher.write_u64(c);
  return hasher.finish();
}

}  // namespace helper_common
