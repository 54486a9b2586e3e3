/*
 * Records how a snapshot's file looked on disk and reads that record back. FileStamps gathers stat
 * fields and an optional content fingerprint. encode/decode turn them into a ':'-separated text,
 * kept under a key built from the snapshot id, and the batch helpers write or erase that entry.
 * fetch_file_stamps() joins assets, their snapshots and any recorded stamps into one entry per
 * asset. adopt_file_stamps() writes new stamps in one batch, skipping snapshots with no record and
 * leaving alone recorded stamps whose content no longer matches. Stamp values that cannot be
 * decoded are skipped when fetching and overwritten when adopting.
 */
#include "quorvel/db/file_stamps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <charconv>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "helper-common/path_hash.h"
#include "helper-common/try.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/record_key.h"
#include "quorvel/db/store.h"

namespace quorvel::db {

namespace {

using model::SnapshotId;
using model::Uuid;

// "1:" starts stamps without a fingerprint and the missing form; "2:" starts stamps that end in a
// 16-digit hex fingerprint. Both prefixes have the same length, which decode_file_stamps relies
// on.
constexpr std::string_view kVersion = "1:";
constexpr std::string_view kFingerprinted = "2:";
constexpr std::string_view kMissing = "-";
constexpr std::size_t kFingerprintEnd = 64 * 1024;  // bytes read at each end

// Every store failure in this file is reported as the RocksDB cause.
Error store_failure(StoreError error) { return errors::RocksDB{std::move(error)}; }

// Calls `each` with the key and value of every entry whose key begins with
// `prefix`, in key order; the first failure of `each` ends the walk.
template <typename Each>
Result<void> for_each_with_prefix(Store& store, std::string_view prefix, Each each) {
  std::string end(prefix);
  // The end bound is the prefix with its last character incremented, so the walk covers exactly
  // the keys that begin with the prefix; a prefix ending in ':' gets an end bound ending in ';'.
  end.back() = static_cast<char>(end.back() + 1);  // every prefix here ends in ':' or '-'
  std::optional<Error> failure;
  auto walked = store.walk(prefix, end, [&](std::string_view key, std::string_view value) {
    auto done = each(key, value);
    // The store's callback only returns a bool, so the first Error is kept here and false stops
    // the walk.
    if (!done) failure = std::move(done.error());
    return done.has_value();
  });
  // A failure of the walk itself is reported ahead of any failure from `each`.
  if (!walked) return std::unexpected(store_failure(std::move(walked.error())));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Reads the next field of a ':'-separated value into `out`; the last field
// ends the value.
template <typename T>
bool read_field(std::string_view& text, T& out, bool last) {
  const char* end = text.data() + text.size();
  // Parses a decimal integer of T's type; a leading '-' is accepted only for a signed T, and a
  // number out of range fails.
  auto [next, error] = std::from_chars(text.data(), end, out);
  if (error != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(next - text.data()));
  // The last field must end the text exactly; any trailing character makes the value invalid.
  if (last) return text.empty();
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  return true;
}

// The rest of the key must be two 36-character UUID texts joined by '-', 73 characters in all; any
// other shape, or a UUID that does not parse, gives nullopt.
std::optional<SnapshotId> snapshot_id_of_key(std::string_view key) {
  key.remove_prefix(kFileStampsPrefix.size());
  constexpr std::size_t kUuidText = 36;
  if (key.size() != 2 * kUuidText + 1 || key[kUuidText] != '-') return std::nullopt;
  auto asset = Uuid::parse(key.substr(0, kUuidText));
  auto transformation = Uuid::parse(key.substr(kUuidText + 1));
  if (!asset || !transformation) return std::nullopt;
  return SnapshotId{*asset, *transformation};
}

// Turns a store failure into a db::Error, while a key that is absent stays an empty optional.
Result<std::optional<std::string>> read(Store& store, std::string_view key) {
  auto value = store.read(key);
  if (!value) return std::unexpected(store_failure(std::move(value.error())));
  return std::move(*value);
}

// The snapshots of the assets under `prefix` (all, or one asset's), each
// with its decoded state, grouped by asset.
Result<void> collect_snapshots(Store& store, std::string_view prefix,
                               std::unordered_map<Uuid, std::vector<SnapshotStamps>>& into) {
  return for_each_with_prefix(store, prefix, [&](std::string_view, std::string_view value) -> Result<void> {
    auto snapshot = model::snapshot_from_json(value);
    if (!snapshot) return std::unexpected(Error(errors::Serialize{std::move(snapshot.error())}));
    // Stamps are left empty here; fetch_file_stamps fills them in from the recorded entries
    // afterwards.
    into[snapshot->asset_uuid].push_back(SnapshotStamps{snapshot->id(), snapshot->state, std::nullopt});
    return {};
  });
}

}  // namespace

FileStamps FileStamps::of_file(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links; a failed stat, or anything that is not a regular file, is
  // reported as missing and not as an error.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return missing();
  return FileStamps{true,
                    static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino),
                    static_cast<std::uint64_t>(info.st_size),
                    info.st_mtim.tv_sec,
                    info.st_mtim.tv_nsec,
                    info.st_ctim.tv_sec,
                    info.st_ctim.tv_nsec,
                    std::nullopt};
}

FileStamps FileStamps::of_file_with_fingerprint(const std::filesystem::path& path) {
  FileStamps stamps = of_file(path);
  // Only a file that stat found gets a fingerprint, and the fingerprint stays empty if the file
  // cannot be read in full.
  if (stamps.present) stamps.fingerprint = content_fingerprint(path);
  return stamps;
}

// Hashes the size, then the first 64 KiB and, for a longer file, up to the last 64 KiB of the
// rest, never reading a byte twice. A file that cannot be opened, is not regular, or reads short
// gives nullopt.
std::optional<std::uint64_t> content_fingerprint(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    // Closes the descriptor on every return path below.
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // fstat on the open descriptor, so the size and type belong to the file actually being read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  helper_common::SipHasher13 hasher;
  // The size is hashed first, so files that match in the bytes read but differ in length get
  // different fingerprints.
  hasher.write_u64(size);
  std::string buffer(kFingerprintEnd, '\0');
  // Reads `length` bytes at `offset` into the hash; false on a failed or short read.
  auto feed = [&](std::uint64_t offset, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
      // An interrupted read is retried; any other error, or end of file before `length` bytes
      // arrive, fails the fingerprint.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    hasher.write(std::string_view(buffer.data(), length));
    return true;
  };
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kFingerprintEnd));
  if (!feed(0, head)) return std::nullopt;
  if (size > kFingerprintEnd) {
    // The tail never starts before the head ends, so the two never overlap. A 100000-byte file
    // hashes bytes 0..65535 and then 65536..99999 (34464 bytes); a 200000-byte file hashes
    // 0..65535 and then 134464..199999.
    const std::uint64_t tail_at = std::max<std::uint64_t>(kFingerprintEnd, size - kFingerprintEnd);
    if (!feed(tail_at, static_cast<std::size_t>(size - tail_at))) return std::nullopt;
  }
  return hasher.finish();
}

