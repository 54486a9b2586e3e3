// Writing a rendered frame as a baseline JPEG file (quality 70).
//
// The file is encoded in memory, written to a temporary file in the same
// folder and renamed into place: a reader never sees half a thumbnail, and a
// failed write leaves the file that was there before. A confined generator
// writes into a descriptor instead, and the service puts the file in place.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "helper-common/io_error.h"
#include "plaxen/renderer_bridge/thumbnail_renderer.h"

namespace plaxen {

inline constexpr int kJpegQuality = 70;

// Fewer pixel bytes than width x height x 4 (or a product beyond 64 bits,
// when `required` is 0 and `overflow` set).
struct BadImageData {
  std::uint64_t length = 0;
  std::uint64_t required = 0;
  bool overflow = false;
  friend bool operator==(const BadImageData&, const BadImageData&) = default;
};

// A width or height of 0.
struct ZeroDimension {
  friend bool operator==(const ZeroDimension&, const ZeroDimension&) = default;
};

// A width or height above the format's limit of 65,535.
struct DimensionTooLarge {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DimensionTooLarge&, const DimensionTooLarge&) = default;
};

// The compressor failed.
struct EncoderFailure {
  std::string message;
  friend bool operator==(const EncoderFailure&, const EncoderFailure&) = default;
};

using JpegError = std::variant<BadImageData, ZeroDimension, DimensionTooLarge, EncoderFailure,
                               helper_common::IoError>;

// "BadImageData { length: 3, required: 4 }", "ZeroDimension", "Io(...)"...
std::string debug_string(const JpegError& error);

// Encodes the snapshot and puts the file at `output_path`.
std::expected<void, JpegError> encode_jpeg(plaxen::renderer_bridge::Snapshot&& snapshot, const std::string& output_path);

// Encodes the snapshot into the new, empty file open on `output_fd` (made by
// the service, which puts it in place once it has checked it).
std::expected<void, JpegError> encode_jpeg_to(plaxen::renderer_bridge::Snapshot&& snapshot, int output_fd);

}  // namespace plaxen
