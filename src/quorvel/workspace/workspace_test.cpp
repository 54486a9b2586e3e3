/*
 * Tests how a workspace opens on a show folder: the name and snapshot-path helpers, then
 * `start_at` run against the fixture's temporary folders. Opening goes through its steps in a
 * fixed order: canonicalize the path, create Media, find the roaming folder, create the meta
 * folder and open its store, then start the watcher. Each failure test checks that it gets its
 * error and leaves behind only what the earlier steps made. The later tests drive a running
 * workspace by message: subscriptions, Add requests and listings.
 */
#include "quorvel/workspace/workspace.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper-common/path_hash.h"
#include "quorvel/workspace/test_workspace.h"
#include "zqlog/capture.h"

namespace quorvel::workspace {
namespace {

using testing::WorkspaceTest;
namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overload gives an empty list for a missing folder instead of throwing.
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary stream creates or truncates the file, writes one byte and closes at the end of the
// statement.
void write_file(const fs::path& path) { std::ofstream(path) << "x"; }

// The name is the last component, a dash, then `path_hash` of the whole path; a path with no last
// component gives nullopt.
TEST(MetaFolderNameTest, LastComponentAndPathHash) {
  EXPECT_EQ(meta_folder_name("/home/u/Shows/Easter 2024"), "Easter 2024-10103442525576832203");
  // The displayed component is converted lossily, but the hash is taken over the raw bytes of the
  // path.
  EXPECT_EQ(meta_folder_name(std::string("/home/u/\xff")),
            "\xEF\xBF\xBD-" + std::to_string(helper_common::path_hash(std::string("/home/u/\xff"))));
  EXPECT_EQ(meta_folder_name("/"), std::nullopt);
}

TEST(SnapshotPathTest, NamedBySnapshotId) {
  const auto asset = *model::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const auto transformation = *model::Uuid::parse("c0ffee00-0000-4000-8000-000000000001");
  // The file is named by the asset id, a dash, then the transformation id; with no transformation
  // the nil UUID stands in its place.
  EXPECT_EQ(snapshot_path("/meta/Thumbnails", asset, std::nullopt),
            "/meta/Thumbnails/67e55044-10b1-426f-9247-bb680e5fe0c8-00000000-0000-0000-0000-000000000000.jpg");
  EXPECT_EQ(snapshot_path("/meta/Thumbnails", asset, transformation),
            "/meta/Thumbnails/67e55044-10b1-426f-9247-bb680e5fe0c8-c0ffee00-0000-4000-8000-000000000001.jpg");
}

TEST_F(WorkspaceTest, OpeningCreatesMediaAndMetaFoldersAndStartsTheWorkspace) {
  zqlog::Capture log;
  // The ".." spelling shows that the returned root is the canonical folder, not the argument.
  auto started = start_at(show() / "Media" / "..");
  ASSERT_TRUE(started) << started.error().to_string();
  const fs::path root = fs::canonical(show());
  EXPECT_EQ(started->root, root);

  const fs::path meta = workspaces_folder() / *meta_folder_name(root);
  EXPECT_TRUE(fs::is_directory(meta / "Database"));
  EXPECT_FALSE(fs::exists(meta / "Thumbnails"));  // made by the first Add
  // The workspaces folder holds exactly one entry: this show's meta folder.
  EXPECT_EQ(entries(workspaces_folder()), std::vector<std::string>{meta.filename().string()});

  watched(started->address);  // started() has run by the time a message is answered
  bool logged = false;
  // Each matching event overwrites `logged`, so the last match decides.
  for (const auto& event : log.events())
    if (event.message == "Workspace started." && event.target == "quorvel::workspace::workspace")
      logged = event.level == zqlog::Level::Debug && event.field("path") == root.string();
  EXPECT_TRUE(logged);
}

TEST_F(WorkspaceTest, OneMetaFolderForEverySpellingOfTheFolder) {
  const fs::path easter = base() / "Shows" / "Easter 2024";
  fs::create_directories(easter / "Media");  // no Assets yet: each opening fails after the meta folder
  fs::create_directories(base() / "Shows" / "Other");
  fs::create_directory_symlink(easter, base() / "link");
  // A trailing slash, a "/./", a ".." through a sibling, a symlink and the plain path all
  // canonicalize to the same root.
  const std::vector<fs::path> spellings = {
      easter.string() + "/", easter.string() + "/./", base() / "Shows" / "Other" / ".." / "Easter 2024",
      base() / "link", easter};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.string());
    auto opened = start_at(spelling);
    ASSERT_FALSE(opened);
    // Each attempt gets as far as the watcher, so the meta folder has been created by then.
    EXPECT_TRUE(opened.error().as<errors::Watcher>()) << opened.error().debug_string();
  }
  const fs::path root = fs::canonical(easter);
  // The hash is taken over the canonical root, which is why every spelling maps to this one name.
  const std::string name = "Easter 2024-" + std::to_string(helper_common::path_hash(root));
  EXPECT_EQ(entries(workspaces_folder()), std::vector<std::string>{name});

