/*
 * Entry points for the host protocol: decoding a ClientMessage from one frame's payload, and
 * encoding a ServerMessage either into a new buffer or appended to an existing one. Each forwards
 * to the generic zq::wire templates for its type. Below, each quorvel message type is named once
 * in ZQ_WIRE_MESSAGE, including the empty response and state types.
 */
#include "proto/quorvel.h"

#include "proto/schema.h"

namespace quorvel::proto {

std::expected<ClientMessage, zq::wire::DecodeError> decode_client_message(
    std::span<const std::uint8_t> payload) {
  return zq::wire::decode<ClientMessage>(payload);
}

zq::wire::Bytes encode_server_message(const ServerMessage& message) {
  return zq::wire::encode(message);
}

// Appends to `out` rather than returning new bytes, so a caller can build a frame in a buffer it
// already holds.
void encode_server_message(const ServerMessage& message, zq::wire::Bytes& out) {
  zq::wire::encode_to(message, out);
}

}  // namespace quorvel::proto

// The list includes every type nested under ClientMessage and ServerMessage, down to the empty
// messages that stand for an arm with no fields.
ZQ_WIRE_MESSAGE(quorvel::proto::Header);
ZQ_WIRE_MESSAGE(quorvel::proto::Start);
ZQ_WIRE_MESSAGE(quorvel::proto::RequestEnvelope);
ZQ_WIRE_MESSAGE(quorvel::proto::ClientMessage);
ZQ_WIRE_MESSAGE(quorvel::proto::Thumbnail);
ZQ_WIRE_MESSAGE(quorvel::proto::SnapshotReady);
ZQ_WIRE_MESSAGE(quorvel::proto::SnapshotFailed);
ZQ_WIRE_MESSAGE(quorvel::proto::SnapshotScheduled);
ZQ_WIRE_MESSAGE(quorvel::proto::ReferenceRemoved);
ZQ_WIRE_MESSAGE(quorvel::proto::MediaReferenceState);
ZQ_WIRE_MESSAGE(quorvel::proto::StartResponse);
ZQ_WIRE_MESSAGE(quorvel::proto::ChangeShowDirectoryResponse);
ZQ_WIRE_MESSAGE(quorvel::proto::AddMediaReferenceResponse);
ZQ_WIRE_MESSAGE(quorvel::proto::DuplicateMediaReferenceResponse);
ZQ_WIRE_MESSAGE(quorvel::proto::ApplyTransformationResponse);
ZQ_WIRE_MESSAGE(quorvel::proto::RemoveMediaReferencesResponse);
ZQ_WIRE_MESSAGE(quorvel::proto::TriggerMediaReferenceResponse);
ZQ_WIRE_MESSAGE(quorvel::proto::PingResponse);
ZQ_WIRE_MESSAGE(quorvel::proto::Response);
ZQ_WIRE_MESSAGE(quorvel::proto::Error);
ZQ_WIRE_MESSAGE(quorvel::proto::ResponseEnvelope);
ZQ_WIRE_MESSAGE(quorvel::proto::Notification);
ZQ_WIRE_MESSAGE(quorvel::proto::ServerMessage);
