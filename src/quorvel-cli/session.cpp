/*
 * Runs one client conversation with the service over a socket connection. connect opens the
 * connection and shakes hands; exchange then sends one tagged request at a time and reads until
 * the matching response. Notifications that carry a state and arrive during an exchange are queued
 * in pending_. next_state hands those out before reading anything new, so wait_for sees states in
 * arrival order. Every error becomes a Failure with an exit code, and a time-out is kUnknown with
 * a sentence saying what was being waited for.
 */
#include "quorvel-cli/session.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "helper-common/try.h"

namespace quorvel::cli {

namespace fs = std::filesystem;
using host_client::Clock;

namespace {

// The protocol version offered in the handshake. The service answers with its own version, which
// is kept for service_version.
constexpr helper_common::Version kHostVersion{1, 0, 0};

Failure failed(std::string text) { return Failure{kFailed, std::move(text)}; }

// A time-out told in the words of what was waited for; other failures as they are.
template <typename Text>
Failure told_if_unknown(Failure failure, Text text) {
  if (failure.exit_code == kUnknown) failure.text = text();
  return failure;
}

// Only Start and ChangeShowDirectory responses carry a listing; any other response yields an empty
// vector. The references are moved out of `response`.
std::vector<State> take_states(proto::Response& response) {
  if (auto* started = std::get_if<proto::StartResponse>(&response.response)) return std::move(started->references);
  if (auto* changed = std::get_if<proto::ChangeShowDirectoryResponse>(&response.response))
    return std::move(changed->references);
  return {};
}

}  // namespace

// Relies on Arm listing its enumerators in the same order as the alternatives of the state
// variant.
Arm arm_of(const State& state) { return static_cast<Arm>(state.state.index()); }

std::expected<Session, Failure> Session::connect(const fs::path& socket, std::chrono::milliseconds timeout) {
  auto connection = host_client::Connection::open(socket);
  if (!connection) {
    // Only the case where nothing listens maps to kNoService; any other open error is kFailed.
    if (connection.error().no_service())
      return std::unexpected(Failure{kNoService, fmt::format("quorvel is not running: nothing listens at {} ({})",
                                                             socket.string(), connection.error().text)});
    return std::unexpected(failed(fmt::format("cannot connect to {}: {}", socket.string(), connection.error().text)));
  }
  // The handshake deadline is absolute: the session timeout counted from now.
  auto answer = connection->handshake(kHostVersion, Clock::now() + timeout);
  if (!answer) return std::unexpected(failed("quorvel did not answer the handshake: " + answer.error()));
  if (!answer->accepted()) return std::unexpected(failed("quorvel refused the handshake: " + answer->to_string()));
  return Session(std::move(*connection), socket, answer->version, timeout);
}

std::expected<proto::ServerMessage, Failure> Session::receive(Clock::time_point deadline) {
  auto message = connection_.receive(deadline);
  if (message) return std::move(*message);
  // A closed connection and a read error are kFailed. Only a time-out is kUnknown, since a request
  // sent may already be in the service's hands.
  if (message.error() == host_client::kClosed) return std::unexpected(failed("quorvel closed the connection"));
  if (message.error() == host_client::kTimedOut)
    return std::unexpected(Failure{kUnknown, fmt::format("nothing came from quorvel within {} s", timeout_text())});
  return std::unexpected(failed("reading from quorvel failed: " + message.error()));
}

// Milliseconds shown as seconds in the shortest form fmt gives: 200 ms reads "0.2".
std::string Session::timeout_text() const { return fmt::format("{}", timeout_.count() / 1000.0); }

std::string Session::service_version() const {
  return fmt::format("{}.{}.{}", version_.major, version_.minor, version_.patch);
}

std::expected<proto::ResponseEnvelope, Failure> Session::exchange(proto::RequestEnvelope::Request body) {
  // The counter is increased before use, so the first request is "cli-1". This id is what ties the
  // response to the request.
  const std::string id = fmt::format("cli-{}", ++next_id_);
  proto::RequestEnvelope envelope;
  envelope.header = proto::Header{id};
  envelope.request = std::move(body);
  proto::ClientMessage message;
  message.payload = std::move(envelope);
  if (!connection_.send(message)) return std::unexpected(failed("quorvel closed the connection"));
  // The deadline is set once, after sending, so notifications read in the meantime do not extend
  // it.
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    ZQ_TRY_ASSIGN(proto::ServerMessage received, helper_common::transform_error(receive(deadline), [&](Failure f) {
                    return told_if_unknown(std::move(f), [&] {
                      return fmt::format(
                          "quorvel has not answered within {} s: the request was sent and its result is unknown",
                          timeout_text());
                    });
                  }));
    if (auto* note = std::get_if<proto::Notification>(&received.payload)) {
      // A state pushed while waiting is kept for next_state rather than dropped; notifications
      // without a state are discarded.
      if (note->state) pending_.push_back(std::move(*note->state));
      continue;
    }
    auto* response = std::get_if<proto::ResponseEnvelope>(&received.payload);
    if (response == nullptr) continue;  // an empty message says nothing
    // Requests go one at a time, so a response without a header, or with another id, is not this
    // request's answer and ends the exchange as a failure.
    if (!response->header || response->header->id != id)
      return std::unexpected(failed("quorvel answered another request than the one sent"));
    return std::move(*response);
  }
}

