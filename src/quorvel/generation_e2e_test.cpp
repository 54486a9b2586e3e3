// End to end: generation under load and under passing faults, with the built
// quorvel and plaxen. The newest look wins over a background render queued
// before it, a child that ended while idle and a start that failed fail no
// file, and a snapshot whose fault lasts holds back no other.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvel/testing/host_client.h"
#include "quorvel/testing/service_process.h"
#include "vxapi/media_fixture.h"

namespace quorvel::testing::generation {
namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
namespace zd = zq::data;
using namespace std::chrono_literals;

std::string uuid_of(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }
bool is_ready(const q::MediaReferenceState& s) { return std::holds_alternative<q::SnapshotReady>(s.state); }
bool is_failed(const q::MediaReferenceState& s) { return std::holds_alternative<q::SnapshotFailed>(s.state); }

class GenerationE2eTest : public ::testing::Test {
 protected:
  // plaxen is found through a link of the test's own, which a test can take away.
  GenerationE2eTest() : service(ZQ_QUORVEL_PATH, link_folder() / "plaxen") {
    fs::create_directories(link_folder());
    fs::create_symlink(ZQ_PLAXEN_PATH, link_folder() / "plaxen");
    service.set_env("ZQ_GENERATOR_CHILDREN", "1");
  }
  ~GenerationE2eTest() override { fs::remove_all(link_folder()); }

  fs::path link_folder() const { return fs::temp_directory_path() / fmt::format("zq-generation-e2e-{}", ::getpid()); }

  static void ask_ok(HostClient& host, const std::string& id, q::RequestEnvelope::Request body) {
    ASSERT_TRUE(host.send(request(id, std::move(body))));
    auto reply = host.response();
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_FALSE(error_of(*reply)) << error_of(*reply)->message;
  }
  static zd::ApplyTransformation look(const std::string& uuid, std::uint32_t width, std::uint32_t height) {
    zd::ApplyTransformation transform;
    transform.uuid = uuid;
    transform.transformation = zd::Transformation{};
    transform.transformation->width = width;
    transform.transformation->height = height;
    return transform;
  }
  // The reference's newest ready state, once one has come.
  static std::optional<q::MediaReferenceState> ready_of(HostClient& host, const std::string& uuid,
                                                        std::chrono::milliseconds limit = 20s) {
    return host.notification_where([&](const auto& s) { return s.uuid == uuid && is_ready(s); }, limit);
  }
  static std::string thumbnail_of(const q::MediaReferenceState& state) {
    return std::get<q::SnapshotReady>(state.state).thumbnail->url;
  }
  std::vector<std::string> add_pictures(HostClient& host, const fs::path& show, int count, int first_id) {
    const fs::path picture = show / "Media/Assets/p.png";
    if (!fs::exists(picture)) {
      EXPECT_TRUE(vxtest::make_quadrant_png(picture, 1920, 1080, 255));
    }
    std::vector<std::string> added;
    for (int i = 0; i < count; ++i) {
      const fs::path copy = show / fmt::format("Media/Assets/p{}.png", first_id + i);
      fs::copy_file(picture, copy);
      added.push_back(uuid_of(first_id + i));
      ask_ok(host, "add", zd::AddMediaReference{added.back(), copy.string()});
    }
    return added;
  }

