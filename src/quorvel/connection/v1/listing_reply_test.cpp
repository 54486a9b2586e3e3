/*
 * Compares encode_listing_reply and listing_reply_size with the codec's own encoding of the same
 * ServerMessage, over entries, ids and arms that cross varint length boundaries. It also checks
 * that max_listing_entries finds exactly the largest listing whose reply fits in a packet.
 */
#include "quorvel/connection/v1/listing_reply.h"

#include <string>

#include <gtest/gtest.h>

#include "helper-common/packet.h"
#include "proto/quorvel.h"

namespace quorvel::connection::v1 {
namespace {

// The reply the codec writes for the same message with its states decoded.
zq::wire::Bytes codec_reply(const std::string& id, ListingArm arm, const std::vector<proto::MediaReferenceState>& states) {
  // Builds the message with its states decoded, using the arm the test names, which is the form
  // the fast encoder must match byte for byte.
  proto::Response response;
  if (arm == ListingArm::Start) {
    response.response = proto::StartResponse{states};
  } else {
    response.response = proto::ChangeShowDirectoryResponse{states};
  }
  proto::ResponseEnvelope envelope;
  envelope.header = proto::Header{id};
  envelope.result = std::move(response);
  proto::ServerMessage message;
  message.payload = std::move(envelope);
  return proto::encode_server_message(message);
}

TEST(ListingReplyTest, BytesAndSizesAreTheCodecsAcrossLengthBoundaries) {
  // State counts whose entries cross the one-, two- and three-byte lengths;
  // ids empty, short and longer than 127 bytes.
  for (const std::size_t count : {0u, 1u, 3u, 200u, 2'000u}) {
    std::vector<proto::MediaReferenceState> states;
    for (std::size_t i = 0; i < count; ++i) {
      // Each state has a 36-character uuid of one repeated letter, so the size of the entries
      // grows in fixed steps as the count rises.
      states.push_back(proto::MediaReferenceState{std::string(36, static_cast<char>('a' + i % 26)),
                                                  proto::SnapshotFailed{500}});
    }
    // The StartResponse encoding of the states serves as the entries for both arms; the test
    // expects the same bytes under either arm key.
    const zq::wire::Bytes entries = zq::wire::encode(proto::StartResponse{states});
    // An empty id makes the Header body empty with no id field, and a 300-byte id needs a two-byte
    // length prefix.
    for (const std::string& id : {std::string(), std::string("start"), std::string(300, 'i')}) {
      for (const ListingArm arm : {ListingArm::Start, ListingArm::ChangeShowDirectory}) {
        const zq::wire::Bytes expected = codec_reply(id, arm, states);
        EXPECT_EQ(encode_listing_reply(id, arm, entries), expected) << count << " states, id of " << id.size();
        EXPECT_EQ(listing_reply_size(id, entries.size()), expected.size());
      }
    }
  }
}

TEST(ListingReplyTest, TheLargestListingThatFitsFillsThePacketExactly) {
  for (const std::string& id : {std::string(), std::string(100, 'x')}) {
    const std::size_t limit = helper_common::kMaxPacketSize;
    const std::size_t most = max_listing_entries(id, limit);
    EXPECT_EQ(listing_reply_size(id, most), limit);  // no length prefix crosses a boundary here
    // One more byte of entries already passes the limit, so `most` is the largest size that fits.
    EXPECT_GT(listing_reply_size(id, most + 1), limit);
  }
  // With id "id" even an empty listing takes 12 bytes (a 4-byte header body and a 2-byte response
  // body, giving a 10-byte envelope and a 12-byte message), which is more than the limit of 3, so
  // the result is 0.
  EXPECT_EQ(max_listing_entries("id", 3), 0u);
}

}  // namespace
}  // namespace quorvel::connection::v1
