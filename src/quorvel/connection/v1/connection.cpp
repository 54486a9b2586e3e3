#include "quorvel/connection/v1/connection.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/registry.h"
#include "helper-common/packet.h"
#include "proto/quorvel.h"
#include "quorvel/connection/v1/connection_error.h"
#include "quorvel/connection/v1/handler.h"
#include "quorvel/connection/v1/listing_reply.h"
#include "quorvel/connection/v1/request_error.h"
#include "quorvel/workspace/factory.h"
#include "zqlog/log.h"

namespace quorvel::connection::v1 {

namespace {

constexpr std::string_view kTarget = "quorvel::connection::v1::connection";

using workspace::Notification;
using workspace::Subscription;
using workspace::Workspace;
using WorkspaceAddress = actor::Address<Workspace>;

// A listing, its entries encoded by the workspace.
struct EncodedListing {
  ListingArm arm;
  zq::wire::Bytes entries;
};
// What a request is answered with: a response, or a listing.
using Answer = std::variant<proto::Response, EncodedListing>;
using Outcome = std::expected<Answer, RequestError>;

Outcome from_handler(handler::Outcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Answer(std::move(*outcome));
}

// One decoded request: the header's id and the request, if the envelope
// carries one.
struct RequestInput {
  std::string id;
  proto::RequestEnvelope::Request request;
};

std::expected<RequestInput, ConnectionError> decode_input(std::span<const std::uint8_t> bytes) {
  std::expected<proto::ClientMessage, zq::wire::DecodeError> message = proto::decode_client_message(bytes);
  if (!message) return std::unexpected(ConnectionError{ConnectionError::Decode{std::move(message.error())}});
  if (!message->payload) return std::unexpected(ConnectionError{ConnectionError::PayloadEmpty{}});
  if (!message->payload->header) return std::unexpected(ConnectionError{ConnectionError::HeaderEmpty{}});
  return RequestInput{std::move(message->payload->header->id), std::move(message->payload->request)};
}

RequestError invalid(std::string text) { return RequestError{RequestError::InvalidRequest{std::move(text)}}; }

RequestError workspace_error(workspace::WorkspaceError error) {
  return RequestError{RequestError::Workspace{std::move(error)}};
}

// The reply to the request with header `id`: its response, or the error
// reply of its failure.
proto::ServerMessage reply_message(std::string id, std::expected<proto::Response, RequestError> outcome) {
  proto::ResponseEnvelope envelope;
  envelope.header = proto::Header{std::move(id)};
  if (outcome) {
    envelope.result = std::move(*outcome);
  } else {
    envelope.result = error_reply(std::move(outcome.error()));
  }
  proto::ServerMessage message;
  message.payload = std::move(envelope);
  return message;
}

void log_oversize(const std::string& id, std::size_t byte_count) {
  ZQ_ERROR(kTarget, "Reply is too large for a packet; answering with an error instead.", {"id", id},
           {"byte_count", byte_count});
}

// One reply, encoded (into `into`, whose room is reused). A reply whose
// packet would pass the frame limit is never written (a host reading it
// would lose its place in the stream for good): it is replaced by error 500.
// Listings never come here too large: they are refused before they are built
// (refuse_listing). An error reply that still does not fit (a header id of
// nearly the limit, which every reply echoes) is handed on as it is: the
// Writer refuses it and ends the connection, with an ERROR of its own.
zq::wire::Bytes encode_reply(std::string id, Outcome outcome, zq::wire::Bytes into = {}) {
  if (outcome) {
    if (auto* listing = std::get_if<EncodedListing>(&*outcome))
      return encode_listing_reply(id, listing->arm, listing->entries);
  }
  std::optional<std::size_t> oversize;
  if (!outcome) {
    if (const auto* refused = std::get_if<RequestError::Oversize>(&outcome.error().kind))
      oversize = refused->encoded_size;
  }
  std::expected<proto::Response, RequestError> response =
      outcome ? std::expected<proto::Response, RequestError>(std::get<proto::Response>(std::move(*outcome)))
              : std::unexpected(std::move(outcome.error()));
  proto::ServerMessage reply = reply_message(std::move(id), std::move(response));
  zq::wire::Bytes bytes = std::move(into);
  bytes.clear();
  proto::encode_server_message(reply, bytes);
  auto& envelope = std::get<proto::ResponseEnvelope>(reply.payload);
  if (bytes.size() > helper_common::kMaxPacketSize && !oversize) {
    oversize = bytes.size();
    envelope.result = oversize_reply(bytes.size());
    bytes.clear();
    proto::encode_server_message(reply, bytes);
  }
  if (oversize && bytes.size() <= helper_common::kMaxPacketSize)
    log_oversize(envelope.header ? envelope.header->id : std::string(), *oversize);
  return bytes;
}

// The failure of a listing too large for one packet, answered with 500 (and
// logged as every reply that is too large, when its reply is encoded).
RequestError refuse_listing(const std::string& id, std::size_t entries_bytes) {
  return RequestError{RequestError::Oversize{listing_reply_size(id, entries_bytes)}};
}

// What the write of a reply gives the request.
std::expected<void, ConnectionError> reply_sent(writer::Writer::Result sent) {
  if (!sent) return std::unexpected(ConnectionError::written(std::move(sent.error())));
  return {};
}

// Writes one encoded reply and waits until it has been written.
asio::awaitable<std::expected<void, ConnectionError>> send_response(writer::Writer& writer,
                                                                    zq::wire::Bytes bytes) {
  writer::Writer::Written written = writer.write(std::move(bytes));
  if (written.ready()) co_return reply_sent(written.outcome());
  auto waiting = writer.written(std::move(written));
  writer::Writer::Result sent = co_await std::move(waiting);
  co_return reply_sent(std::move(sent));
}

void log_notification_error(writer::Writer::Result sent) {
  if (!sent)
    ZQ_ERROR(kTarget, "Error sending notification.",
             {"err", ConnectionError::written(std::move(sent.error())).to_string()});
}

// Hands one notification to the Writer; its failure is logged when the write
// ends.
void send_notification(writer::Writer& writer, Notification notification) {
  proto::ServerMessage message;
  message.payload = proto::Notification{std::move(notification.state)};
  zq::wire::Bytes bytes = writer.buffer();
  proto::encode_server_message(message, bytes);
  if (bytes.size() > helper_common::kMaxPacketSize) {
    ZQ_ERROR(kTarget, "Notification is too large for a packet; dropped.", {"byte_count", bytes.size()});
    return;
  }
  writer.post(std::move(bytes), log_notification_error);
}

// Every folder is opened through the process's WorkspaceFactory.
asio::awaitable<workspace::Result<WorkspaceAddress>> open_folder(std::string folder) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  actor::Address<workspace::WorkspaceFactory> factory = actor::lookup<workspace::WorkspaceFactory>(executor);
  std::filesystem::path path(std::move(folder));
  auto opening = workspace::open_workspace(std::move(factory), std::move(path));
  co_return co_await std::move(opening);
}

// A subscription change: whether it changed anything, or nothing when the
// workspace's mailbox has closed.
asio::awaitable<std::optional<bool>> change_subscription(const WorkspaceAddress& workspace, Subscription::Kind kind,
                                                         const actor::Recipient<Notification>& recipient) {
  Subscription message(kind, recipient);
  auto sending = workspace.send(std::move(message));  // named: see docs/coroutines.md
  actor::Result<bool> done = co_await std::move(sending);
  co_return done ? std::optional<bool>(*done) : std::nullopt;
}

// The workspace's listing as the answer to a request with header `id`: its
// encoded entries, or, when the reply would not fit one packet, the refusal
// (decided before the listing is built).
asio::awaitable<Outcome> list(const WorkspaceAddress& workspace, const std::string& id, ListingArm arm) {
  auto listing = Workspace::get_reference_states(workspace, max_listing_entries(id, helper_common::kMaxPacketSize));
  workspace::GetReferenceStates::Reply listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(workspace_error(std::move(listed.error())));
  if (!listed->entries) co_return std::unexpected(refuse_listing(id, listed->entries_bytes));
  co_return Answer(EncodedListing{arm, std::move(*listed->entries)});
}

// ---- without workspace ----

// The result of the first request: the opened workspace after a successful
// Start, nothing after an error reply.
using Initialized = std::expected<std::optional<WorkspaceAddress>, ConnectionError>;

asio::awaitable<Outcome> start(proto::Start request, const std::string& id,
                               actor::Recipient<Notification> recipient, std::optional<WorkspaceAddress>& opened) {
  auto opening = open_folder(std::move(request.show_directory));
  workspace::Result<WorkspaceAddress> workspace = co_await std::move(opening);
  if (!workspace) co_return std::unexpected(workspace_error(std::move(workspace.error())));
  // Subscribed before the listing, so that no change falls between the two.
  const std::optional<bool> subscribed =
      co_await change_subscription(*workspace, Subscription::Kind::Subscribe, recipient);
  if (!subscribed) co_return std::unexpected(RequestError{RequestError::Mailbox{actor::MailboxError::Closed}});
  auto listing = list(*workspace, id, ListingArm::Start);
  Outcome listed = co_await std::move(listing);
  if (!listed) {
    // A failed listing keeps the subscription: the workspace's notifications
    // still reach the host. Only a reply too large for a packet undoes it:
    // that Start is refused before anything is listed.
    const bool oversize = std::holds_alternative<RequestError::Oversize>(listed.error().kind);
    if (oversize && *subscribed) co_await change_subscription(*workspace, Subscription::Kind::Unsubscribe, recipient);
    co_return listed;
  }
  opened = std::move(*workspace);
  co_return listed;
}

asio::awaitable<Initialized> initialize(std::expected<RequestInput, ConnectionError> input,
                                        writer::Writer& writer, actor::Recipient<Notification> recipient) {
  if (!input) co_return std::unexpected(std::move(input.error()));
  std::optional<WorkspaceAddress> opened;
  Outcome outcome;
  if (auto* request = std::get_if<proto::Start>(&input->request)) {
    auto starting = start(std::move(*request), input->id, std::move(recipient), opened);
    outcome = co_await std::move(starting);
  } else if (std::holds_alternative<std::monostate>(input->request)) {
    outcome = std::unexpected(RequestError{RequestError::EmptyRequest{}});
  } else {
    outcome = std::unexpected(invalid("First request must be SelectShowDirectory"));
  }
  auto sending = send_response(writer, encode_reply(std::move(input->id), std::move(outcome), writer.buffer()));
  std::expected<void, ConnectionError> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(opened);
}

// ---- with workspace ----

struct Handled {
  zq::wire::Bytes reply;
  std::optional<WorkspaceAddress> new_workspace;  // the update of a ChangeShowDirectory
};
using HandleResult = std::expected<Handled, ConnectionError>;

// The states of the folder's workspace, with the connection moved over to
// it: subscribed to the new workspace before its states are read, then
// unsubscribed from the previous one. The folder of the current workspace
// keeps its one subscription. A change that fails undoes only the
// subscription it made.
asio::awaitable<std::expected<Outcome, ConnectionError>> change_show_directory(
    zq::data::ChangeShowDirectory request, const std::string& id, WorkspaceAddress current,
    actor::Recipient<Notification> recipient, std::optional<WorkspaceAddress>& moved_to) {
  auto opening = open_folder(std::move(request.path));
  workspace::Result<WorkspaceAddress> next = co_await std::move(opening);
  if (!next) co_return Outcome(std::unexpected(workspace_error(std::move(next.error()))));
  const bool same = *next == current;
  bool subscribed = false;
  if (!same) {
    const std::optional<bool> changed = co_await change_subscription(*next, Subscription::Kind::Subscribe, recipient);
    if (!changed) co_return std::unexpected(ConnectionError{ConnectionError::Mailbox{actor::MailboxError::Closed}});
    subscribed = *changed;
  }
  auto listing = list(*next, id, ListingArm::ChangeShowDirectory);
  Outcome listed = co_await std::move(listing);
  if (!listed) {
    // The connection stays with the previous workspace alone.
    if (subscribed) co_await change_subscription(*next, Subscription::Kind::Unsubscribe, recipient);
    co_return listed;
  }
  // A previous workspace whose mailbox has closed holds no subscription any more.
  if (!same) co_await change_subscription(current, Subscription::Kind::Unsubscribe, recipient);
  moved_to = std::move(*next);
  co_return listed;
}

// The outcome of a request that awaits nothing: an envelope without a
// request, a second Start, a Ping. Nothing for the requests that go to the
// workspace.
std::optional<Outcome> outcome_at_once(const proto::RequestEnvelope::Request& request) {
  switch (request.index()) {
    case 0:
      return Outcome(std::unexpected(RequestError{RequestError::EmptyRequest{}}));
    case 1:
      return Outcome(std::unexpected(invalid("Start can't be called second time")));
    case 8:
      return from_handler(handler::ping(std::get<8>(request)));
    default:
      return std::nullopt;
  }
}

// The reply to a request, encoded into `into`; an error outcome is logged
// first (a listing too large was logged as such already).
Handled request_handled(std::string id, Outcome outcome, std::optional<WorkspaceAddress> new_workspace,
                        zq::wire::Bytes into) {
  if (!outcome && !std::holds_alternative<RequestError::Oversize>(outcome.error().kind))
    ZQ_ERROR(kTarget, "Request ended up with an error. It will be sent to the client.", {"id", id},
             {"error", outcome.error().to_string()});
  return Handled{encode_reply(std::move(id), std::move(outcome), std::move(into)), std::move(new_workspace)};
}

// handle_request for the packets that await nothing: a frame error, and the
// requests of outcome_at_once, their replies encoded into a buffer of
// `buffers` when there is one. Nothing for the others.
std::optional<HandleResult> handled_at_once(std::expected<RequestInput, ConnectionError>& input,
                                            writer::Writer* buffers) {
  if (!input) return HandleResult(std::unexpected(std::move(input.error())));
  std::optional<Outcome> outcome = outcome_at_once(input->request);
  if (!outcome) return std::nullopt;
  zq::wire::Bytes into = buffers ? buffers->buffer() : zq::wire::Bytes();
  return HandleResult(request_handled(std::move(input->id), std::move(*outcome), std::nullopt, std::move(into)));
}

asio::awaitable<HandleResult> handle_request(std::expected<RequestInput, ConnectionError> input,
                                             WorkspaceAddress current, actor::Recipient<Notification> recipient) {
  if (std::optional<HandleResult> done = handled_at_once(input, nullptr)) co_return std::move(*done);
  std::optional<WorkspaceAddress> new_workspace;
  Outcome outcome;
  auto& request = input->request;
  switch (request.index()) {
    case 2: {
      auto changing = change_show_directory(std::move(std::get<2>(request)), input->id, std::move(current),
                                            std::move(recipient), new_workspace);
      std::expected<Outcome, ConnectionError> changed = co_await std::move(changing);
      if (!changed) co_return std::unexpected(std::move(changed.error()));
      outcome = std::move(*changed);
      break;
    }
    case 3: {
      auto handling = handler::add_media_reference(std::move(current), std::move(std::get<3>(request)));
      outcome = from_handler(co_await std::move(handling));
      break;
    }
    case 4: {
      auto handling = handler::duplicate_media_reference(std::move(current), std::move(std::get<4>(request)));
      outcome = from_handler(co_await std::move(handling));
      break;
    }
    case 5: {
      auto handling = handler::apply_transformation(std::move(current), std::move(std::get<5>(request)));
      outcome = from_handler(co_await std::move(handling));
      break;
    }
    case 6: {
      auto handling = handler::remove_media_references(std::move(current), std::move(std::get<6>(request)));
      outcome = from_handler(co_await std::move(handling));
      break;
    }
    default: {
      auto handling = handler::trigger_media_reference(std::move(current), std::move(std::get<7>(request)));
      outcome = from_handler(co_await std::move(handling));
      break;
    }
  }
  co_return request_handled(std::move(input->id), std::move(outcome), std::move(new_workspace), zq::wire::Bytes());
}

void log_failure(const ConnectionError& error) {
  ZQ_ERROR(kTarget, "Error processing request.", {"err", error.to_string()});
}

void on_request_done(const std::expected<void, ConnectionError>& done) {
  if (!done) log_failure(done.error());
}

}  // namespace

