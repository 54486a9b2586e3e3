// The catalogue requests against a real workspace: its store, its monitor and
// its folders; generation requests captured.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quorvel/workspace/test_workspace.h"
#include "quorvel/workspace/workspace.h"
#include "zqlog/capture.h"

namespace quorvel::workspace {
namespace {

using model::Uuid;
using testing::WorkspaceTest;
namespace fs = std::filesystem;

// Must equal the target the workspace logs under, since count() filters on it; a mismatch would
// make every logged count zero.
constexpr const char* kTarget = "quorvel::workspace::workspace";

// One byte is enough for the file to exist; one test also uses it to put a plain file where the
// thumbnails folder belongs.
void write_file(const fs::path& path) { std::ofstream(path) << "x"; }

// The states the sink should see, keyed by the reference id's text: a snapshot waiting for
// generation, or a removal.
proto::MediaReferenceState scheduled(const Uuid& id) { return {id.to_string(), proto::SnapshotScheduled{}}; }
proto::MediaReferenceState removed(const Uuid& id) { return {id.to_string(), proto::ReferenceRemoved{}}; }

// Counts exact messages under kTarget, so a test can check how often a step ran, such as one log
// line per failed thumbnail delete.
std::size_t count(const zqlog::Capture& log, std::string_view message) {
  std::size_t n = 0;
  for (const auto& event : log.events())
    if (event.target == kTarget && event.message == message) ++n;
  return n;
}

// Each test starts its own workspace on show(), with a sink subscribed to its pushes, one file
// under the assets folder and one outside the show.
class CatalogueRequestTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    // Changes the monitor would report (the files the tests write) would
    // schedule snapshots again mid-test: it stays quiet here.
    WorkspaceOptions quiet = options();
    quiet.monitor_quiet = std::chrono::hours(1);
    auto started = start_at(show(), std::move(quiet));
    // A fatal assertion in SetUp skips the test body, so no test runs against a workspace that
    // failed to start.
    ASSERT_TRUE(started) << started.error().to_string();
    ws = started->address;
    sink = subscribed_sink(ws);
    clip = assets() / "clip.mov";
    // clip is covered by the assets folder watch; outside is not, so adding it makes the workspace
    // watch the file itself.
    outside = base() / "elsewhere" / "take.mov";
    fs::create_directories(outside.parent_path());
    write_file(clip);
    write_file(outside);
  }
  // The folder Add creates before it asks the catalogue, named after the canonical show path.
  fs::path thumbnails() const { return workspaces_folder() / *meta_folder_name(fs::canonical(show())) / "Thumbnails"; }

  actor::Address<Workspace> ws;
  actor::Address<testing::NotificationSink> sink;
  fs::path clip;
  fs::path outside;
};

// A first reference to a file creates its snapshot, so no state is pushed yet; a generation
// without a transformation is requested instead.
TEST_F(CatalogueRequestTest, AddOfANewFileStoresItAndAsksForItsSnapshot) {
  zqlog::Capture log;
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(id, clip)));

  EXPECT_TRUE(fs::is_directory(thumbnails()));
  const auto asked = generated(ws);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].asset.url, clip);
  EXPECT_FALSE(asked[0].transformation);
  EXPECT_TRUE(seen(sink).empty());           // the state follows the generation
  EXPECT_TRUE(watched(ws).empty());          // the assets folder is watched already
  EXPECT_EQ(states(ws), std::vector{scheduled(id)});
  EXPECT_EQ(count(log, "Adding reference."), 1u);
  EXPECT_EQ(count(log, "Added reference."), 1u);
  for (const auto& event : log.events()) {
    if (event.message == "Adding reference.") {
      // The logged location is the path in double quotes.
      EXPECT_EQ(event.field("location"), fmt::format("\"{}\"", clip.string()));
    }
  }
}

// The second reference reuses the first one's asset and snapshot, so its state is pushed at once
// and no second generation is asked for.
TEST_F(CatalogueRequestTest, AddOfASecondReferenceToAKnownFilePushesItsStateBeforeTheReply) {
  ASSERT_TRUE(request(ws, request::Add(Uuid::new_v4(), clip)));
  const Uuid second = Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(second, clip)));
  // Pushed before the reply: the sink has it before anything sent after the reply.
  EXPECT_EQ(seen(sink), std::vector{scheduled(second)});
  EXPECT_EQ(generated(ws).size(), 1u);  // only the first asked for a snapshot
}

