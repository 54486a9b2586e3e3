// End to end: the built quorvel with the built plaxen beside it, driven by a
// host of our own over the real socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "helper-common/packet.h"

#include "quorvel/testing/host_client.h"
#include "quorvel/testing/service_process.h"
#include "vxapi/media_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
namespace zd = zq::data;

constexpr const char* kRef = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherRef = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Each test gets its own service process started from the built binaries, so tests share no
// socket, catalogue or log.
class E2eTest : public ::testing::Test {
 protected:
  E2eTest() : service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH) {}

  // A service that fails to start prints its standard error, so the cause shows in the test
  // output.
  void SetUp() override { ASSERT_TRUE(service.start()) << service.stderr_text(); }

  // The default handshake must be answered as served; `value_or` turns a missing answer into a
  // failed comparison instead of a crash.
  HostClient handshaken() {
    HostClient host = service.connect();
    EXPECT_EQ(host.handshake().value_or("?"), "mmvac 1.0.0");
    return host;
  }

  // Sends one request and gives its response.
  static q::ResponseEnvelope ask(HostClient& host, const std::string& id, q::RequestEnvelope::Request body) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; an empty envelope is returned when no reply came, so the caller's own checks fail.
    EXPECT_TRUE(host.send(request(id, std::move(body))));
    auto reply = host.response();
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    EXPECT_TRUE(reply->header.has_value());
    // The reply must echo the request's id, which is how the tests match replies to requests.
    if (reply->header) {
      EXPECT_EQ(reply->header->id, id);
    }
    return std::move(*reply);
  }

  // Only the start of the message is compared, so tails holding paths or operating-system text do
  // not matter; the code must match exactly.
  static void expect_error(const q::ResponseEnvelope& reply, int code, const std::string& message_start) {
    auto error = error_of(reply);
    ASSERT_TRUE(error) << "expected error " << code;
    EXPECT_EQ(error->code, code) << error->message;
    EXPECT_TRUE(error->message.starts_with(message_start)) << error->message;
  }

  // One frame of a solid 64x48 colour; StartAddTransformRemove checks exactly these dimensions in
  // the snapshot metadata.
  fs::path make_jpeg(const std::string& name) {
    const fs::path out = service.root() / name;
    EXPECT_TRUE(vxtest::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", out.string()}));
    return out;
  }

  static zd::Ping ping(int id) { return zd::Ping{id}; }
  static q::Start start_of(const fs::path& show) {
    q::Start start;
    start.show_directory = show.string();
    return start;
  }
  static zd::AddMediaReference add_of(const std::string& uuid, const fs::path& file) {
    return zd::AddMediaReference{uuid, file.string()};
  }

  ServiceProcess service;
};

// State predicates used by every `notification_where` wait below.
bool is_ready(const q::MediaReferenceState& s) { return std::holds_alternative<q::SnapshotReady>(s.state); }
bool is_removed(const q::MediaReferenceState& s) { return std::holds_alternative<q::ReferenceRemoved>(s.state); }

// ---- command line ----

TEST(CommandLineTest, HelpVersionAndABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // contained in standard output
    bool error_text;  // standard error holds the parser's message
  };
  // Help and version exit with 0; an unknown flag or a stray argument exits with 2 and leaves text
  // on standard error.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Quorvel", false},        {{"-h"}, 0, "--version", false},
      {{"--version"}, 0, "quorvel 0.1.0", false}, {{"-V"}, 0, "quorvel 0.1.0", false},
      {{"--bogus"}, 2, "", true},               {{"extra"}, 2, "", true},
  };
  for (const Case& c : cases) {
    // A fresh process per case, since each case is expected to end the process by itself.
    ServiceProcess service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH);
    ASSERT_TRUE(service.start(c.args, false));
    EXPECT_EQ(service.wait_exit(), c.code) << c.args[0];
    EXPECT_NE(service.stdout_text().find(c.out), std::string::npos) << c.args[0] << ": " << service.stdout_text();
    EXPECT_EQ(!service.stderr_text().empty(), c.error_text) << c.args[0] << ": " << service.stderr_text();
    // No socket left behind shows the process ended before it started serving.
    EXPECT_FALSE(fs::exists(service.socket_path())) << c.args[0];
    if (c.args[0] == "--help") {
      EXPECT_TRUE(service.stdout_text().starts_with("Quorvel\nUsage: quorvel")) << service.stdout_text();
      // The help names this environment's socket and log folder and what steers the service.
      for (const std::string& named : {service.socket_path().string(),
                                       (service.root() / "data" / "Corvane" / "Lumaris" / "Logs").string(),
                                       std::string("ZQ_LOG"), std::string("NO_COLOR")})
        EXPECT_NE(service.stdout_text().find(named), std::string::npos) << named;
    }
  }
}

// ---- handshake ----

TEST_F(E2eTest, AnswersToEachHelloAndWhatFollows) {
  struct Case {
    std::uint8_t major, minor, patch;
    std::string answer;
    bool served;
  };
  // Hellos of version 1.0 are served whatever the patch number; any other major or minor version
  // gets the other answer and a closed connection.
  for (const Case& c : std::vector<Case>{{1, 0, 0, "mmvac 1.0.0", true},
                                         {1, 0, 7, "mmvac 1.0.0", true},
                                         {1, 1, 0, "mmvna 1.0.0", false},
                                         {2, 0, 0, "mmvna 1.0.0", false},
                                         {0, 0, 0, "mmvna 1.0.0", false}}) {
    HostClient host = service.connect();
    EXPECT_EQ(host.handshake(c.major, c.minor, c.patch).value_or("none"), c.answer);
    if (c.served) {
      // A served connection still refuses a Ping with 402 until a show has been chosen.
      expect_error(ask(host, "p", ping(1)), 402, "Invalid request: First request must be SelectShowDirectory");
    } else {
      EXPECT_TRUE(host.closed_by_peer());
    }
  }
  // Standard error is read as it arrives, so the test waits for the log line rather than reading
  // it once.
  EXPECT_TRUE(wait_until([&] { return service.stderr_text().find("New connection accepted.") != std::string::npos; }));
  EXPECT_NE(service.stderr_text().find("version=\"Version { 1.0.0 }\""), std::string::npos);
}

TEST_F(E2eTest, OtherCommandsGetNoAnswerAndAreClosed) {
  // The length is given so that the embedded zero bytes stay in the string; built from a bare C
  // string it would stop at the first of them.
  for (const std::string& hello :
       {std::string("mmvac\1\0\0", 8), std::string("mmvna\1\0\0", 8), std::string("MMVERxyz")}) {
    HostClient host = service.connect();
    ASSERT_TRUE(host.send_raw(hello));
    EXPECT_TRUE(host.closed_by_peer()) << hello;  // nothing arrives before the end
  }
  // The log names the refused command by its first bytes.
  EXPECT_TRUE(wait_until([&] {
    return service.stderr_text().find("Invalid command: [77, 77, 86, 69, 82]") != std::string::npos;
  }));
}

