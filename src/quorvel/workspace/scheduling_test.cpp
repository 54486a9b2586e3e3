// Snapshot scheduling against a real workspace and a generator child: the
// stand-in child (its behaviour chosen by the media file's content) or the
// real plaxen.
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actor/registry.h"
#include "quorvel/db/db_actor.h"
#include "quorvel/db/messages.h"
#include "quorvel/generator/generator.h"
#include "quorvel/generator/test_support.h"
#include "quorvel/workspace/reference_state.h"
#include "quorvel/workspace/test_generating.h"
#include "vxapi/media_fixture.h"
#include "zqlog/capture.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using testing::failed;
using testing::ready;
using testing::wait_for;
using testing::write_file;
using testing::WorkspaceTest;
using States = std::vector<proto::MediaReferenceState>;

constexpr const char* kTarget = "quorvel::workspace::workspace";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> errors_logged(const zqlog::Capture& log, std::string_view message) {
  std::vector<std::string> found;
  for (const auto& event : log.events())
    if (event.target == kTarget && event.message == message) found.push_back(event.field("err").value_or(""));
  return found;
}

using SchedulingTest = testing::GeneratingTest;

TEST_F(SchedulingTest, AddEndsReadyWithARealJpeg) {
  // Made before the workspace watches: its creation would otherwise reach the
  // workspace as a change and schedule the snapshot again.
  const fs::path picture = assets() / "picture.png";
  ASSERT_TRUE(vxtest::make_quadrant_png(picture, 64, 48, 255));
  auto ws = open_generating(ZQ_PLAXEN_PATH);
  auto sink = subscribed_sink(ws);
  const Uuid id = add(ws, picture);
  const States states = seen_at_least(sink, 1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].uuid, id.to_string());
  const auto* done = ready(states[0]);
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(done->metadata && done->thumbnail);
  EXPECT_EQ(done->metadata->width, 64u);
  EXPECT_EQ(done->metadata->content_type, 2);
  EXPECT_EQ(fs::path(done->thumbnail->url).parent_path(), thumbnails());
  EXPECT_EQ(read_file(done->thumbnail->url).substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(WorkspaceTest::states(ws), states);

  // The catalogue knew the listing's size, real metadata and thumbnail path
  // included: one byte less is refused with that size, before it is built.
  const std::size_t size = encode_listing(states).size();
  auto refused = run([ws, size]() -> asio::awaitable<GetReferenceStates::Reply> {
    co_return co_await Workspace::get_reference_states(ws, size - 1);
  });
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(refused->entries.has_value());
  EXPECT_EQ(refused->entries_bytes, size);
}

// Four attempts, four failed pushes, the record ends Failed with num_tries 4,
// and no fifth request.
TEST_F(SchedulingTest, AFileThatFailsEveryTimeIsTriedFourTimes) {
  zqlog::Capture log;
  auto ws = open_generating();
  auto sink = subscribed_sink(ws);
  const fs::path clip = assets() / "broken.mov";
  write_file(clip, "error:Invalid File");
  add(ws, clip);
  const States states = seen_at_least(sink, 4);
  EXPECT_EQ(states.size(), 4u);
  for (const auto& state : states) EXPECT_TRUE(failed(state));
  watched(ws);  // the workspace has taken what it posted to itself
  EXPECT_EQ(generator_count(), "5");
  EXPECT_EQ(errors_logged(log, "Generator failed with an error."),
            std::vector<std::string>(4, "Thumbnail generation error: Generator error Invalid File"));

  // The record, read once the workspace has let its store go.
  ws = actor::Address<Workspace>();
  std::optional<db::FetchedAll> all;
  ASSERT_TRUE(wait_for([&] {
    all = run([folder = meta() / "Database"]() -> asio::awaitable<std::optional<db::FetchedAll>> {
      auto store = db::start_db_actor(co_await asio::this_coro::executor, folder);
      if (!store) co_return std::nullopt;
      auto fetched = co_await store->send(db::FetchAll{});
      if (!fetched || !*fetched) co_return std::nullopt;
      co_return std::move(**fetched);
    });
    return all.has_value();
  }));
  ASSERT_EQ(all->snapshots.size(), 1u);
  EXPECT_EQ(all->snapshots[0].state, model::SnapshotState::Failed);
  EXPECT_EQ(all->snapshots[0].num_tries, 4u);
}