// What the actor shares with its read loop: the two halves of the socket,
// the connection's state, and the notifications held back while a packet is
// being handled. Both run on the connection's event-loop thread: the actor's
// handlers run between the read loop's awaits.
struct ConnectionState {
  ConnectionState(Socket read_half, std::shared_ptr<writer::Writer> writer_)
      : reader(std::move(read_half)), writer(std::move(writer_)) {}

  Socket reader;
  helper_common::PacketReader packets;
  std::shared_ptr<writer::Writer> writer;
  std::optional<WorkspaceAddress> workspace;
  bool handling = false;           // a packet is being handled
  std::vector<Notification> held;  // notifications that came meanwhile
};

namespace {

// After initialize: the connection's workspace once a Start has succeeded.
void on_initialized(ConnectionState& state, Initialized result) {
  if (!result) {
    log_failure(result.error());
  } else if (*result) {
    state.workspace = std::move(**result);
  } else {
    ZQ_INFO(kTarget, "Connecttion initialization attempt failed, error sent to client");
  }
}

// One packet of a connection with a workspace, handled to the end: the
// request's work, the update of a ChangeShowDirectory applied before its
// reply is written, the reply written and a failure logged.
asio::awaitable<void> handle_with_workspace(ConnectionState& state, std::expected<RequestInput, ConnectionError> input,
                                            const actor::Recipient<Notification>& recipient) {
  auto handling = handle_request(std::move(input), *state.workspace, recipient);
  HandleResult result = co_await std::move(handling);
  if (!result) co_return on_request_done(std::unexpected(std::move(result.error())));
  if (result->new_workspace) state.workspace = std::move(*result->new_workspace);
  auto sending = send_response(*state.writer, std::move(result->reply));
  on_request_done(co_await std::move(sending));
}

// The same for a request answered at once (handled_at_once), without a
// coroutine of its own: the reply handed to the Writer and, when the socket
// took it, the step done. What is left to await when the reply has to wait.
std::optional<writer::Writer::Written> reply_at_once(ConnectionState& state, HandleResult result) {
  if (!result) {
    on_request_done(std::unexpected(std::move(result.error())));
    return std::nullopt;
  }
  writer::Writer::Written written = state.writer->write(std::move(result->reply));
  if (!written.ready()) return written;
  on_request_done(reply_sent(written.outcome()));
  return std::nullopt;
}

// After a packet: the notifications that came while it was handled go out,
// behind its reply, in the order in which they came.
void let_held_go(ConnectionState& state) {
  state.handling = false;
  if (state.held.empty()) return;
  std::vector<Notification> held = std::move(state.held);
  state.held.clear();
  for (Notification& notification : held) send_notification(*state.writer, std::move(notification));
}

// Ends reading at the first failure of the stream.
void finish_reading(ConnectionState& state, const helper_common::IoError& error) {
  ZQ_INFO(kTarget, "Connection closed due to error.", {"err", error.to_string()});
  std::error_code ignored;
  state.reader.close(ignored);
  ZQ_DEBUG(kTarget, "Finished handling connection v1");
}

// The read loop: reads what the socket holds and handles the packets one at
// a time, in order; a packet is taken only when the one before has been
// answered and the connection's mailbox has been emptied. Notifications held
// back meanwhile go out after each reply.
asio::awaitable<void> serve(std::shared_ptr<ConnectionState> state, actor::WeakAddress<Connection> self) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    std::expected<std::optional<std::span<const std::uint8_t>>, helper_common::IoError> packet =
        state->packets.take();
    if (!packet) co_return finish_reading(*state, packet.error());
    if (*packet) {
      ZQ_TRACE(kTarget, "Connection v1 received bytes", {"byte_count", (*packet)->size()});
      state->handling = true;
      std::expected<RequestInput, ConnectionError> input = decode_input(**packet);
      std::optional<HandleResult> at_once;
      if (state->workspace) at_once = handled_at_once(input, state->writer.get());
      if (at_once) {
        if (std::optional<writer::Writer::Written> waiting = reply_at_once(*state, std::move(*at_once))) {
          auto writing = state->writer->written(std::move(*waiting));
          writer::Writer::Result sent = co_await std::move(writing);
          on_request_done(reply_sent(std::move(sent)));
        }
      } else {
        // The connection's own address goes with the requests that may
        // subscribe it somewhere.
        std::optional<actor::Address<Connection>> me = self.upgrade();
        if (!me) co_return;  // the connection has stopped
        const actor::Recipient<Notification> recipient(*me);
        if (!state->workspace) {
          auto initializing = initialize(std::move(input), *state->writer, recipient);
          Initialized initialized = co_await std::move(initializing);
          on_initialized(*state, std::move(initialized));
        } else {
          auto handling = handle_with_workspace(*state, std::move(input), recipient);
          co_await std::move(handling);
        }
      }
      // The mailbox before the next packet: what came while this packet was
      // handled goes out behind its reply and ahead of the next one's. A
      // posted notification waits there until the actor's loop takes it,
      // which it does when this loop lets it run.
      while (self.has_waiting_messages()) co_await asio::post(executor, asio::use_awaitable);
      let_held_go(*state);
      continue;
    }
    // A read that finds the socket empty waits for it, and the other
    // connections of the loop get their turn meanwhile.
    const std::span<std::uint8_t> room = state->packets.room();
    std::error_code ec;
    const std::size_t got = co_await state->reader.async_receive(asio::buffer(room.data(), room.size()),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::eof) co_return finish_reading(*state, state->packets.ended());
    if (ec) co_return finish_reading(*state, helper_common::io_error_from(ec));
    state->packets.received(got);
  }
}

}  // namespace

Connection::Connection(Socket read_half, std::shared_ptr<writer::Writer> writer)
    : state_(std::make_shared<ConnectionState>(std::move(read_half), std::move(writer))) {}

Connection::~Connection() = default;

void Connection::started() {
  ZQ_INFO(kTarget, "Started serving connection");
  ZQ_DEBUG(kTarget, "Started handling connection v1");
  spawn(serve(state_, weak_self()));
}

void Connection::stopped() { ZQ_INFO(kTarget, "Stopped serving connection"); }

void Connection::handle(workspace::Notification notification) {
  if (state_->handling) {
    state_->held.push_back(std::move(notification));
    return;
  }
  send_notification(*state_->writer, std::move(notification));
}

actor::Address<Connection> start_connection(const asio::any_io_executor& executor, Socket read_half,
                                            Socket write_half) {
  std::shared_ptr<writer::Writer> writer = writer::Writer::start(std::move(write_half));
  return actor::start<Connection>(executor, std::move(read_half), std::move(writer));
}

}  // namespace quorvel::connection::v1
