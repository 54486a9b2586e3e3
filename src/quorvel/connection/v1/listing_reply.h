// The reply to Start and ChangeShowDirectory, written around a listing whose
// entries the workspace has already encoded (on the database thread):
//
//   ServerMessage { response: ResponseEnvelope {
//       header: Header { id },
//       result: Response { start | change_show_directory: <entries> } } }
//
// The bytes are exactly those the codec writes for the same message with the
// states decoded, so the event loop never builds or encodes a listing state
// by state, and the size of a reply is known from the size of its entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/wire.h"

namespace quorvel::connection::v1 {

// The Response arm that carries a listing.
enum class ListingArm : std::uint32_t {
  Start = 1,                // StartResponse
  ChangeShowDirectory = 2,  // ChangeShowDirectoryResponse
};

// The encoded size of the reply whose listing entries take `entries_bytes`.
std::size_t listing_reply_size(std::string_view id, std::size_t entries_bytes) noexcept;

// The largest size of listing entries whose reply still fits in `limit`.
std::size_t max_listing_entries(std::string_view id, std::size_t limit) noexcept;

zq::wire::Bytes encode_listing_reply(std::string_view id, ListingArm arm, const zq::wire::Bytes& entries);

}  // namespace quorvel::connection::v1
