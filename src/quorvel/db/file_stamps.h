// What each snapshot was rendered from: the identity and change stamps of its
// media file (device, inode, size, modification and status-change times), as
// stat reported them just before the file was handed to the generator.
//
// A workspace compares them with the file on disk when it starts and whenever
// watching may have missed a change (catch_up.cpp): a file whose stamps differ
// is rendered again, an unchanged one is left alone.
//
// The stamps live beside the catalogue records, in the default column family
// under keys of their own that no record type path begins with:
//
//   quorvel::file_stamps:<asset uuid>-<transformation uuid>   (the snapshot's id)
//
// so that the records' forms and scans stay exactly as they are, a store
// written before stamps existed opens and answers the same (it simply has
// none), and one asset's stamps sit together under the asset's UUID. The value
// is a short versioned text:
//
//   2:<device>:<inode>:<size>:<mtime s>:<mtime ns>:<ctime s>:<ctime ns>:<fingerprint>
//   1:<device>:<inode>:<size>:<mtime s>:<mtime ns>:<ctime s>:<ctime ns>
//   1:-          (there was no regular file at the path)
//
// Version 2 adds the content's fingerprint (16 hex digits) and is written
// whenever one was taken; version 1 still reads, as stamps without one. A value
// of another version, or one that does not read, counts as no stamps.
// Every operation that deletes a snapshot record deletes its stamps in the
// same batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/db/error.h"
#include "quorvel/model/snapshot.h"
#include "quorvel/model/snapshot_id.h"
#include "quorvel/model/uuid.h"
#include "quorvel/db/store.h"

namespace quorvel::db {

struct FileStamps {
  bool present = false;  // false: no regular file at the path (the fields are 0)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;  // status change (ctime)
  std::int64_t changed_ns = 0;
  // A hash of the content's ends and the size (content_fingerprint), when
  // it was taken.
  std::optional<std::uint64_t> fingerprint;

  static FileStamps missing() { return FileStamps{}; }
  // stat of the path, following links; missing() unless it names a regular file.
  static FileStamps of_file(const std::filesystem::path& path);
  // The same, with the content's fingerprint (when it can be read).
  static FileStamps of_file_with_fingerprint(const std::filesystem::path& path);

  // True when both are present with the same size and modification time,
  // whatever their inodes and status-change times: a byte-identical copy
  // (another drive mounted at the same path, a backup put back) looks like
  // this, and so does the file whose status alone changed. With equal
  // content fingerprints, it is the version that was rendered.
  bool same_size_and_modification(const FileStamps& other) const noexcept;

  // True when both have the same size and modification time and equal
  // content fingerprints, one taken on each: the file's status alone changed,
  // or it is a byte-identical copy under another inode.
  bool same_content(const FileStamps& other) const noexcept;

  // True when both describe the same version of the same file: inode, size and
  // both times equal, or both missing. The device is recorded but not
  // compared: some file systems (btrfs subvolumes, NFS, FUSE) hand out a new
  // device number at each mount, and a file that kept its inode, size and
  // nanosecond times is the file it was.
  bool same_version(const FileStamps& other) const noexcept;

  friend bool operator==(const FileStamps&, const FileStamps&) = default;
};

inline constexpr std::string_view kFileStampsPrefix = "quorvel::file_stamps:";

// SipHash of the first and the last 64 KiB of the file (all of a smaller one)
// and its size: cheap whatever the file's size, and it tells a file whose
// content was replaced from one whose status alone changed. Nothing when the
// file cannot be read.
std::optional<std::uint64_t> content_fingerprint(const std::filesystem::path& path);

std::string file_stamps_key(const model::SnapshotId& id);
std::string encode_file_stamps(const FileStamps& stamps);
std::optional<FileStamps> decode_file_stamps(std::string_view value);

void batch_put_file_stamps(Batch& batch, const model::SnapshotId& id, const FileStamps& stamps);
void batch_delete_file_stamps(Batch& batch, const model::SnapshotId& id);

// One snapshot of an asset as the catch-up sees it.
struct SnapshotStamps {
  model::SnapshotId id;
  model::SnapshotState state = model::SnapshotState::Scheduled;
  std::optional<FileStamps> stamps;  // none recorded (or unreadable)
};

// One asset with its file and the stamps of each of its snapshots.
struct AssetFile {
  model::Uuid asset;
  std::filesystem::path url;
  std::vector<SnapshotStamps> snapshots;  // in key order
};

namespace service {

// The operations of FetchFileStamps and AdoptFileStamps (messages.h).
Result<std::vector<AssetFile>> fetch_file_stamps(Store& store, const std::optional<std::vector<model::Uuid>>& only);
Result<std::size_t> adopt_file_stamps(Store& store,
                                      const std::vector<std::pair<model::SnapshotId, FileStamps>>& stamps);

}  // namespace service

}  // namespace quorvel::db
