// Test support for workspaces: a show folder with Media/Assets and a roaming
// folder in a temporary folder, an event loop on a thread of its own, the
// generation requests captured, and a stand-in connection that records the
// notifications it is sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quorvel/workspace/workspace.h"
#include "zqlog/test_folder.h"

namespace quorvel::workspace::testing {

namespace fs = std::filesystem;

// Stands in for a connection: records every notification, in arrival order.
class NotificationSink : public actor::Actor<NotificationSink> {
 public:
  // Answers what arrived so far; every notification posted before it has
  // been handled by then (the mailbox keeps its order).
  struct Seen {
    using Reply = std::vector<proto::MediaReferenceState>;
  };

  void handle(Notification message) { seen_.push_back(std::move(message.state)); }
  Seen::Reply handle(Seen) { return seen_; }

 private:
  std::vector<proto::MediaReferenceState> seen_;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() {
    fs::create_directories(show() / "Media" / "Assets");
    loop_ = std::thread([this] { io_.run(); });
  }
  ~WorkspaceTest() override {
    work_.reset();
    io_.stop();
    loop_.join();
  }

  fs::path base() const { return dir_.path(); }
  fs::path show() const { return base() / "show"; }
  fs::path assets() const { return show() / "Media" / "Assets"; }
  fs::path roaming() const { return base() / "roaming"; }
  fs::path workspaces_folder() const { return roaming() / "Corvane/Lumaris" / "Workspaces"; }

  WorkspaceOptions options() {
    WorkspaceOptions options;
    options.roaming_folder = [folder = roaming()] { return std::optional<fs::path>(folder); };
    options.monitor_quiet = std::chrono::milliseconds(100);
    options.capture_generation = [this](const GenerateSnapshot& m) { generated_.push_back(m); };
    return options;
  }

  // Runs f on the event loop and waits for its result.
  template <typename F>
  auto on_loop(F f) {
    std::promise<decltype(f())> promise;
    auto result = promise.get_future();
    asio::post(io_, [&promise, &f] { promise.set_value(f()); });
    return result.get();
  }

  // Runs a coroutine on the event loop and waits for its result.
  template <typename F>
  auto run(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future).get();
  }

  Result<StartedWorkspace> start_at(const fs::path& path, std::optional<WorkspaceOptions> with = std::nullopt) {
    WorkspaceOptions chosen = with ? std::move(*with) : options();
    return on_loop([&] { return start_workspace(io_.get_executor(), path, std::move(chosen)); });
  }

  // Starts the workspace of the show folder, which every test of requests uses.
  actor::Address<Workspace> open_show() {
    auto started = start_at(show());
    EXPECT_TRUE(started) << started.error().to_string();
    return started ? started->address : actor::Address<Workspace>();
  }

  actor::Address<NotificationSink> subscribed_sink(const actor::Address<Workspace>& ws) {
    auto sink = on_loop([&] { return actor::start<NotificationSink>(io_.get_executor()); });
    actor::Recipient<Notification> recipient = sink;
    auto done = send(ws, Subscription::subscribe(recipient));
    EXPECT_TRUE(done);
    return sink;
  }

  template <typename M>
  actor::Result<actor::reply_t<M>> send(const actor::Address<Workspace>& ws, M message) {
    return run([ws, message = std::move(message)]() mutable -> asio::awaitable<actor::Result<actor::reply_t<M>>> {
      auto sending = ws.send(std::move(message));
      co_return co_await std::move(sending);
    });
  }

  Result<void> request(const actor::Address<Workspace>& ws, WorkspaceRequest message) {
    auto reply = send(ws, std::move(message));
    if (!reply) return std::unexpected(WorkspaceError(reply.error()));
    return std::move(*reply);
  }

  std::vector<proto::MediaReferenceState> seen(const actor::Address<NotificationSink>& sink) {
    return run([sink]() -> asio::awaitable<std::vector<proto::MediaReferenceState>> {
      auto sending = sink.send(NotificationSink::Seen{});
      auto reply = co_await std::move(sending);
      co_return reply.value_or(std::vector<proto::MediaReferenceState>{});
    });
  }

  std::vector<proto::MediaReferenceState> states(const actor::Address<Workspace>& ws) {
    auto listed = run([ws]() -> asio::awaitable<GetReferenceStates::Reply> {
      co_return co_await Workspace::get_reference_states(ws);
    });
    EXPECT_TRUE(listed) << listed.error().to_string();
    if (!listed || !listed->entries) return {};
    auto decoded = zq::wire::decode<proto::StartResponse>(*listed->entries);
    EXPECT_TRUE(decoded) << decoded.error().to_string();
    return decoded ? std::move(decoded->references) : std::vector<proto::MediaReferenceState>{};
  }

  std::set<fs::path> watched(const actor::Address<Workspace>& ws) {
    return send(ws, GetWatchedFiles{}).value_or(std::set<fs::path>{});
  }

  // The generation requests the workspace has taken so far; a round trip
  // first lets it take those it posted to itself.
  std::vector<GenerateSnapshot> generated(const actor::Address<Workspace>& ws) {
    watched(ws);
    return on_loop([this] { return generated_; });
  }

 private:
  zqlog::testing::TestFolder dir_;
  std::vector<GenerateSnapshot> generated_;  // touched on the loop only

 protected:
  asio::io_context io_;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread loop_;
};

}  // namespace quorvel::workspace::testing
