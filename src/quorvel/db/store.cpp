#include "quorvel/db/store.h"

#include <array>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/table_properties_collectors.h>

#include "helper-common/io_error.h"
#include "helper-common/overload.h"
#include "helper-common/try.h"
#include "quorvel/db/log_damage.h"
#include "zqlog/log.h"

namespace quorvel::db {

namespace {

constexpr std::string_view kGatewayTarget = "quorvel::db::gateway";

// A catalogue is small, and a workspace's store lives as long as the service:
// memtables are kept small, so that what a load wrote is flushed to table
// files (and the write-ahead log recycled) instead of being held in memory,
// and table files that gather deletions are compacted, so that the removals
// of a long-lived show do not pile up in front of its reads.
constexpr std::size_t kWriteBufferBytes = 1 << 20;
// One block cache for the stores of every workspace: reads are mostly
// answered by the index and the memtable.
constexpr std::size_t kBlockCacheBytes = 8 << 20;

std::shared_ptr<rocksdb::Cache> shared_block_cache() {
  static const std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(kBlockCacheBytes);
  return cache;
}
constexpr std::size_t kDeletionWindow = 1024;
constexpr std::size_t kDeletionTrigger = 256;

// The store's own log, as lines of ours: errors only, as WARN. RocksDB would
// otherwise keep a LOG file in the catalogue's folder, and a write to it that
// a full disk refused makes the next one abort the program.
class StoreLog final : public rocksdb::Logger {
 public:
  StoreLog() : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL) {}

  using rocksdb::Logger::Logv;
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < rocksdb::InfoLogLevel::ERROR_LEVEL) return;
    std::array<char, 1024> line{};
    (void)std::vsnprintf(line.data(), line.size(), format, ap);
    ZQ_WARN("quorvel::db::store", "Database reports an error.", {"message", std::string_view(line.data())});
  }
};

rocksdb::Options catalogue_options() {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
  static const std::shared_ptr<rocksdb::Logger> log = std::make_shared<StoreLog>();
  options.info_log = log;
  // Some builds of the store compress by default; the catalogue's tables are
  // written plain.
  options.compression = rocksdb::kNoCompression;
  options.bottommost_compression = rocksdb::kNoCompression;
  options.compression_per_level.clear();
  options.write_buffer_size = kWriteBufferBytes;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = shared_block_cache();
  // Most point reads of a request look for a key that is not there (a new
  // reference's, a new file's snapshot): a filter answers those without
  // reading a table block, so that their cost does not grow with the show.
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.table_properties_collector_factories.push_back(
      rocksdb::NewCompactOnDeletionCollectorFactory(kDeletionWindow, kDeletionTrigger));
  return options;
}

enum class Access { ReadWrite, ReadOnly };

// How much of the write-ahead log a recovery may leave behind: none (the
// open fails at the first record that cannot be read), or what follows that
// record (RocksDB's point-in-time recovery).
enum class Recovery { Strict, PointInTime };

std::expected<std::unique_ptr<rocksdb::DB>, rocksdb::Status> open_rocks(const std::filesystem::path& folder,
                                                                        Access access, Recovery recovery) {
  rocksdb::DB* raw = nullptr;
  rocksdb::Options options = catalogue_options();
  options.wal_recovery_mode = recovery == Recovery::Strict ? rocksdb::WALRecoveryMode::kAbsoluteConsistency
                                                           : rocksdb::WALRecoveryMode::kPointInTimeRecovery;
  const rocksdb::Status status = access == Access::ReadOnly
                                     ? rocksdb::DB::OpenForReadOnly(options, folder.string(), &raw)
                                     : rocksdb::DB::Open(options, folder.string(), &raw);
  std::unique_ptr<rocksdb::DB> db(raw);
  if (!status.ok()) return std::unexpected(status);
  return db;
}

// Whether the file system refused the open for want of room (or of quota).
bool lacks_space(const rocksdb::Status& status) {
  return status.IsNoSpace() || status.ToString().find(std::strerror(EDQUOT)) != std::string::npos;
}