// The handshake is sent in two pieces with pauses, and the service must answer nothing until the
// hello is complete.
TEST_F(E2eTest, HandshakeInPiecesAndAPacketRightBehindIt) {
  HostClient host = service.connect();
  ASSERT_TRUE(host.send_raw(std::string("mm")));
  ASSERT_TRUE(host.silent_for(50ms));
  ASSERT_TRUE(host.send_raw(std::string("ver\1", 4)));
  ASSERT_TRUE(host.silent_for(50ms));
  // The last two bytes and a whole packet in one write: nothing is lost.
  std::string rest("\0\0", 2);
  const zq::wire::Bytes packet = zq::wire::encode(request("p", ping(5)));
  // A frame is the packet header for the payload's size followed by the payload.
  const auto header = helper_common::encode_packet_header(packet.size());
  rest.append(header.begin(), header.end());
  rest.append(packet.begin(), packet.end());
  ASSERT_TRUE(host.send_raw(rest));
  std::uint8_t answer[8];
  // MSG_WAITALL makes recv block until all eight answer bytes are there; only the first five are
  // compared.
  ASSERT_EQ(::recv(host.fd(), answer, 8, MSG_WAITALL), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 5), "mmvac");
  // The Ping's reply proves the packet sent behind the hello was read.
  auto reply = host.response();
  ASSERT_TRUE(reply);
  expect_error(*reply, 402, "Invalid request: First request must be SelectShowDirectory");
}

TEST_F(E2eTest, AHostThatSaysNothingDoesNotHoldUpOthers) {
  // `silent` connects but never sends a hello; the other connection must still be served, so an
  // unfinished handshake blocks nothing else.
  HostClient silent = service.connect();
  HostClient other = handshaken();
  expect_error(ask(other, "p", ping(1)), 402, "Invalid request: ");
}

// ---- framing ----

TEST_F(E2eTest, EmptyAndGarbagePacketsAreLoggedAndNotAnswered) {
  HostClient host = handshaken();
  // An empty packet and one that is not a message are each logged and not answered.
  ASSERT_TRUE(host.send_packet({}));
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff};
  ASSERT_TRUE(host.send_packet(garbage));
  expect_error(ask(host, "after", ping(1)), 402, "Invalid request: ");
  // The Ping is answered once and nothing else follows, so neither bad packet got a reply.
  EXPECT_TRUE(host.silent_for(100ms));  // answered once, nothing else
  const std::string log = service.stderr_text();
  EXPECT_NE(log.find("Error processing request. err=\"Payload is empty\""), std::string::npos) << log;
  EXPECT_NE(log.find("err=\"Protobuf decode error: "), std::string::npos) << log;
}

TEST_F(E2eTest, APacketOfExactlyTheLimitIsReadAndOnePastItEndsTheConnection) {
  HostClient host = handshaken();
  // The largest allowed size is read in full; its zero bytes are no message, so it is not
  // answered, and the following Ping is.
  const std::vector<std::uint8_t> at_limit(helper_common::kMaxPacketSize, 0);  // not a message: no reply
  ASSERT_TRUE(host.send_packet(at_limit));
  expect_error(ask(host, "p", ping(1)), 402, "Invalid request: ");

  // A header announcing one byte over the limit is enough to end the connection, before any
  // payload is sent; the log shows a limit of 1048576, so 1048577 is the size checked.
  const auto header = helper_common::encode_packet_header(helper_common::kMaxPacketSize + 1);
  ASSERT_TRUE(host.send_raw(std::span<const std::uint8_t>(header)));
  EXPECT_TRUE(host.closed_by_peer());
  EXPECT_TRUE(wait_until([&] {
    return service.stderr_text().find("Size is suspiciously big: 1048577. Limit is 1048576 bytes") != std::string::npos;
  }));
  EXPECT_TRUE(wait_until([&] { return service.stderr_text().find("Stopped serving connection") != std::string::npos; }));
}

// ---- state rules ----

TEST_F(E2eTest, OnlyStartOpensAConnectionAndOnlyOnce) {
  // The order is the rule under test: nothing but Start is served first, an empty body is refused
  // with 400 both before and after Start, and a second Start is refused.
  const fs::path show = service.make_show("Show");
  HostClient host = handshaken();
  expect_error(ask(host, "1", ping(1)), 402, "Invalid request: First request must be SelectShowDirectory");
  expect_error(ask(host, "2", std::monostate{}), 400, "No request body was received");
  q::ResponseEnvelope started = ask(host, "3", start_of(show));
  ASSERT_FALSE(error_of(started)) << error_of(started)->message;
  expect_error(ask(host, "4", start_of(show)), 402, "Invalid request: Start can't be called second time");
  expect_error(ask(host, "5", std::monostate{}), 400, "No request body was received");
  // `ask` checks that the reply's id equals the request's, so an empty id must come back empty
  // too.
  q::ResponseEnvelope pong = ask(host, "", ping(0));  // an empty id is echoed too
  ASSERT_TRUE(std::holds_alternative<q::Response>(pong.result));
  EXPECT_EQ(std::get<q::PingResponse>(std::get<q::Response>(pong.result).response).id, 0);
}

TEST_F(E2eTest, AnEnvelopeWithoutHeaderIsNotAnswered) {
  HostClient host = handshaken();
  q::ClientMessage message;
  // The envelope carries a request but no header, and such an envelope gets no reply at all, only
  // a log line.
  message.payload = q::RequestEnvelope{};
  message.payload->request = ping(1);
  ASSERT_TRUE(host.send(message));
  EXPECT_TRUE(host.silent_for(200ms));
  EXPECT_TRUE(wait_until([&] { return service.stderr_text().find("Header is empty") != std::string::npos; }));
}

// ---- the main road ----

TEST_F(E2eTest, StartAddTransformRemove) {
  const fs::path show = service.make_show("Main");
  const fs::path jpeg = make_jpeg("red.jpg");
  HostClient host = service.connect_and_start(show);

  // Adding a reference is answered at once; the rendered state arrives later as a notification.
  q::ResponseEnvelope added = ask(host, "add", add_of(kRef, jpeg));
  ASSERT_FALSE(error_of(added)) << error_of(added)->message;
  auto ready = host.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); });
  ASSERT_TRUE(ready) << service.stderr_text();
  const auto& snapshot = std::get<q::SnapshotReady>(ready->state);
  ASSERT_TRUE(snapshot.metadata && snapshot.thumbnail);
  EXPECT_EQ(snapshot.metadata->width, 64u);
  EXPECT_EQ(snapshot.metadata->height, 48u);
  // The thumbnail file named in the state must exist, and its first two bytes are compared with
  // the values checked below.
  std::ifstream thumbnail(snapshot.thumbnail->url, std::ios::binary);
  char magic[2] = {};
  thumbnail.read(magic, 2);
  EXPECT_EQ(static_cast<unsigned char>(magic[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(magic[1]), 0xD8);

  zd::ApplyTransformation transform;
  transform.uuid = kRef;
  transform.transformation = zd::Transformation{};
  transform.transformation->rotation = 90;
  transform.transformation->width = 64;
  transform.transformation->height = 48;
  // Cleared first, so the wait below cannot match the ready state pushed before the
  // transformation.
  host.notifications().clear();
  ASSERT_FALSE(error_of(ask(host, "transform", std::move(transform))));
  auto transformed = host.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); }, 10s);
  ASSERT_TRUE(transformed) << host.notifications().size() << " notifications; " << service.stderr_text();
  const std::string new_thumbnail = std::get<q::SnapshotReady>(transformed->state).thumbnail->url;
  // A transformed snapshot gets a thumbnail file of its own, different from the first one.
  EXPECT_NE(new_thumbnail, snapshot.thumbnail->url);
  EXPECT_TRUE(fs::exists(new_thumbnail));

  ASSERT_FALSE(error_of(ask(host, "remove", zd::RemoveMediaReferences{{kRef}, false})));
  EXPECT_TRUE(host.notification_where([](const auto& s) { return s.uuid == kRef && is_removed(s); }));

  // A new host sees the catalogue as it now is: empty.
  HostClient later = handshaken();
  // A new host opening the same show gets a listing with no references, so the removal was stored.
  q::ResponseEnvelope listing = ask(later, "start", start_of(show));
  ASSERT_TRUE(std::holds_alternative<q::Response>(listing.result));
  EXPECT_TRUE(std::get<q::StartResponse>(std::get<q::Response>(listing.result).response).references.empty());
}

