/*
 * Parses, formats, creates and hashes the 16-byte identifier. parse() picks a form by length (32,
 * 36, braced 38, or 45 with the "urn:uuid:" prefix) and reads the digits with read_digits. Only
 * when that fails does it call explain_failure, which rescans the text to name the first problem.
 * Text output writes lower-case digits with hyphens before bytes 4, 6, 8 and 10. new_v4 fills the
 * bytes from getrandom, then sets the version and variant bits.
 */
#include "quorvel/model/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorvel::model {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns the digit's value, 0 to 15, in either letter case, or -1, which callers treat as not
// hexadecimal.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hexadecimal digits; hyphens at the given offsets are skipped.
bool read_digits(std::string_view text, bool hyphenated, Uuid::Bytes& out) noexcept {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Callers pass exactly 32 or 36 bytes, so reading pos and pos + 1 stays inside the text. A
    // hyphen is required before bytes 4, 6, 8 and 10, which is at text offsets 8, 13, 18 and 23.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    const int high = hex_value(text[pos]);
    const int low = hex_value(text[pos + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
    pos += 2;
  }
  return true;
}

// Explains why a text that has none of the accepted shapes is no UUID.
std::string explain_failure(std::string_view whole) {
  // Braces or the urn prefix are stripped first, and offset keeps reported positions relative to
  // the whole text. simple stays true only for an unprefixed, unbraced text, the one shape where
  // having no hyphens is reported as a length error.
  std::string_view rest = whole;
  std::size_t offset = 0;
  bool simple = true;
  if (rest.size() >= 2 && rest.front() == '{' && rest.back() == '}') {
    rest = rest.substr(1, rest.size() - 2);
    offset = 1;
    simple = false;
  } else if (rest.starts_with("urn:uuid:")) {
    rest.remove_prefix(9);
    offset = 9;
    simple = false;
  }

  std::size_t hyphens = 0;
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < rest.size();) {
    const auto byte = static_cast<unsigned char>(rest[i]);
    // A non-ASCII byte is reported as its whole UTF-8 sequence. For example, "é" at index 34 is
    // printed at position 35, because positions count from 1.
    if (byte >= 0x80) {
      const std::size_t n = zq::base::utf8_step(rest.substr(i)).size;
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
          "found `{}` at {}",
          rest.substr(i, n), i + offset + 1);
    }
    if (byte == '-') {
      // Only the first four hyphen indices are kept, but every hyphen still adds to the group
      // count.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(byte)) < 0) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
          "found `{}` at {}",
          static_cast<char>(byte), i + offset + 1);
    }
    ++i;
  }

  // "abc" reports length 3, while "{}" and "urn:uuid:" are not simple and report one group.
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}", rest.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  constexpr std::array<std::size_t, 5> kStarts{0, 9, 14, 19, 24};
  for (std::size_t group = 0; group < 4; ++group) {
    // Hyphens belong at indices 8, 13, 18 and 23. The found length is measured from the group's
    // expected start, so a first hyphen at 7 gives "found 7", and a second at 12 gives 12 minus 9,
    // "found 3".
    if (bounds[group] != kStarts[group + 1] - 1) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", group,
                         group == 0 ? 8 : 4, bounds[group] - kStarts[group]);
    }
  }
  // All four hyphens sit where they belong, so the last group has the wrong length.
  const std::size_t last = whole.size() >= 24 ? whole.size() - 24 : 0;
  return fmt::format("invalid group length in group 4: expected 12, found {}", last);
}

}  // namespace

Uuid Uuid::new_v4() noexcept {
  Bytes bytes{};
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop runs until all 16 are
  // filled and retries on EINTR.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source is always there on the systems we support;
      // without it no key can be made safely, so there is nothing to go on with.
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  Bytes bytes{};
  bool ok = false;
  if (text.size() == 32) {
    ok = read_digits(text, false, bytes);
  } else if (text.size() == 36) {
    ok = read_digits(text, true, bytes);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = read_digits(text.substr(1, 36), true, bytes);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    ok = read_digits(text.substr(9), true, bytes);
  }
  if (ok) return Uuid(bytes);
  return std::unexpected(explain_failure(text));
}

bool Uuid::is_nil() const noexcept {
  for (std::uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

void Uuid::append_to(std::string& out) const {
  char text[kTextLength];
  std::size_t pos = 0;
  // 32 digits plus 4 hyphens make exactly kTextLength, so the stack buffer is filled completely
  // and needs no terminator.
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[pos++] = '-';
    text[pos++] = kHexDigits[bytes_[i] >> 4];
    text[pos++] = kHexDigits[bytes_[i] & 0x0F];
  }
  out.append(text, kTextLength);
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(kTextLength);
  append_to(out);
  return out;
}

std::string uuid_parse_failure(std::string_view detail) {
  return fmt::format("UUID parsing failed: {}", detail);
}

}  // namespace quorvel::model

std::size_t std::hash<quorvel::model::Uuid>::operator()(
    const quorvel::model::Uuid& id) const noexcept {
  std::uint64_t high = 0, low = 0;
  // The two halves are copied in native byte order, and low is multiplied before the xor so that
  // identical halves do not cancel to zero.
  std::memcpy(&high, id.bytes().data(), 8);
  std::memcpy(&low, id.bytes().data() + 8, 8);
  return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ull));
}