// A log kept beside the store for a person to look at, under
// "<store>.damaged-<log>" (numbered when that is taken by another file).
struct KeptLog {
  std::filesystem::path path;
  bool before = false;  // kept by an earlier open: its damage was reported then
};

// Keeps a log that recovery will pass over (and RocksDB then delete): a
// second name for the same file, or a copy where the file system has no links.
std::optional<KeptLog> keep_aside(const std::filesystem::path& folder, const std::filesystem::path& log) {
  const std::string base = folder.filename().string() + ".damaged-" + log.filename().string();
  std::filesystem::path aside = folder.parent_path() / base;
  std::error_code error;
  for (int n = 1; std::filesystem::exists(aside, error); ++n) {
    if (std::filesystem::equivalent(aside, log, error)) return KeptLog{aside, true};
    aside = folder.parent_path() / (base + "." + std::to_string(n));
  }
  std::filesystem::create_hard_link(log, aside, error);
  if (error) std::filesystem::copy_file(log, aside, error);
  if (error) return std::nullopt;
  return KeptLog{aside, false};
}

// The strict recovery refused the store's logs: says what the lenient one is
// about to lose, keeps the logs it passes over, and leaves the open to it.
// A torn tail (see log_damage.h) is the ordinary end of a crash and is not
// reported; anything else is, whatever could be recovered, once (an open
// that cannot finish, for want of room, is tried again with the same logs).
void report_log_damage(const std::filesystem::path& folder) {
  const std::optional<LogDamage> damage = find_log_damage(folder);
  if (!damage) return;  // not the logs: the open says what else
  if (damage->torn_tail) {
    ZQ_DEBUG(kGatewayTarget, "Catalogue log ends in a write cut short; recovered up to it.",
             {"path", damage->log.string()}, {"bytes_skipped", damage->bytes_skipped});
    return;
  }
  std::string kept;
  bool reported = false;
  for (const std::filesystem::path& log : damage->dropped) {
    const std::optional<KeptLog> aside = keep_aside(folder, log);
    if (aside && aside->before && log == damage->log) reported = true;
    if (!kept.empty()) kept += ", ";
    kept += aside ? aside->path.string() : "(could not be kept: " + log.string() + ")";
  }
  if (reported) return;
  ZQ_ERROR(kGatewayTarget, "Catalogue log is damaged; references written after the damage are lost.",
           {"path", damage->log.string()}, {"offset", damage->offset}, {"bytes_skipped", damage->bytes_skipped},
           {"kept_as", kept});
}

// A database handle, and whether it takes writes.
struct Opened {
  std::unique_ptr<rocksdb::DB> db;
  std::optional<StoreError> refused;  // why it was opened for reading only
};

// After an open for writing that failed with `refused`: for want of room,
// the store opened for reading only; anything else, the failure.
std::expected<Opened, StoreError> readable_instead(const std::filesystem::path& folder, const rocksdb::Status& refused) {
  if (!lacks_space(refused)) return std::unexpected(store_error(refused));
  auto read_only = open_rocks(folder, Access::ReadOnly, Recovery::PointInTime);
  if (!read_only) return std::unexpected(store_error(refused));
  return Opened{std::move(*read_only), store_error(refused)};
}

// Opens the store for writing with every acknowledged write, or says what
// was lost (report_log_damage); on a file system without room for the open,
// for reading only.
std::expected<Opened, StoreError> open_for_writing(const std::filesystem::path& folder) {
  auto strict = open_rocks(folder, Access::ReadWrite, Recovery::Strict);
  if (strict) return Opened{std::move(*strict), std::nullopt};
  if (!strict.error().IsCorruption()) return readable_instead(folder, strict.error());
  report_log_damage(folder);
  auto lenient = open_rocks(folder, Access::ReadWrite, Recovery::PointInTime);
  if (!lenient) return readable_instead(folder, lenient.error());
  return Opened{std::move(*lenient), std::nullopt};
}

