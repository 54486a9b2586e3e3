/*
 * Checks the record store against the CatalogueTest fixture's database: round trips, list reads,
 * failures from corrupt values, non-UTF-8 keys and damaged tables, scan key ranges and filters,
 * the touch, write batches and the set helpers. Fixture helpers write and read raw entries beside
 * the gateway calls, and zqlog::Capture shows which failures log and which stay silent.
 */
#include "quorvel/db/gateway.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "quorvel/db/test_catalogue.h"
#include "zqlog/capture.h"

namespace quorvel::db {
namespace {

using model::Uuid;

class GatewayTest : public CatalogueTest {};

// Expects a failure. If the result holds a value instead, the failed EXPECT marks the test, and a
// function-static Error is returned so the returned reference never dangles.
template <typename T>
const Error& error_of(const Result<T>& result) {
  EXPECT_FALSE(result.has_value());
  static const Error none = errors::TimeWentBackwards{};
  return result ? none : result.error();
}

// The raw check pins the compact JSON: key, asset_uuid and transformation_uuid in that order, with
// the nil transformation written in its text form.
TEST_F(GatewayTest, RecordsRoundTripAndMissingKeysReadAsNone) {
  zqlog::Capture log;
  const model::Asset asset = stored_asset("/show/Media/Assets/a.mov");
  const model::Reference reference = stored_reference(asset.key);
  EXPECT_EQ(asset_at(asset.key), asset);
  EXPECT_EQ(reference_at(reference.key), reference);
  EXPECT_EQ(asset_at(Uuid::new_v4()), std::nullopt);
  EXPECT_EQ(reference_at(Uuid::new_v4()), std::nullopt);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(raw(model::record_key(reference)),
            "{\"key\":\"" + reference.key.to_string() + "\",\"asset_uuid\":\"" + asset.key.to_string() +
                "\",\"transformation_uuid\":\"00000000-0000-0000-0000-000000000000\"}");
}

// A miss at index 1 and a repeat of a at index 3 give a, none, b, a, in the order asked.
TEST_F(GatewayTest, ListReadKeepsOrderGapsAndDuplicates) {
  const model::Asset a = stored_asset("/a");
  const model::Asset b = stored_asset("/b");
  const std::vector<Uuid> ids{a.key, Uuid::new_v4(), b.key, a.key};
  const auto assets = value_of(gateway::get_assets_by_key(db(), model::asset_keys(ids)));
  ASSERT_EQ(assets.size(), 4u);
  EXPECT_EQ(assets[0], a);
  EXPECT_EQ(assets[1], std::nullopt);
  EXPECT_EQ(assets[2], b);
  EXPECT_EQ(assets[3], a);
}

// An undecodable asset value fails reads of its key, any list read that contains it, and the asset
// scan. Good assets still read by id, and scans of other kinds pass, since only values of the
// scanned kind are decoded.
TEST_F(GatewayTest, CorruptValueFailsReadsOfItsKeyAndScansOfItsKind) {
  const model::Asset good = stored_asset("/good");
  const model::Reference reference = stored_reference(good.key);
  const Uuid bad = Uuid::new_v4();
  put_raw(model::asset_key(bad), "{\"key\":1}");

  EXPECT_NE(error_of(gateway::get_asset(db(), bad)).as<errors::Serialize>(), nullptr);
  const std::vector<std::string> keys{model::asset_key(good.key), model::asset_key(bad)};
  EXPECT_NE(error_of(gateway::get_assets_by_key(db(), keys)).as<errors::Serialize>(), nullptr);
  const Error scan_error = error_of(gateway::scan_assets(db()));
  EXPECT_TRUE(scan_error.to_string().starts_with("Serialization error ")) << scan_error.to_string();

  EXPECT_EQ(asset_at(good.key), good);
  EXPECT_EQ(value_of(gateway::scan_references(db())), std::vector<model::Reference>{reference});
  EXPECT_TRUE(value_of(gateway::scan_snapshots(db())).empty());
}

// The bad byte sits at index 3, after three letters, as the expected message says. Every scan
// walks every key, so all three fail, while a read by id never meets this key.
TEST_F(GatewayTest, KeyThatIsNotUtf8FailsEveryScanButNoRead) {
  const model::Asset asset = stored_asset("/a");
  put_raw("zzz\xFF", "x");
  for (const Error& e : {error_of(gateway::scan_assets(db())), error_of(gateway::scan_references(db())),
                         error_of(gateway::scan_snapshots(db()))}) {
    EXPECT_EQ(e.to_string(), "Can't deserealize key invalid utf-8 sequence of 1 bytes from index 3");
  }
  EXPECT_EQ(asset_at(asset.key), asset);
}

// On damaged tables each read by key fails with a Corruption error and logs one Error event
// carrying that message as err, so two reads give two events. Scans fail with the same error kind
// but log nothing.
TEST_F(GatewayTest, StoreFailuresFailReadsWithALogLineAndScansWithout) {
  const model::Asset asset = stored_asset("/a");
  stored_reference(asset.key);
  damage_tables();
  zqlog::Capture log;

  const Error read = error_of(gateway::get_asset(db(), asset.key));
  ASSERT_NE(read.as<errors::RocksDB>(), nullptr);
  const std::string message = read.as<errors::RocksDB>()->error.message;
  EXPECT_TRUE(message.starts_with("Corruption: ")) << message;
  EXPECT_EQ(read.to_string(), "Database error " + StoreError{message}.debug_string());
  const std::vector<std::string> keys{model::asset_key(asset.key)};
  EXPECT_NE(error_of(gateway::get_assets_by_key(db(), keys)).as<errors::RocksDB>(), nullptr);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.level, zqlog::Level::Error);
    EXPECT_EQ(event.target, "quorvel::db::gateway");
    EXPECT_EQ(event.message, "Error reading from RocksDB.");
    EXPECT_EQ(event.fields, (std::vector<std::pair<std::string, std::string>>{{"err", message}}));
  }

