#include "quorvel/connection/v1/listing_reply.h"

#include <algorithm>

#include "quorvel/db/listing.h"

namespace quorvel::connection::v1 {

namespace {

using db::listing::varint_size;

// Field keys of length-delimited fields with numbers below 16: one byte.
constexpr std::uint8_t key(std::uint32_t number) { return static_cast<std::uint8_t>(number << 3 | 2); }

// The sizes of the nested bodies, from the inside out.
struct Layout {
  std::size_t header;    // Header { id }
  std::size_t response;  // Response { arm: entries }
  std::size_t envelope;  // ResponseEnvelope { header, response }
  std::size_t message;   // ServerMessage { response: envelope }
};

Layout layout(std::string_view id, std::size_t entries) noexcept {
  Layout l{};
  l.header = id.empty() ? 0 : 1 + varint_size(id.size()) + id.size();
  l.response = 1 + varint_size(entries) + entries;
  l.envelope = (1 + varint_size(l.header) + l.header) + (1 + varint_size(l.response) + l.response);
  l.message = 1 + varint_size(l.envelope) + l.envelope;
  return l;
}

void put_varint(zq::wire::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::size_t listing_reply_size(std::string_view id, std::size_t entries_bytes) noexcept {
  return layout(id, entries_bytes).message;
}

std::size_t max_listing_entries(std::string_view id, std::size_t limit) noexcept {
  // The reply grows with its entries, byte for byte apart from the length
  // prefixes: start from the guess that ignores them, then step back while
  // the prefixes push it over.
  const std::size_t overhead = listing_reply_size(id, 0);
  if (limit < overhead) return 0;
  std::size_t entries = limit - overhead;
  while (entries > 0 && listing_reply_size(id, entries) > limit) --entries;
  return entries;
}

zq::wire::Bytes encode_listing_reply(std::string_view id, ListingArm arm, const zq::wire::Bytes& entries) {
  const Layout l = layout(id, entries.size());
  zq::wire::Bytes out;
  out.reserve(l.message);
  out.push_back(key(1));  // ServerMessage.response
  put_varint(out, l.envelope);
  out.push_back(key(1));  // ResponseEnvelope.header
  put_varint(out, l.header);
  if (!id.empty()) {
    out.push_back(key(1));  // Header.id
    put_varint(out, id.size());
    out.insert(out.end(), id.begin(), id.end());
  }
  out.push_back(key(2));  // ResponseEnvelope.response
  put_varint(out, l.response);
  out.push_back(key(static_cast<std::uint32_t>(arm)));
  put_varint(out, entries.size());
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

}  // namespace quorvel::connection::v1
