// The two error values of the actor runtime.
//
// MailboxError: a message could not be delivered, or its reply cannot come,
// because the receiving actor has stopped (its mailbox has closed). A request
// whose reply was dropped unanswered (the actor stopped while the request was
// queued or being handled) gives the same error.
//
// TaskError: a task on the blocking pool did not run to its end (it threw, or
// the runtime shut down before it ran).
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace actor {

enum class MailboxError : std::uint8_t { Closed };

enum class TaskError : std::uint8_t { Failed };

// "Mailbox has closed".
std::string_view to_string(MailboxError error) noexcept;
// "Closed".
std::string_view debug_string(MailboxError error) noexcept;
// "background task failed".
std::string_view to_string(TaskError error) noexcept;
// "Failed".
std::string_view debug_string(TaskError error) noexcept;

}  // namespace actor

template <>
struct fmt::formatter<actor::MailboxError> : fmt::formatter<std::string_view> {
  auto format(actor::MailboxError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(actor::to_string(e), ctx);
  }
};

template <>
struct fmt::formatter<actor::TaskError> : fmt::formatter<std::string_view> {
  auto format(actor::TaskError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(actor::to_string(e), ctx);
  }
};
