// Messages of the protobuf package quorvel: the host protocol. The host sends
// ClientMessages (one request with a correlation header each); the service
// answers with ServerMessages carrying either the response to one request,
// which echoes its header, or a pushed notification of a reference's state.
//
// The service only decodes ClientMessage and only encodes ServerMessage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/plaxen.h"
#include "proto/wire.h"
#include "proto/zq_data.h"

namespace quorvel::proto {

// ---- host to service ----

struct Header {
  std::string id;  // the host's correlation id, echoed in the response
  friend bool operator==(const Header&, const Header&) = default;
};

struct Start {
  std::optional<zq::data::ProductInformation> product_info;
  std::string show_directory;
  friend bool operator==(const Start&, const Start&) = default;
};

struct RequestEnvelope {
  // Oneof `request`, arms in field order 2..9.
  using Request = std::variant<std::monostate, Start, zq::data::ChangeShowDirectory,
                               zq::data::AddMediaReference, zq::data::DuplicateMediaReference,
                               zq::data::ApplyTransformation, zq::data::RemoveMediaReferences,
                               zq::data::TriggerMediaReference, zq::data::Ping>;

  std::optional<Header> header;
  Request request;
  friend bool operator==(const RequestEnvelope&, const RequestEnvelope&) = default;
};

struct ClientMessage {
  std::optional<RequestEnvelope> payload;
  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// ---- service to host ----

struct Thumbnail {
  std::string url;  // the snapshot's JPEG file
  friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
};

struct SnapshotReady {
  std::optional<plaxen::proto::MediaInfo> metadata;
  std::optional<Thumbnail> thumbnail;  // only when the snapshot has a file
  friend bool operator==(const SnapshotReady&, const SnapshotReady&) = default;
};

struct SnapshotFailed {
  std::int32_t code = 0;
  friend bool operator==(const SnapshotFailed&, const SnapshotFailed&) = default;
};

struct SnapshotScheduled {
  friend bool operator==(const SnapshotScheduled&, const SnapshotScheduled&) = default;
};

struct ReferenceRemoved {
  friend bool operator==(const ReferenceRemoved&, const ReferenceRemoved&) = default;
};

struct MediaReferenceState {
  // Oneof `state`, arms in field order 2..5: ready, failed, scheduled, removed.
  using State =
      std::variant<std::monostate, SnapshotReady, SnapshotFailed, SnapshotScheduled, ReferenceRemoved>;

  std::string uuid;
  State state;
  friend bool operator==(const MediaReferenceState&, const MediaReferenceState&) = default;
};

struct StartResponse {
  std::vector<MediaReferenceState> references;
  friend bool operator==(const StartResponse&, const StartResponse&) = default;
};

struct ChangeShowDirectoryResponse {
  std::vector<MediaReferenceState> references;
  friend bool operator==(const ChangeShowDirectoryResponse&,
                         const ChangeShowDirectoryResponse&) = default;
};

struct AddMediaReferenceResponse {
  friend bool operator==(const AddMediaReferenceResponse&,
                         const AddMediaReferenceResponse&) = default;
};

struct DuplicateMediaReferenceResponse {
  friend bool operator==(const DuplicateMediaReferenceResponse&,
                         const DuplicateMediaReferenceResponse&) = default;
};

struct ApplyTransformationResponse {
  friend bool operator==(const ApplyTransformationResponse&,
                         const ApplyTransformationResponse&) = default;
};

struct RemoveMediaReferencesResponse {
  friend bool operator==(const RemoveMediaReferencesResponse&,
                         const RemoveMediaReferencesResponse&) = default;
};

struct TriggerMediaReferenceResponse {
  friend bool operator==(const TriggerMediaReferenceResponse&,
                         const TriggerMediaReferenceResponse&) = default;
};

struct PingResponse {
  std::int32_t id = 0;
  friend bool operator==(const PingResponse&, const PingResponse&) = default;
};

struct Response {
  // Oneof `response`, arm N answers the request of RequestEnvelope arm N + 1.
  using Kind = std::variant<std::monostate, StartResponse, ChangeShowDirectoryResponse,
                            AddMediaReferenceResponse, DuplicateMediaReferenceResponse,
                            ApplyTransformationResponse, RemoveMediaReferencesResponse,
                            TriggerMediaReferenceResponse, PingResponse>;

  Kind response;
  friend bool operator==(const Response&, const Response&) = default;
};

struct Error {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

struct ResponseEnvelope {
  // Oneof `result`: arm 2 response, arm 3 error.
  using Result = std::variant<std::monostate, Response, Error>;

  std::optional<Header> header;
  Result result;
  friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

struct Notification {
  std::optional<MediaReferenceState> state;
  friend bool operator==(const Notification&, const Notification&) = default;
};

struct ServerMessage {
  // Oneof `payload`: arm 1 response, arm 2 notification.
  using Payload = std::variant<std::monostate, ResponseEnvelope, Notification>;

  Payload payload;
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// The payload of one frame from the host; accepts messages without payload,
// header or request (the connection rejects those).
std::expected<ClientMessage, zq::wire::DecodeError> decode_client_message(
    std::span<const std::uint8_t> payload);

// The payload of one frame to the host; never fails.
zq::wire::Bytes encode_server_message(const ServerMessage& message);
// The same, appended to `out`.
void encode_server_message(const ServerMessage& message, zq::wire::Bytes& out);

}  // namespace quorvel::proto
