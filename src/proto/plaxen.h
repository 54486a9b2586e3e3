// Messages of the protobuf package plaxen: the exchange between the service
// and its snapshot generator child, one Request and one ResponseEnvelope at a
// time. MediaInfo also travels to the host inside quorvel's SnapshotReady.
//
// The service uses encode_snapshot_request and decode_snapshot_response; the
// generator uses decode_snapshot_request and encode_snapshot_response.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/wire.h"
#include "proto/zq_data.h"

namespace plaxen::proto {

struct MediaInfo {
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fps = 0;
  float duration = 0;
  std::uint32_t num_audio_channels = 0;
  std::string codec;
  std::string artist;
  std::string title;
  std::int32_t rotation = 0;
  std::int32_t content_type = 0;  // 0 Unknown, 1 Audio, 2 Image, 3 Video; others carried as is
  bool has_alpha_channel = false;
  bool supports_hw_decode = false;
  friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

struct Request {
  std::string input;   // media file path
  std::string output;  // JPEG file to write
  std::optional<zq::data::Transformation> transformation;  // absent: untransformed
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::optional<MediaInfo> metadata;
  friend bool operator==(const Response&, const Response&) = default;
};

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// How the generator's error answer begins when the snapshot file could not be
// written (no room, no permission, an I/O error): the system's text follows,
// "Can't write the snapshot file: No space left on device (os error 28)". The
// service tells such failures of its own machine from failures of the media
// by it.
inline constexpr std::string_view kOutputFailure = "Can't write the snapshot file: ";

struct ResponseEnvelope {
  // Oneof `result`: arm 1 response, arm 2 error.
  using Result = std::variant<std::monostate, Response, Error>;

  Result result;
  friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

zq::wire::Bytes encode_snapshot_request(const Request& request);
std::expected<Request, zq::wire::DecodeError> decode_snapshot_request(
    std::span<const std::uint8_t> payload);

zq::wire::Bytes encode_snapshot_response(const ResponseEnvelope& response);
std::expected<ResponseEnvelope, zq::wire::DecodeError> decode_snapshot_response(
    std::span<const std::uint8_t> payload);

// Request { input: "...", output: "...", transformation: None | Some(Transformation { ... }) }
std::string debug_string(const Request& request);

// The environment variable through which the service gives a generator child
// its share of the cores ("2": keep two cores busy), when it runs several
// children side by side; without it the child uses every core.
inline constexpr const char* kCoresVariable = "PLAXEN_CORES";

}  // namespace plaxen::proto
