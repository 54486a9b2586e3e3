#include "quorvel/connection/v1/connection.h"

#include <string>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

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

std::expected<RequestInput, ConnectionError> decode_input(const std::vector<std::uint8_t>& bytes) {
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

// One reply, encoded. A reply whose packet would pass the frame limit is
// never written (a host reading it would lose its place in the stream for
// good): it is replaced by error 500. Listings never come here too large:
// they are refused before they are built (refuse_listing).
zq::wire::Bytes encode_reply(std::string id, Outcome outcome) {
  if (outcome) {
    if (auto* listing = std::get_if<EncodedListing>(&*outcome))
      return encode_listing_reply(id, listing->arm, listing->entries);
  }
  std::expected<proto::Response, RequestError> response =
      outcome ? std::expected<proto::Response, RequestError>(std::get<proto::Response>(std::move(*outcome)))
              : std::unexpected(std::move(outcome.error()));
  proto::ServerMessage reply = reply_message(std::move(id), std::move(response));
  zq::wire::Bytes bytes = proto::encode_server_message(reply);
  if (bytes.size() <= helper_common::kMaxPacketSize) return bytes;
  auto& envelope = std::get<proto::ResponseEnvelope>(reply.payload);
  ZQ_ERROR(kTarget, "Reply is too large for a packet; answering with an error instead.",
           {"id", envelope.header ? envelope.header->id : std::string()}, {"byte_count", bytes.size()});
  envelope.result = oversize_reply(bytes.size());
  return proto::encode_server_message(reply);
}

// The failure of a listing too large for one packet: logged as every reply
// that is too large, and answered with 500.
RequestError refuse_listing(const std::string& id, std::size_t entries_bytes) {
  const std::size_t size = listing_reply_size(id, entries_bytes);
  ZQ_ERROR(kTarget, "Reply is too large for a packet; answering with an error instead.", {"id", id},
           {"byte_count", size});
  return RequestError{RequestError::Oversize{size}};
}

// Writes one encoded reply and waits until it has been written.
asio::awaitable<std::expected<void, ConnectionError>> send_response(writer::WriterHandle writer,
                                                                    zq::wire::Bytes bytes) {
  auto writing = writer.write(std::move(bytes));
  std::expected<void, writer::WriteError> sent = co_await std::move(writing);
  if (!sent) co_return std::unexpected(ConnectionError::from(sent.error()));
  co_return std::expected<void, ConnectionError>{};
}

asio::awaitable<void> send_notification(zq::wire::Bytes bytes, writer::WriterHandle writer) {
  auto writing = writer.write(std::move(bytes));
  std::expected<void, writer::WriteError> sent = co_await std::move(writing);
  if (!sent) ZQ_ERROR(kTarget, "Error sending notification.", {"err", ConnectionError::from(sent.error()).to_string()});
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
    // The Start failed and changes nothing: the connection is not left
    // subscribed to a show it was refused.
    if (*subscribed) co_await change_subscription(*workspace, Subscription::Kind::Unsubscribe, recipient);
    co_return listed;
  }
  opened = std::move(*workspace);
  co_return listed;
}

