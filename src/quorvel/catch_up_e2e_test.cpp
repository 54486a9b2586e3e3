// End to end: the built quorvel and plaxen, stopped and started again over
// one show, with real pictures made by ffmpeg. What the host sees after a
// restart is what is on disk: nothing is rendered again for a show that did
// not change, and each file changed while the service was stopped is
// rendered again, once.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/testing/host_client.h"
#include "quorvel/testing/service_process.h"
#include "vxapi/media_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
namespace zd = zq::data;

constexpr const char* kCaughtUp = "Caught up with the files on disk.";
constexpr const char* kRendering = "About to execute vxAPI request.";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The width the host was last told for the reference, or 0.
std::uint32_t width_of(const q::MediaReferenceState& state) {
  const auto* ready = std::get_if<q::SnapshotReady>(&state.state);
  return ready && ready->metadata ? ready->metadata->width : 0;
}

class CatchUpE2eTest : public ::testing::Test {
 protected:
  CatchUpE2eTest() : service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH) {
    // The second look at files still being written is told at DEBUG.
    service.set_env("ZQ_LOG", "info,quorvel::generator=debug,quorvel::workspace::workspace=debug");
    service.set_env("NO_COLOR", "1");
  }

  // A picture of the given size at `path`, written over what is there in
  // place (the file keeps its inode) or, with `by_rename`, as a new file
  // renamed over it, as editors save. Each size is made by ffmpeg once.
  void picture(const fs::path& path, int width, int height, bool by_rename = false) {
    const fs::path made = service.root() / ("made-" + std::to_string(width) + "x" + std::to_string(height) + ".jpg");
    if (!fs::exists(made)) {
      ASSERT_TRUE(vxtest::ffmpeg({"-f", "lavfi", "-i",
                                  "color=c=red:s=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v",
                                  "1", made.string()}));
    }
    const fs::path target = by_rename ? fs::path(path.string() + ".part") : path;
    std::ofstream(target, std::ios::binary | std::ios::trunc) << read_bytes(made);
    if (by_rename) fs::rename(target, path);
  }

  // The catch-up lines of this start, once `done` holds for them.
  std::vector<std::string> catch_up_lines(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> lines;
    EXPECT_TRUE(wait_until([&] {
      lines.clear();
      const std::string text = service.stderr_text();
      for (std::size_t at = text.find(kCaughtUp); at != std::string::npos; at = text.find(kCaughtUp, at + 1))
        lines.push_back(text.substr(at, text.find('\n', at) - at));
      return done(lines);
    })) << service.stderr_text();
    return lines;
  }

  // How many assets the catch-ups of this start rendered again.
  static int rescheduled(const std::vector<std::string>& lines) {
    int total = 0;
    for (const std::string& line : lines) {
      const std::size_t at = line.find("assets_rescheduled=");
      if (at != std::string::npos) total += std::stoi(line.substr(at + std::string("assets_rescheduled=").size()));
    }
    return total;
  }

  ServiceProcess service;
};

TEST_F(CatchUpE2eTest, ChangesMadeWhileStoppedAreRenderedOnceAndAnUnchangedShowRestartsAsItWas) {
  const fs::path show = service.make_show("Show");
  const fs::path elsewhere = service.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::vector<fs::path> files = {show / "Media" / "Assets" / "in place.jpg",
                                       show / "Media" / "Assets" / "saved by rename.jpg", elsewhere / "outside.jpg"};
  const std::vector<std::string> ids = {"0f8fad5b-d9cb-469f-a165-70867728950e", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                        "16fd2706-8baf-433b-82eb-8c7fada847da"};
  for (const fs::path& file : files) picture(file, 64, 48);

  ASSERT_TRUE(service.start());
  {
    HostClient host = service.connect_and_start(show);
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(host.send(request("add", zd::AddMediaReference{ids[i], files[i].string()})));
      ASSERT_TRUE(host.response());
    }
    for (const std::string& id : ids)
      ASSERT_TRUE(host.notification_where([&](const auto& s) { return s.uuid == id && width_of(s) == 64; }));
  }
  ASSERT_EQ(service.stop(SIGTERM), 0);

  // Rewritten in place, saved by rename, and outside the show, while stopped.
  // (Just now: the first catch-up finds them still settling, and the next
  // one, a quiet time later, renders them.)
  picture(files[0], 32, 24);
  picture(files[1], 32, 24, /*by_rename=*/true);
  picture(files[2], 32, 24);
  ASSERT_TRUE(service.start());
  {
    HostClient host = service.connect_and_start(show);
    for (const std::string& id : ids)
      EXPECT_TRUE(host.notification_where([&](const auto& s) { return s.uuid == id && width_of(s) == 32; }))
          << id;
    const auto lines = catch_up_lines([](const auto& found) { return rescheduled(found) >= 3; });
    EXPECT_EQ(rescheduled(lines), 3) << ::testing::PrintToString(lines);
    EXPECT_EQ(count_of(service.stderr_text(), kRendering), 3u) << service.stderr_text();
  }
  ASSERT_EQ(service.stop(SIGTERM), 0);

  // Nothing changed since: nothing is rendered.
  ASSERT_TRUE(service.start());
  {
    HostClient host = service.connect();
    ASSERT_TRUE(host.handshake());
    q::Start start;
    start.show_directory = show.string();
    ASSERT_TRUE(host.send(request("start", std::move(start))));
    auto reply = host.response();
    ASSERT_TRUE(reply && !error_of(*reply));
    // The listing holds what the files are now.
    const auto* body = std::get_if<q::Response>(&reply->result);
    ASSERT_NE(body, nullptr);
    const auto* listing = std::get_if<q::StartResponse>(&body->response);
    ASSERT_NE(listing, nullptr);
    ASSERT_EQ(listing->references.size(), 3u);
    for (const auto& state : listing->references) EXPECT_EQ(width_of(state), 32u) << state.uuid;
    const auto lines = catch_up_lines([](const auto& found) { return !found.empty(); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("assets_checked=3 assets_rescheduled=0"), std::string::npos) << lines[0];
    EXPECT_EQ(count_of(service.stderr_text(), kRendering), 0u) << service.stderr_text();
  }
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quorvel::testing