TEST_F(SchedulingTest, FailOnceThenSucceed) {
  auto ws = open_generating();
  auto sink = subscribed_sink(ws);
  const fs::path clip = assets() / "flaky.mov";
  write_file(clip, "flaky");
  add(ws, clip);
  const States states = seen_at_least(sink, 2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(failed(states[0]));
  ASSERT_NE(ready(states[1]), nullptr);
  EXPECT_TRUE(ready(states[1])->thumbnail.has_value());
}

// Audio is ready without a thumbnail; the file name left from an earlier
// generation is cleared.
TEST_F(SchedulingTest, AudioIsReadyWithoutAThumbnail) {
  auto ws = open_generating();
  auto sink = subscribed_sink(ws);
  const fs::path clip = assets() / "sound.mov";
  write_file(clip, "video");
  add(ws, clip);
  ASSERT_NE(ready(seen_at_least(sink, 1)[0]), nullptr);
  write_file(clip, "audio");
  ASSERT_TRUE(ws.post(PathChanged{clip}));
  const States states = seen_at_least(sink, 2);
  ASSERT_EQ(states.size(), 2u);
  ASSERT_TRUE(ready(states[0]) && ready(states[1]));
  EXPECT_TRUE(ready(states[0])->thumbnail.has_value());
  EXPECT_FALSE(ready(states[1])->thumbnail.has_value());
  EXPECT_EQ(ready(states[1])->metadata->content_type, 1);
  EXPECT_EQ(WorkspaceTest::states(ws), States{states[1]});
}

// A success that did not replace the snapshot file (missing, or the stale
// file of an earlier generation) is a failed generation.
TEST_F(SchedulingTest, SnapshotFileNotWrittenIsAFailure) {
  zqlog::Capture log;
  auto ws = open_generating();
  auto sink = subscribed_sink(ws);
  const fs::path clip = assets() / "clip.mov";
  write_file(clip, "nowrite");
  add(ws, clip);
  EXPECT_TRUE(failed(seen_at_least(sink, 1)[0]));
  const auto errors = errors_logged(log, "Generator failed with an error.");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "Thumbnail generation error: The snapshot file was not written");

  seen_at_least(sink, 4);  // every attempt has failed
  write_file(clip, "video");
  ASSERT_TRUE(ws.post(PathChanged{clip}));
  ASSERT_NE(ready(seen_at_least(sink, 5)[4]), nullptr);
  write_file(clip, "nowrite");  // the file of the last generation stays
  ASSERT_TRUE(ws.post(PathChanged{clip}));
  EXPECT_TRUE(failed(seen_at_least(sink, 6)[5]));
}