TEST_F(E2eTest, TwoHostsOnOneWorkspaceBothGetThePushesAndTheRequesterItsReplyFirst) {
  const fs::path show = service.make_show("Shared");
  const fs::path jpeg = make_jpeg("shared.jpg");
  HostClient a = service.connect_and_start(show);
  HostClient b = service.connect_and_start(show);
  // Sent without `ask`, so that the very first message back can be checked for being the reply and
  // not a push.
  ASSERT_TRUE(a.send(request("add", add_of(kRef, jpeg))));
  auto first = a.receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<q::ResponseEnvelope>(first->payload));  // the reply comes first
  // Both hosts on the show get the ready state, the requester included.
  EXPECT_TRUE(a.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); }));
  EXPECT_TRUE(b.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); }));
}

// Requests written back to back: the notifications of each go out behind its
// reply and ahead of the next request's reply.
TEST_F(E2eTest, PipelinedRequestsKeepTheirNotificationsBetweenTheirReplies) {
  const fs::path show = service.make_show("Pipelined");
  const fs::path jpeg = make_jpeg("pipelined.jpg");
  HostClient host = service.connect_and_start(show);
  // A second reference keeps the file's snapshot: each Add below is answered
  // with its state at once, without a render.
  ASSERT_FALSE(error_of(ask(host, "keep", add_of(kOtherRef, jpeg))));
  ASSERT_TRUE(host.notification_where([](const auto& s) { return s.uuid == kOtherRef && is_ready(s); }));
  ASSERT_FALSE(error_of(ask(host, "add", add_of(kRef, jpeg))));
  ASSERT_TRUE(host.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); }));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::string both;
    // Both requests are framed into one buffer and sent in one write, so the service has read the
    // Add before it answers the Remove.
    for (const q::ClientMessage& message : {request("remove", zd::RemoveMediaReferences{{kRef}, false}),
                                            request("add", add_of(kRef, jpeg))}) {
      const zq::wire::Bytes payload = zq::wire::encode(message);
      const auto header = helper_common::encode_packet_header(payload.size());
      both.append(header.begin(), header.end());
      both.append(payload.begin(), payload.end());
    }
    ASSERT_TRUE(host.send_raw(both));
    // What arrives up to the Add's reply, in order: "R" for the Remove's reply,
    // "A" for the Add's, "x" for the notification that the reference is removed.
    std::string order;
    // Reads until the Add's reply; notifications other than kRef's removal are skipped.
    while (order.empty() || order.back() != 'A') {
      auto message = host.receive();
      ASSERT_TRUE(message) << message.error() << " after " << order;
      if (const auto* reply = std::get_if<q::ResponseEnvelope>(&message->payload)) {
        ASSERT_FALSE(error_of(*reply));
        order += reply->header->id == "remove" ? 'R' : 'A';
      } else if (const auto* note = std::get_if<q::Notification>(&message->payload)) {
        if (note->state && note->state->uuid == kRef && is_removed(*note->state)) order += 'x';
      }
    }
    // The removal's push must come after the Remove's reply and before the Add's reply.
    EXPECT_EQ(order, "RxA");
    // Then the re-added reference must become ready again, and the notifications are cleared for
    // the next round.
    ASSERT_TRUE(host.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); }));
    host.notifications().clear();
  }
}

// Fifty clips added at once are rendered side by side: every reference ends
// ready with its clip's metadata, and each reference's states arrive in the
// order of its requests (a look applied while the first rendering may still
// run is the last word).
class ManyClipsE2eTest : public E2eTest {
 protected:
  // Set in the constructor, so the environment is in place before the base SetUp starts the
  // service.
  ManyClipsE2eTest() {
    service.set_env("ZQ_LOG", "info,quorvel::generator::pool=debug");
    service.set_env("ZQ_GENERATOR_CHILDREN", "4");  // side by side, without starting a child per core
  }
};

TEST_F(ManyClipsE2eTest, FiftyClipsAddedAtOnceAllEndReadyInOrder) {
  const fs::path show = service.make_show("Many");
  struct Clip {
    fs::path file;
    std::uint32_t width, height;
  };
  std::vector<Clip> clips;
  // Two sizes, from one ffmpeg run.
  const fs::path small = service.root() / "clip32x24.mp4";
  const fs::path large = service.root() / "clip48x32.mp4";
  // The second output gets the scale filter, so one ffmpeg run writes a 48x32 and a 32x24 clip.
  ASSERT_TRUE(vxtest::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=48x32:r=5:d=0.4", "-pix_fmt", "yuv420p", large.string(),
                              "-vf", "scale=32:24", "-pix_fmt", "yuv420p", small.string()}));
  clips.push_back({small, 32, 24});
  clips.push_back({large, 48, 32});
  constexpr int kReferences = 50;
  std::map<std::string, const Clip*> clip_of;
  std::vector<std::string> uuids;
  // Even indices take the small clip and odd ones the large; each reference gets its own copy of
  // the file.
  for (int i = 0; i < kReferences; ++i) {
    const Clip& clip = clips[static_cast<std::size_t>(i) % clips.size()];
    const fs::path copy = service.root() / fmt::format("copy{}{}", i, clip.file.extension().string());
    fs::copy_file(clip.file, copy);
    // The index is zero-padded to twelve digits: i = 7 gives
    // "0f8fad5b-d9cb-469f-a165-000000000007".
    uuids.push_back(fmt::format("0f8fad5b-d9cb-469f-a165-{:012}", i));
    clip_of[uuids.back()] = &clip;
  }
  HostClient host = service.connect_and_start(show);
  // All fifty Adds are sent before any reply is read, so the service has many renders waiting at
  // once.
  for (int i = 0; i < kReferences; ++i) {
    const fs::path copy = service.root() / fmt::format("copy{}{}", i, clip_of[uuids[i]]->file.extension().string());
    ASSERT_TRUE(host.send(request(uuids[i], add_of(uuids[i], copy))));
  }
  for (int i = 0; i < kReferences; ++i) {
    auto reply = host.response();
    ASSERT_TRUE(reply && !error_of(*reply)) << (reply ? error_of(*reply)->message : reply.error());
  }
  // Every fifth reference gets a look at once, its first rendering perhaps
  // still under way.
  std::set<std::string> transformed;
  // Indices 0, 5, ..., 45: ten references get a rotation at their clip's own size.
  for (int i = 0; i < kReferences; i += 5) {
    zd::ApplyTransformation transform;
    transform.uuid = uuids[i];
    transform.transformation = zd::Transformation{};
    transform.transformation->rotation = 90;
    transform.transformation->width = clip_of[uuids[i]]->width;
    transform.transformation->height = clip_of[uuids[i]]->height;
    ASSERT_FALSE(error_of(ask(host, "look" + std::to_string(i), std::move(transform))));
    transformed.insert(uuids[i]);
  }
  // A ready state counts as final when its thumbnail name ends with this suffix exactly for the
  // references that were not transformed, and lacks it for those that were.
  const std::string untransformed = "-00000000-0000-0000-0000-000000000000.jpg";
  auto final_state = [&](const q::MediaReferenceState& state) {
    if (!is_ready(state)) return false;
    const auto& ready = std::get<q::SnapshotReady>(state.state);
    return ready.thumbnail && ready.thumbnail->url.ends_with(untransformed) != transformed.contains(state.uuid);
  };
  std::set<std::string> done;
  // The predicate records every reference it has seen in its final state and ends the wait once
  // all fifty have been.
  auto all_done = host.notification_where([&](const q::MediaReferenceState& state) {
    if (final_state(state)) done.insert(state.uuid);
    return done.size() == uuids.size();
  });
  ASSERT_TRUE(all_done) << done.size() << " of " << uuids.size() << " ready; " << service.stderr_text();

  std::map<std::string, std::vector<const q::MediaReferenceState*>> by_reference;
  // Each reference's states are kept in the order they arrived, so the checks below see that
  // order.
  for (const auto& state : host.notifications()) by_reference[state.uuid].push_back(&state);
  for (const std::string& uuid : uuids) {
    SCOPED_TRACE(uuid);
    const auto& states = by_reference[uuid];
    ASSERT_FALSE(states.empty());
    bool final_seen = false;
    for (const auto* state : states) {
      ASSERT_TRUE(is_ready(*state));  // nothing failed
      const auto& ready = std::get<q::SnapshotReady>(state->state);
      ASSERT_TRUE(ready.metadata && ready.thumbnail);
      EXPECT_EQ(ready.metadata->width, clip_of[uuid]->width);
      EXPECT_EQ(ready.metadata->height, clip_of[uuid]->height);
      // An earlier look's file goes with its snapshot once the new look
      // replaces it; the final look's file stays.
      if (final_state(*state)) {
        EXPECT_TRUE(fs::exists(ready.thumbnail->url));
      }
      // Once the last look has been pushed, an older one never follows.
      EXPECT_FALSE(final_seen && !final_state(*state));
      final_seen = final_seen || final_state(*state);
    }
    // A reference with no transformation gets exactly one pushed state.
    if (!transformed.contains(uuid)) {
      EXPECT_EQ(states.size(), 1U);
    }
  }
}

