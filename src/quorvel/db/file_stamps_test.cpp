// The file stamps kept beside the catalogue records: their stored form, how
// generations record them, how deletions drop them, and the reads of the
// catch-up, which touch nothing.
#include <fstream>

#include <gtest/gtest.h>

#include "quorvel/db/file_stamps.h"
#include "quorvel/db/messages.h"
#include "quorvel/db/service.h"
#include "quorvel/db/test_catalogue.h"
#include "zqlog/test_folder.h"

namespace quorvel::db {
namespace {

using model::SnapshotId;
using model::SnapshotState;
using model::Uuid;

// Fields in declaration order: present, device 2049, inode 1234567, size 4096, modification
// 1'700'000'100 s and 5 ns, status change 1'700'000'200 s and 999'999'999 ns, the largest
// nanosecond count. There is no fingerprint, so it encodes as version 1 and decodes back equal.
const FileStamps kStamps{true, 2049, 1234567, 4096, 1'700'000'100, 5, 1'700'000'200, 999'999'999, std::nullopt};

TEST(FileStampsFormTest, ReadsBackWhatItWritesAndNothingElse) {
  // Without a fingerprint the value is version 1: the seven numbers joined by colons in field
  // order after "1:".
  EXPECT_EQ(encode_file_stamps(kStamps), "1:2049:1234567:4096:1700000100:5:1700000200:999999999");
  EXPECT_EQ(decode_file_stamps(encode_file_stamps(kStamps)), kStamps);
  // A missing file has no numbers at all, so its whole value is the version and a dash.
  EXPECT_EQ(encode_file_stamps(FileStamps::missing()), "1:-");
  EXPECT_EQ(decode_file_stamps("1:-"), FileStamps::missing());
  // A negative seconds count must survive the round trip, so the signed time fields are written
  // and read with their sign.
  FileStamps before_epoch = kStamps;
  before_epoch.modified_s = -20;
  EXPECT_EQ(decode_file_stamps(encode_file_stamps(before_epoch)), before_epoch);
  // With a fingerprint: the second version, which carries it as hex.
  FileStamps printed = kStamps;
  // The fingerprint is written as exactly 16 lowercase hex digits, keeping the leading zeros:
  // 0x00abcdef01234567 becomes "00abcdef01234567".
  printed.fingerprint = 0x00ab'cdef'0123'4567;
  EXPECT_EQ(encode_file_stamps(printed), "2:2049:1234567:4096:1700000100:5:1700000200:999999999:00abcdef01234567");
  EXPECT_EQ(decode_file_stamps(encode_file_stamps(printed)), printed);
  // Another version, a short or long value, text where numbers go: no stamps.
  for (std::string_view bad : {"", "2:-", "1:", "1:1:2:3:4:5:6", "1:1:2:3:4:5:6:7:8", "1:1:2:x:4:5:6:7", "1:-:",
                               "1:1:2:3:4:5:6:7:", "2:1:2:3:4:5:6:7", "2:1:2:3:4:5:6:7:abc",
                               "2:1:2:3:4:5:6:7:00abcdef01234567:", "2:1:2:3:4:5:6:7:00abcdef0123456z",
                               "3:1:2:3:4:5:6:7:00abcdef01234567"}) {
    // Among these: "2:-" fails because only version 1 has the missing form; "abc" is too short for
    // a fingerprint; a trailing colon adds a field; version 2 without a fingerprint and any
    // version 3 value are refused.
    EXPECT_FALSE(decode_file_stamps(bad)) << bad;
  }
  // The key is the prefix, the asset UUID, a dash and the transformation UUID. An untransformed
  // snapshot uses the nil transformation UUID.
  EXPECT_EQ(file_stamps_key({*Uuid::parse("10000000-0000-4000-8000-000000000000"), Uuid::nil()}),
            "quorvel::file_stamps:10000000-0000-4000-8000-000000000000-00000000-0000-0000-0000-000000000000");
}

TEST(FileStampsFormTest, StatOfAFileAndOfWhatIsNone) {
  zqlog::testing::TestFolder dir;
  const auto file = dir.path() / "clip.mov";
  std::ofstream(file) << "12345";
  const FileStamps stamps = FileStamps::of_file(file);
  EXPECT_TRUE(stamps.present);
  EXPECT_EQ(stamps.size, 5u);
  // A real file always has a nonzero inode here, so zero can only come from the missing form.
  EXPECT_NE(stamps.inode, 0u);
  EXPECT_TRUE(stamps.same_version(FileStamps::of_file(file)));
  // A directory is not a regular file, so it gives the missing stamps, just as a path that names
  // nothing does.
  EXPECT_EQ(FileStamps::of_file(dir.path()), FileStamps::missing());
  EXPECT_EQ(FileStamps::of_file(dir.path() / "none"), FileStamps::missing());

  // The device alone differing is the same version; any other field is not.
  FileStamps moved = stamps;
  // Only the device changes, as after a remount that hands out a new device number; same_version
  // still holds.
  moved.device += 1;
  EXPECT_TRUE(stamps.same_version(moved));
  // Two loops are needed because a braced list of member pointers must share one type. inode and
  // size are unsigned 64-bit, while the time fields below are signed 64-bit.
  for (auto field : {&FileStamps::inode, &FileStamps::size}) {
    FileStamps other = stamps;
    other.*field += 1;
    EXPECT_FALSE(stamps.same_version(other));
  }
  for (auto field : {&FileStamps::modified_s, &FileStamps::modified_ns, &FileStamps::changed_s, &FileStamps::changed_ns}) {
    FileStamps other = stamps;
    other.*field += 1;
    EXPECT_FALSE(stamps.same_version(other));
  }
  // A present file never matches missing stamps, even though missing stamps compare equal to each
  // other.
  EXPECT_FALSE(stamps.same_version(FileStamps::missing()));
}

// The fingerprint reads the ends of a file and its size: a change there is
// told apart, the same content (a copy, a touched file) is not.
TEST(FileStampsFormTest, ContentFingerprintTellsTheEndsAndTheSize) {
  zqlog::testing::TestFolder dir;
  // 300 KiB is larger than both 64 KiB ends together, so the byte at 150 KiB lies outside both.
  // Byte 10 is in the first 64 KiB and byte size−10 is in the last.
  const std::string big(300 * 1024, 'v');
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool same;
  };
  std::string head_changed = big;
  head_changed[10] = 'w';
  std::string tail_changed = big;
  tail_changed[big.size() - 10] = 'w';
  std::string middle_changed = big;
  middle_changed[big.size() / 2] = 'w';
  // "longer" differs only because the size is hashed too. "large, middle only" shows that a change
  // outside both ends is not seen.
  const std::vector<Case> cases = {
      {"small, same", "12345", "12345", true},
      {"small, one byte", "12345", "12346", false},
      {"empty", "", "", true},
      {"longer", "12345", "123456", false},
      {"large, same", big, big, true},
      {"large, head", big, head_changed, false},
      {"large, tail", big, tail_changed, false},
      {"large, middle only", big, middle_changed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = dir.path() / "a";
    const auto b = dir.path() / "b";
    // Both files are truncated and rewritten in binary for each case, so nothing from a longer
    // earlier case is left and no newline is translated.
    std::ofstream(a, std::ios::binary | std::ios::trunc) << c.before;
    std::ofstream(b, std::ios::binary | std::ios::trunc) << c.after;
    const auto fa = content_fingerprint(a);
    const auto fb = content_fingerprint(b);
    // Even an empty file must yield a fingerprint; only a file that cannot be read yields none.
    ASSERT_TRUE(fa && fb);
    EXPECT_EQ(*fa == *fb, c.same);
  }
  EXPECT_FALSE(content_fingerprint(dir.path() / "none"));
  EXPECT_FALSE(FileStamps::of_file_with_fingerprint(dir.path() / "none").fingerprint);
  // After the loop, "a" holds the last case's 300 KiB content. The stamps carry the same
  // fingerprint that content_fingerprint gives on its own.
  EXPECT_EQ(FileStamps::of_file_with_fingerprint(dir.path() / "a").fingerprint, content_fingerprint(dir.path() / "a"));
}

// Builds on the catalogue fixture's helpers that store records directly and read raw values by
// key.
class FileStampsTest : public CatalogueTest {
 protected:
  // An asset with an untransformed and a transformed snapshot, one reference each.
  struct Stored {
    model::Asset asset;
    SnapshotId plain;
    SnapshotId transformed;
  };
  Stored stored(const std::string& url, Uuid key = Uuid::new_v4()) {
    // The plain snapshot's id pairs the asset key with the nil UUID, and the transformed one pairs
    // it with a stored transformation's key. Each gets one reference, so removing that reference
    // leaves its snapshot with none.
    Stored s{stored_asset(url, key), {key, Uuid::nil()}, {key, stored_transformation().key}};
    stored_snapshot(s.plain);
    stored_snapshot(s.transformed);
    stored_reference(key, Uuid::nil());
    stored_reference(key, s.transformed.transformation_uuid);
    return s;
  }