// Both sides must be present, so two missing files never compare equal here.
bool FileStamps::same_size_and_modification(const FileStamps& other) const noexcept {
  return present && other.present && size == other.size && modified_s == other.modified_s &&
         modified_ns == other.modified_ns;
}

bool FileStamps::same_content(const FileStamps& other) const noexcept {
  // This side must have a fingerprint; without one the result is false even when size and
  // modification time agree.
  return same_size_and_modification(other) && fingerprint && fingerprint == other.fingerprint;
}

// Compares presence, inode, size and both time pairs; neither the device nor the fingerprint is
// compared.
bool FileStamps::same_version(const FileStamps& other) const noexcept {
  return present == other.present && inode == other.inode && size == other.size && modified_s == other.modified_s &&
         modified_ns == other.modified_ns && changed_s == other.changed_s && changed_ns == other.changed_ns;
}

std::string file_stamps_key(const SnapshotId& id) { return std::string(kFileStampsPrefix) + id.to_string(); }

std::string encode_file_stamps(const FileStamps& stamps) {
  // A missing file is stored as the version prefix followed by the missing mark, "1:-".
  if (!stamps.present) return fmt::format("{}{}", kVersion, kMissing);
  const std::string fields = fmt::format("{}:{}:{}:{}:{}:{}:{}", stamps.device, stamps.inode, stamps.size,
                                         stamps.modified_s, stamps.modified_ns, stamps.changed_s, stamps.changed_ns);
  // The fingerprint is written as exactly 16 zero-padded lowercase hex digits, the form
  // decode_file_stamps requires.
  if (stamps.fingerprint) return fmt::format("{}{}:{:016x}", kFingerprinted, fields, *stamps.fingerprint);
  return fmt::format("{}{}", kVersion, fields);
}

std::optional<FileStamps> decode_file_stamps(std::string_view value) {
  const bool fingerprinted = value.starts_with(kFingerprinted);
  if (!fingerprinted && !value.starts_with(kVersion)) return std::nullopt;
  // kVersion and kFingerprinted have the same length, so this strips whichever prefix matched.
  value.remove_prefix(kVersion.size());
  // "2:-" is not taken as missing; it falls through and fails on the first numeric field.
  if (!fingerprinted && value == kMissing) return FileStamps::missing();
  FileStamps stamps;
  stamps.present = true;
  if (!read_field(value, stamps.device, false) || !read_field(value, stamps.inode, false) ||
      !read_field(value, stamps.size, false) || !read_field(value, stamps.modified_s, false) ||
      !read_field(value, stamps.modified_ns, false) || !read_field(value, stamps.changed_s, false) ||
      !read_field(value, stamps.changed_ns, !fingerprinted)) {
    return std::nullopt;
  }
  if (fingerprinted) {
    constexpr std::size_t kDigits = 16;
    std::uint64_t fingerprint = 0;
    // Exactly 16 characters, all of them hex digits, are accepted; anything else makes the whole
    // value invalid.
    if (value.size() != kDigits) return std::nullopt;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), fingerprint, 16);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    stamps.fingerprint = fingerprint;
  }
  return stamps;
}

