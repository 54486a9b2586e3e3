/*
 * Tests the Store by itself, each test in a fresh TestFolder. Opening creates missing parents, and
 * the options written to the store's OPTIONS- file are checked. A second open of a held folder
 * fails with a lock message, a folder that cannot be created gets an exact error, and a Batch
 * applies its steps in order. The store's descriptors are close-on-exec, and StoreError's debug
 * form escapes its message.
 */
#include "quorvel/db/store.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "helper-common/test_descriptors.h"
#include "zqlog/test_folder.h"

namespace quorvel::db {
namespace {

// The value under `key`; a failed read fails the test and reads as "<failed>".
std::optional<std::string> value_at(Store& store, std::string_view key) {
  // A read that fails is answered as "<failed>" so the comparison that follows also fails, instead
  // of taking it for a missing key.
  auto value = store.read(key);
  EXPECT_TRUE(value.has_value()) << value.error().message;
  return value.value_or(std::optional<std::string>("<failed>"));
}

TEST(StoreTest, OpenCreatesMissingParentsAndAnEmptyStore) {
  zqlog::testing::TestFolder temp;
  const auto folder = temp.path() / "meta" / "Database";
  auto db = Store::open(folder);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // A key never written reads as an empty optional, not as an error.
  EXPECT_EQ(value_at(**db, "missing"), std::optional<std::string>());
}

TEST(StoreTest, StoreIsOpenedWithTheCatalogueOptions) {
  zqlog::testing::TestFolder temp;
  {
    auto db = Store::open(temp.path());
    ASSERT_TRUE(db.has_value());
  }
  // If several OPTIONS- files exist, the one listed last is kept.
  std::string options;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
    if (entry.path().filename().string().starts_with("OPTIONS-")) {
      std::ifstream in(entry.path());
      options.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const char* setting : {"create_if_missing=true", "info_log_level=ERROR_LEVEL", "compression=kNoCompression",
                              "bottommost_compression=kNoCompression"}) {
    EXPECT_NE(options.find(setting), std::string::npos) << setting;
  }
}

TEST(StoreTest, SecondOpenOfTheSameFolderFailsWithTheStoreText) {
  zqlog::testing::TestFolder temp;
  auto first = Store::open(temp.path());
  ASSERT_TRUE(first.has_value());
  // The first store is still open, so its lock on the folder refuses this open.
  auto second = Store::open(temp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("lock"), std::string::npos) << second.error().message;
}

TEST(StoreTest, FolderThatCannotBeCreatedIsReported) {
  zqlog::testing::TestFolder temp;
  std::ofstream(temp.path() / "file") << "x";
  auto db = Store::open(temp.path() / "file" / "Database");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message, "Failed to create RocksDB directory: `Not a directory (os error 20)`.");
}

TEST(StoreTest, BatchIsAppliedInOrderAndAtomically) {
  zqlog::testing::TestFolder temp;
  auto db = Store::open(temp.path());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->put("a", "1").has_value());
  // Traced in order: b is put then erased, so b stays missing, and a goes from 1 to 3.
  Batch batch;
  batch.put("b", "2");
  batch.erase("b");
  batch.put("a", "3");
  ASSERT_TRUE((*db)->write(batch).has_value());
  EXPECT_EQ(value_at(**db, "a"), std::optional<std::string>("3"));
  EXPECT_EQ(value_at(**db, "b"), std::optional<std::string>());
}

TEST(StoreTest, StoreDescriptorsAreCloseOnExec) {
  zqlog::testing::TestFolder temp;
  // Taken before the open, so only descriptors the store opens count as new.
  const helper_common::testing::DescriptorSnapshot snapshot;
  auto db = Store::open(temp.path());
  ASSERT_TRUE(db.has_value()) << db.error().message;
  ASSERT_TRUE((*db)->put("key", "value").has_value());
  EXPECT_EQ(value_at(**db, "key"), std::optional<std::string>("value"));
  EXPECT_GT(snapshot.new_count(), 0u);  // the lock file and the write-ahead log at least
  EXPECT_EQ(snapshot.new_inheritable(), std::vector<int>());
}

TEST(StoreTest, ErrorDebugFormQuotesTheMessage) {
  EXPECT_EQ((StoreError{"IO error: C:\\db \"x\""}).debug_string(),
            "Error { message: \"IO error: C:\\\\db \\\"x\\\"\" }");
}

}  // namespace
}  // namespace quorvel::db