asio::awaitable<Initialized> initialize(std::expected<RequestInput, ConnectionError> input,
                                        writer::WriterHandle writer, actor::Recipient<Notification> recipient) {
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
  auto sending = send_response(std::move(writer), encode_reply(std::move(input->id), std::move(outcome)));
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

asio::awaitable<HandleResult> handle_request(std::expected<RequestInput, ConnectionError> input,
                                             WorkspaceAddress current, actor::Recipient<Notification> recipient) {
  if (!input) co_return std::unexpected(std::move(input.error()));
  Handled handled;
  Outcome outcome;
  auto& request = input->request;
  switch (request.index()) {
    case 0:
      outcome = std::unexpected(RequestError{RequestError::EmptyRequest{}});
      break;
    case 1:
      outcome = std::unexpected(invalid("Start can't be called second time"));
      break;
    case 2: {
      auto changing = change_show_directory(std::move(std::get<2>(request)), input->id, std::move(current),
                                            std::move(recipient), handled.new_workspace);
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
    case 7: {
      auto handling = handler::trigger_media_reference(std::move(current), std::move(std::get<7>(request)));
      outcome = from_handler(co_await std::move(handling));
      break;
    }
    default:
      outcome = from_handler(handler::ping(std::get<8>(request)));
      break;
  }
  // A listing too large was logged as such already.
  if (!outcome && !std::holds_alternative<RequestError::Oversize>(outcome.error().kind))
    ZQ_ERROR(kTarget, "Request ended up with an error. It will be sent to the client.", {"id", input->id},
             {"error", outcome.error().to_string()});
  handled.reply = encode_reply(std::move(input->id), std::move(outcome));
  co_return std::move(handled);
}

void log_failure(const ConnectionError& error) {
  ZQ_ERROR(kTarget, "Error processing request.", {"err", error.to_string()});
}

asio::awaitable<PacketRead> read_packet_from(std::shared_ptr<Socket> socket) {
  std::expected<std::vector<std::uint8_t>, helper_common::IoError> packet =
      co_await helper_common::read_packet(*socket);
  PacketRead read{std::move(packet)};
  co_return read;
}

}  // namespace

Connection::Connection(std::shared_ptr<Socket> read_half, writer::WriterHandle writer)
    : reader_(std::move(read_half)), writer_(std::move(writer)) {}

Connection::~Connection() = default;

void Connection::started() {
  ZQ_INFO(kTarget, "Started serving connection");
  ZQ_DEBUG(kTarget, "Started handling connection v1");
  read_next();
}

void Connection::stopped() { ZQ_INFO(kTarget, "Stopped serving connection"); }

void Connection::read_next() { spawn(read_packet_from(reader_)); }

void Connection::handle(PacketRead read) {
  if (!read.packet) {
    ZQ_INFO(kTarget, "Connection closed due to error.", {"err", read.packet.error().to_string()});
    std::error_code ignored;
    reader_->close(ignored);
    ZQ_DEBUG(kTarget, "Finished handling connection v1");
    return;
  }
  ZQ_TRACE(kTarget, "Connection v1 received bytes", {"byte_count", read.packet->size()});
  // Through the mailbox: notifications that came first are passed on first.
  self().post(IncomingPacket(std::move(*read.packet)));
}

asio::awaitable<void> Connection::handle(IncomingPacket packet) {
  std::expected<RequestInput, ConnectionError> input = decode_input(packet.bytes);
  actor::Recipient<Notification> recipient(self());
  if (!workspace_) {
    auto initializing = initialize(std::move(input), writer_, std::move(recipient));
    Initialized result = co_await std::move(initializing);
    if (!result) {
      log_failure(result.error());
    } else if (*result) {
      workspace_ = std::move(**result);
    } else {
      ZQ_INFO(kTarget, "Connecttion initialization attempt failed, error sent to client");
    }
  } else {
    WorkspaceAddress current = *workspace_;
    auto handling = handle_request(std::move(input), std::move(current), std::move(recipient));
    HandleResult result = co_await std::move(handling);
    std::expected<void, ConnectionError> done;
    if (!result) {
      done = std::unexpected(std::move(result.error()));
    } else {
      if (result->new_workspace) workspace_ = std::move(*result->new_workspace);
      auto sending = send_response(writer_, std::move(result->reply));
      done = co_await std::move(sending);
    }
    if (!done) log_failure(done.error());
  }
  read_next();
}

void Connection::handle(workspace::Notification notification) {
  proto::ServerMessage message;
  message.payload = proto::Notification{std::move(notification.state)};
  zq::wire::Bytes bytes = proto::encode_server_message(message);
  if (bytes.size() > helper_common::kMaxPacketSize) {
    ZQ_ERROR(kTarget, "Notification is too large for a packet; dropped.", {"byte_count", bytes.size()});
    return;
  }
  asio::co_spawn(executor(), send_notification(std::move(bytes), writer_), asio::detached);
}

actor::Address<Connection> start_connection(const asio::any_io_executor& executor, Socket read_half,
                                            Socket write_half) {
  writer::WriterHandle writer = writer::start_writer(executor, std::move(write_half));
  return actor::start<Connection>(executor, std::make_shared<Socket>(std::move(read_half)), std::move(writer));
}

}  // namespace quorvel::connection::v1