  // Stamps reach the store only through save_generation_result, as a finished generation would
  // record them. A nil transformation UUID is passed as no transformation.
  void save(const Stored& s, const SnapshotId& id, std::optional<FileStamps> stamps) {
    std::optional<Uuid> transformation;
    if (!id.transformation_uuid.is_nil()) transformation = id.transformation_uuid;
    SaveGenerationResult message(s.asset, GenerationOutcome(std::optional<std::string>("/t.jpg")), transformation,
                                 stamps);
    value_of(service::save_generation_result(db(), message));
  }
};

TEST_F(FileStampsTest, AGenerationRecordsTheStampsOfItsSnapshotBesideTheRecords) {
  const Stored s = stored("/show/Media/Assets/a.mov");
  save(s, s.plain, kStamps);
  EXPECT_EQ(raw(file_stamps_key(s.plain)), encode_file_stamps(kStamps));
  // Stamps are written only for the snapshot the saved generation was for.
  EXPECT_FALSE(raw(file_stamps_key(s.transformed)));
  save(s, s.transformed, FileStamps::missing());
  EXPECT_EQ(raw(file_stamps_key(s.transformed)), "1:-");
  // A save without stamps leaves those recorded.
  save(s, s.plain, std::nullopt);
  EXPECT_EQ(raw(file_stamps_key(s.plain)), encode_file_stamps(kStamps));

  // The records' scans and their forms know nothing of the stamps.
  const FetchedAll all = value_of(service::fetch_all(db()));
  EXPECT_EQ(all.assets.size(), 1u);
  EXPECT_EQ(all.snapshots.size(), 2u);
  EXPECT_EQ(all.references.size(), 2u);
  EXPECT_EQ(value_of(service::fetch_scheduled(db())).size(), 0u);
}

TEST_F(FileStampsTest, FetchGivesEveryAssetWithItsSnapshotsAndTouchesNothing) {
  const Uuid low = *Uuid::parse("10000000-0000-4000-8000-000000000000");
  const Uuid high = *Uuid::parse("f0000000-0000-4000-8000-000000000000");
  // The high key is stored first, so the key order of the result cannot come from the order of
  // insertion.
  const Stored b = stored("/b.mov", high);
  const Stored a = stored("/a.mov", low);
  stored_asset("/lonely.mov", *Uuid::parse("80000000-0000-4000-8000-000000000000"));  // no snapshot
  save(a, a.plain, kStamps);
  // The raw records are kept and the clock is moved. If the fetch touched anything, the stored
  // access date would change and these comparisons would fail.
  const std::string asset_before = *raw(model::asset_key(high));
  const std::string snapshot_before = *raw(model::snapshot_key(b.plain));
  set_clock(kStart + 50);

  const std::vector<AssetFile> files = value_of(service::fetch_file_stamps(db(), std::nullopt));
  // The asset with no snapshots is still listed, with an empty list, between the low and the high
  // keys.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].asset, low);
  EXPECT_EQ(files[0].url, "/a.mov");
  ASSERT_EQ(files[0].snapshots.size(), 2u);
  // The test does not depend on the order of the two snapshots, so it matches each one by id.
  for (const SnapshotStamps& snapshot : files[0].snapshots) {
    if (snapshot.id == a.plain) {
      EXPECT_EQ(snapshot.stamps, kStamps);
      EXPECT_EQ(snapshot.state, SnapshotState::Finished);
    } else {
      EXPECT_EQ(snapshot.id, a.transformed);
      EXPECT_FALSE(snapshot.stamps);
      EXPECT_EQ(snapshot.state, SnapshotState::Scheduled);
    }
  }
  EXPECT_TRUE(files[1].snapshots.empty());
  EXPECT_EQ(files[2].asset, high);
  EXPECT_EQ(files[2].snapshots.size(), 2u);
  EXPECT_EQ(*raw(model::asset_key(high)), asset_before);
  EXPECT_EQ(*raw(model::snapshot_key(b.plain)), snapshot_before);

  // Only some: unknown keys are passed over.
  const auto some = value_of(service::fetch_file_stamps(db(), std::vector<Uuid>{high, Uuid::new_v4(), low}));
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].asset, high);
  EXPECT_EQ(some[1].asset, low);
  ASSERT_EQ(some[1].snapshots.size(), 2u);
  EXPECT_TRUE(some[1].snapshots[0].stamps || some[1].snapshots[1].stamps);
}

