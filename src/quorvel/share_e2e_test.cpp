// End to end: shows on a share. A bindfs (FUSE) mount stands in for the
// share; its process stopped with SIGSTOP stands in for a share that hangs.
// Without bindfs or /dev/fuse the tests skip with the reason.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "quorvel/testing/fuse_share.h"
#include "quorvel/testing/host_client.h"
#include "quorvel/testing/service_process.h"
#include "vxapi/media_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
namespace zd = zq::data;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous safety limits: a service that waits for the share would take as
// long as the share hangs (the test's whole run).
constexpr milliseconds kAnswerLimit{5'000};
constexpr milliseconds kEndLimit{5'000};

std::int64_t since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class ShareE2eTest : public ::testing::Test {
 protected:
  ShareE2eTest() : service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH) {
    service.set_env("NO_COLOR", "1");
    // The renders are told at DEBUG.
    service.set_env("ZQ_LOG", "info,quorvel::generator=debug");
  }

  void SetUp() override {
    const fs::path source = service.root() / "nas";
    fs::create_directories(source / "Show" / "Media" / "Assets");
    auto mounted = FuseShare::mount(source, service.root() / "share");
    if (!mounted) GTEST_SKIP() << "no FUSE share for this test: " << mounted.error();
    share = std::move(*mounted);
  }
  void TearDown() override {
    if (share) share->answer();
    if (service.running()) service.stop(SIGKILL);
  }

  fs::path shared_show() const { return service.root() / "share" / "Show"; }
  // Two small clips of different sizes (in pixels and in bytes), from one
  // ffmpeg run: {32x24, 48x32}.
  std::pair<fs::path, fs::path> make_clips() const {
    const fs::path small = service.root() / "clip32x24.mp4";
    const fs::path large = service.root() / "clip48x32.mp4";
    if (!vxtest::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=48x32:r=5:d=0.4", "-pix_fmt", "yuv420p", large.string(),
                         "-vf", "scale=32:24", "-pix_fmt", "yuv420p", small.string()}))
      return {};
    return {small, large};
  }
  fs::path source_show() const { return service.root() / "nas" / "Show"; }

  // A Ping from a host of its own (which opens a local show first, as every
  // host starts with a Start): how long its answer took, or -1.
  std::int64_t ping_ms() {
    HostClient host = service.connect_and_start(service.make_show("Pinging"));
    const auto start = Clock::now();
    if (!host.send(request("p", zd::Ping{1}))) return -1;
    auto reply = host.response(kAnswerLimit);
    return reply && !error_of(*reply) ? since(start) : -1;
  }

  // SIGTERM: how long the service took to end, with its exit code. A thread
  // of the service that was closing a file on the share when it stopped
  // sits in the kernel's uninterruptible wait for the share's answer, and
  // the kernel finishes the process's exit only once the share answers:
  // the service has ended when its main thread has, and its exit code is
  // read once the share answers again.
  std::pair<std::int64_t, int> end_ms() {
    const pid_t pid = service.pid();
    const auto start = Clock::now();
    ::kill(pid, SIGTERM);
    std::int64_t ended = -1;
    while (since(start) < 3 * kEndLimit.count()) {
      if (main_thread_ended(pid)) {
        ended = since(start);
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (ended < 0) ended = since(start);
    share->answer();
    return {ended, service.wait_exit(kEndLimit * 3)};
  }

  // Whether the process's main thread has exited (it is a zombie, or gone).
  static bool main_thread_ended(pid_t pid) {
    std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() &&
           (line[close + 2] == 'Z' || line[close + 2] == 'X');
  }

  ServiceProcess service;
  std::unique_ptr<FuseShare> share;
};

TEST_F(ShareE2eTest, AShareThatHangsHoldsUpOnlyTheRequestsThatNeedIt) {
  const fs::path local = service.make_show("Local");
  ASSERT_TRUE(service.start());
  HostClient local_host = service.connect_and_start(local);

  share->hang();
  // A host opens the show on the hung share: its Start waits for the share.
  HostClient waiting = service.connect();
  ASSERT_EQ(waiting.handshake().value_or("?"), "mmvac 1.0.0");
  q::Start start;
  start.show_directory = shared_show().string();
  ASSERT_TRUE(waiting.send(request("start", std::move(start))));

  const std::int64_t ping = ping_ms();
  std::cout << "Ping while a Start waits for a hung share: " << ping << " ms\n";
  EXPECT_GE(ping, 0);
  EXPECT_LT(ping, kAnswerLimit.count());
  // Another show opens, and the local show answers.
  const auto opened = Clock::now();
  HostClient other = service.connect_and_start(service.make_show("Other"));
  EXPECT_LT(since(opened), kAnswerLimit.count());
  ASSERT_TRUE(local_host.send(request("p", zd::Ping{2})));
  EXPECT_TRUE(local_host.response(kAnswerLimit));

  const auto [ended, code] = end_ms();
  std::cout << "SIGTERM to exit with a hung share: " << ended << " ms\n";
  EXPECT_EQ(code, 0);
  EXPECT_LT(ended, kEndLimit.count());
}

TEST_F(ShareE2eTest, AListedShowOnAShareThatHangsDoesNotHoldUpTheStart) {
  // The show is listed by a first run.
  ASSERT_TRUE(service.start());
  { HostClient host = service.connect_and_start(shared_show()); }
  ASSERT_EQ(service.stop(SIGTERM), 0);

  share->hang();
  const auto started = Clock::now();
  ASSERT_TRUE(service.start());
  HostClient host = service.connect();
  EXPECT_EQ(host.handshake().value_or("?"), "mmvac 1.0.0");
  std::cout << "Start-up to handshake with a hung listed share: " << since(started) << " ms\n";
  EXPECT_LT(since(started), kAnswerLimit.count() * 2);
  const std::int64_t ping = ping_ms();
  EXPECT_GE(ping, 0);
  HostClient local = service.connect_and_start(service.make_show("Local"));

  const auto [ended, code] = end_ms();
  std::cout << "SIGTERM to exit with a hung listed share: " << ended << " ms\n";
  EXPECT_LT(ended, kEndLimit.count());
  (void)code;
  share->answer();
  // The list still holds the show on the share.
  std::ifstream list(service.config_folder() / "Corvane/Lumaris/media-manager.toml");
  const std::string text((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(shared_show().string()), std::string::npos) << text;
}

// The width of the picture a notice says is ready; 0 when none is.
std::uint32_t ready_width(const q::MediaReferenceState& s) {
  const auto* ready = std::get_if<q::SnapshotReady>(&s.state);
  return ready && ready->metadata ? ready->metadata->width : 0u;
}

TEST_F(ShareE2eTest, AChangeWrittenBehindTheMountArrivesWithinTheInterval) {
  service.set_env("ZQ_POLL_INTERVAL", "1");
  service.set_env("ZQ_LOG", "info,quorvel::monitor=debug,quorvel::workspace=debug");
  const fs::path small = service.root() / "small.jpg";
  const fs::path large = service.root() / "large.jpg";
  ASSERT_TRUE(vxtest::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", small.string()}));
  ASSERT_TRUE(vxtest::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=32x24", "-frames:v", "1", large.string()}));
  fs::copy_file(small, source_show() / "Media/Assets/clip.jpg");

  ASSERT_TRUE(service.start());
  HostClient host = service.connect_and_start(shared_show());
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(host.send(request("add", zd::AddMediaReference{id, (shared_show() / "Media/Assets/clip.jpg").string()})));
  ASSERT_TRUE(host.response());
  ASSERT_TRUE(host.notification_where([&](const auto& s) { return s.uuid == id && ready_width(s) == 64; }));
  EXPECT_NE(service.stderr_text().find("Show folder is on a share"), std::string::npos);

  // Written by "another machine": in the folder behind the mount, which
  // inotify on the mount does not see.
  const auto changed = Clock::now();
  fs::copy_file(large, source_show() / "Media/Assets/clip.jpg.part");
  fs::rename(source_show() / "Media/Assets/clip.jpg.part", source_show() / "Media/Assets/clip.jpg");
  EXPECT_TRUE(host.notification_where([&](const auto& s) { return s.uuid == id && ready_width(s) == 32; },
                                      std::chrono::seconds(15)))
      << service.stderr_text();
  std::cout << "A change behind the mount reached the host after " << since(changed) << " ms\n";
}

// A drive that is not plugged in at the start (the share unmounted stands in
// for it): its show stays listed, and once the drive is back the show opens
// on its own, with nothing rendered again.
TEST_F(ShareE2eTest, AShowMissingAtTheStartStaysListedAndComesBackWithoutRenders) {
  const fs::path picture = service.root() / "picture.jpg";
  ASSERT_TRUE(vxtest::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", picture.string()}));
  fs::copy_file(picture, source_show() / "Media/Assets/clip.jpg");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto ready = [&](const q::MediaReferenceState& s) {
    return s.uuid == id && std::holds_alternative<q::SnapshotReady>(s.state);
  };
  ASSERT_TRUE(service.start());
  {
    HostClient host = service.connect_and_start(shared_show());
    ASSERT_TRUE(
        host.send(request("add", zd::AddMediaReference{id, (shared_show() / "Media/Assets/clip.jpg").string()})));
    ASSERT_TRUE(host.response());
    ASSERT_TRUE(host.notification_where(ready));
  }
  ASSERT_EQ(service.stop(SIGTERM), 0);

  share.reset();  // unplugged
  ASSERT_FALSE(fs::exists(shared_show()));
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(wait_until([&] { return service.stderr_text().find("can't load workspace") != std::string::npos; }))
      << service.stderr_text();
  { HostClient other = service.connect_and_start(service.make_show("Other")); }
  const fs::path list_file = service.config_folder() / "Corvane/Lumaris/media-manager.toml";
  auto listed = [&] {
    std::ifstream list(list_file);
    const std::string text((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    return text.find(shared_show().string()) != std::string::npos;
  };
  EXPECT_TRUE(listed()) << "another show's open keeps the missing one listed";

  auto mounted = FuseShare::mount(service.root() / "nas", service.root() / "share");  // plugged back
  ASSERT_TRUE(mounted) << mounted.error();
  share = std::move(*mounted);
  EXPECT_TRUE(wait_until([&] { return service.stderr_text().find("Workspace is loaded.") != std::string::npos; },
                         std::chrono::seconds(15)))
      << service.stderr_text();
  HostClient host = service.connect_and_start(shared_show());
  EXPECT_TRUE(host.silent_for(std::chrono::seconds(2)));
  EXPECT_EQ(count_of(service.stderr_text(), "About to execute vxAPI request."), 0u) << service.stderr_text();
  EXPECT_TRUE(listed());
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

// While a show on a share hangs (a file on it saved just before, its folder
// polled, the mount table changed meanwhile), a local show's edit reaches its
// host, a Ping is answered and SIGTERM ends the service.
TEST_F(ShareE2eTest, ALocalShowsEditReachesItsHostWhileAShareHangs) {
  service.set_env("ZQ_POLL_INTERVAL", "1");  // the share is polled while it hangs
  const auto [small, large] = make_clips();
  ASSERT_FALSE(small.empty());
  fs::copy_file(small, source_show() / "Media/Assets/shared.mp4");
  const fs::path local = service.make_show("Local");
  const fs::path clip = local / "Media/Assets/clip.mp4";
  fs::copy_file(large, clip);

  ASSERT_TRUE(service.start());
  HostClient local_host = service.connect_and_start(local);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(local_host.send(request("add", zd::AddMediaReference{id, clip.string()})));
  auto added = local_host.response();
  ASSERT_TRUE(added && !error_of(*added));
  ASSERT_TRUE(local_host.notification_where([&](const auto& s) { return s.uuid == id && ready_width(s) == 48; }))
      << service.stderr_text();
  // Another host has the show on the share open, with a clip of its own.
  HostClient share_host = service.connect_and_start(shared_show());
  const std::string shared_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const fs::path shared_clip = shared_show() / "Media/Assets/shared.mp4";
  ASSERT_TRUE(share_host.send(request("add", zd::AddMediaReference{shared_id, shared_clip.string()})));
  ASSERT_TRUE(share_host.response());
  ASSERT_TRUE(share_host.notification_where([&](const auto& s) { return s.uuid == shared_id && ready_width(s) == 32; }))
      << service.stderr_text();

  // The shared clip is saved through the mount, and the share hangs before
  // the service has looked at it.
  {
    std::ofstream saved(shared_clip, std::ios::binary | std::ios::app);
    saved << '\0';
  }
  share->hang();
  // The mount table changes while the share hangs (another share comes).
  const fs::path other_point = service.root() / "other-share";
  auto other_share = FuseShare::mount(service.root() / "nas", other_point);
  if (!other_share) std::cout << "No second mount (" << other_share.error() << "): the mount table stays\n";
  std::this_thread::sleep_for(milliseconds(1'500));  // a poll and a mount check wait for the share

  const auto changed = Clock::now();
  fs::copy_file(small, local / "Media/Assets/clip.mp4.part");
  fs::rename(local / "Media/Assets/clip.mp4.part", clip);
  const auto edited = local_host.notification_where([&](const auto& s) { return s.uuid == id && ready_width(s) == 32; },
                                                    kAnswerLimit);
  std::cout << "A local edit reached its host while a share hangs after " << since(changed) << " ms\n";
  ASSERT_TRUE(edited) << service.stderr_text();
  EXPECT_EQ(std::get<q::SnapshotReady>(edited->state).metadata->height, 24u);
  const std::int64_t ping = ping_ms();
  std::cout << "Ping while a share hangs: " << ping << " ms\n";
  EXPECT_GE(ping, 0);
  EXPECT_LT(ping, kAnswerLimit.count());

  const auto [ended, code] = end_ms();
  std::cout << "SIGTERM to exit with a hung share: " << ended << " ms\n";
  EXPECT_EQ(code, 0);
  EXPECT_LT(ended, kEndLimit.count());
}

// A drive unplugged in the middle of an import (the share unmounted stands in
// for it): the generations whose media is out of reach are held and tried
// again, not failed, and every reference ends ready once it is back.
TEST_F(ShareE2eTest, ADriveUnpluggedDuringAnImportIsHeldNotFailed) {
  service.set_env("ZQ_POLL_INTERVAL", "1");
  const auto [small, large] = make_clips();
  ASSERT_FALSE(small.empty());
  constexpr int kClips = 20;
  std::map<std::string, std::uint32_t> width_for;
  std::vector<std::string> uuids;
  for (int i = 0; i < kClips; ++i) {
    const fs::path& clip = i % 2 ? large : small;
    fs::copy_file(clip, source_show() / fmt::format("Media/Assets/clip{}.mp4", i));
    uuids.push_back(fmt::format("0f8fad5b-d9cb-469f-a165-{:012}", i));
    width_for[uuids.back()] = i % 2 ? 48 : 32;
  }

  // Where removable drives are mounted: a folder missing there is a drive
  // unplugged, not a folder deleted.
  char media_template[] = "/media/zq-e2e-XXXXXX";
  if (::mkdtemp(media_template) == nullptr) GTEST_SKIP() << "/media is not writable here";
  const fs::path media_root = media_template;
  const fs::path point = media_root / "Drive";
  struct Unplugged {  // the drive's mount goes, then its folders (empty by then)
    std::unique_ptr<FuseShare>& drive;
    fs::path root, point;
    ~Unplugged() {
      drive.reset();
      std::error_code ignored;
      fs::remove(point, ignored);
      fs::remove(root, ignored);
    }
  };
  std::unique_ptr<FuseShare> drive;
  Unplugged unplugged{drive, media_root, point};
  auto first_mount = FuseShare::mount(service.root() / "nas", point);
  ASSERT_TRUE(first_mount) << first_mount.error();
  drive = std::move(*first_mount);
  const fs::path drive_show = point / "Show";

  ASSERT_TRUE(service.start());
  HostClient host = service.connect_and_start(drive_show);
  for (int i = 0; i < kClips; ++i) {
    const fs::path clip = drive_show / fmt::format("Media/Assets/clip{}.mp4", i);
    ASSERT_TRUE(host.send(request(uuids[i], zd::AddMediaReference{uuids[i], clip.string()})));
  }
  for (int i = 0; i < kClips; ++i) {
    auto reply = host.response();
    ASSERT_TRUE(reply && !error_of(*reply)) << (reply ? error_of(*reply)->message : reply.error());
  }
  drive.reset();  // unplugged
  ASSERT_FALSE(fs::exists(drive_show));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto mounted = FuseShare::mount(service.root() / "nas", point);  // plugged back
  ASSERT_TRUE(mounted) << mounted.error();
  drive = std::move(*mounted);
  const auto plugged = Clock::now();

  std::set<std::string> done;
  const auto all_ready = host.notification_where(
      [&](const q::MediaReferenceState& s) {
        if (ready_width(s) != 0 && ready_width(s) == width_for[s.uuid]) done.insert(s.uuid);
        return done.size() == uuids.size();
      },
      std::chrono::seconds(60));
  std::cout << "Every reference ready " << since(plugged) << " ms after the drive was back\n";
  std::string pushed;
  for (const auto& s : host.notifications())
    pushed += fmt::format("{} {}\n", s.uuid.substr(s.uuid.size() - 2), s.state.index());
  EXPECT_TRUE(all_ready) << done.size() << " of " << uuids.size() << " ready; pushed (uuid, state):\n"
                         << pushed << service.stderr_text();
  std::size_t failed = 0;
  for (const auto& s : host.notifications()) failed += std::holds_alternative<q::SnapshotFailed>(s.state) ? 1 : 0;
  EXPECT_EQ(failed, 0u) << "pushed (uuid, state 1 ready 2 failed 3 scheduled):\n" << pushed;
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quorvel::testing