TEST_F(E2eTest, ChangeShowDirectoryMovesThePushes) {
  const fs::path first = service.make_show("First");
  const fs::path second = service.make_show("Second");
  const fs::path jpeg = make_jpeg("change.jpg");
  // `host` starts on the first show and moves; `other` stays on the second and `first_only` stays
  // on the first.
  HostClient host = service.connect_and_start(first);
  HostClient other = service.connect_and_start(second);
  HostClient first_only = service.connect_and_start(first);

  q::ResponseEnvelope changed = ask(host, "change", zd::ChangeShowDirectory{second.string()});
  ASSERT_TRUE(std::holds_alternative<q::Response>(changed.result));
  // The same folder again keeps the one subscription.
  ASSERT_FALSE(error_of(ask(host, "again", zd::ChangeShowDirectory{second.string()})));

  // A change in the first show no longer reaches the host; one in the second does, once.
  ASSERT_FALSE(error_of(ask(first_only, "add1", add_of(kOtherRef, jpeg))));
  // This change happens in the first show, and the host must not see it any more.
  ASSERT_TRUE(first_only.notification_where([](const auto& s) { return s.uuid == kOtherRef && is_ready(s); }));
  ASSERT_FALSE(error_of(ask(other, "add2", add_of(kRef, jpeg))));
  ASSERT_TRUE(host.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); }));
  // The pause gives a doubled or stray push time to arrive before the notifications are counted.
  EXPECT_TRUE(host.silent_for(200ms));
  for (const auto& state : host.notifications()) EXPECT_NE(state.uuid, kOtherRef);
  int ready_count = 0;
  for (const auto& state : host.notifications()) ready_count += is_ready(state) ? 1 : 0;
  EXPECT_EQ(ready_count, 1);

  // A folder that cannot be opened leaves the host where it was.
  expect_error(ask(host, "bad", zd::ChangeShowDirectory{(service.root() / "nowhere").string()}), 500, "Path '");
  // kOtherRef lives in the first show, so not finding it shows the host is still on the second.
  expect_error(ask(host, "dup", zd::DuplicateMediaReference{kOtherRef, kRef}), 404, "Can't find reference: ");
}

// ---- error replies a host can provoke ----

TEST_F(E2eTest, ErrorCodes) {
  const fs::path show = service.make_show("Errors");
  // An existing folder not made by `make_show`, which the service refuses with 203 from its file
  // watcher.
  const fs::path no_assets = service.root() / "shows" / "NoAssets";
  fs::create_directories(no_assets);

  HostClient first = handshaken();
  expect_error(ask(first, "missing", start_of(service.root() / "no such show")), 500,
               "Path '" + (service.root() / "no such show").string() + "' can't be canonicalized");
  expect_error(ask(first, "watch", start_of(no_assets)), 203, "File System Watcher error: ");
  // The two-byte tail keeps a zero byte inside the path.
  expect_error(ask(first, "nul", q::Start{std::nullopt, show.string() + std::string("\0x", 2)}), 500, "Path '");
  // A relative folder is refused, even one that names a show from where the
  // service runs, and nothing is made in it.
  const fs::path bare = service.root() / "shows" / "Bare";
  fs::create_directories(bare);
  // A path relative to the current folder that names an existing show; it is refused, and no Media
  // folder is made in it.
  const std::string relative_text = fs::relative(bare, fs::current_path()).string();
  expect_error(ask(first, "relative", q::Start{std::nullopt, relative_text}), 500,
               "Path '" + relative_text + "' can't be canonicalized and is probably invalid: the path is relative");
  EXPECT_FALSE(fs::exists(bare / "Media"));
  ASSERT_FALSE(error_of(ask(first, "start", start_of(show))));
  expect_error(ask(first, "relative-change", zd::ChangeShowDirectory{relative_text}), 500, "Path '");
  // A relative media path is refused too, and nothing is stored.
  const fs::path picture = make_jpeg("relative.jpg");
  const std::string relative_picture = fs::relative(picture, fs::current_path()).string();
  expect_error(ask(first, "relative-add", add_of(kRef, relative_picture)), 500,
               "Path '" + relative_picture + "' can't be canonicalized and is probably invalid: the path is relative");
  {
    HostClient look = handshaken();
    const q::ResponseEnvelope listing = ask(look, "look", start_of(show));
    ASSERT_TRUE(std::holds_alternative<q::Response>(listing.result));
    EXPECT_TRUE(std::get<q::StartResponse>(std::get<q::Response>(listing.result).response).references.empty());
  }

  // "abc" is refused with 401 before anything else is looked at.
  expect_error(ask(first, "uuid", add_of("abc", show)), 401,
               "Invalid UUID: invalid length: expected length 32 for simple format, found 3");
  expect_error(ask(first, "nul-add", add_of(kRef, show.string() + std::string("\0.jpg", 5))), 500,
               "Path '");
  // Four other spellings of kRef are all accepted as UUIDs and reported in the lower-case
  // hyphenated form, so the failure is the missing reference (404), not the spelling.
  for (const std::string& source : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                    std::string("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                                    std::string("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
                                    std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    q::ResponseEnvelope reply = ask(first, "dup", zd::DuplicateMediaReference{source, kOtherRef});
    expect_error(reply, 404, "Can't find reference: 0f8fad5b-d9cb-469f-a165-70867728950e");
  }
  expect_error(ask(first, "no-transformation", zd::ApplyTransformation{kRef, std::nullopt}), 402,
               "Invalid request: Transformation is required");
  // A bad UUID is reported with 401 before the missing transformation, which would otherwise give
  // 402.
  expect_error(ask(first, "bad-uuid-first", zd::ApplyTransformation{"x", std::nullopt}), 401, "Invalid UUID: ");
  zd::Transformation not_finite;
  // An infinite inset is refused, and the message names the field.
  not_finite.insets_left = std::numeric_limits<float>::infinity();
  expect_error(ask(first, "not-finite", zd::ApplyTransformation{kRef, not_finite}), 402,
               "Invalid request: Transformation field insets_left is not a finite number");
  // One bad entry in the list fails the whole request, and the message gives that entry's length,
  // 4.
  expect_error(ask(first, "second-bad", zd::RemoveMediaReferences{{kRef, "abcd"}, false}), 401,
               "Invalid UUID: invalid length: expected length 32 for simple format, found 4");
  // Empty lists are accepted, not refused.
  ASSERT_FALSE(error_of(ask(first, "empty-remove", zd::RemoveMediaReferences{{}, false})));
  ASSERT_FALSE(error_of(ask(first, "empty-trigger", zd::TriggerMediaReference{{}})));
  const std::string log = service.stderr_text();
  EXPECT_NE(log.find("Request ended up with an error. It will be sent to the client."), std::string::npos);
  EXPECT_NE(log.find("Connecttion initialization attempt failed, error sent to client"), std::string::npos);
}

// ---- hosts that go away ----

TEST_F(E2eTest, AHostThatLeavesMidRequestHarmsNobody) {
  const fs::path show = service.make_show("Leaving");
  const fs::path jpeg = make_jpeg("leave.jpg");
  {
    HostClient host = service.connect_and_start(show);
    // The host is destroyed at the end of the block, before it reads the reply to its Add.
    ASSERT_TRUE(host.send(request("add", add_of(kRef, jpeg))));
  }  // gone before the reply
  EXPECT_TRUE(wait_until([&] { return service.stderr_text().find("Stopped serving connection") != std::string::npos; }));
  // A later host on the same show is still served.
  HostClient next = service.connect_and_start(show);
  q::ResponseEnvelope pong = ask(next, "p", ping(7));
  EXPECT_FALSE(error_of(pong));
}

TEST_F(E2eTest, ANotificationThatCannotBeWrittenIsLoggedAndHarmsNobody) {
  const fs::path show = service.make_show("Deaf");
  const fs::path jpeg = make_jpeg("deaf.jpg");
  HostClient deaf = service.connect_and_start(show);
  HostClient other = service.connect_and_start(show);
  // After SHUT_RD on the host's end, the service's writes to this host fail, which the log line
  // waited for below shows.
  ASSERT_EQ(::shutdown(deaf.fd(), SHUT_RD), 0);  // still sends, reads nothing more
  ASSERT_FALSE(error_of(ask(other, "add", add_of(kRef, jpeg))));
  // The other host still gets its push and its reply.
  EXPECT_TRUE(other.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); }));
  EXPECT_TRUE(wait_until([&] {
    return service.stderr_text().find("Error sending notification. err=\"I/O error: ") != std::string::npos;
  })) << service.stderr_text();
  EXPECT_FALSE(error_of(ask(other, "p", ping(3))));
}

