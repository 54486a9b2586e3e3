/*
 * Tests log damage detection both through Store::open and directly on logs built by hand. The
 * first test writes kWrites keys to a fresh store and closes it. It then harms the store's single
 * log or table file, reopens the store and checks the ERROR line, the log kept beside the store,
 * and that what reads back is an unbroken prefix of the writes. The second test builds records
 * byte by byte with masked_crc32c and checks first_bad_record's offset and cut_short flag for
 * damage, truncation, zero padding and a block boundary.
 */
#include "quorvel/db/log_damage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/db/store.h"
#include "zqlog/capture.h"
#include "zqlog/test_folder.h"

namespace quorvel::db {
namespace {

namespace fs = std::filesystem;

constexpr int kWrites = 60;
constexpr std::string_view kDamaged = "Catalogue log is damaged; references written after the damage are lost.";

// Keys run from key-1000 to key-1059, all the same width, so their order as strings matches the
// order of writing.
std::string key_of(int i) { return "key-" + std::to_string(1000 + i); }

std::vector<fs::path> files_ending(const fs::path& folder, std::string_view ending) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().ends_with(ending)) found.push_back(entry.path());
  return found;
}

std::vector<char> bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& file, const std::vector<char>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a crash or a bad disk leaves of a store closed with its writes only in
// its log (or, flushed, in a table file).
enum class Harm { None, FlipMidLog, CutTail, FlipTableEnd };

// Needs exactly one file of the chosen kind in the store, holding more than 100 bytes, so that the
// harm falls inside written records.
void harm(const fs::path& store, Harm how) {
  if (how == Harm::None) return;
  const bool table = how == Harm::FlipTableEnd;
  const std::vector<fs::path> files = files_ending(store, table ? ".sst" : ".log");
  ASSERT_EQ(files.size(), 1u);
  std::vector<char> bytes = bytes_of(files.front());
  ASSERT_GT(bytes.size(), 100u);
  switch (how) {
    case Harm::FlipMidLog:
      // Flipping one bit halfway through breaks a record's checksum in the middle of the only log,
      // with whole writes after it.
      bytes[bytes.size() / 2] ^= 0x20;
      break;
    case Harm::CutTail:
      // Dropping the last 3 bytes cuts the final record's payload short, which is a torn tail.
      bytes.resize(bytes.size() - 3);
      break;
    case Harm::FlipTableEnd:
      // A flipped last byte of the table file makes reopening fail with a Corruption error rather
      // than recover.
      bytes.back() ^= 0x20;
      break;
    case Harm::None:
      break;
  }
  write_bytes(files.front(), bytes);
}

