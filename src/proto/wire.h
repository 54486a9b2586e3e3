// The protobuf wire codec shared by every message of the system.
//
// Each message type is a plain struct (see zq_data.h, quorvel.h, plaxen.h).
// The four operations below work on any of them:
//
//   encoded_len(m)   exact number of bytes encode(m) writes
//   encode(m)        the message body, no length prefix; never fails
//   encode_to(m, b)  the same, appended to b (whose room is reused)
//   decode<M>(bytes) the whole input as one M, or a DecodeError
//   debug_string(m)  "Name { field: value, ... }" for log lines
//
// Proto3 rules: defaults are not written (floats: neither +0 nor -0; NaN is),
// present nested messages and set oneof arms always are. Decoding merges
// repeated occurrences (last scalar wins, messages merge, lists append), drops
// undeclared fields, and limits nesting (messages and skipped groups) to 100
// levels. Strings must be UTF-8 on decode; on encode, bytes that are not
// valid UTF-8 are written as U+FFFD so that no peer ever receives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq::wire {

using Bytes = std::vector<std::uint8_t>;

// One step of a decode error's path: a message's bare type name and the
// field (or oneof) being read when the error happened.
struct PathElement {
  std::string_view message;
  std::string_view field;

  friend bool operator==(const PathElement&, const PathElement&) = default;
};

struct DecodeError {
  std::string description;        // "invalid varint", "buffer underflow", ...
  std::vector<PathElement> path;  // innermost first

  // "failed to decode Protobuf message: Msg.field: Outer.field: description"
  std::string to_string() const;
  // DecodeError { description: "...", stack: [("Msg", "field"), ...] }
  std::string debug_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Nesting budget of a top-level decode.
inline constexpr int kRecursionLimit = 100;

// Defined for every message type of zq.data, quorvel and plaxen.
template <class M>
std::size_t encoded_len(const M& message);
template <class M>
Bytes encode(const M& message);
template <class M>
void encode_to(const M& message, Bytes& out);
template <class M>
std::expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes);
template <class M>
std::string debug_string(const M& message);

// Appends text as the debug forms show it: in double quotes, with quotes,
// backslashes and control characters escaped and ill-formed UTF-8 as \xHH.
void debug_text(std::string& out, std::string_view value);

}  // namespace zq::wire
