/*
 * Maps each runtime error value to a fixed readable text and a short debug name.
 */
#include "actor/errors.h"

namespace actor {

std::string_view to_string(MailboxError) noexcept { return "Mailbox has closed"; }
std::string_view debug_string(MailboxError) noexcept { return "Closed"; }
std::string_view to_string(TaskError) noexcept { return "background task failed"; }
std::string_view debug_string(TaskError) noexcept { return "Failed"; }

}  // namespace actor