// A host that leaves between two packets: its connection logs the end of
// reading, the end of its packet stream and its stop, in this order.
class DebugLogE2eTest : public E2eTest {
 protected:
  // The debug level for connections is set before the base SetUp starts the service.
  void SetUp() override {
    service.set_env("ZQ_LOG", "info,quorvel::connection=debug");
    E2eTest::SetUp();
  }
};

TEST_F(DebugLogE2eTest, AHostThatLeavesBetweenPacketsEndsItsConnectionInOrder) {
  {
    HostClient host = handshaken();
    expect_error(ask(host, "p", ping(1)), 402, "Invalid request: ");
  }
  ASSERT_TRUE(wait_until([&] { return service.stderr_text().find("Stopped serving connection") != std::string::npos; }));
  const std::string log = service.stderr_text();
  // Each line is searched from where the previous one was found, so the lines must appear in this
  // order.
  std::size_t at = 0;
  for (const char* line : {"Started serving connection", "Started handling connection v1",
                           "Connection closed due to error.", "Finished handling connection v1",
                           "Stopped serving connection"}) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after byte " << at << ":\n" << log;
    at = found;
  }
}

// ---- stopping ----

struct StopCase {
  int signal_number;
  std::string line;
};

TEST(StopTest, SigtermAndSigintEndInOrderAndTheChildGoes) {
  // Each signal gets a fresh service, and each must log its own reason before the final line.
  for (const StopCase& c : {StopCase{SIGTERM, "Exiting as we got a notification to stop from the OS"},
                            StopCase{SIGINT, "Exiting due to Ctrl-C input"}}) {
    ServiceProcess service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH);
    ASSERT_TRUE(service.start());
    HostClient host = service.connect();
    ASSERT_TRUE(host.handshake());
    std::optional<pid_t> child;
    // The generator child must be running before the stop, so its exit can be checked afterwards.
    ASSERT_TRUE(wait_until([&] { return (child = service.child_pid()).has_value(); }));
    const fs::path socket = service.socket_path();
    EXPECT_EQ(service.stop(c.signal_number), 0);
    const std::string log = service.stderr_text();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("Quorvel is finished"), std::string::npos) << log;
    EXPECT_LT(log.find(c.line), log.find("Quorvel is finished"));
    // The log file holds the final line as well as standard error.
    EXPECT_EQ(service.log_text().find("Quorvel is finished") != std::string::npos, true);
    EXPECT_TRUE(host.closed_by_peer());
    // kill with signal 0 only checks that the process exists; once it fails, the child has gone.
    EXPECT_TRUE(wait_until([&] { return ::kill(*child, 0) != 0; })) << "plaxen still runs";
    // symlink_status checks the socket path itself, so the test fails if any file is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  }
}

TEST_F(E2eTest, SighupIsLoggedAndTheServiceGoesOn) {
  ::kill(service.pid(), SIGHUP);
  EXPECT_TRUE(wait_until([&] { return service.stderr_text().find("Got message to end session.") != std::string::npos; }));
  HostClient host = handshaken();
  expect_error(ask(host, "p", ping(1)), 402, "Invalid request: ");
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(E2eTest, ASecondInstanceEndsWithoutDisturbingTheFirst) {
  HostClient host = handshaken();
  struct stat before {};
  ASSERT_EQ(::lstat(service.socket_path().c_str(), &before), 0);
  // The socket is open to its owner only.
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  // The second service shares the folders (and so the socket) of the first.
  ServiceProcess second(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH);
  // The same runtime and config folders give the second service the first one's socket and data.
  second.set_env("XDG_RUNTIME_DIR", (service.root() / "runtime").string());
  second.set_env("XDG_CONFIG_HOME", (service.root() / "config").string());
  ASSERT_TRUE(second.start({}, false));
  // The second service exits with 1 and an IO error, and logs that it started the server before
  // giving up.
  EXPECT_EQ(second.wait_exit(), 1);
  const std::string err = second.stderr_text();
  EXPECT_NE(err.find("Error: IO(Os { code: 11"), std::string::npos) << err;
  EXPECT_NE(err.find("Starting server on socket."), std::string::npos) << err;
  // One ERROR line names the socket the first one serves, before the "Error: " line.
  const std::size_t said = err.find("Another quorvel already serves this user at this socket.");
  ASSERT_NE(said, std::string::npos) << err;
  // The "Another quorvel" line appears exactly once, names the first service's socket, and comes
  // before the "Error: " line.
  EXPECT_EQ(err.find("Another quorvel", said + 1), std::string::npos) << err;
  EXPECT_NE(err.find(service.socket_path().string(), said), std::string::npos) << err;
  EXPECT_LT(said, err.find("Error: IO("));

  struct stat after {};
  ASSERT_EQ(::lstat(service.socket_path().c_str(), &after), 0);
  // The same inode shows the first service's socket file was not replaced, and its host is still
  // answered.
  EXPECT_EQ(before.st_ino, after.st_ino);
  expect_error(ask(host, "p", ping(1)), 402, "Invalid request: ");
}

TEST(StartUpTest, AMissingGeneratorStopsTheStart) {
  // With no generator at the given path the service exits with 1 and leaves no socket behind.
  ServiceProcess service(ZQ_QUORVEL_PATH, "/nonexistent/plaxen");
  ASSERT_TRUE(service.start({}, false));
  EXPECT_EQ(service.wait_exit(), 1);
  EXPECT_NE(service.stderr_text().find("Can't start generator named: plaxen"), std::string::npos)
      << service.stderr_text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(service.socket_path())));
}