  fs::create_directory(easter / "Media" / "Assets");
  // With Assets present, opening through the symlink succeeds and reuses the same meta folder.
  auto opened = start_at(base() / "link");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->root, root);
  EXPECT_EQ(entries(workspaces_folder()), std::vector<std::string>{name});
}

TEST_F(WorkspaceTest, MissingAssetsFailsWithWatcherAndClosesTheStoreForARetry) {
  fs::remove(assets());
  auto failed = start_at(show());
  ASSERT_FALSE(failed);
  const auto* watcher = failed.error().as<errors::Watcher>();
  ASSERT_TRUE(watcher) << failed.error().debug_string();
  // The watcher step runs last, after Media, the meta folder and the store.
  EXPECT_TRUE(failed.error().to_string().starts_with("File System Watcher error: Notify error: "));

  // Left behind: the media folder, the meta folder and the store's files.
  const fs::path meta = workspaces_folder() / *meta_folder_name(fs::canonical(show()));
  EXPECT_TRUE(fs::is_directory(show() / "Media"));
  // CURRENT is a file the RocksDB store writes, so its presence shows the store was opened before
  // the watcher failed.
  EXPECT_TRUE(fs::exists(meta / "Database" / "CURRENT"));
  EXPECT_FALSE(fs::exists(meta / "Thumbnails"));

  // The store is closed again at once: a retry right after "Assets" appears opens it.
  fs::create_directory(assets());
  // This succeeds only if the failed attempt released the store; otherwise it would fail as in the
  // next test.
  auto retried = start_at(show());
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_TRUE(states(retried->address).empty());
}

TEST_F(WorkspaceTest, ASecondWorkspaceOnARunningFolderFailsWithDatabase) {
  auto first = start_at(show());
  ASSERT_TRUE(first);
  // The first workspace still holds the store open, so opening it again fails inside RocksDB.
  auto second = start_at(show());
  ASSERT_FALSE(second);
  const auto* database = second.error().as<errors::Database>();
  ASSERT_TRUE(database) << second.error().debug_string();
  EXPECT_TRUE(database->error.as<db::errors::RocksDB>());
  EXPECT_TRUE(states(first->address).empty());  // the first one runs on
}

TEST_F(WorkspaceTest, AFolderThatDoesNotExistFailsWithCanonicalizePathAndMakesNothing) {
  const fs::path missing = base() / "no such show";
  auto failed = start_at(missing);
  ASSERT_FALSE(failed);
  const auto* error = failed.error().as<errors::CanonicalizePath>();
  ASSERT_TRUE(error) << failed.error().debug_string();
  EXPECT_EQ(error->path, missing);
  EXPECT_EQ(error->error.kind, helper_common::IoErrorKind::NotFound);
  EXPECT_NE(failed.error().to_string().find(missing.string()), std::string::npos);
  // Canonicalizing is the first step, so a missing folder creates neither itself nor the roaming
  // folder.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(roaming()));
}

TEST_F(WorkspaceTest, APathWithANulByteIsRefusedBeforeTheFolderBeforeItIsTouched) {
  fs::create_directories(base() / "plain");
  // The length-taking string constructor keeps the embedded NUL, which a C-string constructor
  // would cut off.
  const fs::path with_nul(std::string((base() / "plain").string() + std::string("\0/tail", 6)));
  auto failed = start_at(with_nul);
  ASSERT_FALSE(failed);
  const auto* error = failed.error().as<errors::CanonicalizePath>();
  ASSERT_TRUE(error) << failed.error().debug_string();
  EXPECT_EQ(error->error.kind, helper_common::IoErrorKind::InvalidInput);
  EXPECT_EQ(error->error.to_string(), "file name contained an unexpected NUL byte");
  EXPECT_FALSE(fs::exists(base() / "plain" / "Media"));
  EXPECT_FALSE(fs::exists(roaming()));
}

