/*
 * Finds the first unreadable record in a store's write-ahead logs by walking each log's blocks as
 * RocksDB's reader lays them out. find_log_damage lists the numbered .log files and reads them in
 * ascending number. It runs first_bad_record over each log until one reports a bad record, and
 * from then on counts every later log as dropped whole. first_bad_record checks each header's
 * length against its block and the end of the file, then compares masked_crc32c of the type, the
 * optional log number and the payload with the stored checksum. A failure to list or read any log
 * gives no report at all, the same answer as for undamaged logs.
 */
#include "quorvel/db/log_damage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::db {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlockSize = 32768;
constexpr std::uint64_t kHeaderSize = 7;             // checksum (4), length (2), type (1)
constexpr std::uint64_t kRecyclableHeaderSize = 11;  // and the log number (4)
constexpr std::uint8_t kFirstRecyclableType = 5;
constexpr std::uint8_t kLastRecyclableType = 8;
constexpr std::uint32_t kMaskDelta = 0xa282ead8u;

// Builds, at compile time, the byte-at-a-time lookup table for the reflected CRC-32C polynomial,
// so masked_crc32c folds in each byte with one lookup.
constexpr std::array<std::uint32_t, 256> crc32c_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0x82f63b78u : crc >> 1;
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrc32cTable = crc32c_table();

// Reads the bytes least significant first by walking from the last byte down: {0x05, 0x00} gives
// 5.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// The logs of a store in the order RocksDB replays them; nothing when the
// folder cannot be listed.
std::optional<std::vector<std::pair<std::uint64_t, fs::path>>> logs_in(const fs::path& folder) {
  std::vector<std::pair<std::uint64_t, fs::path>> logs;
  std::error_code error;
  // Iterating with an error_code keeps the listing from throwing; the loop stops at the first
  // error, which then turns the whole answer into nothing.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".log")) continue;
    std::uint64_t number = 0;
    // Only names that are all digits before ".log" count: "000012.log" gives 12, while "12x.log"
    // stops short of the suffix, and ".log" parses nothing, so both are skipped.
    const char* last = name.data() + name.size() - 4;
    auto [stop, parsed] = std::from_chars(name.data(), last, number);
    if (parsed != std::errc() || stop != last) continue;
    logs.emplace_back(number, it->path());
  }
  if (error) return std::nullopt;
  // Pairs sort by number first, so log 9 comes before log 10, which a sort by name would reverse.
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::uint32_t masked_crc32c(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const std::uint8_t byte : bytes) crc = kCrc32cTable[(crc ^ byte) & 0xffu] ^ (crc >> 8);
  crc = ~crc;
  // Rotates the final CRC right by 15 bits and adds kMaskDelta, the masked form RocksDB writes in
  // headers.
  return ((crc >> 15) | (crc << 17)) + kMaskDelta;
}

std::optional<BadRecord> first_bad_record(std::span<const std::uint8_t> log) {
  const std::uint64_t size = log.size();
  std::uint64_t offset = 0;
  while (offset < size) {
    // Example: at offset 32765, block_left is 3, which is fewer than a header needs, so the offset
    // jumps to 32768.
    const std::uint64_t block_left = kBlockSize - offset % kBlockSize;
    if (block_left < kHeaderSize) {  // the block's padding
      offset += block_left;
      continue;
    }
    // The block has room for a header but the file does not, so the write stopped inside the
    // header.
    if (size - offset < kHeaderSize) return BadRecord{offset, true};
    const auto header = log.subspan(offset, kHeaderSize);
    const std::uint32_t stored = little_endian(header.first(4));
    const std::uint64_t length = little_endian(header.subspan(4, 2));
    const std::uint8_t type = header[6];
    if (stored == 0 && length == 0 && type == 0) return std::nullopt;  // the end of what was written
    const bool recyclable = type >= kFirstRecyclableType && type <= kLastRecyclableType;
    const std::uint64_t header_size = recyclable ? kRecyclableHeaderSize : kHeaderSize;
    // A record running past the file's end is cut short, which may be a torn tail; one that fits
    // the file but crosses its block is damage.
    if (size - offset < header_size + length) return BadRecord{offset, true};
    if (header_size + length > block_left) return BadRecord{offset, false};
    // The checksum covers the bytes from the type on: the type, the log number in recyclable
    // types, then the payload.
    if (masked_crc32c(log.subspan(offset + 6, header_size - 6 + length)) != stored) return BadRecord{offset, false};
    offset += header_size + length;
  }
  return std::nullopt;
}

std::optional<LogDamage> find_log_damage(const fs::path& store_folder) {
  auto logs = logs_in(store_folder);
  if (!logs) return std::nullopt;
  std::optional<LogDamage> damage;
  for (std::size_t i = 0; i < logs->size(); ++i) {
    const fs::path& path = (*logs)[i].second;
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    // Once damage is found, each later log is lost whole, and the bad record is no longer in the
    // last log, so it cannot be a torn tail.
    if (damage) {
      damage->bytes_skipped += bytes->size();
      damage->dropped.push_back(path);
      damage->torn_tail = false;
      continue;
    }
    auto bad = first_bad_record(*bytes);
    if (!bad) continue;
    // Starts by counting only the rest of this log from the bad record; torn_tail begins as
    // cut_short and holds only if no log follows.
    damage = LogDamage{path, bad->offset, bytes->size() - bad->offset, {path}, bad->cut_short};
  }
  return damage;
}

}  // namespace quorvel::db