  ServiceProcess service;
};

// With the only child busy with a show's import, the clip's file changes (a
// background render of its snapshot with its current look is queued), then
// the host applies a new look to the same reference: the thumbnail on disk
// ends with the new look, and the last state pushed is its.
TEST_F(GenerationE2eTest, TheNewestLookWinsOverABackgroundRenderQueuedBeforeIt) {
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const fs::path show = service.make_show("Busy");
  const fs::path clip = show / "Media/Assets/clip.mp4";
  ASSERT_TRUE(vxtest::make_test_pattern_clip(clip, 640, 480, 1));
  HostClient host = service.connect_and_start(show);
  const std::string clip_ref = uuid_of(9999);
  ask_ok(host, "add", zd::AddMediaReference{clip_ref, clip.string()});
  ask_ok(host, "old look", look(clip_ref, 400, 300));
  ASSERT_TRUE(host.notification_where(
      [&](const auto& s) {
        return s.uuid == clip_ref && is_ready(s) && vxtest::probe(thumbnail_of(s), "stream=width") == "400";
      },
      20s))
      << service.stderr_text();

  const std::vector<std::string> pictures = add_pictures(host, show, 120, 0);
  // The clip's file is written again: after the monitor's quiet time its
  // snapshot is requested with the look it has now.
  {
    std::ifstream in(clip, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(clip, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::this_thread::sleep_for(3s);
  host.notifications().clear();
  ask_ok(host, "new look", look(clip_ref, 160, 120));

  for (const std::string& picture : pictures) ASSERT_TRUE(ready_of(host, picture, 60s)) << picture;
  ASSERT_TRUE(ready_of(host, clip_ref));
  for (int quiet = 0; quiet < 40 && !host.silent_for(1000ms); ++quiet) {
  }
  std::optional<q::MediaReferenceState> last;
  for (const auto& state : host.notifications())
    if (state.uuid == clip_ref) last = state;
  ASSERT_TRUE(last && is_ready(*last));
  EXPECT_EQ(vxtest::probe(thumbnail_of(*last), "stream=width"), "160") << "the thumbnail shows the newest look";
}

// The only child ends while idle, and plaxen cannot be started for a while:
// no file fails, and every reference ends ready once a child starts.
TEST_F(GenerationE2eTest, AnIdleChildKilledAndAFailedStartFailNoFile) {
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const fs::path show = service.make_show("Killed");
  HostClient host = service.connect_and_start(show);
  const std::vector<std::string> first = add_pictures(host, show, 1, 0);
  ASSERT_TRUE(ready_of(host, first[0])) << service.stderr_text();

  fs::remove(link_folder() / "plaxen");  // the next start fails
  const std::optional<pid_t> child = service.child_pid();
  ASSERT_TRUE(child);
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return service.child_pid() != child; }));
  host.notifications().clear();
  const std::vector<std::string> added = add_pictures(host, show, 5, 1);
  EXPECT_TRUE(host.silent_for(1500ms)) << "nothing fails while no child can start";
  fs::create_symlink(ZQ_PLAXEN_PATH, link_folder() / "plaxen");
  for (const std::string& uuid : added) EXPECT_TRUE(ready_of(host, uuid)) << uuid << "\n" << service.stderr_text();
  for (const auto& state : host.notifications()) EXPECT_FALSE(is_failed(state)) << state.uuid;
}

// Two snapshots held up by the machine (their thumbnails folders refuse
// writes); one folder takes writes again: its snapshot is ready within one
// back-off step, while the other stays scheduled, neither failed.
TEST_F(GenerationE2eTest, ASnapshotWhoseFaultLastsHoldsBackNoOther) {
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const fs::path lasting_show = service.make_show("Lasting");
  const fs::path passing_show = service.make_show("Passing");
  HostClient lasting = service.connect_and_start(lasting_show);
  HostClient passing = service.connect_and_start(passing_show);
  const std::string lasting_ref = add_pictures(lasting, lasting_show, 1, 0)[0];
  const std::string passing_ref = add_pictures(passing, passing_show, 1, 1)[0];
  auto lasting_ready = ready_of(lasting, lasting_ref);
  auto passing_ready = ready_of(passing, passing_ref);
  ASSERT_TRUE(lasting_ready && passing_ready) << service.stderr_text();

  // Each show's thumbnails folder becomes a read-only file system.
  std::vector<fs::path> mounted;
  for (const auto& ready : {lasting_ready, passing_ready}) {
    const fs::path folder = fs::path(thumbnail_of(*ready)).parent_path();
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
      for (const auto& done : mounted) ::umount2(done.c_str(), MNT_DETACH);
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted.push_back(folder);
  }
  lasting.notifications().clear();
  passing.notifications().clear();
  ask_ok(lasting, "look", look(lasting_ref, 160, 90));
  ask_ok(passing, "look", look(passing_ref, 160, 90));
  // Held and tried again and again, the back-off growing.
  ASSERT_TRUE(wait_until([&] { return count_of(service.log_text(), "Generator failed with an error.") >= 8; }, 20s));
  std::this_thread::sleep_for(2s);

  ASSERT_EQ(::umount2(mounted[1].c_str(), MNT_DETACH), 0);
  const auto cleared = std::chrono::steady_clock::now();
  EXPECT_TRUE(ready_of(passing, passing_ref, 20s)) << service.stderr_text();
  const auto waited = std::chrono::steady_clock::now() - cleared;
  // The back-off has grown to a few seconds by now; not 30 s, and not
  // behind the snapshot whose fault lasts.
  EXPECT_LT(waited, 12s);
  EXPECT_TRUE(lasting.silent_for(500ms)) << "the lasting one is neither ready nor failed";
  for (const auto& state : passing.notifications()) EXPECT_FALSE(is_failed(state));
  ::umount2(mounted[0].c_str(), MNT_DETACH);
  EXPECT_TRUE(ready_of(lasting, lasting_ref, 40s)) << "ready once its folder takes writes too";
}

}  // namespace
}  // namespace quorvel::testing::generation
