// RequestError: why one host request failed, and error_reply, which turns it
// into the quorvel.Error of the reply.
//
//   variant         display text (log)                  reply code and message
//   EmptyRequest    "Request is empty"                  400 "No request body was received"
//   Mailbox         "Actor communication error: ..."    500 "Actors communication error: ..."
//   Workspace       "Workspace error: " + its text      by the workspace error (error_reply)
//   Uuid            "Uuid error: " + the fault          401 "Invalid UUID: " + the fault
//   InvalidRequest  "Invalid request: " + the text      402 "Invalid request: " + the text
//   Oversize        "Reply too large: ..."              500 "Reply too large: ..." (oversize_reply)
//
// The codes are the host's vocabulary; the messages are meant for people.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "actor/errors.h"
#include "proto/quorvel.h"
#include "quorvel/workspace/error.h"

namespace quorvel::connection::v1 {

struct RequestError {
  struct EmptyRequest {};
  struct Mailbox {
    actor::MailboxError error = actor::MailboxError::Closed;
  };
  struct Workspace {
    workspace::WorkspaceError error;
  };
  struct Uuid {
    std::string fault;  // the UUID parser's own text
  };
  struct InvalidRequest {
    std::string text;
  };
  // The reply would have passed the packet limit (a listing too large).
  struct Oversize {
    std::size_t encoded_size = 0;
  };
  std::variant<EmptyRequest, Mailbox, Workspace, Uuid, InvalidRequest, Oversize> kind;

  std::string to_string() const;
};

proto::Error error_reply(RequestError error);

// The reply that takes the place of one whose packet would pass the frame
// limit that hosts read with: code 500, saying how large it was.
proto::Error oversize_reply(std::size_t encoded_size);

}  // namespace quorvel::connection::v1