// A snapshot file the generator cannot write for want of room is no try of
// the media: the snapshot stays scheduled however often it is tried, nothing
// failed is pushed, the child is kept, and once there is room it ends ready.
TEST_F(SchedulingTest, AGenerationWithoutRoomIsHeldNotCountedAndEndsReadyOnceThereIsRoom) {
  zqlog::Capture log;
  pool_options_.scheduling.hold_first = std::chrono::milliseconds(5);
  pool_options_.scheduling.hold_longest = std::chrono::milliseconds(20);
  // The stand-in's disk is full while this file exists, and the service
  // finds the thumbnails' file system short of room as long.
  const fs::path full = base() / "disk full";
  pool_options_.child.short_of_room = [full](int) { return fs::exists(full); };
  auto started = start_at(show(), generating());
  ASSERT_TRUE(started) << started.error().to_string();
  auto ws = started->address;
  auto sink = subscribed_sink(ws);
  write_file(full, "");
  const fs::path clip = assets() / "clip.mov";
  write_file(clip, "full:" + full.string());
  const fs::path picture = assets() / "picture.png";
  write_file(picture, "full:" + full.string());
  const Uuid id = add(ws, clip);
  const Uuid other = add(ws, picture);

  // More tries than a media file gets, and still scheduled.
  ASSERT_TRUE(wait_for([&] { return errors_logged(log, "Generator failed with an error.").size() >= 6; }));
  EXPECT_EQ(errors_logged(log, "Generator failed with an error.").front(),
            "Thumbnail generation error: Generator error Can't write the snapshot file: No space left on device (os "
            "error 28)");
  const States listed = WorkspaceTest::states(ws);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& state : listed) EXPECT_TRUE(std::holds_alternative<proto::SnapshotScheduled>(state.state));

  fs::remove(full);
  ASSERT_TRUE(wait_for([&] {
    const States now = WorkspaceTest::states(ws);
    return std::all_of(now.begin(), now.end(), [](const auto& state) { return ready(state) != nullptr; });
  }));
  const States pushed = seen(sink);
  EXPECT_TRUE(std::none_of(pushed.begin(), pushed.end(), [](const auto& state) { return failed(state); }));
  for (const Uuid& reference : {id, other})
    EXPECT_TRUE(std::any_of(pushed.begin(), pushed.end(), [&](const auto& state) {
      return state.uuid == reference.to_string() && ready(state) != nullptr;
    })) << reference.to_string();
  for (const auto& event : log.events()) EXPECT_NE(event.message, "Media generator exited with code.");
}

// The thumbnails folder is made before each generation: deleting it does not
// make the generator fail (it could not write its file).
TEST_F(SchedulingTest, DeletedThumbnailsFolderIsMadeAgain) {
  auto ws = open_generating();
  auto sink = subscribed_sink(ws);
  const fs::path clip = assets() / "clip.mov";
  write_file(clip, "video");
  add(ws, clip);
  const States first = seen_at_least(sink, 1);
  ASSERT_NE(ready(first[0]), nullptr);
  fs::remove_all(thumbnails());
  ASSERT_TRUE(ws.post(PathChanged{clip}));
  const States states = seen_at_least(sink, 2);
  ASSERT_NE(ready(states[1]), nullptr);
  EXPECT_TRUE(fs::exists(ready(states[1])->thumbnail->url));
  EXPECT_EQ(ready(states[1])->metadata->title, ready(first[0])->metadata->title);  // the same child
}

// A snapshot removed while it rendered: the save fails with SnapshotNotFound
// and the file the generation wrote is deleted.
TEST_F(SchedulingTest, FileOfASnapshotRemovedWhileItRenderedIsDeleted) {
  zqlog::Capture log;
  auto ws = open_generating();
  const fs::path clip = assets() / "clip.mov";
  write_file(clip, "gate:video");
  const Uuid id = add(ws, clip);
  ASSERT_TRUE(wait_for([&] { return fs::exists(clip.string() + ".waiting"); }));  // rendering
  auto removed = request(ws, request::Remove({id}, false));
  ASSERT_TRUE(removed);
  write_file(fs::path(clip.string() + ".go"), "");
  ASSERT_TRUE(wait_for([&] { return !errors_logged(log, "Database error.").empty(); }));
  EXPECT_TRUE(errors_logged(log, "Database error.")[0].starts_with("Database error: Snapshot missing: "))
      << errors_logged(log, "Database error.")[0];
  EXPECT_TRUE(wait_for([&] { return fs::is_empty(thumbnails()); }));
}

// A workspace's generations go to the generator one at a time: one whose
// snapshot is removed before its turn is never rendered.
TEST_F(SchedulingTest, ASnapshotRemovedBeforeItsTurnIsNeverRendered) {
  zqlog::Capture log;
  auto ws = open_generating();
  auto sink = subscribed_sink(ws);
  const fs::path first = assets() / "first.mov";
  const fs::path second = assets() / "second.mov";
  write_file(first, "gate:video");
  write_file(second, "video");
  add(ws, first);
  const Uuid waiting = add(ws, second);
  ASSERT_TRUE(wait_for([&] { return fs::exists(first.string() + ".waiting"); }));
  ASSERT_TRUE(request(ws, request::Remove({waiting}, false)));
  write_file(fs::path(first.string() + ".go"), "");
  const States states = seen_at_least(sink, 2);  // the removal, then the first one ready
  EXPECT_NE(ready(states.back()), nullptr);
  watched(ws);
  EXPECT_EQ(generator_count(), "2");  // the first one and this probe
  EXPECT_TRUE(errors_logged(log, "Database error.").empty());
}

