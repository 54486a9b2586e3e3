// Test support for snapshot scheduling: a workspace whose generations go to a
// generator child (the stand-in, whose behaviour the media file's content
// chooses, or the real plaxen), and quick ways to add media and read the
// states pushed.
#pragma once

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "actor/registry.h"
#include "quorvel/generator/generator.h"
#include "quorvel/generator/pool.h"
#include "quorvel/generator/test_support.h"
#include "quorvel/workspace/test_workspace.h"

namespace quorvel::workspace::testing {

using States = std::vector<proto::MediaReferenceState>;
using generator::testing::ScopedEnv;

inline void write_file(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

inline const proto::SnapshotReady* ready(const proto::MediaReferenceState& state) {
  return std::get_if<proto::SnapshotReady>(&state.state);
}
inline bool failed(const proto::MediaReferenceState& state) {
  const auto* f = std::get_if<proto::SnapshotFailed>(&state.state);
  return f != nullptr && f->code == 500;
}

// Waits until `condition` holds, for at most ten seconds.
template <typename F>
bool wait_for(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A workspace test whose generations go to a generator child.
class GeneratingTest : public WorkspaceTest {
 protected:
  GeneratingTest() { std::signal(SIGPIPE, SIG_IGN); }

  // The workspace's options, with real generations through `program`.
  WorkspaceOptions generating(const std::string& program = ZQ_FAKE_GENERATOR_PATH) {
    const bool registered = on_loop([&] {
      auto started = generator::start_generator_pool(io_.get_executor(), program, pool_options_);
      if (started) {
        generator_ = *started;
        actor::register_singleton(io_.get_executor(), started->address());
      }
      return started.has_value();
    });
    EXPECT_TRUE(registered);
    WorkspaceOptions chosen = options();
    chosen.capture_generation = nullptr;
    // The tests post PathChanged themselves; the monitor's own report of a
    // file they write would reschedule snapshots mid-test.
    chosen.monitor_quiet = std::chrono::hours(1);
    return chosen;
  }

  // Generations captured, and the monitor quiet: these tests post their
  // changes themselves, and a file they write must not schedule its snapshot
  // again mid-test, however slowly the test runs.
  actor::Address<Workspace> open_captured() {
    WorkspaceOptions chosen = options();
    chosen.monitor_quiet = std::chrono::hours(1);
    auto started = start_at(show(), std::move(chosen));
    EXPECT_TRUE(started) << started.error().to_string();
    return started ? started->address : actor::Address<Workspace>();
  }

  actor::Address<Workspace> open_generating(const std::string& program = ZQ_FAKE_GENERATOR_PATH) {
    auto started = start_at(show(), generating(program));
    EXPECT_TRUE(started) << started.error().to_string();
    return started ? started->address : actor::Address<Workspace>();
  }

  fs::path meta() const { return workspaces_folder() / *meta_folder_name(fs::canonical(show())); }
  fs::path thumbnails() const { return meta() / "Thumbnails"; }

  // The notifications seen, once there are at least `n`.
  States seen_at_least(const actor::Address<NotificationSink>& sink, std::size_t n) {
    States states;
    EXPECT_TRUE(wait_for([&] { return (states = seen(sink)).size() >= n; })) << "seen " << states.size() << " of " << n;
    return states;
  }

  // How many requests the stand-in child has read, this one included.
  std::string generator_count() {
    return run([this]() -> asio::awaitable<std::string> {
      generator::GenerateRequest probe("probe", base() / "probe.jpg");
      auto reply = co_await generator_.send(std::move(probe));
      co_return reply && *reply ? (*reply)->info.codec : std::string("(failed)");
    });
  }

  model::Uuid add(const actor::Address<Workspace>& ws, const fs::path& file) {
    const model::Uuid id = model::Uuid::new_v4();
    auto done = request(ws, request::Add(id, file));
    EXPECT_TRUE(done) << done.error().to_string();
    return id;
  }

  generator::GeneratorPoolAddress generator_;
  // One child unless a test asks for more: the stand-in counts the requests
  // it has read, and the tests count on one child reading them all.
  generator::PoolOptions pool_options_;
  ScopedEnv data_{"XDG_DATA_HOME", (base() / "data").string()};
};

}  // namespace quorvel::workspace::testing
