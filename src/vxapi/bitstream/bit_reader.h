// Reading the bits of H.264 and HEVC headers: fixed-width fields and
// Exp-Golomb codes, most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vxapi {

// A reader of the bits of a NAL unit's payload, emulation prevention bytes
// already taken out. Reading past the end sets `overrun` and yields zeros,
// so a parse checks once at the end (or where a loop depends on a value).
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool overrun() const { return overrun_; }
  // How many bits have been read.
  std::size_t position() const { return position_; }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }

  bool flag() { return bit() != 0; }

  // ue(v); values that need more than 31 bits count as unreadable.
  std::uint32_t unsigned_golomb() {
    int zeros = 0;
    while (bit() == 0) {
      if (overrun_ || ++zeros > 31) {
        overrun_ = true;
        return 0;
      }
    }
    return (std::uint32_t{1} << zeros) - 1 + bits(zeros);
  }

  // se(v).
  std::int64_t signed_golomb() {
    const std::uint32_t code = unsigned_golomb();
    const auto magnitude = static_cast<std::int64_t>((code + std::uint64_t{1}) / 2);
    return (code & 1) != 0 ? magnitude : -magnitude;
  }

 private:
  std::uint32_t bit() {
    if (position_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1U;
    ++position_;
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool overrun_ = false;
};

// `bytes` of a NAL unit without the emulation prevention bytes (the 3 of
// each 00 00 03). `removed`, when given, gets the index in `bytes` of each
// byte taken out.
inline std::vector<std::uint8_t> unescaped(std::span<const std::uint8_t> bytes,
                                           std::vector<std::size_t>* removed = nullptr) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  int zeros = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (zeros >= 2 && bytes[i] == 3) {
      zeros = 0;
      if (removed != nullptr) removed->push_back(i);
      continue;
    }
    zeros = bytes[i] == 0 ? zeros + 1 : 0;
    out.push_back(bytes[i]);
  }
  return out;
}

}  // namespace vxapi