// ---- a generator that cannot start ----

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // Counts matches that do not overlap by jumping past each one: "abab" holds "ab" twice.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// plaxen without its GLSL folder ends at its start, before it takes any
// request. That is no fault of any file: no reference fails, every one waits
// scheduled for a child that takes its request; plaxen is not started again
// for each request but after growing pauses, and the log says why once.
TEST(BrokenGeneratorTest, NoFileFailsAndTheChildIsNotStartedForEachRequest) {
  vxtest::TempDir folder;
  // Only the binary is copied into the temporary folder, so plaxen starts without its GLSL folder
  // beside it.
  const fs::path plaxen = folder / "plaxen";  // no GLSL beside it
  fs::copy_file(ZQ_PLAXEN_PATH, plaxen);
  ServiceProcess service(ZQ_QUORVEL_PATH, plaxen);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const fs::path show = service.make_show("Broken");
  const fs::path jpeg = service.root() / "broken.jpg";
  ASSERT_TRUE(vxtest::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", jpeg.string()}));
  HostClient host = service.connect_and_start(show);

  constexpr int kReferences = 5;
  for (int i = 0; i < kReferences; ++i) {
    // One digit is appended to a 35-character prefix, giving valid UUIDs ending in 0 to 4.
    const std::string uuid = fmt::format("0f8fad5b-d9cb-469f-a165-70867728950{}", i);
    const fs::path file = service.root() / fmt::format("broken{}.jpg", i);
    fs::copy_file(jpeg, file);
    ASSERT_TRUE(host.send(request(uuid, zd::AddMediaReference{uuid, file.string()})));
    auto reply = host.response();
    ASSERT_TRUE(reply && !error_of(*reply)) << (reply ? error_of(*reply)->message : reply.error());
  }
  // Nothing is pushed for a second and a half: no reference is marked failed while the generator
  // cannot start.
  EXPECT_TRUE(host.silent_for(1500ms)) << "no state pushed: nothing failed";

  const std::string log = service.stderr_text();
  // The generator is started again, but only a few times, and the log explains the repeated ends
  // once.
  const std::size_t starts = occurrences(log, "plaxen: Started....");
  // Without the pauses: a start for each request and more; with them, a few.
  EXPECT_GE(starts, 2U) << log;
  EXPECT_LE(starts, 10U) << log;
  EXPECT_EQ(occurrences(log, "Media generator keeps ending right after its start"), 1U) << log;
  EXPECT_NE(log.find("exit code 1"), std::string::npos) << log;
}

// ---- mends ----

// A show takes references only while its listing still fits one packet: the
// next Add or Duplicate is refused, and the show still opens. A listing that
// does not fit the reply (here: for a very long header id) is refused before
// it is built, and the request changes nothing.
TEST_F(E2eTest, AShowAtItsListingLimitRefusesMoreAndStillOpens) {
  const fs::path show = service.make_show("Big");
  const fs::path small = service.make_show("Small");
  // One picture at a long path: every reference to it is listed with that path.
  fs::path deep = service.root();
  // Fifteen components of 240 letters each, 'a' to 'o', make a path thousands of bytes long, and
  // every reference to the picture is listed with it.
  for (int i = 0; i < 15; ++i) deep /= std::string(240, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const fs::path jpeg = deep / "p.jpg";
  fs::copy_file(make_jpeg("deep.jpg"), jpeg);
  HostClient host = service.connect_and_start(show);
  ASSERT_FALSE(error_of(ask(host, "first", add_of(kRef, jpeg))));
  ASSERT_TRUE(host.notification_where([](const auto& s) { return s.uuid == kRef && is_ready(s); }));

  // More Adds than the path could fit into 1,048,576 bytes, so the loop must reach a refusal: a
  // 4,000-byte path gives 262 + 10 = 272.
  const int most = 1'048'576 / static_cast<int>(jpeg.native().size()) + 10;
  int added = 1;
  std::optional<q::Error> refused;
  for (int i = 0; i < most && !refused; ++i) {
    char uuid[37];
    // A 37-byte buffer holds the 36 characters of the UUID and its terminating zero.
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    ASSERT_TRUE(host.send(request("a", add_of(uuid, jpeg))));
    auto reply = host.response();  // read as we go: the pushes are large
    ASSERT_TRUE(reply) << reply.error();
    refused = error_of(*reply);
    if (!refused) ++added;
  }
  ASSERT_TRUE(refused) << "no Add was refused";
  EXPECT_EQ(refused->code, 500);
  EXPECT_TRUE(refused->message.starts_with("Show is full: ")) << refused->message;
  EXPECT_NE(refused->message.find("1048576 bytes"), std::string::npos) << refused->message;
  // A Duplicate is refused for the same reason as the next Add.
  expect_error(ask(host, "dup", zd::DuplicateMediaReference{kRef, kOtherRef}), 500, "Show is full: ");

  // The show opens, with every reference it took.
  HostClient late = handshaken();
  const q::ResponseEnvelope opened = ask(late, "open", start_of(show));
  ASSERT_FALSE(error_of(opened));
  const auto& listing = std::get<q::StartResponse>(std::get<q::Response>(opened.result).response);
  // The listing holds the first reference and every Add that was accepted.
  EXPECT_EQ(static_cast<int>(listing.references.size()), added);

  // A Start whose reply would not fit is refused, and leaves the host without
  // a subscription: a change of the show reaches it no more than a Ping.
  const std::string long_id(10'000, 'i');
  HostClient refused_host = handshaken();
  expect_error(ask(refused_host, long_id, start_of(show)), 500, "Reply too large: its ");
  HostClient elsewhere = service.connect_and_start(small);
  expect_error(ask(elsewhere, long_id, zd::ChangeShowDirectory{show.string()}), 500, "Reply too large: ");
  // The host on the big show asks for its own folder so: refused, and it
  // keeps its subscription.
  expect_error(ask(host, long_id, zd::ChangeShowDirectory{show.string()}), 500, "Reply too large: ");

  host.notifications().clear();
  ASSERT_FALSE(error_of(ask(host, "rm", zd::RemoveMediaReferences{{kRef}, false})));
  EXPECT_TRUE(host.notification_where([](const auto& s) { return s.uuid == kRef && is_removed(s); }, 10s));
  // A Ping round-trip first, so any push sent to these hosts before the reply would already have
  // arrived.
  for (HostClient* other : {&refused_host, &elsewhere}) {
    ASSERT_TRUE(other->send(request("p", ping(1))));
    ASSERT_TRUE(other->response());
    EXPECT_TRUE(other->notifications().empty());
  }
  // The refused Start left the connection without workspace; the change left
  // the other where it was.
  expect_error(ask(refused_host, "p2", ping(2)), 402, "Invalid request: First request must be SelectShowDirectory");
  // The refused change left this host on the small show, where it can still add.
  ASSERT_FALSE(error_of(ask(elsewhere, "small", add_of(kOtherRef, jpeg))));
  EXPECT_TRUE(elsewhere.notification_where([](const auto& s) { return s.uuid == kOtherRef && is_ready(s); }, 10s));
}

// A full disk under the catalogue fails the requests that must write, with
// the file system's own words, and nothing else: the service goes on, and
// takes writes again once there is room, without a restart.
class FullDiskTest : public E2eTest {
 protected:
  // Two generator children, also the bound on generator starts in the snapshot test.
  static constexpr unsigned kChildren = 2;  // the generator pool's children
  FullDiskTest() { service.set_env("ZQ_GENERATOR_CHILDREN", std::to_string(kChildren)); }
  void SetUp() override {
    // Mounting needs privileges; without them the test is skipped, and `mounted_` keeps TearDown
    // from stopping or unmounting.
    if (::mount("tmpfs", service.config_folder().c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    E2eTest::SetUp();
  }
  // The service is stopped before a lazy unmount, which detaches the tmpfs even while it is still
  // in use.
  void TearDown() override {
    if (!mounted_) return;
    service.stop(SIGTERM);
    ::umount2(service.config_folder().c_str(), MNT_DETACH);
  }
  // A small picture in the show's assets folder.
  static fs::path picture_in(const fs::path& show) {
    const fs::path picture = show / "Media/Assets/p.png";
    EXPECT_TRUE(vxtest::make_quadrant_png(picture, 32, 24, 255));
    return picture;
  }
  // Fills the file system but for about `left` bytes (0: to the last byte).
  void fill(std::uintmax_t left) {
    const fs::path config = service.config_folder();
    std::ofstream filler(config / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes and flushes 4 KiB blocks until no more than `left` bytes are available or a write
    // fails; with 0 it stops only on the failing write.
    while (fs::space(config).available > left && filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  bool mounted_ = false;
};

TEST_F(FullDiskTest, WritesFailUntilThereIsRoomAndTheServiceGoesOn) {
  const fs::path config = service.config_folder();
  const fs::path show = service.make_show("Full");
  const fs::path picture = picture_in(show);
  HostClient host = service.connect_and_start(show);

  // About 32 KiB is left, so the Adds below fail after some have been stored.
  fill(32 * 1024);
  std::vector<std::string> acknowledged;
  std::optional<q::Error> refused;
  // Up to 5,000 Adds until the first refusal; each accepted one is remembered as acknowledged.
  for (int i = 0; i < 5'000 && !refused; ++i) {
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    ASSERT_TRUE(host.send(request("add", zd::AddMediaReference{uuid, picture.string()})));
    auto reply = host.response();
    ASSERT_TRUE(reply) << reply.error();
    refused = error_of(*reply);
    if (!refused) acknowledged.push_back(uuid);
  }
  ASSERT_TRUE(refused) << "the disk never filled";
  EXPECT_EQ(refused->code, 500);
  EXPECT_NE(refused->message.find("No space left on device"), std::string::npos) << refused->message;
  // Later writes are refused with the catalogue's error, while Pings are still answered and the
  // service keeps running.
  for (int i = 0; i < 3; ++i) {
    expect_error(ask(host, "again", zd::AddMediaReference{kOtherRef, picture.string()}), 500, "DB error: ");
    EXPECT_FALSE(error_of(ask(host, "ping", zd::Ping{i})));
  }
  EXPECT_TRUE(service.running());

  // Once the filler is gone, the next write succeeds without a restart.
  fs::remove(config / "filler");
  ASSERT_FALSE(error_of(ask(host, "room", zd::AddMediaReference{kOtherRef, picture.string()})));
  acknowledged.push_back(kOtherRef);
  // After a restart, every acknowledged reference must be listed, so none was lost to the full
  // disk.
  host.close();
  ASSERT_EQ(service.stop(SIGTERM), 0);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  HostClient later = service.connect();
  later.handshake();
  const q::ResponseEnvelope opened = ask(later, "open", q::Start{std::nullopt, show.string()});
  ASSERT_FALSE(error_of(opened));
  const auto& listed = std::get<q::StartResponse>(std::get<q::Response>(opened.result).response);
  EXPECT_EQ(listed.references.size(), acknowledged.size());
}

// Zero-pads to twelve digits: uuid_of(3) is "00000000-0000-4000-8000-000000000003".
std::string uuid_of(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

// Room runs out while snapshots are rendered and saved: no reference is
// failed for it, and every acknowledged one ends ready soon after there is
// room again, without a restart and without a storm of generator starts.
TEST_F(FullDiskTest, SnapshotsHeldUpByAFullDiskEndReadyOnceThereIsRoom) {
  const fs::path config = service.config_folder();
  const fs::path show = service.make_show("Filling");
  const fs::path first = show / "Media/Assets/p0.png";
  ASSERT_TRUE(vxtest::make_quadrant_png(first, 320, 240, 255));
  constexpr int kPictures = 24;
  // Twenty-four copies of one 320x240 picture, each in the show's assets folder.
  for (int i = 1; i < kPictures; ++i) fs::copy_file(first, show / fmt::format("Media/Assets/p{}.png", i));
  HostClient host = service.connect_and_start(show);
  // About 128 KiB left: some Adds may be refused, and only the acknowledged ones are tracked.
  fill(128 * 1024);  // room for a few thumbnails and records
  std::vector<std::string> acknowledged;
  for (int i = 0; i < kPictures; ++i) {
    const fs::path picture = show / fmt::format("Media/Assets/p{}.png", i);
    ASSERT_TRUE(host.send(request("add", zd::AddMediaReference{uuid_of(i), picture.string()})));
    auto reply = host.response();
    ASSERT_TRUE(reply) << reply.error();
    if (!error_of(*reply)) acknowledged.push_back(uuid_of(i));
  }
  ASSERT_FALSE(acknowledged.empty());
  // More generations fail for want of room than one media file is tried.
  EXPECT_TRUE(wait_until([&] {
    const std::string logged = service.log_text();
    // Waits for at least ten logged failures, more than the media files tried, so the disk has
    // really held up the work.
    return count_of(logged, "Generator failed with an error.") + count_of(logged, "Database error.") >= 10;
  }));
  // With room again, each acknowledged reference must become ready within ten seconds.
  fs::remove(config / "filler");
  for (const std::string& uuid : acknowledged) {
    EXPECT_TRUE(host.notification_where([&](const auto& s) { return s.uuid == uuid && is_ready(s); }, 10s)) << uuid;
  }
  for (const auto& state : host.notifications())
    EXPECT_FALSE(std::holds_alternative<q::SnapshotFailed>(state.state)) << state.uuid;
  // Changing to the show the host already has returns its listing, so it is used to read every
  // reference's current state.
  const q::ResponseEnvelope listed = ask(host, "list", zd::ChangeShowDirectory{show.string()});
  ASSERT_FALSE(error_of(listed));
  const auto& references =
      std::get<q::ChangeShowDirectoryResponse>(std::get<q::Response>(listed.result).response).references;
  EXPECT_EQ(references.size(), acknowledged.size());
  for (const auto& state : references) EXPECT_TRUE(is_ready(state)) << state.uuid;
  // With two children the generator may start at most four times, so the failures did not cause a
  // burst of restarts.
  EXPECT_LE(count_of(service.stderr_text(), "Started...."), kChildren + 2) << "generator starts";
}

// A restart on a full disk: the show opens and lists, writes fail with the
// catalogue's error, and take once there is room, without a restart.
TEST_F(FullDiskTest, AShowOpensOnAFullDiskAndTakesWritesOnceThereIsRoom) {
  const fs::path config = service.config_folder();
  const fs::path show = service.make_show("Restarted");
  const fs::path picture = picture_in(show);
  {
    HostClient host = service.connect_and_start(show);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(error_of(ask(host, "add", add_of(uuid_of(i), picture))));
  }
  ASSERT_EQ(service.stop(SIGTERM), 0);
  // The disk is filled to the last byte while the service is stopped, so the restart happens on a
  // full disk.
  fill(0);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  HostClient host = service.connect();
  host.handshake();
  const q::ResponseEnvelope opened = ask(host, "open", q::Start{std::nullopt, show.string()});
  // The show still opens and lists its five references.
  ASSERT_FALSE(error_of(opened)) << error_of(opened)->message;
  EXPECT_EQ(std::get<q::StartResponse>(std::get<q::Response>(opened.result).response).references.size(), 5u);
  const q::ResponseEnvelope refused = ask(host, "full", add_of(kRef, picture));
  // The refusal carries both the catalogue's prefix and the file system's own message.
  expect_error(refused, 500, "DB error: ");
  EXPECT_NE(error_of(refused)->message.find("No space left on device"), std::string::npos)
      << error_of(refused)->message;

  fs::remove(config / "filler");
  ASSERT_FALSE(error_of(ask(host, "room", add_of(kRef, picture))));
  const q::ResponseEnvelope listed = ask(host, "list", zd::ChangeShowDirectory{show.string()});
  ASSERT_FALSE(error_of(listed));
  const auto& references =
      std::get<q::ChangeShowDirectoryResponse>(std::get<q::Response>(listed.result).response).references;
  EXPECT_EQ(references.size(), 6u);
}

// A service killed outright loses nothing of what it acknowledged; a byte of
// its write-ahead log damaged meanwhile is reported, the log kept, and what
// preceded the damage listed.
TEST_F(E2eTest, AKilledServiceLosesNothingAndADamagedLogIsReported) {
  constexpr int kReferences = 40;
  constexpr const char* kDamaged = "Catalogue log is damaged; references written after the damage are lost.";
  // Two rounds: first a plain kill, then a kill followed by damage to the write-ahead log.
  for (const bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "a byte of the log flipped" : "clean kill");
    const fs::path show = service.make_show(damage ? "Damaged" : "Killed");
    const fs::path picture = show / "Media/Assets/p.png";
    ASSERT_TRUE(vxtest::make_quadrant_png(picture, 32, 24, 255));
    {
      HostClient host = service.connect_and_start(show);
      for (int i = 0; i < kReferences; ++i) ASSERT_FALSE(error_of(ask(host, "add", add_of(uuid_of(i), picture))));
      // SIGKILL gives the service no chance to flush or close anything.
      service.stop(SIGKILL);
    }
    // Finds the show's workspace folder by its name prefix.
    fs::path meta;
    for (const auto& entry : fs::directory_iterator(service.config_folder() / "Corvane/Lumaris/Workspaces"))
      if (entry.path().filename().string().starts_with(damage ? "Damaged" : "Killed")) meta = entry.path();
    if (damage) {
      fs::path log;
      // Picks a non-empty log file in the catalogue folder to damage.
      for (const auto& entry : fs::directory_iterator(meta / "Database"))
        if (entry.path().extension() == ".log" && fs::file_size(entry.path()) > 0) log = entry.path();
      ASSERT_FALSE(log.empty());
      std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
      // One bit of the byte halfway through the log is flipped and written back in place.
      file.seekg(static_cast<std::streamoff>(fs::file_size(log) / 2));
      char byte = 0;
      file.read(&byte, 1);
      byte = static_cast<char>(byte ^ 0x20);
      file.seekp(static_cast<std::streamoff>(fs::file_size(log) / 2));
      file.write(&byte, 1);
    }
    // Only log text written after this point is searched, so lines from the earlier run are
    // ignored.
    const std::size_t log_before = service.log_text().size();
    ASSERT_TRUE(service.start()) << service.stderr_text();
    HostClient host = service.connect();
    host.handshake();
    const q::ResponseEnvelope opened = ask(host, "open", q::Start{std::nullopt, show.string()});
    ASSERT_FALSE(error_of(opened)) << error_of(opened)->message;
    const auto& listed = std::get<q::StartResponse>(std::get<q::Response>(opened.result).response).references;
    // What is listed is what was added first, in order.
    std::vector<std::string> uuids;
    for (const auto& state : listed) uuids.push_back(state.uuid);
    // uuid_of pads with zeros, so sorting by text is sorting by index, and the listing must be
    // exactly uuid_of(0) to uuid_of(n-1): the first n Adds.
    std::sort(uuids.begin(), uuids.end());
    std::vector<std::string> expected;
    for (int i = 0; i < static_cast<int>(uuids.size()); ++i) expected.push_back(uuid_of(i));
    EXPECT_EQ(uuids, expected);
    const std::string logged = service.log_text().substr(log_before);
    bool kept_aside = false;
    // The damaged catalogue is kept aside under a name starting "Database.damaged-" only in the
    // damaged round.
    for (const auto& entry : fs::directory_iterator(meta))
      kept_aside = kept_aside || entry.path().filename().string().starts_with("Database.damaged-");
    EXPECT_EQ(kept_aside, damage);
    if (damage) {
      // After damage some references survive but not all forty, and the log reports the damage.
      EXPECT_GT(uuids.size(), 0u);
      EXPECT_LT(uuids.size(), static_cast<std::size_t>(kReferences));
      EXPECT_NE(logged.find(kDamaged), std::string::npos) << logged;
    } else {
      // After a plain kill all forty are there, and the catalogue logs no warning or error.
      EXPECT_EQ(uuids.size(), static_cast<std::size_t>(kReferences));
      EXPECT_EQ(logged.find("ERROR quorvel::db"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("WARN quorvel::db"), std::string::npos) << logged;
    }
    host.close();
    // The service is restarted before the next round.
    ASSERT_EQ(service.stop(SIGTERM), 0);
    ASSERT_TRUE(service.start()) << service.stderr_text();
  }
}

// The console copy of the log never stalls the service, even when nobody
// reads standard error.
TEST(ConsoleTest, AStandardErrorNobodyReadsDoesNotStallTheService) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ServiceProcess service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH);
  service.set_env("ZQ_LOG", "trace");
  service.set_stderr_fd(fds[1]);
  ASSERT_TRUE(service.start());
  ::close(fds[1]);
  HostClient host = service.connect();
  ASSERT_TRUE(host.handshake());
  // Each of 300 Pings must be answered within ten seconds even though standard error stays full.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(host.send(request("p", zd::Ping{i})));
    auto reply = host.response(10s);
    ASSERT_TRUE(reply) << i << ": " << reply.error();
  }
  // The file kept what the console dropped.
  EXPECT_NE(service.log_text().find("Connection v1 received bytes"), std::string::npos);
  EXPECT_EQ(service.stop(SIGTERM), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace quorvel::testing
