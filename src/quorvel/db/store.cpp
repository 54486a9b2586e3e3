#include "quorvel/db/store.h"

#include <system_error>

#include "helper-common/io_error.h"
#include "quorvel/db/text_forms.h"
#include "zqlog/log.h"

namespace quorvel::db {

namespace {

constexpr std::string_view kGatewayTarget = "quorvel::db::gateway";

rocksdb::Options catalogue_options() {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
  // Some builds of the store compress by default; the catalogue's tables are
  // written plain.
  options.compression = rocksdb::kNoCompression;
  options.bottommost_compression = rocksdb::kNoCompression;
  options.compression_per_level.clear();
  return options;
}

}  // namespace

std::string StoreError::debug_string() const { return "Error { message: " + quote_debug(message) + " }"; }

StoreError store_error(const rocksdb::Status& status) { return StoreError{status.ToString()}; }

std::expected<std::unique_ptr<rocksdb::DB>, StoreError> open_store(const std::filesystem::path& folder) {
  ZQ_DEBUG(kGatewayTarget, "Opening db at path.", {"path", folder.string()});
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(StoreError{"Failed to create RocksDB directory: `" +
                                      helper_common::IoError::from_error_code(ec).to_string() + "`."});
  }
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status status = rocksdb::DB::Open(catalogue_options(), folder.string(), &raw);
  if (!status.ok()) {
    delete raw;
    return std::unexpected(store_error(status));
  }
  return std::unique_ptr<rocksdb::DB>(raw);
}

std::expected<std::optional<std::string>, StoreError> read_value(rocksdb::DB& db, std::string_view key) {
  std::string value;
  const rocksdb::Status status = db.Get(rocksdb::ReadOptions(), slice(key), &value);
  if (status.IsNotFound()) return std::optional<std::string>();
  if (!status.ok()) {
    StoreError error = store_error(status);
    ZQ_ERROR(kGatewayTarget, "Error reading from RocksDB.", {"err", error.message});
    return std::unexpected(std::move(error));
  }
  return std::optional<std::string>(std::move(value));
}

std::expected<void, StoreError> put_value(rocksdb::DB& db, std::string_view key, std::string_view value) {
  const rocksdb::Status status = db.Put(rocksdb::WriteOptions(), slice(key), slice(value));
  if (!status.ok()) return std::unexpected(store_error(status));
  return {};
}

std::expected<void, StoreError> write_batch(rocksdb::DB& db, rocksdb::WriteBatch& batch) {
  const rocksdb::Status status = db.Write(rocksdb::WriteOptions(), &batch);
  if (!status.ok()) return std::unexpected(store_error(status));
  return {};
}

}  // namespace quorvel::db