// With two children, a child killed in the middle of one show's request: the
// request fails, is requested again under the retry rule and served by a new
// child, while the other request goes on; both references end ready.
TEST_F(SchedulingTest, AChildKilledMidRequestIsRetriedWhileTheOtherGoesOn) {
  pool_options_.most_children = 2;
  auto ws = open_generating();
  auto sink = subscribed_sink(ws);
  const fs::path first = assets() / "first.mov";
  write_file(first, "video");
  add(ws, first);
  ASSERT_NE(ready(seen_at_least(sink, 1)[0]), nullptr);  // the pool has seen its child at work

  const fs::path doomed = assets() / "doomed.mov";
  const fs::path other = assets() / "other.mov";
  write_file(doomed, "gate:video");
  write_file(other, "gate:video");
  const Uuid doomed_id = add(ws, doomed);
  const Uuid other_id = add(ws, other);
  ASSERT_TRUE(wait_for([&] { return fs::exists(doomed.string() + ".waiting") && fs::exists(other.string() + ".waiting"); }));
  pid_t holder = 0;
  std::ifstream(doomed.string() + ".waiting") >> holder;
  write_file(doomed, "video");  // what the next child finds
  ASSERT_GT(holder, 0);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  const States after_kill = seen_at_least(sink, 3);
  EXPECT_EQ(after_kill[1].uuid, doomed_id.to_string());
  EXPECT_TRUE(failed(after_kill[1]));
  EXPECT_EQ(after_kill[2].uuid, doomed_id.to_string());
  EXPECT_NE(ready(after_kill[2]), nullptr);  // retried while the other is still held
  write_file(fs::path(other.string() + ".go"), "");
  const States states = seen_at_least(sink, 4);
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[3].uuid, other_id.to_string());
  EXPECT_NE(ready(states[3]), nullptr);
}

// The outcome of an older request of a snapshot (a transformation applied
// meanwhile) is neither saved nor pushed nor retried: the old look would
// overwrite the new one. Only the newest request's outcome counts.
TEST_F(SchedulingTest, AnOlderRequestsOutcomeIsDroppedWhenANewerOneIsPending) {
  zqlog::Capture log;
  auto ws = open_generating();
  auto sink = subscribed_sink(ws);
  const fs::path clip = assets() / "clip.mov";
  write_file(clip, "video");
  const Uuid id = add(ws, clip);
  seen_at_least(sink, 1);
  write_file(clip, "gate:error:old look");
  zq::data::Transformation first_look;
  first_look.rotation = 90;
  ASSERT_TRUE(request(ws, request::ApplyTransformation(id, first_look)));
  zq::data::Transformation second_look;
  second_look.rotation = 180;
  ASSERT_TRUE(request(ws, request::ApplyTransformation(id, second_look)));
  watched(ws);  // both generations are pending
  // The child holds the first look at its gate; the second waits its turn.
  ASSERT_TRUE(wait_for([&] { return fs::exists(clip.string() + ".waiting"); }));
  write_file(clip, "video");
  write_file(fs::path(clip.string() + ".go"), "");
  const States states = seen_at_least(sink, 2);
  ASSERT_NE(ready(states[1]), nullptr);
  ASSERT_TRUE(wait_for([&] { return log.contains(zqlog::Level::Debug, kTarget, "Generation outcome of an older request dropped."); }));
  watched(ws);
  EXPECT_EQ(seen(sink).size(), 2u) << "the old look's failure is never pushed";
  EXPECT_EQ(generator_count(), "4");  // add, two looks, this probe: no retry
  EXPECT_TRUE(errors_logged(log, "Generator failed with an error.").empty());
}

