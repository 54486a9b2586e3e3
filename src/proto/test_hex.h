// Hex helpers for the codec tests: "0A 01 61" <-> bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "proto/wire.h"

namespace zq::wire {

// Every character that is not a hex digit, such as a space, is skipped. A trailing odd digit is
// dropped, so "0A 01 6" gives two bytes.
inline Bytes from_hex(std::string_view text) {
  Bytes bytes;
  int high = -1;
  for (char c : text) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  return bytes;
}

// Uppercase byte pairs joined by single spaces, matching from_hex's input. The tests compare these
// strings, so failures show readable bytes.
inline std::string to_hex(const Bytes& bytes) {
  std::string text;
  for (auto b : bytes) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:02X}", b);
  }
  return text;
}

// Lets a test write a byte expectation as text.
inline std::string text_hex(std::string_view text) {
  return to_hex(Bytes(text.begin(), text.end()));
}

}  // namespace zq::wire
