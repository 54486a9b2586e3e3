// The errors of generator control.
//
// GeneratorClientError: the failure of one exchange with the generator child,
// or of starting it. Each variant prints a fixed text followed directly by its
// cause's text:
//
//   Io          "Input output error " + the I/O error's text (the child could
//               not be started, the request not written, or the answer not read)
//   Protobuf    "Protobuf error " + the decoder's text
//   Generator   "Generator error " + the message of the child's error answer
//   NoResult    "No result" (the answer carries neither a response nor an error)
//   NoMetadata  "No metadata" (the response carries no media information)
//   ThumbnailFile  "Thumbnail file error " + the I/O error's text (the service
//               could not create the thumbnail's file, or not put it in place:
//               a failure of its own environment, not of the media)
//   BadThumbnail   "Bad thumbnail " + what is wrong (the child wrote something
//               that is no JPEG)
//
// Each error also carries its Fault (fault.h): whose fault it is, decided
// where it arose. Without one given, a cause has its usual fault: Io and
// Protobuf the child's, ThumbnailFile the machine's, the rest the media's;
// a GeneratorError made from a GeneratorClientError keeps its fault, Mailbox
// is Untaken (no child took the request).
//
// GeneratorError: what a GenerateRequest's sender receives:
//
//   Mailbox     "Actor error: " + the mailbox error's text (the actor has ended)
//   Generator   "Thumbnail generation error: " + the GeneratorClientError's text
//   ThumbnailFile  "Thumbnail file error: " + the I/O error's text (from a
//               GeneratorClientError ThumbnailFile)
//
// Debug forms name the variant and its value: `Io(Kind(UnexpectedEof))`,
// `Generator("Invalid File")`, `NoResult`, `Mailbox(Closed)`.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "actor/errors.h"
#include "helper-common/io_error.h"
#include "proto/wire.h"
#include "quorvel/generator/fault.h"

namespace quorvel::generator {

class GeneratorClientError {
 public:
  // The errors of the layers below convert into their variants, so that a
  // failure of theirs passes up in one line (ZQ_TRY).
  struct Io {
    Io(helper_common::IoError io_error) : error(std::move(io_error)) {}  // NOLINT: implicit on purpose
    helper_common::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Protobuf {
    Protobuf(zq::wire::DecodeError decode_error) : error(std::move(decode_error)) {}  // NOLINT: implicit on purpose
    zq::wire::DecodeError error;
    friend bool operator==(const Protobuf&, const Protobuf&) = default;
  };
  struct Generator {
    std::string message;
    friend bool operator==(const Generator&, const Generator&) = default;
  };
  struct NoResult {
    friend bool operator==(const NoResult&, const NoResult&) = default;
  };
  struct NoMetadata {
    friend bool operator==(const NoMetadata&, const NoMetadata&) = default;
  };
  struct ThumbnailFile {
    helper_common::IoError error;
    friend bool operator==(const ThumbnailFile&, const ThumbnailFile&) = default;
  };
  struct BadThumbnail {
    std::string detail;
    friend bool operator==(const BadThumbnail&, const BadThumbnail&) = default;
  };
  using Cause = std::variant<Io, Protobuf, Generator, NoResult, NoMetadata, ThumbnailFile, BadThumbnail>;

  template <typename T>
    requires std::constructible_from<Cause, T&&>
  GeneratorClientError(T&& cause)  // NOLINT: implicit on purpose
      : cause_(std::forward<T>(cause)), fault_(usual_fault(cause_)) {}
  template <typename T>
    requires std::constructible_from<Cause, T&&>
  GeneratorClientError(T&& cause, Fault fault) : cause_(std::forward<T>(cause)), fault_(fault) {}

  const Cause& cause() const noexcept { return cause_; }
  template <typename T>
  const T* as() const noexcept {
    return std::get_if<T>(&cause_);
  }
  Fault fault() const noexcept { return fault_; }

  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const GeneratorClientError&, const GeneratorClientError&) = default;

 private:
  static Fault usual_fault(const Cause& cause) noexcept;

  Cause cause_;
  Fault fault_;
};

class GeneratorError {
 public:
  struct Mailbox {
    actor::MailboxError error = actor::MailboxError::Closed;
    friend bool operator==(const Mailbox&, const Mailbox&) = default;
  };
  // The failed exchange, by its text.
  struct Generator {
    std::string message;
    friend bool operator==(const Generator&, const Generator&) = default;
  };
  // The service's own thumbnail file could not be made or put in place.
  struct ThumbnailFile {
    helper_common::IoError error;
    friend bool operator==(const ThumbnailFile&, const ThumbnailFile&) = default;
  };
  using Cause = std::variant<Mailbox, Generator, ThumbnailFile>;

  template <typename T>
    requires std::constructible_from<Cause, T&&>
  GeneratorError(T&& cause)  // NOLINT: implicit on purpose
      : cause_(std::forward<T>(cause)), fault_(usual_fault(cause_)) {}
  template <typename T>
    requires std::constructible_from<Cause, T&&>
  GeneratorError(T&& cause, Fault fault) : cause_(std::forward<T>(cause)), fault_(fault) {}

  static GeneratorError mailbox(actor::MailboxError error) { return Mailbox{error}; }
  // ThumbnailFile stays ThumbnailFile; every other failure is Generator. The
  // fault is the exchange's.
  static GeneratorError generator(const GeneratorClientError& error) {
    if (const auto* file = error.as<GeneratorClientError::ThumbnailFile>())
      return GeneratorError(ThumbnailFile{file->error}, error.fault());
    return GeneratorError(Generator{error.to_string()}, error.fault());
  }

  const Cause& cause() const noexcept { return cause_; }
  template <typename T>
  const T* as() const noexcept {
    return std::get_if<T>(&cause_);
  }
  Fault fault() const noexcept { return fault_; }

  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const GeneratorError&, const GeneratorError&) = default;

 private:
  static Fault usual_fault(const Cause& cause) noexcept;

  Cause cause_;
  Fault fault_;
};

}  // namespace quorvel::generator

template <>
struct fmt::formatter<quorvel::generator::GeneratorClientError> : fmt::formatter<std::string> {
  auto format(const quorvel::generator::GeneratorClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quorvel::generator::GeneratorError> : fmt::formatter<std::string> {
  auto format(const quorvel::generator::GeneratorError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