TEST_F(CatalogueRequestTest, AddWithAKnownReferenceIdFailsWithDatabase) {
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(id, clip)));
  // The watch comes only after the catalogue accepts the Add, so this failure leaves outside
  // unwatched.
  auto again = request(ws, request::Add(id, outside));
  ASSERT_FALSE(again);
  const auto* database = again.error().as<errors::Database>();
  ASSERT_TRUE(database) << again.error().debug_string();
  EXPECT_TRUE(database->error.as<db::errors::ReferenceAlreadyExists>());
  EXPECT_TRUE(fs::is_directory(thumbnails()));
  EXPECT_TRUE(watched(ws).empty());
  EXPECT_EQ(generated(ws).size(), 1u);
  EXPECT_TRUE(seen(sink).empty());
}

TEST_F(CatalogueRequestTest, AddFailsWithThumbnailsFolderWhenItCannotBeMade) {
  fs::create_directories(thumbnails().parent_path());
  // create_folder fails on the plain file, and Add returns before the catalogue is asked.
  write_file(thumbnails());  // a file where the folder should be
  auto added = request(ws, request::Add(Uuid::new_v4(), clip));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().as<errors::ThumbnailsFolder>()) << added.error().debug_string();
  EXPECT_TRUE(states(ws).empty());  // the catalogue is unchanged
}

TEST_F(CatalogueRequestTest, FilesOutsideTheAssetsFolderAreWatchedAsStoredAndUnwatchedOnPurge) {
  // Under the show folder but outside Media/Assets: not covered by the folder watch.
  const fs::path beside = show() / "notes.mov";
  write_file(beside);
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(a, outside)));
  // The doubled slash names the same file; the watched set still holds one entry for it, so the
  // watch uses the catalogue's spelling, not the request's.
  ASSERT_TRUE(request(ws, request::Add(b, outside.parent_path().string() + "//take.mov")));  // the same file
  ASSERT_TRUE(request(ws, request::Add(c, beside)));
  EXPECT_EQ(watched(ws), (std::set<fs::path>{outside, beside}));

  // Without a purge the asset stays, its url is not reported, and its watch remains.
  ASSERT_TRUE(request(ws, request::Remove({c}, false)));  // no purge: nothing unwatched
  EXPECT_EQ(watched(ws), (std::set<fs::path>{outside, beside}));
  // Purging a's asset also removes b, the other reference to it, and unwatches outside.
  ASSERT_TRUE(request(ws, request::Remove({a}, true)));  // purges the asset, b with it
  EXPECT_EQ(watched(ws), std::set<fs::path>{beside});
  EXPECT_TRUE(states(ws).empty());
}

TEST_F(CatalogueRequestTest, RemoveDeletesThumbnailsAndPushesRemovedStates) {
  zqlog::Capture log;
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  write_file(assets() / "other.mov");
  ASSERT_TRUE(request(ws, request::Add(a, clip)));
  ASSERT_TRUE(request(ws, request::Add(b, assets() / "other.mov")));
  const auto asked = generated(ws);
  ASSERT_EQ(asked.size(), 2u);
  // One thumbnail was written, the other never was.
  const fs::path written = snapshot_path(thumbnails(), asked[0].asset.key, std::nullopt);
  write_file(written);

  // The unknown id adds no removed state; the missing thumbnail only logs an error, and the
  // request still succeeds.
  ASSERT_TRUE(request(ws, request::Remove({a, b, Uuid::new_v4()}, false)));
  auto pushed = seen(sink);
  // Both sides are sorted because the order of the removed references is not fixed.
  std::sort(pushed.begin(), pushed.end(), [](auto& x, auto& y) { return x.uuid < y.uuid; });
  auto expected = std::vector{removed(a), removed(b)};
  std::sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.uuid < y.uuid; });
  EXPECT_EQ(pushed, expected);
  EXPECT_FALSE(fs::exists(written));
  EXPECT_EQ(count(log, "Can't delete snapshot due to error."), 1u);  // the file never written
  EXPECT_TRUE(states(ws).empty());
}

