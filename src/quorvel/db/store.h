// The raw key-value store under a workspace catalogue: opening a RocksDB
// database with the catalogue's options, and single reads, puts and batch
// writes of bytes, with failures carried as the store's status text.
//
// Record encoding lives one layer up (gateway.h); this layer knows nothing of
// records.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

namespace quorvel::db {

// A failure reported by the store, as its status text.
struct StoreError {
  std::string message;

  // "Error { message: \"...\" }".
  std::string debug_string() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

StoreError store_error(const rocksdb::Status& status);

// Opens the database in `folder`, creating the folder with its parents and an
// empty database when there is none. Only the default column family; the
// store's informational log is limited to errors; tables are not compressed.
std::expected<std::unique_ptr<rocksdb::DB>, StoreError> open_store(const std::filesystem::path& folder);

// The value under `key`, or nothing when the key holds none. A failed read is
// logged at ERROR ("Error reading from RocksDB.").
std::expected<std::optional<std::string>, StoreError> read_value(rocksdb::DB& db, std::string_view key);

std::expected<void, StoreError> put_value(rocksdb::DB& db, std::string_view key, std::string_view value);

// Writes every entry of the batch in one atomic step, or none of them.
std::expected<void, StoreError> write_batch(rocksdb::DB& db, rocksdb::WriteBatch& batch);

inline rocksdb::Slice slice(std::string_view bytes) { return rocksdb::Slice(bytes.data(), bytes.size()); }

}  // namespace quorvel::db