  log.clear();
  for (const Error& e : {error_of(gateway::scan_assets(db())), error_of(gateway::scan_references(db()))}) {
    EXPECT_NE(e.as<errors::RocksDB>(), nullptr) << e.to_string();
  }
  EXPECT_TRUE(log.events().empty());
}

// The references are sorted by key text to match the scan's ascending key order.
TEST_F(GatewayTest, ScanTakesKeysByTypePathPrefixInKeyOrder) {
  std::vector<model::Reference> references;
  for (int i = 0; i < 5; ++i) references.push_back(stored_reference(Uuid::new_v4()));
  std::sort(references.begin(), references.end(),
            [](const auto& l, const auto& r) { return l.key.to_string() < r.key.to_string(); });
  // A key of the type path without ":" is taken as that kind; a shorter one is not.
  const model::Reference odd{Uuid::new_v4(), Uuid::new_v4(), Uuid::nil()};
  // The bare type path is a prefix of every reference key, so it sorts first and is read as a
  // reference.
  put_raw(model::Reference::kTypePath, *model::to_json(odd));
  // This key lies outside the reference range: if the scan took it, its non-JSON value would fail
  // the whole scan.
  put_raw("quorvel::db::models::reference", "not json");

  auto scanned = value_of(gateway::scan_references(db()));
  ASSERT_EQ(scanned.size(), 6u);
  EXPECT_EQ(scanned.front(), odd);  // the bare type path sorts first
  EXPECT_EQ(std::vector<model::Reference>(scanned.begin() + 1, scanned.end()), references);
}

TEST_F(GatewayTest, FilteredReferenceScans) {
  const Uuid a1 = Uuid::new_v4();
  const Uuid a2 = Uuid::new_v4();
  const Uuid t = Uuid::new_v4();
  const model::Reference r1 = stored_reference(a1);
  const model::Reference r2 = stored_reference(a1, t);
  const model::Reference r3 = stored_reference(a2);
  auto keys_of = [](const std::vector<model::Reference>& list) { return gateway::reference_keys(list); };

  EXPECT_EQ(keys_of(value_of(gateway::scan_references_of_assets(db(), {a1}))), (UuidSet{r1.key, r2.key}));
  // (a1, t) matches only r2 and (a2, nil) only r3; r1 is (a1, nil), which the set does not hold.
  EXPECT_EQ(keys_of(value_of(gateway::scan_references_of_snapshots(db(), {{a1, t}, {a2, Uuid::nil()}}))),
            (UuidSet{r2.key, r3.key}));
  // Only r1 matches: r2 shares the asset, but its transformation is t.
  EXPECT_EQ(keys_of(value_of(gateway::scan_references_of_snapshot(db(), {a1, Uuid::nil()}))), (UuidSet{r1.key}));
  EXPECT_TRUE(value_of(gateway::scan_references_of_assets(db(), {})).empty());

  // An empty filter still decodes every reference.
  put_raw(model::reference_key(Uuid::new_v4()), "[]");
  // A JSON array is not a reference, so the scan fails with Serialize instead of giving an empty
  // list.
  EXPECT_NE(error_of(gateway::scan_references_of_assets(db(), {})).as<errors::Serialize>(), nullptr);
}