// An unknown id and an empty list both succeed and push nothing.
TEST_F(CatalogueRequestTest, RemoveOfUnknownReferencesSucceedsQuietly) {
  ASSERT_TRUE(request(ws, request::Remove({Uuid::new_v4()}, true)));
  ASSERT_TRUE(request(ws, request::Remove({}, false)));
  EXPECT_TRUE(seen(sink).empty());
}

TEST_F(CatalogueRequestTest, DuplicateSharesTheSourceSnapshotAndPushesNothing) {
  const Uuid source = Uuid::new_v4(), dest = Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(source, clip)));
  // The copy shows the source's snapshot, so there is nothing to push, yet the catalogue now holds
  // two references.
  ASSERT_TRUE(request(ws, request::Duplicate{source, dest}));
  EXPECT_TRUE(seen(sink).empty());
  EXPECT_EQ(states(ws).size(), 2u);

  auto unknown = request(ws, request::Duplicate{Uuid::new_v4(), Uuid::new_v4()});
  ASSERT_FALSE(unknown);
  const auto* database = unknown.error().as<errors::Database>();
  ASSERT_TRUE(database) << unknown.error().debug_string();
  // A missing source comes back as a Database error wrapping SourceReferenceMissing.
  EXPECT_TRUE(database->error.as<db::errors::SourceReferenceMissing>());
  EXPECT_TRUE(seen(sink).empty());
}

TEST_F(CatalogueRequestTest, ApplyTransformationAsksForTheNewSnapshotAndDeletesTheOldFile) {
  zqlog::Capture log;
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(id, clip)));
  const auto first = generated(ws);
  ASSERT_EQ(first.size(), 1u);
  const fs::path old_file = snapshot_path(thumbnails(), first[0].asset.key, std::nullopt);
  write_file(old_file);

  zq::data::Transformation transformation;
  transformation.width = 320;
  // The first transformation replaces the default snapshot, whose file is then deleted after the
  // new generation is requested.
  ASSERT_TRUE(request(ws, request::ApplyTransformation(id, transformation)));
  auto asked = generated(ws);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[1].transformation);
  EXPECT_EQ(asked[1].transformation->width, 320u);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(count(log, "Deleting old snapshot"), 1u);

  // Once transformed, the transformation is updated in place and nothing is deleted.
  transformation.width = 640;
  ASSERT_TRUE(request(ws, request::ApplyTransformation(id, transformation)));
  asked = generated(ws);
  ASSERT_EQ(asked.size(), 3u);
  // Same transformation key, new width: the catalogue reports no removed default snapshot this
  // time, so nothing is deleted.
  EXPECT_EQ(asked[2].transformation->key, asked[1].transformation->key);
  EXPECT_EQ(asked[2].transformation->width, 640u);
  EXPECT_EQ(count(log, "Deleting old snapshot"), 1u);
  EXPECT_EQ(count(log, "Sending snapshot generation request"), 2u);
  EXPECT_TRUE(seen(sink).empty());
}

TEST_F(CatalogueRequestTest, ApplyTransformationSucceedsWhenTheOldFileIsMissing) {
  zqlog::Capture log;
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(id, clip)));
  // The old thumbnail was never written, so the delete fails and is logged once, but the request
  // still succeeds.
  ASSERT_TRUE(request(ws, request::ApplyTransformation(id, zq::data::Transformation{})));
  EXPECT_EQ(count(log, "Can't delete snapshot after transformation application due to error."), 1u);

  auto unknown = request(ws, request::ApplyTransformation(Uuid::new_v4(), zq::data::Transformation{}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().as<errors::Database>()) << unknown.error().debug_string();
}

TEST_F(CatalogueRequestTest, TriggerPushesNothing) {
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(id, clip)));
  // An unknown id and an empty list succeed alike; Trigger never pushes a state.
  ASSERT_TRUE(request(ws, request::Trigger({id, Uuid::new_v4()})));
  ASSERT_TRUE(request(ws, request::Trigger(std::vector<Uuid>{})));
  EXPECT_TRUE(seen(sink).empty());
}

}  // namespace
}  // namespace quorvel::workspace
