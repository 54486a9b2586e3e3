/*
 * Maps request failures to the log texts and host replies. RequestError::to_string gives the text
 * for the log, and error_reply gives the proto::Error sent back to the host. The reply codes are
 * 400 to 402 for malformed requests, 404 for missing references or paths, 502 for thumbnail
 * generator failures, 201 to 203 for folder and watcher failures, and 500 otherwise. Workspace
 * errors are unpacked one level further, so a mailbox failure inside the generator reaches the
 * host in the same words as one at the connection.
 */
#include "quorvel/connection/v1/request_error.h"

#include <fmt/format.h>

#include "helper-common/packet.h"
#include "helper-common/path_text.h"

namespace quorvel::connection::v1 {

namespace errors = workspace::errors;

namespace {

// The code for failures the host cannot correct by changing its request.
constexpr std::int32_t kServerError = 500;

// Used for the connection's own mailbox failures, the workspace's Communication error and the
// generator's Mailbox error, so all three reach the host with the same code 500 text.
proto::Error communication(actor::MailboxError error) {
  return {kServerError, fmt::format("Actors communication error: {}", actor::to_string(error))};
}

proto::Error workspace_reply(const workspace::WorkspaceError& error) {
  struct Visitor {
    proto::Error operator()(const errors::Communication& e) const { return communication(e.error); }
    proto::Error operator()(const errors::CanonicalizePath& e) const {
      return {kServerError, fmt::format("Path '{}' can't be canonicalized and is probably invalid: {}",
                                        helper_common::path_text(e.path), e.error.to_string())};
    }
    proto::Error operator()(const errors::Generator& e) const {
      // The generator's causes are tried in this order: a mailbox failure, then a thumbnail file
      // error; any remaining cause is taken as the generator's own failure and its message is
      // passed on.
      if (const auto* mailbox = e.error.as<generator::GeneratorError::Mailbox>())
        return communication(mailbox->error);
      if (const auto* file = e.error.as<generator::GeneratorError::ThumbnailFile>())
        return {502, "Thumbnail generator error: Thumbnail file error " + file->error.to_string()};
      const auto& failed = std::get<generator::GeneratorError::Generator>(e.error.cause());
      return {502, "Thumbnail generator error: " + failed.message};
    }
    proto::Error operator()(const errors::Database& e) const {
      // A missing source reference is the one database failure the host gets as 404, naming the
      // uuid.
      if (const auto* missing = e.error.as<db::errors::SourceReferenceMissing>())
        return {404, "Can't find reference: " + missing->uuid.to_string()};
      // A ShowFull error's text is sent without the "DB error: " prefix the other database
      // failures get.
      if (e.error.as<db::errors::ShowFull>() != nullptr) return {kServerError, e.error.to_string()};
      return {kServerError, "DB error: " + e.error.to_string()};
    }
    proto::Error operator()(const errors::MediaFolder& e) const {
      return {201, "Media folder does not exist and can't be created: " + e.error.to_string()};
    }
    proto::Error operator()(const errors::ThumbnailsFolder& e) const {
      return {203, "Thumbnails folder does not exist and can't be created: " + e.error.to_string()};
    }
    proto::Error operator()(const errors::Watcher& e) const {
      return {203, "File System Watcher error: " + e.error.to_string()};
    }
    proto::Error operator()(const errors::InvalidPath& e) const {
      return {404, "Path not found: " + helper_common::path_text(e.path)};
    }
    proto::Error operator()(const errors::ConfigDir&) const {
      return {kServerError, "Can't get config dir. Probably a broken OS"};
    }
    proto::Error operator()(const errors::MetaFolder& e) const {
      return {202, "Meta folder does not exist and can't be created: " + e.error.to_string()};
    }
  };
  return std::visit(Visitor{}, error.cause());
}

}  // namespace

std::string RequestError::to_string() const {
  struct Visitor {
    std::string operator()(const EmptyRequest&) const { return "Request is empty"; }
    std::string operator()(const Mailbox& e) const {
      return fmt::format("Actor communication error: {}", actor::to_string(e.error));
    }
    std::string operator()(const Workspace& e) const { return "Workspace error: " + e.error.to_string(); }
    std::string operator()(const Uuid& e) const { return "Uuid error: " + e.fault; }
    std::string operator()(const InvalidRequest& e) const { return "Invalid request: " + e.text; }
    // Oversize logs the same sentence the host receives.
    std::string operator()(const Oversize& e) const { return oversize_reply(e.encoded_size).message; }
  };
  return std::visit(Visitor{}, kind);
}

proto::Error error_reply(RequestError error) {
  // The error is taken by value, so each operator gets a non-const reference to its alternative.
  struct Visitor {
    proto::Error operator()(RequestError::EmptyRequest&) const { return {400, "No request body was received"}; }
    proto::Error operator()(RequestError::Mailbox& e) const { return communication(e.error); }
    proto::Error operator()(RequestError::Workspace& e) const { return workspace_reply(e.error); }
    proto::Error operator()(RequestError::Uuid& e) const { return {401, "Invalid UUID: " + e.fault}; }
    proto::Error operator()(RequestError::InvalidRequest& e) const { return {402, "Invalid request: " + e.text}; }
    proto::Error operator()(RequestError::Oversize& e) const { return oversize_reply(e.encoded_size); }
  };
  return std::visit(Visitor{}, error.kind);
}

// Gives, for example, "Reply too large: its 1048600 bytes exceed the packet limit of 1048576
// bytes", where the first number is the reply's encoded size.
proto::Error oversize_reply(std::size_t encoded_size) {
  return {kServerError,
          fmt::format("Reply too large: its {} bytes exceed the packet limit of {} bytes", encoded_size,
                      helper_common::kMaxPacketSize)};
}

}  // namespace quorvel::connection::v1