// The clock moves past kStart after storing, so the touched date differs from the stored one. The
// returned and the stored snapshot both carry the new date, while the asset, which is not touched,
// reads 100.
TEST_F(GatewayTest, GetSnapshotTouchesAndOtherReadsDoNot) {
  const model::Asset asset = stored_asset("/a");
  stored_snapshot({asset.key, Uuid::nil()});
  set_clock(kStart + 7);

  const auto snapshot = value_of(gateway::get_snapshot(db(), {asset.key, Uuid::nil()}));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->date_last_accessed, kStart + 7);
  EXPECT_EQ(snapshot_at({asset.key, Uuid::nil()})->date_last_accessed, kStart + 7);
  EXPECT_EQ(asset_at(asset.key)->date_last_accessed, 100u);
}

// On a read-only store the write-back fails. The read still succeeds with the new date, while the
// stored record keeps the old one.
TEST_F(GatewayTest, FailedTouchWriteBackIsIgnored) {
  const model::Asset asset = stored_asset("/a");
  stored_snapshot({asset.key, Uuid::nil()});
  reopen_read_only();
  set_clock(kStart + 9);

  const auto snapshot = value_of(gateway::get_snapshot(db(), {asset.key, Uuid::nil()}));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->date_last_accessed, kStart + 9);
  EXPECT_EQ(snapshot_at({asset.key, Uuid::nil()})->date_last_accessed, 100u);
}

// Without a date the touch fails, and get_snapshot fails with it instead of returning the record.
TEST_F(GatewayTest, TouchFailsWhenTheClockIsBeforeTheEpoch) {
  const model::Asset asset = stored_asset("/a");
  stored_snapshot({asset.key, Uuid::nil()});
  clock_before_epoch();
  EXPECT_EQ(error_of(gateway::get_snapshot(db(), {asset.key, Uuid::nil()})).to_string(), "Time went backwards");
}

// Entries apply in staging order: the reference that is put and then deleted ends up absent, and
// deleting a key that was never stored does not fail the write.
TEST_F(GatewayTest, BatchAppliesInOrderAndAFailedWriteAppliesNothing) {
  const model::Asset asset = stored_asset("/a");
  Batch batch;
  model::Asset changed = asset;
  changed.title = "new";
  ASSERT_TRUE(gateway::batch_put_asset(batch, changed).has_value());
  const model::Reference reference{Uuid::new_v4(), asset.key, Uuid::nil()};
  ASSERT_TRUE(gateway::batch_put_reference(batch, reference).has_value());
  gateway::batch_delete(batch, model::record_key(reference));
  gateway::batch_delete(batch, model::asset_key(Uuid::new_v4()));
  ASSERT_TRUE(gateway::batch_write(db(), batch).has_value());
  EXPECT_EQ(asset_at(asset.key), changed);
  EXPECT_EQ(reference_at(reference.key), std::nullopt);

  // A refused write applies none of its entries.
  reopen_read_only();
  Batch refused;
  ASSERT_TRUE(gateway::batch_put_reference(refused, reference).has_value());
  const Error e = error_of(gateway::batch_write(db(), refused));
  EXPECT_TRUE(e.to_string().starts_with("Database error Error { message: \"")) << e.to_string();
  EXPECT_EQ(reference_at(reference.key), std::nullopt);
}

// A url that is not UTF-8 cannot become JSON, so staging fails with Serialize and leaves the batch
// empty; the direct put fails the same way.
TEST_F(GatewayTest, AssetWithPathThatIsNotUnicodeCannotBeStaged) {
  model::Asset asset;
  asset.key = Uuid::new_v4();
  asset.url = std::string("/media/\xFF.mov");
  Batch batch;
  EXPECT_NE(error_of(gateway::batch_put_asset(batch, asset)).as<errors::Serialize>(), nullptr);
  EXPECT_EQ(batch.count(), 0u);
  EXPECT_NE(error_of(gateway::put_asset(db(), asset)).as<errors::Serialize>(), nullptr);
}

TEST(GatewaySetsTest, SetOperations) {
  const Uuid a = Uuid::new_v4();
  const Uuid b = Uuid::new_v4();
  const Uuid c = Uuid::new_v4();
  EXPECT_EQ(gateway::distinct_uuids(std::vector<Uuid>{a, b, a}), (UuidSet{a, b}));
  EXPECT_EQ(gateway::difference({a, b, c}, {b}), (UuidSet{a, c}));

  // Two spellings of one path, with a doubled and a trailing separator, count as one entry, and
  // the empty middle entry adds none.
  std::vector<std::optional<model::Asset>> assets(3);
  assets[0].emplace().url = "/m/x.mov";
  assets[2].emplace().url = "/m//x.mov/";
  EXPECT_EQ(gateway::asset_paths(assets).size(), 1u);
}

}  // namespace
}  // namespace quorvel::db