std::expected<std::unique_ptr<rocksdb::DB>, StoreError> open_read_only(const std::filesystem::path& folder) {
  return helper_common::transform_error(open_rocks(folder, Access::ReadOnly, Recovery::PointInTime),
                                        [](const rocksdb::Status& status) { return store_error(status); });
}

}  // namespace

static_assert(static_cast<int>(StoreCode::Corruption) == rocksdb::Status::kCorruption);
static_assert(static_cast<int>(StoreCode::IoError) == rocksdb::Status::kIOError);
static_assert(static_cast<int>(StoreCode::ColumnFamilyDropped) == rocksdb::Status::kColumnFamilyDropped);
static_assert(static_cast<int>(StoreCode::ColumnFamilyDropped) + 1 == rocksdb::Status::kMaxCode);

StoreError store_error(const rocksdb::Status& status) {
  return StoreError{status.ToString(), static_cast<StoreCode>(status.code())};
}

// ---- Batch ----

void Batch::put(std::string_view key, std::string_view value, const model::Asset& record) {
  (void)rocks_.Put(slice(key), slice(value));
  changes_.emplace_back(record);
}
void Batch::put(std::string_view key, std::string_view value, const model::Snapshot& record) {
  (void)rocks_.Put(slice(key), slice(value));
  changes_.emplace_back(record);
}
void Batch::put(std::string_view key, std::string_view value, const model::Reference& record) {
  (void)rocks_.Put(slice(key), slice(value));
  changes_.emplace_back(record);
}
void Batch::put(std::string_view key, std::string_view value, const model::Transformation&) {
  (void)rocks_.Put(slice(key), slice(value));  // transformations are not indexed
}
void Batch::put(std::string_view key, std::string_view value) {
  (void)rocks_.Put(slice(key), slice(value));
  changes_.emplace_back(Raw{std::string(key), std::string(value)});
}
void Batch::erase(std::string_view key) {
  (void)rocks_.Delete(slice(key));
  changes_.emplace_back(Erase{std::string(key)});
}

// ---- Store ----

Store::Store(std::filesystem::path folder, StoreOptions options, std::unique_ptr<rocksdb::DB> db)
    : folder_(std::move(folder)), options_(options), db_(std::move(db)) {}

Store::~Store() = default;

std::expected<std::unique_ptr<Store>, StoreError> Store::open(const std::filesystem::path& folder,
                                                               StoreOptions options) {
  ZQ_DEBUG(kGatewayTarget, "Opening db at path.", {"path", folder.string()});
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(StoreError{"Failed to create RocksDB directory: `" +
                                      helper_common::IoError::from_error_code(ec).to_string() + "`.",
                                      StoreCode::IoError});
  }
  ZQ_TRY_ASSIGN(Opened opened, open_for_writing(folder));
  std::unique_ptr<Store> store(new Store(folder, options, std::move(opened.db)));
  if (opened.refused) {
    // Readable meanwhile; the first write opens it for writing again.
    ZQ_WARN(kGatewayTarget, "Database opened for reading only: no room to open it for writing.",
            {"path", folder.string()}, {"err", opened.refused->message});
    store->failed_write_ = true;
  }
  return store;
}

std::expected<std::optional<std::string>, StoreError> Store::get(std::string_view key) {
  settle();
  reopen_if_closed();
  if (!db_) return std::unexpected(closed_);
  std::string value;
  const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), slice(key), &value);
  if (status.IsNotFound()) return std::optional<std::string>();
  if (!status.ok()) return std::unexpected(store_error(status));
  return std::optional<std::string>(std::move(value));
}

std::expected<std::optional<std::string>, StoreError> Store::read(std::string_view key) {
  auto value = get(key);
  if (!value) ZQ_ERROR(kGatewayTarget, "Error reading from RocksDB.", {"err", value.error().message});
  return value;
}

std::expected<void, StoreError> Store::put(std::string_view key, std::string_view value) {
  Batch batch;
  batch.put(key, value);
  return write(batch);
}