TEST_F(FileStampsTest, StampsThatDoNotReadCountAsNone) {
  const Stored s = stored("/a.mov");
  // A value of an unknown version cannot be decoded.
  put_raw(file_stamps_key(s.plain), "9:future form");
  const auto files = value_of(service::fetch_file_stamps(db(), std::nullopt));
  ASSERT_EQ(files.size(), 1u);
  for (const auto& snapshot : files[0].snapshots) EXPECT_FALSE(snapshot.stamps);
  // ...and may be adopted over.
  EXPECT_EQ(value_of(service::adopt_file_stamps(db(), {{s.plain, kStamps}})), 1u);
  EXPECT_EQ(raw(file_stamps_key(s.plain)), encode_file_stamps(kStamps));
}

TEST_F(FileStampsTest, AdoptionWritesOnlyWhereASnapshotHasNone) {
  const Stored s = stored("/a.mov");
  save(s, s.plain, FileStamps::missing());
  // This snapshot has no record, so it has no place to take stamps.
  const SnapshotId gone{s.asset.key, Uuid::new_v4()};
  // Only the transformed snapshot is written. plain already holds the missing form, which counts
  // as recorded, and the unknown snapshot is passed over.
  EXPECT_EQ(value_of(service::adopt_file_stamps(db(), {{s.plain, kStamps}, {s.transformed, kStamps}, {gone, kStamps}})),
            1u);
  EXPECT_EQ(raw(file_stamps_key(s.plain)), "1:-");
  EXPECT_EQ(raw(file_stamps_key(s.transformed)), encode_file_stamps(kStamps));
  EXPECT_FALSE(raw(file_stamps_key(gone)));
}

