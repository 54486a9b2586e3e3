// The byte-level half of the wire codec: wire types, varints and keys, the
// writer of an encode's two passes (sizing, then writing) and the reader of a
// decode. codec.h walks the message descriptions on top of these. Include
// only from the codec's own files and tests.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "proto/wire.h"

namespace zq::wire {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type) noexcept;

// ---- low-level writing ----

// The sizing pass of encode records the body size of every nested message and
// the byte size of every text in the order the writing pass meets them, so
// each is computed once; encoded_len runs the same pass without recording.
// The first kInline sizes are kept in place, which covers every message but
// long lists without touching the heap; beyond them the record moves to the
// heap, doubling its room as it goes.
class SizeRecord {
 public:
  static constexpr std::size_t kInline = 48;

  explicit SizeRecord(bool recording) noexcept : recording_(recording) {}
  SizeRecord(const SizeRecord&) = delete;
  SizeRecord& operator=(const SizeRecord&) = delete;

  // Reserves the slot of a size that is known only after its contents.
  std::size_t open() {
    if (!recording_) return 0;
    if (count_ == kInline && heap_.empty()) {
      heap_.reserve(4 * kInline);
      heap_.assign(inline_.begin(), inline_.end());
    }
    if (heap_.empty()) {
      inline_[count_] = 0;
    } else {
      heap_.push_back(0);
    }
    return count_++;
  }
  void close(std::size_t slot, std::size_t size) noexcept {
    if (recording_) data()[slot] = size;
  }
  // The recorded sizes, in the order of their slots.
  const std::size_t* sizes() const noexcept { return heap_.empty() ? inline_.data() : heap_.data(); }

 private:
  std::size_t* data() noexcept { return heap_.empty() ? inline_.data() : heap_.data(); }

  bool recording_;
  std::size_t count_ = 0;
  std::array<std::size_t, kInline> inline_;
  std::vector<std::size_t> heap_;
};

inline constexpr std::size_t varint_size(std::uint64_t value) noexcept {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

inline constexpr std::size_t key_size(std::uint32_t number) noexcept {
  return varint_size(static_cast<std::uint64_t>(number) << 3);
}

class WireWriter {
 public:
  WireWriter(std::uint8_t* out, const std::size_t* sizes) noexcept : out_(out), sizes_(sizes) {}

  std::uint8_t* position() const noexcept { return out_; }
  // The next size recorded by the sizing pass.
  std::size_t next_size() noexcept { return *sizes_++; }

  void varint(std::uint64_t value) noexcept {
    while (value >= 0x80) {
      *out_++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *out_++ = static_cast<std::uint8_t>(value);
  }
  void key(std::uint32_t number, WireType type) noexcept {
    varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type));
  }
  void fixed32(std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) *out_++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void fixed64(std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) *out_++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // Length prefix and text, ill-formed UTF-8 replaced.
  void text(std::string_view value, std::size_t lossy_size) noexcept {
    varint(lossy_size);
    if (lossy_size == value.size() && base::is_utf8(value)) {
      std::memcpy(out_, value.data(), value.size());
      out_ += value.size();
    } else {
      out_ = base::write_utf8_lossy(value, out_);
    }
  }

 private:
  std::uint8_t* out_;
  const std::size_t* sizes_;
};

// ---- low-level reading ----

// Reads the input of one top-level decode. Every read checks what is left in
// the whole input; on failure it records the description in error() and
// returns false, and callers add their path step while unwinding.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> input) noexcept
      : data_(input.data()), size_(input.size()) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return size_ - pos_; }
  DecodeError& error() noexcept { return error_; }

  bool fail(std::string description);
  bool fail_wire_type(WireType found, WireType expected);
  void add_path(std::string_view message, std::string_view field) {
    error_.path.push_back(PathElement{message, field});
  }

  bool varint(std::uint64_t& value);
  bool key(std::uint32_t& number, WireType& type);
  bool fixed32(std::uint32_t& value);
  bool fixed64(std::uint64_t& value);
  // A varint length that must fit in what is left of the input.
  bool length(std::size_t& value);
  // A length-delimited UTF-8 text, replacing value.
  bool text(std::string& value);
  // Skips a field that the message does not declare.
  bool skip(WireType type, std::uint32_t number, int budget);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  DecodeError error_;
};

}  // namespace zq::wire