std::expected<void, StoreError> Store::ready_to_write() {
  if (!failed_write_) {
    if (!db_) return std::unexpected(closed_);
    return {};
  }
  // The handle that saw a write fail must write nothing more: close it and
  // open the store afresh, which replays what was acknowledged.
  db_.reset();
  auto reopened = open_for_writing(folder_);
  if (reopened && !reopened->refused) {
    db_ = std::move(reopened->db);
    failed_write_ = false;
    // What the failed write left behind is whatever the store replayed.
    drop_index();
    ZQ_INFO(kGatewayTarget, "Database writable again.", {"path", folder_.string()});
    return {};
  }
  if (reopened) {
    // Still no room: readable meanwhile, and the write fails as the first did.
    db_ = std::move(reopened->db);
    return std::unexpected(std::move(*reopened->refused));
  }
  // Still refused: stay readable meanwhile.
  auto read_only = open_read_only(folder_);
  if (read_only) {
    db_ = std::move(*read_only);
  } else {
    // Closed: nothing is answered from memory either.
    closed_ = read_only.error();
    drop_index();
  }
  return std::unexpected(std::move(reopened.error()));
}

std::expected<void, StoreError> Store::write(Batch& batch) {
  settle();
  if (auto ready = ready_to_write(); !ready) return ready;
  const rocksdb::Status status = db_->Write(rocksdb::WriteOptions(), &batch.rocks_);
  if (!status.ok()) {
    if (status.IsIOError()) {
      failed_write_ = true;
      ZQ_WARN(kGatewayTarget, "Database write failed; the next write reopens the database.",
              {"err", status.ToString()});
    }
    return std::unexpected(store_error(status));
  }
  learn(batch);
  return {};
}

void Store::learn(Batch& batch) {
  if (index_state_ != IndexState::Built) return;
  for (Batch::Change& change : batch.changes_) {
    std::visit(helper_common::Overload{
                   [&](const Batch::Raw& raw) {
                     if (index_ && !index_->put_stored(raw.key, raw.value)) {
                       index_.reset();
                       index_state_ = IndexState::Retired;
                     }
                   },
                   [&](const Batch::Erase& erase) {
                     if (index_) index_->erase_key(erase.key);
                   },
                   [&](const auto& record) {
                     if (index_) index_->put(record);
                   },
               },
               change);
  }
}

void Store::defer(std::string_view kind, std::function<void(Store&)> work) {
  for (const Deferred& owed : deferred_) {
    if (owed.kind == kind) return;
  }
  deferred_.push_back(Deferred{std::string(kind), std::move(work)});
}

void Store::settle() {
  while (!deferred_.empty()) {
    // Taken out first: the work reads and writes through this store.
    std::vector<Deferred> owed = std::move(deferred_);
    deferred_.clear();
    for (Deferred& d : owed) d.work(*this);
  }
}

void Store::flush() {
  if (!db_ || failed_write_) return;
  std::uint64_t entries = 0;
  if (!db_->GetIntProperty(rocksdb::DB::Properties::kNumEntriesActiveMemTable, &entries) || entries == 0) return;
  if (const rocksdb::Status status = db_->Flush(rocksdb::FlushOptions()); status.IsIOError()) failed_write_ = true;
}

CatalogueIndex* Store::index() {
  settle();
  reopen_if_closed();
  if (index_state_ == IndexState::Unbuilt && db_ && options_.index) {
    index_ = CatalogueIndex::build(*db_, options_.thumbnail_url_bytes);
    index_state_ = index_ ? IndexState::Built : IndexState::Retired;
  }
  return index_ ? &*index_ : nullptr;
}

void Store::drop_index() {
  index_state_ = IndexState::Unbuilt;
  index_.reset();
}

std::expected<void, StoreError> Store::reopen_read_only() {
  db_.reset();
  ZQ_TRY_ASSIGN(db_, open_read_only(folder_));
  return {};
}

}  // namespace quorvel::db
