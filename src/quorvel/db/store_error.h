// StoreError: a failure reported by the catalogue store (store.h), kept apart
// from the store so that code which only passes the error on needs no
// RocksDB header.
//
//   if (error.refused_by_file_system()) ...   // no room, a read-only or failing disk
//   error.debug_string()                      // "Error { message: \"IO error: ...\" }"
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::db {

// RocksDB's status code, under names of our own: the values are RocksDB's
// (rocksdb::Status::Code; store.cpp checks that they agree).
enum class StoreCode : std::uint8_t {
  Ok = 0,
  NotFound = 1,
  Corruption = 2,  // the stored data is damaged
  NotSupported = 3,
  InvalidArgument = 4,
  IoError = 5,  // the file system refused: no room, a read-only or failing disk
  MergeInProgress = 6,
  Incomplete = 7,
  ShutdownInProgress = 8,
  TimedOut = 9,
  Aborted = 10,
  Busy = 11,
  Expired = 12,
  TryAgain = 13,
  CompactionTooLarge = 14,
  ColumnFamilyDropped = 15,
};

struct StoreError {
  std::string message;  // the status text
  StoreCode code = StoreCode::Corruption;

  bool refused_by_file_system() const noexcept { return code == StoreCode::IoError; }

  // "Error { message: \"...\" }".
  std::string debug_string() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

}  // namespace quorvel::db
