// Test support for the catalogue database: a fresh store in a temporary
// folder, a settable clock, and quick ways to store and read raw records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorvel/db/gateway.h"
#include "quorvel/model/clock.h"
#include "quorvel/db/store.h"
#include "zqlog/test_folder.h"

namespace quorvel::db {

// The seconds that the test clock reads; negative means before the epoch.
inline std::atomic<std::int64_t> g_test_seconds{1'700'000'000};

inline std::chrono::system_clock::time_point test_clock() noexcept {
  return std::chrono::system_clock::time_point(std::chrono::seconds(g_test_seconds.load()));
}

class CatalogueTest : public testing::Test {
 protected:
  static constexpr model::Date kStart = 1'700'000'000;

  CatalogueTest() : clock_(&test_clock) {
    g_test_seconds = static_cast<std::int64_t>(kStart);
    auto opened = Store::open(temp_.path() / "Database");
    if (!opened) ADD_FAILURE() << opened.error().message;
    db_ = std::move(*opened);
  }

  Store& db() { return *db_; }
  std::filesystem::path folder() const { return temp_.path() / "Database"; }
  // Closes the store (reopen() opens it again).
  void close() { db_.reset(); }

  // Closes the store and opens it again, as a restart of the service would.
  void reopen(StoreOptions options = {}) {
    db_.reset();
    auto opened = Store::open(folder(), options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_ = std::move(*opened);
  }
  void set_clock(model::Date seconds) { g_test_seconds = static_cast<std::int64_t>(seconds); }
  void clock_before_epoch() { g_test_seconds = -5; }

  // Closes the store and opens it again read-only, so that every write fails.
  void reopen_read_only() {
    auto reopened = db_->reopen_read_only();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  }

  // Flushes what is stored to table files, closes the store, damages the
  // first bytes of every table file and opens the store again: the data
  // blocks then fail their checksums, so reads and scans that reach them fail.
  void damage_tables() {
    ASSERT_TRUE(db_->database().Flush(rocksdb::FlushOptions()).ok());
    db_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path() / "Database")) {
      if (entry.path().extension() != ".sst") continue;
      std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      file.write("\xde\xad\xbe\xef\xde\xad\xbe\xef", 8);
    }
    reopen();
  }

  // The raw value under a key, or nothing.
  std::optional<std::string> raw(std::string_view key) {
    auto value = db_->read(key);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
  void put_raw(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->put(key, value).has_value());
  }
  void erase_raw(std::string_view key) {
    Batch batch;
    batch.erase(key);
    ASSERT_TRUE(db_->write(batch).has_value());
  }

  model::Asset stored_asset(const std::string& url, model::Uuid key = model::Uuid::new_v4()) {
    model::Asset asset;
    asset.key = key;
    asset.url = url;
    asset.date_created = asset.date_modified = asset.date_last_accessed = 100;
    EXPECT_TRUE(gateway::put_asset(*db_, asset).has_value());
    return asset;
  }
  model::Snapshot stored_snapshot(model::SnapshotId id) {
    model::Snapshot snapshot;
    snapshot.asset_uuid = id.asset_uuid;
    snapshot.transformation_uuid = id.transformation_uuid;
    snapshot.date_created = snapshot.date_modified = snapshot.date_last_accessed = 100;
    EXPECT_TRUE(gateway::put_snapshot(*db_, snapshot).has_value());
    return snapshot;
  }
  model::Reference stored_reference(model::Uuid asset, model::Uuid transformation = model::Uuid::nil(),
                                     model::Uuid key = model::Uuid::new_v4()) {
    const model::Reference reference{key, asset, transformation};
    EXPECT_TRUE(gateway::put_reference(*db_, reference).has_value());
    return reference;
  }
  model::Transformation stored_transformation(model::Uuid key = model::Uuid::new_v4()) {
    model::Transformation transformation;
    transformation.key = key;
    transformation.width = 320;
    transformation.height = 180;
    transformation.date_created = transformation.date_modified = transformation.date_last_accessed = 100;
    EXPECT_TRUE(gateway::put_transformation(*db_, transformation).has_value());
    return transformation;
  }

  std::optional<model::Asset> asset_at(const model::Uuid& key) { return value_of(gateway::get_asset(*db_, key)); }
  std::optional<model::Reference> reference_at(const model::Uuid& key) {
    return value_of(gateway::get_reference(*db_, key));
  }
  std::optional<model::Snapshot> snapshot_at(const model::SnapshotId& id) {
    // Read by key, so that looking does not touch.
    auto value = raw(model::snapshot_key(id));
    if (!value) return std::nullopt;
    auto snapshot = model::snapshot_from_json(*value);
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? std::optional<model::Snapshot>(*snapshot) : std::nullopt;
  }
  std::optional<model::Transformation> transformation_at(const model::Uuid& key) {
    return value_of(gateway::get_transformation_by_key(*db_, model::transformation_key(key)));
  }

  template <typename T>
  static T value_of(Result<T> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return result ? std::move(*result) : T{};
  }

 private:
  zqlog::testing::TestFolder temp_;
  model::ScopedClock clock_;
  std::unique_ptr<Store> db_;
};

}  // namespace quorvel::db
