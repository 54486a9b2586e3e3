// The reply of a catalogue request as the workspace sees it: a mailbox
// failure becomes Communication, a catalogue error Database.
//
//   db::AddReference message(id, location);               // named: see actor.h
//   auto sending = db.send(std::move(message));
//   Result<db::AddedReference> added = db_reply(co_await std::move(sending));
#pragma once

#include <expected>
#include <utility>

#include "actor/errors.h"
#include "quorvel/db/error.h"
#include "quorvel/workspace/error.h"

namespace quorvel::workspace {

template <typename T>
Result<T> db_reply(std::expected<db::Result<T>, actor::MailboxError>&& reply) {
  if (!reply) return std::unexpected(WorkspaceError(reply.error()));
  if (!*reply) return std::unexpected(WorkspaceError(std::move(reply->error())));
  return std::move(**reply);
}

}  // namespace quorvel::workspace
