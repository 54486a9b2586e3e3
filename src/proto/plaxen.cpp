/*
 * Gives the plaxen messages named encode and decode entry points; each one only forwards to
 * zq::wire::encode or zq::wire::decode for its type. The service and the generator call these
 * functions instead of using the templates directly. Below, each message type of the package is
 * named once in ZQ_WIRE_MESSAGE at global scope.
 */
#include "proto/plaxen.h"

#include "proto/schema.h"

namespace plaxen::proto {

zq::wire::Bytes encode_snapshot_request(const Request& request) {
  return zq::wire::encode(request);
}

std::expected<Request, zq::wire::DecodeError> decode_snapshot_request(
    std::span<const std::uint8_t> payload) {
  return zq::wire::decode<Request>(payload);
}

zq::wire::Bytes encode_snapshot_response(const ResponseEnvelope& response) {
  return zq::wire::encode(response);
}

std::expected<ResponseEnvelope, zq::wire::DecodeError> decode_snapshot_response(
    std::span<const std::uint8_t> payload) {
  return zq::wire::decode<ResponseEnvelope>(payload);
}

std::string debug_string(const Request& request) { return zq::wire::debug_string(request); }

}  // namespace plaxen::proto

// The list includes MediaInfo and Response, which appear only nested inside ResponseEnvelope.
ZQ_WIRE_MESSAGE(plaxen::proto::MediaInfo);
ZQ_WIRE_MESSAGE(plaxen::proto::Request);
ZQ_WIRE_MESSAGE(plaxen::proto::Response);
ZQ_WIRE_MESSAGE(plaxen::proto::Error);
ZQ_WIRE_MESSAGE(plaxen::proto::ResponseEnvelope);
