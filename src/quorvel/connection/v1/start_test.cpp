// A Start whose listing fails, with a real workspace factory and workspaces
// on the event loop and a host on the other end of a socket: the host gets
// the error, and still the show's notifications.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include <asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "actor/registry.h"
#include "helper-common/fd_io.h"
#include "helper-common/packet.h"
#include "proto/quorvel.h"
#include "quorvel/connection/v1/connection.h"
#include "quorvel/db/store.h"
#include "quorvel/workspace/factory.h"
#include "quorvel/workspace/test_workspace.h"

namespace quorvel::connection::v1 {
namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
using workspace::GenerateSnapshot;
using workspace::SnapshotGenerated;
using workspace::Workspace;

class StartTest : public workspace::testing::WorkspaceTest {
 protected:
  StartTest() { std::signal(SIGPIPE, SIG_IGN); }
  ~StartTest() override {
    if (host_ >= 0) ::close(host_);
  }

  // A reference to `file` in the show at `folder`, rendered (as the generator
  // would report it): its asset, for a later report of the same file.
  model::Asset rendered_reference(const actor::Address<Workspace>& ws, const fs::path& file) {
    const std::size_t before = generated(ws).size();
    EXPECT_TRUE(request(ws, workspace::request::Add(model::Uuid::new_v4(), file)));
    const std::vector<GenerateSnapshot> asked_for = generated(ws);
    EXPECT_EQ(asked_for.size(), before + 1);
    if (asked_for.empty()) return {};
    const GenerateSnapshot asked = asked_for.back();
    report(ws, asked.asset);
    return asked.asset;
  }
  void report(const actor::Address<Workspace>& ws, const model::Asset& asset) {
    plaxen::proto::MediaInfo info;
    info.content_type = 2;
    EXPECT_TRUE(ws.post(SnapshotGenerated(asset, std::nullopt, info)));
  }

  // The service's side: a factory of our options and a connection.
  void serve() {
    on_loop([&] {
      workspace::FactoryOptions chosen;
      chosen.roaming_folder = [folder = roaming()] { return std::optional<fs::path>(folder); };
      chosen.workspace = options();
      factory_ = workspace::start_factory(io_.get_executor(), std::move(chosen));
      actor::register_singleton(io_.get_executor(), factory_);
      Socket ours(io_);
      Socket host(io_);
      asio::local::connect_pair(ours, host);
      host_ = ::fcntl(host.native_handle(), F_DUPFD_CLOEXEC, 0);
      Socket write_half(io_);
      write_half.assign(asio::local::stream_protocol(), ::fcntl(ours.native_handle(), F_DUPFD_CLOEXEC, 0));
      (void)start_connection(io_.get_executor(), std::move(ours), std::move(write_half));
      return true;
    });
  }
  actor::Address<Workspace> opened(const fs::path& folder) {
    auto ws = run([f = factory_, folder]() { return workspace::open_workspace(f, folder); });
    EXPECT_TRUE(ws) << ws.error().to_string();
    return ws.value_or(actor::Address<Workspace>());
  }

  // The host's Start of `folder` and what answers it.
  q::ResponseEnvelope start(const fs::path& folder) {
    q::RequestEnvelope envelope;
    envelope.header = q::Header{"start"};
    envelope.request = q::Start{std::nullopt, folder.string()};
    const zq::wire::Bytes payload = zq::wire::encode(q::ClientMessage{std::move(envelope)});
    const auto header = helper_common::encode_packet_header(payload.size());
    EXPECT_TRUE(helper_common::write_all_fd(host_, header));
    EXPECT_TRUE(helper_common::write_all_fd(host_, payload));
    for (;;) {
      q::ServerMessage message = receive();
      if (auto* reply = std::get_if<q::ResponseEnvelope>(&message.payload)) return std::move(*reply);
      if (std::holds_alternative<std::monostate>(message.payload)) return {};
    }
  }
  // The next message; an empty one when none comes within ten seconds.
  q::ServerMessage receive() {
    pollfd ready{host_, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) {
      ADD_FAILURE() << "nothing came";
      return {};
    }
    auto packet = helper_common::read_packet_fd(host_);
    EXPECT_TRUE(packet) << packet.error().to_string();
    if (!packet) return {};
    return zq::wire::decode<q::ServerMessage>(*packet).value_or(q::ServerMessage{});
  }
  // The uuid of the next notification.
  std::string notified() {
    const q::ServerMessage message = receive();
    const auto* note = std::get_if<q::Notification>(&message.payload);
    return note != nullptr && note->state ? note->state->uuid : "<no notification>";
  }

  actor::Address<workspace::WorkspaceFactory> factory_;
  int host_ = -1;
};

TEST_F(StartTest, AFailedListingKeepsTheSubscriptionAndALaterStartAddsAnother) {
  const fs::path other = base() / "other";
  fs::create_directories(other / "Media" / "Assets");
  const fs::path picture = assets() / "p.png";
  std::ofstream(picture) << "picture";
  model::Asset asset;
  {
    const actor::Address<Workspace> first = open_show();
    asset = rendered_reference(first, picture);
  }
  // A record the catalogue cannot read makes the show's listing fail (once
  // the workspace above has let its store go).
  const fs::path database = workspaces_folder() / *workspace::meta_folder_name(fs::canonical(show())) / "Database";
  std::unique_ptr<db::Store> store;
  for (int tries = 0; tries < 2000 && !store; ++tries) {
    if (auto opened = db::Store::open(database)) {
      store = std::move(*opened);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("quorvel::db::models::snapshot::Snapshot:unreadable", "{"));
  store.reset();

  serve();
  const q::ResponseEnvelope refused = start(show());
  ASSERT_TRUE(std::holds_alternative<q::Error>(refused.result));
  EXPECT_EQ(std::get<q::Error>(refused.result).code, 500);
  EXPECT_TRUE(std::get<q::Error>(refused.result).message.starts_with("DB error: "))
      << std::get<q::Error>(refused.result).message;

  // The show's snapshot is rendered again: the host hears of it.
  const actor::Address<Workspace> show_ws = opened(show());
  report(show_ws, asset);
  const std::string reference = notified();
  EXPECT_NE(reference, "<no notification>");

  // A Start of another show succeeds; the host hears of both.
  const q::ResponseEnvelope started = start(other);
  ASSERT_TRUE(std::holds_alternative<q::Response>(started.result));
  const actor::Address<Workspace> other_ws = opened(other);
  const model::Asset other_asset = rendered_reference(other_ws, picture);
  const std::string other_reference = notified();
  EXPECT_NE(other_reference, reference);
  report(show_ws, asset);
  EXPECT_EQ(notified(), reference);
}

}  // namespace
}  // namespace quorvel::connection::v1