// The same when the newer request is still queued behind the failed outcome:
// a request counts as pending from the moment it is posted.
TEST_F(SchedulingTest, RetryIsDroppedWhenANewerRequestIsStillQueued) {
  auto ws = open_captured();
  const fs::path clip = assets() / "clip.mov";
  write_file(clip, "video");
  const Uuid id = add(ws, clip);
  zq::data::Transformation first_look;
  first_look.rotation = 90;
  ASSERT_TRUE(request(ws, request::ApplyTransformation(id, first_look)));
  ASSERT_EQ(generated(ws).size(), 2u);
  const GenerateSnapshot old_look = generated(ws)[1];

  zq::data::Transformation second_look;
  second_look.rotation = 180;
  // The second look's request is posted by its handler, behind the outcome
  // of the first look, which failed.
  ASSERT_TRUE(on_loop([&] {
    const bool queued = ws.post(WorkspaceRequest(request::ApplyTransformation(id, second_look))).has_value();
    SnapshotGenerated outcome(old_look.asset, old_look.transformation,
                              std::unexpected(generator::GeneratorError::mailbox(actor::MailboxError::Closed)));
    return queued && ws.post(std::move(outcome)).has_value();
  }));
  generated(ws);  // a first round trip lets the workspace take what was posted before it
  const auto requests = generated(ws);
  ASSERT_EQ(requests.size(), 3u);  // add, first look, second look: the first look is not retried
  ASSERT_TRUE(requests[2].transformation.has_value());
  EXPECT_EQ(requests[2].transformation->rotation, 180);
}

// A media file changed: the transformed snapshots and the untransformed one
// are requested again; a path that is no file of an asset changes nothing.
TEST_F(SchedulingTest, PathChangedRequestsEverySnapshotOfTheAsset) {
  auto ws = open_captured();
  const fs::path clip = assets() / "clip.mov";
  write_file(clip, "video");
  add(ws, clip);
  const Uuid transformed = add(ws, clip);
  zq::data::Transformation look;
  look.rotation = 90;
  ASSERT_TRUE(request(ws, request::ApplyTransformation(transformed, look)));
  ASSERT_EQ(generated(ws).size(), 2u);

  const fs::path unknown = assets() / "unknown.mov";
  write_file(unknown, "video");
  for (const fs::path& path : {assets() / "gone.mov", assets(), unknown}) {
    ASSERT_TRUE(ws.post(PathChanged{path}));
    EXPECT_EQ(generated(ws).size(), 2u) << path;
  }

  ASSERT_TRUE(ws.post(PathChanged{clip}));
  const auto requests = generated(ws);
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_TRUE(requests[2].transformation.has_value());
  EXPECT_EQ(requests[2].transformation->rotation, 90);
  EXPECT_FALSE(requests[3].transformation.has_value());
  EXPECT_EQ(requests[3].asset.url, clip);
}

// Snapshots left scheduled when the workspace last ran are requested when it
// starts again; media outside the assets folder are watched.
TEST_F(SchedulingTest, StartRequestsScheduledSnapshotsAndWatchesUnmanagedFiles) {
  zqlog::Capture log;
  const fs::path inside = assets() / "clip.mov";
  const fs::path outside = base() / "outside.mov";
  write_file(inside, "video");
  write_file(outside, "video");
  {
    auto ws = open_captured();  // both stay scheduled
    add(ws, inside);
    add(ws, outside);
    ASSERT_EQ(generated(ws).size(), 2u);
  }
  WorkspaceOptions chosen = generating();
  std::optional<actor::Address<Workspace>> ws;
  ASSERT_TRUE(wait_for([&] {  // once the first workspace has let its store go
    auto started = start_at(show(), chosen);
    if (started) ws = started->address;
    return started.has_value();
  }));
  ASSERT_TRUE(wait_for([&] {
    const States listed = states(*ws);
    return listed.size() == 2 && ready(listed[0]) && ready(listed[1]);
  }));
  EXPECT_EQ(watched(*ws), std::set<fs::path>{outside});
  bool found = false;
  for (const auto& event : log.events()) {
    if (event.target == kTarget && event.message == "Found unmanaged assets." && event.field("count") == "1") {
      found = event.field("path") == fs::canonical(show()).string();
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorvel::workspace