TEST(LogDamageTest, ADamagedLogIsReportedKeptAndRecoveredUpToTheDamage) {
  struct Case {
    const char* name;
    Harm harm;
    bool flush;  // the writes are in a table file rather than the log
    bool opens;
    int min_kept;  // of the writes, in order, at least these many read back
    int max_kept;
    bool reported;  // the ERROR line, and the log kept beside the store
  };
  // A mid-log flip must lose at least the last two writes but keep the first; a torn tail loses
  // exactly the last write and is not reported.
  const std::vector<Case> cases = {
      {"untouched", Harm::None, false, true, kWrites, kWrites, false},
      {"byte flipped mid-log", Harm::FlipMidLog, false, true, 1, kWrites - 2, true},
      {"torn tail", Harm::CutTail, false, true, kWrites - 1, kWrites - 1, false},
      {"damaged table file", Harm::FlipTableEnd, true, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zqlog::testing::TestFolder temp;
    const fs::path folder = temp.path() / "Database";
    {
      auto store = Store::open(folder);
      ASSERT_TRUE(store.has_value()) << store.error().message;
      for (int i = 0; i < kWrites; ++i) ASSERT_TRUE((*store)->put(key_of(i), std::string(100, 'v')).has_value());
      // Flushing moves the writes into a .sst table file, which is what the FlipTableEnd harm
      // looks for.
      if (c.flush) (*store)->flush();
    }
    harm(folder, c.harm);

    zqlog::Capture log;
    auto store = Store::open(folder);
    // Kept-aside logs are looked for in the store folder's parent, temp.path(), not inside
    // "Database".
    const auto kept_aside = files_ending(temp.path(), ".log");
    EXPECT_EQ(log.contains(zqlog::Level::Error, "quorvel::db::gateway", kDamaged), c.reported);
    EXPECT_EQ(kept_aside.size(), c.reported ? 1u : 0u);
    if (c.reported && !kept_aside.empty()) {
      EXPECT_TRUE(kept_aside.front().filename().string().starts_with("Database.damaged-"));
      for (const auto& event : log.events())
        if (event.message == kDamaged) {
          EXPECT_GT(std::stoull(event.field("bytes_skipped").value_or("0")), 0u);
          EXPECT_EQ(event.field("kept_as"), kept_aside.front().string());
        }
    }
    ASSERT_EQ(store.has_value(), c.opens);
    if (!c.opens) {
      EXPECT_TRUE(store.error().message.starts_with("Corruption: ")) << store.error().message;
      continue;
    }
    // What was recovered is the writes before the damage, in order.
    int kept = 0;
    while (kept < kWrites && (*store)->read(key_of(kept)).value_or(std::nullopt).has_value()) ++kept;
    // No key past the first missing one may read back, so recovery kept a prefix and nothing
    // beyond a gap.
    for (int i = kept; i < kWrites; ++i)
      EXPECT_FALSE((*store)->read(key_of(i)).value_or(std::nullopt).has_value()) << i;
    EXPECT_GE(kept, c.min_kept);
    EXPECT_LE(kept, c.max_kept);
    // The store takes writes on top of what it recovered.
    EXPECT_TRUE((*store)->put("after", "x").has_value());
  }
}

TEST(LogDamageTest, RecordsAreCheckedAcrossBlocksAndAtTheirEnds) {
  // A log of one record: checksum, length, type "full", payload.
  auto record = [](std::string_view payload) {
    // Layout: 4 checksum bytes, a 2-byte little-endian length, type 1, then the payload; the
    // checksum goes in last because it covers the type and payload from index 6.
    std::vector<std::uint8_t> bytes(7 + payload.size());
    bytes[4] = static_cast<std::uint8_t>(payload.size() & 0xff);
    bytes[5] = static_cast<std::uint8_t>(payload.size() >> 8);
    bytes[6] = 1;
    std::copy(payload.begin(), payload.end(), bytes.begin() + 7);
    const std::uint32_t crc = masked_crc32c(std::span(bytes).subspan(6));
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return bytes;
  };
  const std::vector<std::uint8_t> one = record("hello");
  std::vector<std::uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  std::vector<std::uint8_t> flipped = two;
  // Index 8 is the second payload byte of the first record, so that record fails its checksum at
  // offset 0.
  flipped[7 + 1] ^= 1;  // the first record's payload
  // Cutting 2 bytes truncates the second record's payload, which is reported at one.size(), that
  // is 7 + 5 = 12, as cut short.
  std::vector<std::uint8_t> cut(two.begin(), two.end() - 2);
  std::vector<std::uint8_t> padded = two;
  // Seven zero bytes form an all-zero header, which ends the log without a bad record.
  padded.resize(padded.size() + 7, 0);  // zeroes: what was never written
  // A record that fills a block to 3 bytes short, the padding, and one more.
  std::vector<std::uint8_t> across = record(std::string(32768 - 7 - 3, 'x'));
  // The first record is 7 + 32758 = 32765 bytes; zero-filling to 32768 leaves 3 padding bytes, too
  // few for a header, so "next" starts the second block.
  across.resize(32768, 0);
  const std::vector<std::uint8_t> next = record("next");
  across.insert(across.end(), next.begin(), next.end());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> log;
    std::optional<BadRecord> bad;
  };
  const std::vector<Case> cases = {
      {"whole", two, std::nullopt},
      {"payload damaged", flipped, BadRecord{0, false}},
      {"last cut short", cut, BadRecord{one.size(), true}},
      {"zeroes after", padded, std::nullopt},
      {"padding at a block's end", across, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bad = first_bad_record(c.log);
    // Whether a record is reported must match first; offset and cut_short are compared only when
    // both sides have one.
    ASSERT_EQ(bad.has_value(), c.bad.has_value());
    if (bad) {
      EXPECT_EQ(bad->offset, c.bad->offset);
      EXPECT_EQ(bad->cut_short, c.bad->cut_short);
    }
  }
}

}  // namespace
}  // namespace quorvel::db
