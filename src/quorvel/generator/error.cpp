/*
 * Maps each error variant to its usual fault, its plain text and its debug form, each by one
 * std::visit over an Overload holding one lambda per case. The fault functions run once, in the
 * constructors that are given no fault. The texts are built on each call to to_string or
 * debug_string, which the fmt formatters and GeneratorError::generator call in turn. Nothing is
 * kept between calls.
 */
#include "quorvel/generator/error.h"

#include "helper-common/overload.h"

namespace quorvel::generator {

namespace {

using helper_common::Overload;

// Writes the text in its debug form into a fresh string; the tests show "Invalid File" coming out
// with surrounding quotes, as in Generator("Invalid File").
std::string debug_quoted(std::string_view text) {
  std::string out;
  zq::wire::debug_text(out, text);
  return out;
}

}  // namespace

// The generic lambda catches Generator, NoResult, NoMetadata and BadThumbnail, so a variant added
// to Cause without its own case is silently counted as the media's fault.
Fault GeneratorClientError::usual_fault(const Cause& cause) noexcept {
  return std::visit(Overload{
                        [](const Io&) { return Fault::Child; },
                        [](const Protobuf&) { return Fault::Child; },
                        [](const ThumbnailFile&) { return Fault::Machine; },
                        [](const auto&) { return Fault::Media; },
                    },
                    cause);
}

// There is no catch-all here: a variant added to GeneratorError::Cause without its own lambda
// fails to compile instead of getting a fault by default. Errors built by generator() never reach
// this, because they pass the exchange's fault.
Fault GeneratorError::usual_fault(const Cause& cause) noexcept {
  return std::visit(Overload{
                        [](const Mailbox&) { return Fault::Untaken; },
                        [](const Generator&) { return Fault::Media; },
                        [](const ThumbnailFile&) { return Fault::Machine; },
                    },
                    cause);
}

// The cases that are bare literals are wrapped in std::string so that every lambda returns the
// same type, which std::visit requires; the others already yield std::string from operator+.
std::string GeneratorClientError::to_string() const {
  return std::visit(Overload{
                        [](const Io& e) { return "Input output error " + e.error.to_string(); },
                        [](const Protobuf& e) { return "Protobuf error " + e.error.to_string(); },
                        [](const Generator& e) { return "Generator error " + e.message; },
                        [](const NoResult&) { return std::string("No result"); },
                        [](const NoMetadata&) { return std::string("No metadata"); },
                        [](const ThumbnailFile& e) { return "Thumbnail file error " + e.error.to_string(); },
                        [](const BadThumbnail& e) { return "Bad thumbnail " + e.detail; },
                    },
                    cause_);
}

// Free text goes through debug_quoted, while nested errors use their own debug_string, for example
// Io(Kind(UnexpectedEof)).
std::string GeneratorClientError::debug_string() const {
  return std::visit(Overload{
                        [](const Io& e) { return "Io(" + e.error.debug_string() + ")"; },
                        [](const Protobuf& e) { return "Protobuf(" + e.error.debug_string() + ")"; },
                        [](const Generator& e) { return "Generator(" + debug_quoted(e.message) + ")"; },
                        [](const NoResult&) { return std::string("NoResult"); },
                        [](const NoMetadata&) { return std::string("NoMetadata"); },
                        [](const ThumbnailFile& e) { return "ThumbnailFile(" + e.error.debug_string() + ")"; },
                        [](const BadThumbnail& e) { return "BadThumbnail(" + debug_quoted(e.detail) + ")"; },
                    },
                    cause_);
}

// Mailbox formats its MailboxError with fmt, which needs a formatter for that type; Closed reads
// "Mailbox has closed". A Generator message already holds a client error's full text, so the
// prefixes stack: "Thumbnail generation error: Generator error Invalid File".
std::string GeneratorError::to_string() const {
  return std::visit(Overload{
                        [](const Mailbox& e) { return fmt::format("Actor error: {}", e.error); },
                        [](const Generator& e) { return "Thumbnail generation error: " + e.message; },
                        [](const ThumbnailFile& e) { return "Thumbnail file error: " + e.error.to_string(); },
                    },
                    cause_);
}

// Mailbox names its value through actor::debug_string, giving Mailbox(Closed), where to_string
// gives the readable sentence.
std::string GeneratorError::debug_string() const {
  return std::visit(Overload{
                        [](const Mailbox& e) { return fmt::format("Mailbox({})", actor::debug_string(e.error)); },
                        [](const Generator& e) { return "Generator(" + debug_quoted(e.message) + ")"; },
                        [](const ThumbnailFile& e) { return "ThumbnailFile(" + e.error.debug_string() + ")"; },
                    },
                    cause_);
}

}  // namespace quorvel::generator