// Recorded stamps are written over only where the status alone changed and
// the fingerprint says the content is the same.
TEST_F(FileStampsTest, AdoptionFollowsAStatusChangeOfTheSameContent) {
  FileStamps recorded = kStamps;
  // A fingerprint is recorded, so a status-only change can be checked against content.
  recorded.fingerprint = 42;
  auto with = [&](auto change) {
    FileStamps s = recorded;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    FileStamps recorded;
    FileStamps found;
    bool written;
  };
  // Only the first case writes. A fingerprint missing on either side, a different fingerprint, or
  // a changed modification time all keep the recorded stamps.
  const std::vector<Case> cases = {
      {"status alone, same content", recorded, with([](FileStamps& s) { s.changed_s += 5; }), true},
      {"status alone, other content", recorded,
       with([](FileStamps& s) {
         s.changed_s += 5;
         s.fingerprint = 43;
       }),
       false},
      {"status alone, none taken now", recorded,
       with([](FileStamps& s) {
         s.changed_s += 5;
         s.fingerprint.reset();
       }),
       false},
      {"status alone, none recorded", kStamps,
       with([](FileStamps& s) { s.changed_s += 5; }), false},
      {"modification time too", recorded,
       with([](FileStamps& s) {
         s.changed_s += 5;
         s.modified_s += 5;
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored s = stored("/a.mov");
    save(s, s.plain, c.recorded);
    EXPECT_EQ(value_of(service::adopt_file_stamps(db(), {{s.plain, c.found}})), c.written ? 1u : 0u);
    // The stored value is the found stamps when written, otherwise the recorded ones unchanged.
    EXPECT_EQ(raw(file_stamps_key(s.plain)), encode_file_stamps(c.written ? c.found : c.recorded));
  }
}

// Every operation that deletes a snapshot record deletes its stamps with it.
TEST_F(FileStampsTest, DeletedSnapshotsTakeTheirStamps) {
  struct Case {
    const char* name;
    std::function<void(const Stored&)> remove;
    bool plain_gone;
    bool transformed_gone;
  };
  // Both snapshots get stamps first. Each case then checks that exactly the snapshots it removes
  // lose their stamps key.
  const std::vector<Case> cases = {
      {"purge",
       [&](const Stored& s) {
         // With true, removing the asset's first reference removes both snapshots' stamps, as the
         // expectations state.
         auto refs = value_of(gateway::scan_references_of_assets(db(), UuidSet{s.asset.key}));
         value_of(service::remove_references(db(), RemoveReferences({refs[0].key}, true)));
       },
       true, true},
      {"last reference of the transformed snapshot",
       [&](const Stored& s) {
         auto refs = value_of(gateway::scan_references_of_snapshot(db(), s.transformed));
         value_of(service::remove_references(db(), RemoveReferences({refs[0].key}, false)));
       },
       false, true},
      {"transformation applied to the last untransformed reference",
       [&](const Stored& s) {
         auto refs = value_of(gateway::scan_references_of_snapshot(db(), s.plain));
         // Moving the plain snapshot's only reference to a transformation leaves the plain
         // snapshot with no reference, so it and its stamps go. The transformed snapshot keeps its
         // stamps.
         value_of(service::transform_reference(db(), TransformReference(zq::data::Transformation{}, refs[0].key)));
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored s = stored("/a.mov");
    save(s, s.plain, kStamps);
    save(s, s.transformed, kStamps);
    c.remove(s);
    EXPECT_EQ(!raw(file_stamps_key(s.plain)), c.plain_gone);
    EXPECT_EQ(!raw(file_stamps_key(s.transformed)), c.transformed_gone);
  }
}

}  // namespace
}  // namespace quorvel::db
