// A workspace whose catalogue store is closed between requests: the host sees
// what it sees of one whose store stays open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvel/db/store_keeper.h"
#include "quorvel/workspace/test_generating.h"
#include "zqlog/capture.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using testing::ready;
using testing::wait_for;
using testing::write_file;
using namespace std::chrono_literals;

Uuid uuid(int n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

std::string text(const std::vector<proto::MediaReferenceState>& states) {
  std::string out;
  for (const auto& state : states) out += state.uuid + ":" + std::to_string(state.state.index()) + " ";
  return out;
}

// A catalogue request of the table, for the show at `show`.
struct Step {
  const char* name;
  std::function<WorkspaceRequest(const fs::path& show)> make;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {"add", [](const fs::path& show) { return request::Add(uuid(1), show / "Media/Assets/clip.mov"); }},
      {"add another", [](const fs::path& show) { return request::Add(uuid(2), show / "Media/Assets/take.mov"); }},
      {"add a missing file", [](const fs::path& show) { return request::Add(uuid(9), show / "Media/Assets/none.mov"); }},
      {"duplicate", [](const fs::path&) { return request::Duplicate{uuid(1), uuid(3)}; }},
      {"duplicate an unknown", [](const fs::path&) { return request::Duplicate{uuid(8), uuid(4)}; }},
      {"transform", [](const fs::path&) {
         zq::data::Transformation look;
         look.width = 160;
         look.height = 90;
         look.position = 0;
         return request::ApplyTransformation(uuid(3), look);
       }},
      {"trigger", [](const fs::path&) { return request::Trigger({uuid(1), uuid(2)}); }},
      {"remove", [](const fs::path&) { return request::Remove({uuid(3)}, false); }},
      {"remove with the asset", [](const fs::path&) { return request::Remove({uuid(2)}, true); }},
      {"add again", [](const fs::path& show) { return request::Add(uuid(5), show / "Media/Assets/take.mov"); }},
  };
  return table;
}

class StoreClosingTest : public testing::GeneratingTest {
 protected:
  fs::path make_show(const std::string& name) {
    const fs::path show = base() / name;
    fs::create_directories(show / "Media/Assets");
    write_file(show / "Media/Assets/clip.mov", "video");
    write_file(show / "Media/Assets/take.mov", "video");
    return fs::canonical(show);
  }

  std::shared_ptr<db::StoreKeeper> keeper(db::KeeperOptions options) {
    return on_loop([&] { return db::StoreKeeper::create(io_.get_executor(), options); });
  }

  StartedWorkspace start_show(const fs::path& show, std::shared_ptr<db::StoreKeeper> stores,
                              std::chrono::milliseconds quiet = std::chrono::hours(1)) {
    WorkspaceOptions chosen = options();
    chosen.monitor_quiet = quiet;
    chosen.stores = std::move(stores);
    // As the shows listed at start-up: the store opens at the first message.
    auto started = on_loop([&] { return start_workspace(io_.get_executor(), show, chosen, StoreOpening::OnDemand); });
    EXPECT_TRUE(started) << started.error().to_string();
    return started ? std::move(*started) : StartedWorkspace{};
  }

  bool is_open(const db::OnDemandStore& store) {
    return on_loop([&] { return store.is_open(); });
  }

  // What a host sees of each request of the table: its reply, the states
  // pushed, the listing after it, and the generations it asked for. With
  // `evict`, a listing of that workspace before each request closes this
  // show's store first.
  std::vector<std::string> seen_by_host(const fs::path& show, std::shared_ptr<db::StoreKeeper> stores,
                                        const std::optional<StartedWorkspace>& evict) {
    zqlog::Capture log;
    const StartedWorkspace started = start_show(show, stores);
    auto sink = subscribed_sink(started.address);
    // The start's own catch-up is over before the first request.
    EXPECT_TRUE(wait_for([&] {
      const auto events = log.events();
      return std::any_of(events.begin(), events.end(),
                         [](const auto& e) { return e.message == "Caught up with the files on disk."; });
    }));
    std::vector<std::string> lines;
    std::size_t pushed = 0;
    std::size_t asked = generated(started.address).size();
    for (const Step& step : steps()) {
      if (evict) {
        states(evict->address);
        EXPECT_FALSE(is_open(started.store)) << step.name;
      }
      auto reply = request(started.address, step.make(show));
      std::string line = std::string(step.name) + ": ";
      if (reply) {
        line += "done";
      } else {
        std::string error = reply.error().debug_string();
        for (std::size_t at; (at = error.find(show.string())) != std::string::npos;)
          error.replace(at, show.string().size(), "<show>");
        line += error;
      }
      const auto all = seen(sink);
      line += " | pushed " + text({all.begin() + static_cast<std::ptrdiff_t>(pushed), all.end()});
      pushed = all.size();
      const std::size_t generations = generated(started.address).size();
      line += fmt::format("| {} generations ", generations - asked);
      asked = generations;
      line += "| listed " + text(states(started.address));
      lines.push_back(std::move(line));
    }
    EXPECT_LE(stores->open_count(), stores->options().open_limit);
    return lines;
  }
};

// The table of requests, once with the store open throughout and once with it
// closed before each request (a limit of one open store, and another show
// listed in between): the replies, pushes, listings and generations match.
TEST_F(StoreClosingTest, AClosedStoreAnswersEveryRequestAsAnOpenOne) {
  const std::vector<std::string> open = seen_by_host(make_show("open"), keeper({}), std::nullopt);

  db::KeeperOptions one;
  one.open_limit = 1;
  auto stores = keeper(one);
  const StartedWorkspace other = start_show(make_show("other"), stores);
  const std::vector<std::string> closed = seen_by_host(make_show("closed"), stores, other);
  EXPECT_EQ(closed, open);
  ASSERT_EQ(open.size(), steps().size());
  EXPECT_NE(open[0].find("done"), std::string::npos);
}

// A show whose store has closed for quiet: a change of one of its files is
// rendered and pushed to the host as it would be with the store open.
TEST_F(StoreClosingTest, AnEditInAClosedShowReachesTheHost) {
  const fs::path show = make_show("edited");
  db::KeeperOptions quick;
  quick.quiet = 1ms;
  quick.linger = 1ms;
  WorkspaceOptions chosen = generating();
  chosen.monitor_quiet = 50ms;
  chosen.stores = keeper(quick);
  auto started = start_at(show, std::move(chosen));
  ASSERT_TRUE(started) << started.error().to_string();
  auto sink = subscribed_sink(started->address);
  const fs::path clip = show / "Media/Assets/clip.mov";
  const Uuid id = add(started->address, clip);
  ASSERT_TRUE(ready(seen_at_least(sink, 1).back()));
  ASSERT_TRUE(wait_for([&] { return !is_open(started->store); }));

  write_file(clip, "video, cut again");
  const auto states = seen_at_least(sink, 2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].uuid, id.to_string());
  EXPECT_TRUE(ready(states[1]));
}

}  // namespace
}  // namespace quorvel::workspace