TEST_F(WorkspaceTest, MediaThatCannotBeCreatedFailsWithMediaFolder) {
  fs::create_directories(base() / "blocked");
  write_file(base() / "blocked" / "Media");  // a file where the folder should be
  auto failed = start_at(base() / "blocked");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().as<errors::MediaFolder>()) << failed.error().debug_string();
  EXPECT_TRUE(failed.error().to_string().starts_with("Media folder does not exist and can't be created: "));
  // Media is created before the roaming folder is touched, so the failure leaves no roaming
  // folder.
  EXPECT_FALSE(fs::exists(roaming()));
}

TEST_F(WorkspaceTest, TheFileSystemRootHasNoLastComponent) {
  // As root, "/Media" could be created; the test would leave it behind.
  if (::geteuid() == 0) GTEST_SKIP() << "needs a user that cannot write to /";
  // The root has no last component for a meta folder name, but the Media step fails before that
  // matters.
  auto failed = start_at("/");
  ASSERT_FALSE(failed);
  // "/Media" is tried first, and an ordinary user may not create it.
  EXPECT_TRUE(failed.error().as<errors::MediaFolder>()) << failed.error().debug_string();
}

TEST_F(WorkspaceTest, NoRoamingFolderFailsWithConfigDirAfterTheMediaFolder) {
  fs::create_directories(base() / "fresh");
  WorkspaceOptions without = options();
  // A roaming folder lookup that finds nothing fails the opening with ConfigDir; the Media folder
  // made before it stays.
  without.roaming_folder = [] { return std::optional<fs::path>(); };
  auto failed = start_at(base() / "fresh", std::move(without));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug_string(), "ConfigDir");
  EXPECT_TRUE(fs::is_directory(base() / "fresh" / "Media"));
}

TEST_F(WorkspaceTest, AMetaFolderThatCannotBeCreatedFailsWithMetaFolder) {
  // Creating the meta folder under a file fails, after Media has already been made.
  write_file(roaming());  // a file where the roaming folder should be
  auto failed = start_at(show());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().as<errors::MetaFolder>()) << failed.error().debug_string();
  EXPECT_TRUE(fs::is_directory(show() / "Media"));
}

TEST_F(WorkspaceTest, SubscribingTwiceGivesOneCopyOfEachNotification) {
  auto ws = open_show();
  auto sink = subscribed_sink(ws);
  // The same sink is subscribed a second time through another Recipient copy.
  actor::Recipient<Notification> again = sink;
  ASSERT_TRUE(send(ws, Subscription::subscribe(again)));
  write_file(assets() / "clip.mov");
  const auto id1 = model::Uuid::new_v4();
  const auto id2 = model::Uuid::new_v4();
  ASSERT_TRUE(request(ws, request::Add(id1, assets() / "clip.mov")));
  ASSERT_TRUE(request(ws, request::Add(id2, assets() / "clip.mov")));  // pushes the existing snapshot's state
  // Only one entry arrives although two subscriptions were made, so the duplicate did not double
  // the notifications.
  EXPECT_EQ(seen(sink), (std::vector<proto::MediaReferenceState>{{id2.to_string(), proto::SnapshotScheduled{}}}));

  ASSERT_TRUE(send(ws, Subscription::unsubscribe(again)));
  ASSERT_TRUE(request(ws, request::Add(model::Uuid::new_v4(), assets() / "clip.mov")));
  // A single unsubscribe stops the sink completely, although it was subscribed twice.
  EXPECT_EQ(seen(sink).size(), 1u);  // unsubscribed: nothing more
}

TEST_F(WorkspaceTest, ListingFollowsTheCatalogueKeyOrder) {
  auto ws = open_show();
  EXPECT_TRUE(states(ws).empty());
  const auto later = *model::Uuid::parse("ffffffff-0000-4000-8000-000000000000");
  const auto earlier = *model::Uuid::parse("00000000-0000-4000-8000-000000000000");
  // The larger id is added first, yet the listing puts it last: it follows id order, not insertion
  // order.
  ASSERT_TRUE(request(ws, request::Add(later, assets() / "a.mov")));
  ASSERT_TRUE(request(ws, request::Add(earlier, assets() / "b.mov")));
  EXPECT_EQ(states(ws), (std::vector<proto::MediaReferenceState>{{earlier.to_string(), proto::SnapshotScheduled{}},
                                                                 {later.to_string(), proto::SnapshotScheduled{}}}));
}

TEST_F(WorkspaceTest, AStoppedWorkspaceAnswersCommunication) {
  auto listed = run([]() -> asio::awaitable<GetReferenceStates::Reply> {
    // A default-constructed address reaches no actor, so the call fails with a mailbox error
    // instead of hanging.
    co_return co_await Workspace::get_reference_states(actor::Address<Workspace>());
  });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), "Actor communication error: Mailbox has closed");
}

}  // namespace
}  // namespace quorvel::workspace
