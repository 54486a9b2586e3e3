// Store: the RocksDB database under one workspace catalogue, with the index
// that spares its requests a walk, and its recovery from failed writes.
//
//   auto store = Store::open(meta / "Database", {.thumbnail_url_bytes = n});
//   auto value = (*store)->read(key);              // optional bytes, or StoreError
//   Batch batch;
//   batch.put(model::record_key(asset), json, asset);
//   batch.erase(model::snapshot_key(id));
//   auto written = (*store)->write(batch);         // all of it, or none
//   if (CatalogueIndex* index = (*store)->index()) ... index->assets_with_path(p) ...
//
// Every write goes through the store, so that the index follows it: records
// written with their typed put teach the index directly; a raw put (bytes
// only) is read back as the record its key names, and a put the index cannot
// describe (a key that is not UTF-8, a value that does not decode, a record
// under another record's key) retires the index until the store is opened
// again. index() is null then, and the catalogue walks the store instead
// (see catalogue_index.h).
//
// A write the file system refuses (a full disk, an I/O error) is answered
// with its error, and the handle that saw it writes nothing more: RocksDB
// must not be written to after such an error. The next write closes the
// database and opens it afresh, which replays what was acknowledged; while
// that still fails, the database stays open read-only, so that reads go on,
// and every write answers the failure until the file system takes writes
// again. When not even that open succeeds, the store is closed: every read
// and write answers the open's failure, nothing is answered from the index
// (it is dropped with the handle), and each use tries to open it again. No
// restart is needed.
//
// Opening reads every record of the write-ahead log or says what it lost: a
// log that RocksDB's strict recovery refuses is looked at (log_damage.h);
// damage is logged at ERROR ("Catalogue log is damaged; references written
// after the damage are lost.") and the logs that recovery passes over are
// kept beside the store ("Database.damaged-<log>") before the store opens
// with what precedes the damage. An open that the file system refuses for
// want of room opens the store read-only, as after a failed write.
//
// Record encoding lives one layer up (gateway.h). Everything here runs on the
// database actor's thread; nothing is locked.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "quorvel/db/catalogue_index.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"
#include "quorvel/model/transformation.h"
#include "quorvel/db/store_error.h"

namespace quorvel::db {

// The StoreError of a RocksDB status that is not ok.
StoreError store_error(const rocksdb::Status& status);

inline rocksdb::Slice slice(std::string_view bytes) { return rocksdb::Slice(bytes.data(), bytes.size()); }

// Puts and deletes that one operation writes in one atomic step.
class Batch {
 public:
  // A record's key and encoded value; the index learns the record.
  void put(std::string_view key, std::string_view value, const model::Asset& record);
  void put(std::string_view key, std::string_view value, const model::Snapshot& record);
  void put(std::string_view key, std::string_view value, const model::Reference& record);
  void put(std::string_view key, std::string_view value, const model::Transformation& record);
  // Bytes only: read back for the index when the batch is written.
  void put(std::string_view key, std::string_view value);
  void erase(std::string_view key);

  std::size_t count() const { return rocks_.Count(); }

 private:
  friend class Store;
  struct Raw {
    std::string key;
    std::string value;
  };
  struct Erase {
    std::string key;
  };
  using Change = std::variant<model::Asset, model::Snapshot, model::Reference, Raw, Erase>;

