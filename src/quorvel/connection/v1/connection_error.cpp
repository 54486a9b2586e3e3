/*
 * Turns a ConnectionError into one log text by visiting its kind: the two empty kinds give fixed
 * sentences, and the decode, mailbox and I/O kinds prefix the nested error's own text.
 */
#include "quorvel/connection/v1/connection_error.h"

#include <fmt/format.h>

namespace quorvel::connection::v1 {

std::string ConnectionError::to_string() const {
  struct Visitor {
    std::string operator()(const PayloadEmpty&) const { return "Payload is empty"; }
    std::string operator()(const HeaderEmpty&) const { return "Header is empty"; }
    std::string operator()(const Decode& e) const { return "Protobuf decode error: " + e.error.to_string(); }
    std::string operator()(const Mailbox& e) const {
      return fmt::format("Actor communication error: {}", actor::to_string(e.error));
    }
    std::string operator()(const Io& e) const { return "I/O error: " + e.error.to_string(); }
  };
  // std::visit calls the operator for whichever alternative `kind` holds, so a kind added to the
  // variant without an operator here fails to compile.
  return std::visit(Visitor{}, kind);
}

}  // namespace quorvel::connection::v1
