// ConnectionError: the failure of one packet's handling, told in the log
// ("Error processing request." / "Error sending notification.") and never to
// the host.
//
//   PayloadEmpty  "Payload is empty"            the ClientMessage has no envelope
//   HeaderEmpty   "Header is empty"             the envelope has no header
//   Decode        "Protobuf decode error: ..."  the packet is no ClientMessage
//   Mailbox       "Actor communication error: ..."  an actor on the way has stopped
//   Io            "I/O error: ..."              writing to the host failed
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "actor/errors.h"
#include "helper-common/io_error.h"
#include "proto/wire.h"

namespace quorvel::connection::v1 {

struct ConnectionError {
  struct PayloadEmpty {};
  struct HeaderEmpty {};
  struct Decode {
    zq::wire::DecodeError error;
  };
  struct Mailbox {
    actor::MailboxError error = actor::MailboxError::Closed;
  };
  struct Io {
    helper_common::IoError error;
  };
  std::variant<PayloadEmpty, HeaderEmpty, Decode, Mailbox, Io> kind;

  // The failure of a write to the host.
  static ConnectionError written(helper_common::IoError error) { return {Io{std::move(error)}}; }

  std::string to_string() const;
};

}  // namespace quorvel::connection::v1