  rocksdb::WriteBatch rocks_;
  std::vector<Change> changes_;
};

struct StoreOptions {
  // The length of a snapshot file's path once one is written, for the
  // listing projections of the index (0 when unknown).
  std::size_t thumbnail_url_bytes = 0;
  // What a show's listing must fit: one packet. (Benchmarks lift it to time
  // catalogues larger than a listing can carry.)
  std::size_t listing_limit = kListingLimit;
  static constexpr std::size_t kListingLimit = 1'048'576;
  // Whether the store keeps an index; without one, every scan walks the
  // store (tests and benchmarks compare the two).
  bool index = true;
};

class Store {
 public:
  // Opens the database in `folder`, creating the folder with its parents and
  // an empty database when there is none. Only the default column family;
  // the store's informational log is limited to errors; tables are not
  // compressed. Nothing is read yet: the index is built on first use.
  static std::expected<std::unique_ptr<Store>, StoreError> open(const std::filesystem::path& folder,
                                                                 StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The value under `key`, or nothing when the key holds none. A failed read
  // is logged at ERROR ("Error reading from RocksDB.").
  std::expected<std::optional<std::string>, StoreError> read(std::string_view key);
  // The same without the log line, for reads that stand in for a walk.
  std::expected<std::optional<std::string>, StoreError> get(std::string_view key);

  // Calls visit(key, value) for each entry with a key from `from` (inclusive)
  // up to `to` (exclusive; empty: to the end), in ascending key order, until
  // visit gives false. Fails when the iterator reports a failure.
  template <typename Visit>
  std::expected<void, StoreError> walk(std::string_view from, std::string_view to, Visit&& visit);

  std::expected<void, StoreError> put(std::string_view key, std::string_view value);
  template <typename Record>
  std::expected<void, StoreError> put(std::string_view key, std::string_view value, const Record& record) {
    Batch batch;
    batch.put(key, value, record);
    return write(batch);
  }
  // Writes every entry of the batch in one atomic step, or none of them.
  std::expected<void, StoreError> write(Batch& batch);

  // The index, built from one walk on first use; null while the store holds
  // what it cannot describe.
  CatalogueIndex* index();

  // Work owed to the store that need not hold up the reply it follows (the
  // touches of a listing): it runs at the next settle(), which the database
  // thread calls once the reply is on its way, and which every read and write
  // calls first, so that nothing ever sees the store without it. Work of one
  // kind is owed once.
  void defer(std::string_view kind, std::function<void(Store&)> work);
  void settle();

  // Writes what the memtable holds to table files, freeing its memory (and
  // recycling the write-ahead log); nothing when it is empty. A failure is
  // left for the next write to find.
  void flush();

  // For tests: the open database, and a switch to a read-only handle (every
  // write then fails, and nothing recovers it).
  rocksdb::DB& database() { return *db_; }
  const StoreOptions& options() const noexcept { return options_; }
  std::expected<void, StoreError> reopen_read_only();

 private:
  Store(std::filesystem::path folder, StoreOptions options, std::unique_ptr<rocksdb::DB> db);

  std::expected<void, StoreError> ready_to_write();
  // A store that could be opened neither for writing nor for reading after a
  // failed write tries again before it is read.
  void reopen_if_closed() {
    if (!db_) (void)ready_to_write();
  }
  // Forgets the index; the next use builds it from what the store holds.
  void drop_index();
  void learn(Batch& batch);
  void learn_raw(std::string_view key, std::string_view value);

  enum class IndexState { Unbuilt, Built, Retired };

  struct Deferred {
    std::string kind;
    std::function<void(Store&)> work;
  };

  std::filesystem::path folder_;
  StoreOptions options_;
  std::unique_ptr<rocksdb::DB> db_;  // null only while no handle could be opened
  StoreError closed_;                // why db_ is null
  bool failed_write_ = false;        // the handle saw a write fail: reopen before writing
  IndexState index_state_ = IndexState::Unbuilt;
  std::optional<CatalogueIndex> index_;
  std::vector<Deferred> deferred_;
};

template <typename Visit>
std::expected<void, StoreError> Store::walk(std::string_view from, std::string_view to, Visit&& visit) {
  settle();
  reopen_if_closed();
  if (!db_) return std::unexpected(closed_);
  rocksdb::ReadOptions options;
  const rocksdb::Slice upper = slice(to);
  if (!to.empty()) options.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options));
  for (it->Seek(slice(from)); it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    const rocksdb::Slice value = it->value();
    if (!visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()))) return {};
  }
  if (!it->status().ok()) return std::unexpected(store_error(it->status()));
  return {};
}

}  // namespace quorvel::db
