// One conversation of quorvel-cli with the service: connect and shake hands,
// open a show, send requests one at a time and collect the notifications
// that come in between.
//
//   auto session = Session::connect(socket, 60s);        // Failure: not running, refused
//   auto states = session->start("/home/me/Shows/Easter");
//   session->request(zq::data::AddMediaReference{id, "/home/me/clip.mp4"});
//   auto ready = session->wait_for({id}, {Arm::Ready, Arm::Failed});
//
// Every failure is a Failure: a plain sentence for the user and the exit code
// the program ends with.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "host-client/connection.h"
#include "proto/quorvel.h"

namespace quorvel::cli {

// The program's exit codes.
enum ExitCode : int {
  kOk = 0,
  kFailed = 1,     // the service refused a request, or a snapshot failed
  kUsage = 2,      // a bad command line, show folder or file
  kNoService = 3,  // no service listens on the socket
  kUnknown = 4,    // no answer in time: what the service made of a request sent is unknown
};

struct Failure {
  int exit_code = kFailed;
  std::string text;
};

using State = proto::MediaReferenceState;

// The arms of a reference state, in the order of the oneof.
enum class Arm { None, Ready, Failed, Scheduled, Removed };
Arm arm_of(const State& state);

class Session {
 public:
  // `timeout`: how long any one answer may take.
  static std::expected<Session, Failure> connect(const std::filesystem::path& socket,
                                                 std::chrono::milliseconds timeout);

  // Start: opens the show folder; the states of its references.
  std::expected<std::vector<State>, Failure> start(const std::filesystem::path& show);
  // ChangeShowDirectory to the same folder: the current listing.
  std::expected<std::vector<State>, Failure> list(const std::filesystem::path& show);
  // Sends one request and waits for its response; an error reply is a Failure.
  std::expected<proto::Response, Failure> request(proto::RequestEnvelope::Request body);
  // The same, with the response as it came, error replies included. No
  // response within the timeout is a Failure with kUnknown: the request was
  // sent, and the service may have carried it out.
  std::expected<proto::ResponseEnvelope, Failure> exchange(proto::RequestEnvelope::Request body);

  // The next pushed state, waiting up to the deadline (none: until one comes).
  std::expected<State, Failure> next_state(host_client::Clock::time_point deadline = host_client::kNoDeadline);
  // For each reference of `uuids` (lower-case 36 characters), in that order,
  // its first state in one of `arms`; other states are passed over. Gives up
  // when none of the awaited states has come for the session's timeout
  // (kUnknown: the references may still be rendering). `progress`, when
  // given, hears each awaited state as it comes.
  using Progress = std::function<void(const State&)>;
  std::expected<std::vector<State>, Failure> wait_for(const std::vector<std::string>& uuids,
                                                      std::initializer_list<Arm> arms, const Progress& progress = {});
  // States that arrived while a response was awaited, not yet taken.
  std::deque<State>& pending() { return pending_; }

  std::chrono::milliseconds timeout() const { return timeout_; }
  // The timeout in seconds, as the user gave it: "0.2".
  std::string timeout_text() const;
  const std::filesystem::path& socket() const { return socket_; }
  // The version the service answered the handshake with: "1.0.0".
  std::string service_version() const;

 private:
  Session(host_client::Connection connection, std::filesystem::path socket, helper_common::Version version,
          std::chrono::milliseconds timeout)
      : connection_(std::move(connection)), socket_(std::move(socket)), version_(version), timeout_(timeout) {}
  std::expected<proto::ServerMessage, Failure> receive(host_client::Clock::time_point deadline);

  host_client::Connection connection_;
  std::filesystem::path socket_;
  helper_common::Version version_;
  std::chrono::milliseconds timeout_;
  std::deque<State> pending_;
  unsigned next_id_ = 0;
};

}  // namespace quorvel::cli
