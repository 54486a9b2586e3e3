// Where a store's write-ahead log cannot be read, and what that costs.
//
// RocksDB's point-in-time recovery replays each log up to its first record
// that cannot be read and drops the rest without a word: what follows in that
// log and every later log. The store opens with RocksDB's strictest recovery
// first; when that refuses, this look at the logs tells the two cases apart:
//
//   torn tail   the last record of the last log is cut short (its header or
//               its payload runs past the end of the file): the write that
//               was under way when the machine stopped. Nothing follows it;
//               recovery loses only that write, as it must.
//   damage      any other record that cannot be read (its checksum fails, its
//               length does not fit its block, or it is cut short in a log
//               that others follow): the writes behind it were whole once and
//               are lost with it.
//
// The logs are read in RocksDB's format: blocks of 32 KiB; each record a
// header (masked CRC-32C, 16-bit length, type, and in the recyclable types a
// 32-bit log number) followed by its payload, the checksum covering the type,
// the log number and the payload; a block's last bytes, too few for a header,
// are padding, and a header of zeroes marks the end of what was written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::db {

struct LogDamage {
  std::filesystem::path log;                   // the first log with a record that cannot be read
  std::uint64_t offset = 0;                    // where that record starts in it
  std::uint64_t bytes_skipped = 0;             // from there to the end of the last log
  std::vector<std::filesystem::path> dropped;  // that log and the later ones: what recovery passes over
  bool torn_tail = false;                      // only the last record of the last log, cut short
};

// The first record of the store's logs (the "<number>.log" files in
// `store_folder`, by number) that cannot be read; nothing when every record
// reads, or when the logs cannot be listed or read.
std::optional<LogDamage> find_log_damage(const std::filesystem::path& store_folder);

// The same over one log's bytes: the offset of its first record that cannot
// be read, and whether that record is cut short by the end of the bytes.
struct BadRecord {
  std::uint64_t offset = 0;
  bool cut_short = false;
};
std::optional<BadRecord> first_bad_record(std::span<const std::uint8_t> log);

// CRC-32C (Castagnoli), as RocksDB stores it in record headers: masked.
std::uint32_t masked_crc32c(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::db
