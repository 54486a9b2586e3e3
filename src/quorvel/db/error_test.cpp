/*
 * Pins the exact texts of db::Error. A table of causes checks each one against its display text,
 * its debug form and the text fmt produces through the formatter. A second test checks that
 * as<T>() reads the payload of the matching variant and of no other. The expected strings are
 * compared whole, so any change in wording, spacing or escaping fails here.
 */
#include "quorvel/db/error.h"

#include <gtest/gtest.h>

namespace quorvel::db {
namespace {

using model::Uuid;

// Parsed during static initialisation; the dereference relies on every literal being a well-formed
// UUID.
const Uuid kA = *Uuid::parse("6f1c1a52-2f6b-4c1e-9d0a-3b7e8f9a1c2d");
const Uuid kB = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const Uuid kC = *Uuid::parse("ffffffff-0000-4000-8000-000000000001");

TEST(ErrorTest, TextsAndDebugForms) {
  struct Case {
    Error error;
    std::string text;
    std::string debug;
  };
  // The RocksDB case carries backslashes and quotes, which checks the escaping in the store
  // error's debug form. InvalidKey appears twice, once with an error length and once without.
  const Case cases[] = {
      {errors::RocksDB{{"IO error: lock C:\\db\\LOCK: \"held\""}},
       "Database error Error { message: \"IO error: lock C:\\\\db\\\\LOCK: \\\"held\\\"\" }",
       "RocksDB(Error { message: \"IO error: lock C:\\\\db\\\\LOCK: \\\"held\\\"\" })"},
      {errors::InvalidKey{{4, 2}}, "Can't deserealize key invalid utf-8 sequence of 2 bytes from index 4",
       "InvalidKey(Utf8Error { valid_up_to: 4, error_len: Some(2) })"},
      {errors::InvalidKey{{9, std::nullopt}}, "Can't deserealize key incomplete utf-8 byte sequence from index 9",
       "InvalidKey(Utf8Error { valid_up_to: 9, error_len: None })"},
      {errors::Serialize{{"expected value", 1, 1}}, "Serialization error expected value at line 1 column 1",
       "Serialize(Error(\"expected value\", line: 1, column: 1))"},
      {errors::AssetMissing{kA}, "Asset missing: 6f1c1a52-2f6b-4c1e-9d0a-3b7e8f9a1c2d",
       "AssetMissing(6f1c1a52-2f6b-4c1e-9d0a-3b7e8f9a1c2d)"},
      {errors::ReferenceAlreadyExists{{kA, kB, Uuid::nil()}},
       "Reference with the specified ID already exists: Reference { key: 6f1c1a52-2f6b-4c1e-9d0a-3b7e8f9a1c2d, "
       "asset_uuid: 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d, transformation_uuid: "
       "00000000-0000-0000-0000-000000000000 }",
       "ReferenceAlreadyExists(Reference { key: 6f1c1a52-2f6b-4c1e-9d0a-3b7e8f9a1c2d, asset_uuid: "
       "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d, transformation_uuid: 00000000-0000-0000-0000-000000000000 })"},
      {errors::SourceReferenceMissing{kC}, "Source reference missing: ffffffff-0000-4000-8000-000000000001",
       "SourceReferenceMissing(ffffffff-0000-4000-8000-000000000001)"},
      {errors::SnapshotNotFound{{kB, Uuid::nil()}},
       "Snapshot missing: (0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d, 00000000-0000-0000-0000-000000000000)",
       "SnapshotNotFound((0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d, 00000000-0000-0000-0000-000000000000))"},
      {errors::TimeWentBackwards{}, "Time went backwards", "TimeWentBackwards"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // fmt::format has to match to_string(), since the formatter specialisation forwards to it.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ErrorTest, VariantPayloadIsReadable) {
  const Error e = errors::SourceReferenceMissing{kA};
  ASSERT_NE(e.as<errors::SourceReferenceMissing>(), nullptr);
  EXPECT_EQ(e.as<errors::SourceReferenceMissing>()->uuid, kA);
  // Asking for another alternative yields null and does not reinterpret the payload.
  EXPECT_EQ(e.as<errors::AssetMissing>(), nullptr);
}

}  // namespace
}  // namespace quorvel::db