std::expected<proto::Response, Failure> Session::request(proto::RequestEnvelope::Request body) {
  ZQ_TRY_ASSIGN(proto::ResponseEnvelope response, exchange(std::move(body)));
  // An error reply becomes kFailed with the service's message and code. A result that holds
  // neither arm is a failure as well.
  if (auto* error = std::get_if<proto::Error>(&response.result))
    return std::unexpected(failed(fmt::format("quorvel refused the request: {} (error {})", error->message, error->code)));
  if (auto* answer = std::get_if<proto::Response>(&response.result)) return std::move(*answer);
  return std::unexpected(failed("quorvel answered without a result"));
}

std::expected<std::vector<State>, Failure> Session::start(const fs::path& show) {
  proto::Start start;
  // Start names the client through product_info and sends the show folder as a plain string.
  start.product_info.emplace().product_name = "quorvel-cli";
  start.show_directory = show.string();
  ZQ_TRY_ASSIGN(proto::Response response, request(std::move(start)));
  return take_states(response);
}

std::expected<std::vector<State>, Failure> Session::list(const fs::path& show) {
  // Changing to the folder returns the current listing of its references.
  ZQ_TRY_ASSIGN(proto::Response response, request(zq::data::ChangeShowDirectory{show.string()}));
  return take_states(response);
}

std::expected<State, Failure> Session::next_state(Clock::time_point deadline) {
  // Queued states come first, oldest first, so states pushed during earlier exchanges are seen in
  // the order they arrived.
  if (!pending_.empty()) {
    State state = std::move(pending_.front());
    pending_.pop_front();
    return state;
  }
  for (;;) {
    ZQ_TRY_ASSIGN(proto::ServerMessage received, receive(deadline));
    // Anything that is not a notification with a state is passed over, and reading goes on until
    // the deadline.
    if (auto* note = std::get_if<proto::Notification>(&received.payload); note && note->state)
      return std::move(*note->state);
  }
}

std::expected<std::vector<State>, Failure> Session::wait_for(const std::vector<std::string>& uuids,
                                                             std::initializer_list<Arm> arms, const Progress& progress) {
  // Each awaited uuid maps to nullopt until its first state in `arms` arrives. Duplicate uuids
  // share one entry, so `missing` counts distinct uuids.
  std::map<std::string, std::optional<State>> found;
  for (const std::string& uuid : uuids) found.emplace(uuid, std::nullopt);
  std::size_t missing = found.size();
  auto deadline = Clock::now() + timeout_;
  while (missing > 0) {
    ZQ_TRY_ASSIGN(State state, helper_common::transform_error(next_state(deadline), [&](Failure f) {
                    return told_if_unknown(std::move(f), [&] {
                      return fmt::format(
                          "quorvel accepted the request, but for {} of {} references no state came within {} s: "
                          "their snapshots may still be rendering (ls lists their states)",
                          missing, uuids.size(), timeout_text());
                    });
                  }));
    auto wanted = found.find(state.uuid);
    // Skips states of other references, further states of a reference already found, and states in
    // other arms. With arms {Ready, Failed}, a scheduled state is passed over and the later ready
    // state of the same reference is taken.
    if (wanted == found.end() || wanted->second || std::ranges::find(arms, arm_of(state)) == arms.end()) continue;
    if (progress) progress(state);
    wanted->second = std::move(state);
    --missing;
    // The deadline restarts after each awaited state, so the timeout bounds the gap between two of
    // them, not the whole wait.
    deadline = Clock::now() + timeout_;
  }
  std::vector<State> states;
  states.reserve(uuids.size());
  // Every entry is filled once `missing` reaches zero, so the lookup finds a state for each uuid.
  // A duplicated uuid yields its state twice, and an empty `uuids` returns at once without reading
  // anything.
  for (const std::string& uuid : uuids) states.push_back(*found.at(uuid));
  return states;
}

}  // namespace quorvel::cli
