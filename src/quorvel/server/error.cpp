/*
 * Renders a ServerError for debugging by visiting its variant: the alternative's name wraps the
 * cause's debug form, with a Pipe cause further wrapped as IOError.
 */
#include "quorvel/server/error.h"

#include <fmt/format.h>

#include "helper-common/overload.h"

namespace quorvel::server {

std::string ServerError::debug_string() const {
  return std::visit(helper_common::Overload{
                        [](const Pipe& e) { return fmt::format("Pipe(IOError({}))", e.error.debug_string()); },
                        [](const IO& e) { return fmt::format("IO({})", e.error.debug_string()); },
                    },
                    kind);
}

}  // namespace quorvel::server