void batch_put_file_stamps(Batch& batch, const SnapshotId& id, const FileStamps& stamps) {
  batch.put(file_stamps_key(id), encode_file_stamps(stamps));
}

void batch_delete_file_stamps(Batch& batch, const SnapshotId& id) {
  batch.erase(file_stamps_key(id));
}

namespace service {

Result<std::vector<AssetFile>> fetch_file_stamps(Store& store, const std::optional<std::vector<Uuid>>& only) {
  const std::string snapshot_prefix = model::record_key_prefix(model::Snapshot::kTypePath);
  std::vector<AssetFile> assets;
  std::unordered_map<Uuid, std::vector<SnapshotStamps>> snapshots;
  std::unordered_map<SnapshotId, FileStamps> stamps;

  // Every asset starts with an empty snapshot list; the lists are attached only after all the
  // reads.
  auto add_asset = [&](std::string_view value) -> Result<void> {
    auto asset = model::asset_from_json(value);
    if (!asset) return std::unexpected(Error(errors::Serialize{std::move(asset.error())}));
    assets.push_back(AssetFile{asset->key, std::move(asset->url), {}});
    return {};
  };
  // An entry whose key or value cannot be decoded is skipped and never reported.
  auto add_stamps = [&](std::string_view key, std::string_view value) -> Result<void> {
    auto id = snapshot_id_of_key(key);
    auto decoded = decode_file_stamps(value);
    if (id && decoded) stamps.emplace(*id, *decoded);
    return {};
  };

  if (only) {
    // Keys without an asset record are skipped, so the result can hold fewer entries than `only`.
    for (const Uuid& key : *only) {
      ZQ_TRY_ASSIGN(auto value, read(store, model::asset_key(key)));
      if (!value) continue;
      ZQ_TRY(add_asset(*value));
      const std::string asset_text = key.to_string();
      // The trailing '-' keeps each walk to this asset's entries, since a stamp key is the asset
      // uuid, then '-', then the transformation uuid.
      ZQ_TRY(collect_snapshots(store, snapshot_prefix + asset_text + "-", snapshots));
      ZQ_TRY(for_each_with_prefix(store, std::string(kFileStampsPrefix) + asset_text + "-", add_stamps));
    }
  } else {
    ZQ_TRY(for_each_with_prefix(store, model::record_key_prefix(model::Asset::kTypePath),
                                [&](std::string_view, std::string_view value) { return add_asset(value); }));
    ZQ_TRY(collect_snapshots(store, snapshot_prefix, snapshots));
    ZQ_TRY(for_each_with_prefix(store, kFileStampsPrefix, add_stamps));
  }

  // Assets keep the order in which they were read. An asset with no snapshots keeps an empty list,
  // and a snapshot with no recorded stamps keeps nullopt.
  for (AssetFile& asset : assets) {
    auto found = snapshots.find(asset.asset);
    if (found == snapshots.end()) continue;
    asset.snapshots = std::move(found->second);
    for (SnapshotStamps& snapshot : asset.snapshots) {
      if (auto recorded = stamps.find(snapshot.id); recorded != stamps.end()) snapshot.stamps = recorded->second;
    }
  }
  return assets;
}

Result<std::size_t> adopt_file_stamps(Store& store, const std::vector<std::pair<SnapshotId, FileStamps>>& stamps) {
  Batch batch;
  std::size_t written = 0;
  for (const auto& [id, file] : stamps) {
    // Stamps are adopted only for snapshots that still have a record; other ids are skipped
    // silently.
    ZQ_TRY_ASSIGN(auto snapshot, read(store, model::snapshot_key(id)));
    if (!snapshot) continue;
    ZQ_TRY_ASSIGN(auto recorded, read(store, file_stamps_key(id)));
    if (recorded) {
      const std::optional<FileStamps> known = decode_file_stamps(*recorded);
      // The same content with a newer status or under another inode: the
      // stamps follow, so that the next check need not read the file again.
      const bool refreshed = known && known->same_content(file);
      // Recorded stamps that decode but fail same_content are left as they are, while recorded
      // stamps that do not decode are overwritten.
      if (known && !refreshed) continue;
    }
    batch_put_file_stamps(batch, id, file);
    ++written;
  }
  // With nothing to write the store is not touched and zero is returned.
  if (written == 0) return written;
  // All adopted stamps go out in this single store.write call; if it fails, the store's error is
  // returned in place of the count.
  if (auto done = store.write(batch); !done) return std::unexpected(store_failure(std::move(done.error())));
  return written;
}

}  // namespace service

}  // namespace quorvel::db
