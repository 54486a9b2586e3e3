/*
 * Checks how a RequestError becomes a reply code and message, its display text, the oversize
 * reply, ConnectionError's display texts, and the faults that handler::parse_uuid and parse_uuids
 * report. Most tests are tables of cases run in one loop, with each row's name streamed into a
 * failure so the row can be found. The reply table shows that workspace errors keep their own
 * codes, such as 201, 202 and 203 for the media, meta and thumbnails folders, 404 for a missing
 * reference and 502 for the generator. Mailbox-like errors at any depth share 500 and "Actors
 * communication error: Mailbox has closed".
 */
#include "quorvel/connection/v1/request_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper-common/canonical_path.h"
#include "quorvel/connection/v1/connection_error.h"
#include "quorvel/connection/v1/handler.h"

namespace quorvel::connection::v1 {
namespace {

namespace ws = workspace::errors;
using helper_common::IoError;
using helper_common::IoErrorKind;

// Wraps a workspace error in the Workspace variant, so the table rows for workspace errors read as
// briefly as the others.
RequestError in_workspace(workspace::WorkspaceError error) { return {RequestError::Workspace{std::move(error)}}; }

// The dereference assumes this text parses; every accepted form in the UUID table must equal this
// id.
const model::Uuid kId = *model::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// One row of the reply table; name is only used to label a failed expectation.
struct ReplyCase {
  std::string name;
  RequestError error;
  int code;
  std::string message;
};

// Three routes reach the same 500 mailbox message: RequestError::Mailbox, a workspace
// Communication error, and a generator's mailbox error.
TEST(ErrorReplyTest, CodesAndMessages) {
  // One EACCES error is shared by the three folder cases, each expecting "Permission denied (os
  // error 13)" after its own prefix.
  const IoError denied = IoError::from_errno(EACCES);
  const std::vector<ReplyCase> cases = {
      {"empty", {RequestError::EmptyRequest{}}, 400, "No request body was received"},
      {"uuid", {RequestError::Uuid{"invalid length: expected length 32 for simple format, found 3"}}, 401,
       "Invalid UUID: invalid length: expected length 32 for simple format, found 3"},
      {"invalid", {RequestError::InvalidRequest{"Start can't be called second time"}}, 402,
       "Invalid request: Start can't be called second time"},
      {"mailbox", {RequestError::Mailbox{}}, 500, "Actors communication error: Mailbox has closed"},
      {"communication", in_workspace(ws::Communication{}), 500, "Actors communication error: Mailbox has closed"},
      {"canonicalize", in_workspace(ws::CanonicalizePath{"/no/such", IoError::from_errno(ENOENT)}), 500,
       "Path '/no/such' can't be canonicalized and is probably invalid: No such file or directory (os error 2)"},
      {"nul", in_workspace(ws::CanonicalizePath{std::string("/a\0b", 4), helper_common::nul_byte_error()}), 500,
       std::string("Path '/a\0b", 10) + "' can't be canonicalized and is probably invalid: "
                                       "file name contained an unexpected NUL byte"},
      {"generator mailbox", in_workspace(ws::Generator{generator::GeneratorError::mailbox(actor::MailboxError::Closed)}),
       500, "Actors communication error: Mailbox has closed"},
      {"generator", in_workspace(ws::Generator{generator::GeneratorError(generator::GeneratorError::Generator{"Invalid File"})}),
       502, "Thumbnail generator error: Invalid File"},
      {"missing reference", in_workspace(db::Error(db::errors::SourceReferenceMissing{kId})), 404,
       "Can't find reference: 0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"database", in_workspace(db::Error(db::errors::AssetMissing{kId})), 500,
       "DB error: Asset missing: 0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"media folder", in_workspace(ws::MediaFolder{denied}), 201,
       "Media folder does not exist and can't be created: Permission denied (os error 13)"},
      {"thumbnails folder", in_workspace(ws::ThumbnailsFolder{denied}), 203,
       "Thumbnails folder does not exist and can't be created: Permission denied (os error 13)"},
      {"invalid path", in_workspace(ws::InvalidPath{"/"}), 404, "Path not found: /"},
      {"config dir", in_workspace(ws::ConfigDir{}), 500, "Can't get config dir. Probably a broken OS"},
      {"meta folder", in_workspace(ws::MetaFolder{denied}), 202,
       "Meta folder does not exist and can't be created: Permission denied (os error 13)"},
  };
  // EXPECT rather than ASSERT, so every row is checked even after one fails.
  for (const ReplyCase& c : cases) {
    proto::Error reply = error_reply(c.error);
    EXPECT_EQ(reply.code, c.code) << c.name;
    EXPECT_EQ(reply.message, c.message) << c.name;
  }
}

// Display texts differ from reply messages: "Actor communication" here against "Actors
// communication" in the reply, and a workspace error is prefixed with "Workspace error: ".
TEST(RequestErrorTest, DisplayTexts) {
  EXPECT_EQ(RequestError{RequestError::EmptyRequest{}}.to_string(), "Request is empty");
  EXPECT_EQ(RequestError{RequestError::Mailbox{}}.to_string(), "Actor communication error: Mailbox has closed");
  EXPECT_EQ(RequestError{RequestError::Uuid{"x"}}.to_string(), "Uuid error: x");
  EXPECT_EQ(RequestError{RequestError::InvalidRequest{"y"}}.to_string(), "Invalid request: y");
  EXPECT_EQ(in_workspace(ws::ConfigDir{}).to_string(), "Workspace error: Can't get config dir. Probably a broken OS");
}

// 2,000,000 bytes is above the 1,048,576-byte limit, and the message states both numbers.
TEST(RequestErrorTest, OversizeReplyNamesTheSizeAndTheLimit) {
  proto::Error reply = oversize_reply(2'000'000);
  EXPECT_EQ(reply.code, 500);
  EXPECT_EQ(reply.message, "Reply too large: its 2000000 bytes exceed the packet limit of 1048576 bytes");
}

TEST(ConnectionErrorTest, DisplayTexts) {
  EXPECT_EQ(ConnectionError{ConnectionError::PayloadEmpty{}}.to_string(), "Payload is empty");
  EXPECT_EQ(ConnectionError{ConnectionError::HeaderEmpty{}}.to_string(), "Header is empty");
  EXPECT_EQ(ConnectionError{ConnectionError::Mailbox{}}.to_string(), "Actor communication error: Mailbox has closed");
  EXPECT_EQ(ConnectionError{ConnectionError::Io{IoError::from_errno(EPIPE)}}.to_string(),
            "I/O error: Broken pipe (os error 32)");
}

// A case with an empty fault must parse to kId; any other must fail with exactly that fault text.
struct UuidCase {
  std::string text;
  std::string fault;  // empty: parses
};

// Five spellings are accepted: hyphenated, upper-case, simple, braced and urn-prefixed. Faults use
// 1-based positions. For example, in the braced case '{' is position 1, so the 36th UUID character
// is at 37. In the urn case the 9-character prefix puts the first 'z' at 44. An upper-case prefix
// fails at its first letter, and a two-byte character is reported whole.
TEST(ParseUuidTest, TheFourFormsAndTheParsersFaults) {
  const std::vector<UuidCase> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", ""},
      {"0f8fad5bd9cb469fa16570867728950e", ""},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", ""},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"xyz", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1"},
      {"0f8fad5b-d9cb-469f-a165", "invalid group count: expected 5, found 4"},
      {"0f8fad5bd9cb469fa16570867728950e0", "invalid length: expected length 32 for simple format, found 33"},
      // Positions count in the whole text, braces and prefix included.
      {"{0f8fad5b-d9cb-469f-a165-70867728950x}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 37"},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-7086772895zz",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 44"},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `U` at 1"},
      {"\xc3\xa9", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
                   "found `\xc3\xa9` at 1"},
      {"{0f8fad5bd9cb469fa16570867728950e}", "invalid group count: expected 5, found 1"},
      {"0f8fad5b-d9cb-469f-a16570867728950e", "invalid group count: expected 5, found 4"},
      {"0f8fad5-bd9cb-469f-a165-70867728950e", "invalid group length in group 0: expected 8, found 7"},
      {"0f8fad5b-d9c-b469f-a165-70867728950e", "invalid group length in group 1: expected 4, found 3"},
      {"0f8fad5b-d9cb-469f-a165-70867728950", "invalid group length in group 4: expected 12, found 11"},
      // The last group's length is the whole text's less 24, the prefix counted.
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950", "invalid group length in group 4: expected 12, found 20"},
  };
  for (const UuidCase& c : cases) {
    auto parsed = handler::parse_uuid(c.text);
    if (c.fault.empty()) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, kId) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // std::get throws unless the error is the Uuid variant, so this line also checks that a
      // parse failure comes back as that kind.
      EXPECT_EQ(std::get<RequestError::Uuid>(parsed.error().kind).fault, c.fault) << c.text;
    }
  }
}

// The second text "ab" fails with "found 2", which shows parsing stops there and never reaches
// "also bad".
TEST(ParseUuidTest, AListStopsAtItsFirstBadText) {
  auto parsed = handler::parse_uuids({"0f8fad5b-d9cb-469f-a165-70867728950e", "ab", "also bad"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(std::get<RequestError::Uuid>(parsed.error().kind).fault,
            "invalid length: expected length 32 for simple format, found 2");
  // An empty list yields a value rather than an error.
  EXPECT_TRUE(handler::parse_uuids({}).has_value());
}

}  // namespace
}  // namespace quorvel::connection::v1
