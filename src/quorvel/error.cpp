/*
 * Renders a service Error as text: debug_string visits the variant and wraps each cause's debug
 * form in its variant's name, and report builds the standard-error line from that, except for a
 * generator failure, whose text stands alone.
 */
#include "quorvel/error.h"

#include <fmt/format.h>

namespace quorvel {

std::string Error::debug_string() const {
  struct Visitor {
    // Not wrapped, so the server error's own variant name leads the text.
    std::string operator()(const Server& e) const { return e.error.debug_string(); }
    std::string operator()(const Mailbox& e) const {
      return fmt::format("Mailbox({})", actor::debug_string(e.error));
    }
    std::string operator()(const IO& e) const { return fmt::format("IO({})", e.error.debug_string()); }
    std::string operator()(const Logger& e) const {
      return fmt::format("Logger({})", e.error.debug_string());
    }
    // Only this cause is quoted, since it is plain text rather than another error's debug form.
    std::string operator()(const Generator& e) const { return fmt::format("Generator(\"{}\")", e.text); }
  };
  return std::visit(Visitor{}, kind);
}

std::string Error::report() const {
  if (const auto* generator = std::get_if<Generator>(&kind)) return generator->text;
  return "Error: " + debug_string();
}

}  // namespace quorvel
