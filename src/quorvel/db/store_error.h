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

// What kind of failure the store reported; the store maps RocksDB's status
// codes onto these (store.cpp).
enum class StoreErrorKind : std::uint8_t {
  Corruption,  // the stored data is damaged
  IoError,     // the file system refused: no room, a read-only or failing disk
  Other,       // any other status RocksDB reports
};

struct StoreError {
  std::string message;  // the status text
  StoreErrorKind kind = StoreErrorKind::Corruption;

  bool refused_by_file_system() const noexcept { return kind == StoreErrorKind::IoError; }

  // "Error { message: \"...\" }".
  std::string debug_string() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

}  // namespace quorvel::db
