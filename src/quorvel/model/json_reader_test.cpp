// Reader failures: exact texts and positions, exercised through the records'
// from_json functions, and the forms the reader accepts.
#include "quorvel/model/json/record_reader.h"

#include <functional>

#include <gtest/gtest.h>

#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"

namespace quorvel::model {
namespace {

enum class Kind { Asset, Snapshot, Reference };

// Gives "ok" on success, so a case that was expected to fail shows what it read instead. Otherwise
// it gives the error text with its line and column.
std::string error_text(Kind kind, std::string_view input) {
  switch (kind) {
    case Kind::Asset: {
      auto r = asset_from_json(input);
      return r ? "ok" : r.error().to_string();
    }
    case Kind::Snapshot: {
      auto r = snapshot_from_json(input);
      return r ? "ok" : r.error().to_string();
    }
    case Kind::Reference: {
      auto r = reference_from_json(input);
      return r ? "ok" : r.error().to_string();
    }
  }
  return "";
}

// A UUID string as it appears in a value (38 bytes with its quotes).
const std::string kU = "\"11111111-2222-4333-8444-555555555555\"";

struct Case {
  Kind kind;
  std::string input;
  std::string expected;
};

// A column counts the bytes consumed on the line. A peeked byte is reported at its own 1-based
// column, and EOF at the count itself, which is why "" gives 0 and "   " gives 3. An invalid-type
// error comes after the value has been read so that it can be quoted, which puts "\"abc\"" at 5.
TEST(JsonReader, FailsWithExactTextsAndPositions) {
  const Case cases[] = {
      // The document and its syntax.
      {Kind::Reference, "", "EOF while parsing a value at line 1 column 0"},
      {Kind::Reference, "   ", "EOF while parsing a value at line 1 column 3"},
      {Kind::Reference, "x", "expected value at line 1 column 1"},
      {Kind::Reference, "5", "invalid type: integer `5`, expected struct Reference at line 1 column 1"},
      {Kind::Reference, "\"abc\"", "invalid type: string \"abc\", expected struct Reference at line 1 column 5"},
      {Kind::Reference, "null", "invalid type: null, expected struct Reference at line 1 column 4"},
      {Kind::Reference, "nul", "EOF while parsing a value at line 1 column 3"},
      {Kind::Reference, "nulx", "expected ident at line 1 column 4"},
      {Kind::Reference, "{", "EOF while parsing an object at line 1 column 1"},
      {Kind::Reference, "{\"key\"", "EOF while parsing an object at line 1 column 6"},
      {Kind::Reference, "{\"key\" 1", "expected `:` at line 1 column 8"},
      {Kind::Reference, "{\"key\":", "EOF while parsing a value at line 1 column 7"},
      {Kind::Reference, "{1:2}", "key must be a string at line 1 column 2"},
      {Kind::Reference, "{\"x\":1,}", "trailing comma at line 1 column 8"},
      {Kind::Reference, "{\"x\":1 \"y\":2}", "expected `,` or `}` at line 1 column 8"},
      {Kind::Reference, "{\"x\":[1,]}", "expected value at line 1 column 9"},
      {Kind::Reference, "{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {Kind::Reference, "{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {Kind::Reference, "{\"x\":[1", "EOF while parsing a list at line 1 column 7"},
      {Kind::Reference, "{\"x\":tru}", "expected ident at line 1 column 9"},
      // Strings.
      {Kind::Reference, "{\"abc", "EOF while parsing a string at line 1 column 5"},
      {Kind::Reference, "{\"k\\x\":1}", "invalid escape at line 1 column 5"},
      {Kind::Reference, "{\"\\u12g4\":1}", "invalid escape at line 1 column 7"},
      {Kind::Reference, "{\"k\x01\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {Kind::Reference, "{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {Kind::Reference, "{\"\\ud800\":1}", "unexpected end of hex escape at line 1 column 9"},
      {Kind::Reference, "{\"\\udc00\":1}", "lone leading surrogate in hex escape at line 1 column 8"},
      {Kind::Reference, "{\"\\ud800\\u0041\":1}", "lone leading surrogate in hex escape at line 1 column 14"},
      // Record rules.
      {Kind::Reference, "{}", "missing field `key` at line 1 column 1"},
      {Kind::Reference, "{\"x\":[1,{\"a\":[]}],\"y\":{}}", "missing field `key` at line 1 column 24"},
      {Kind::Snapshot, "{\"width\":null,\"width\":1}", "duplicate field `width` at line 1 column 21"},
      {Kind::Reference, "[" + kU + "," + kU + "]",
       "invalid length 2, expected struct Reference with 3 elements at line 1 column 78"},
      {Kind::Reference, "[" + kU + "," + kU + "," + kU + "," + kU + "]", "trailing characters at line 1 column 119"},
      {Kind::Reference, "[" + kU + "," + kU + "," + kU + ",]", "trailing comma at line 1 column 119"},
      {Kind::Reference, "[" + kU + "," + kU + "," + kU, "EOF while parsing a list at line 1 column 117"},
      {Kind::Reference, "[" + kU + " " + kU, "expected `,` or `]` at line 1 column 41"},
      {Kind::Reference, "[" + kU + "," + kU + "," + kU + "] x", "trailing characters at line 1 column 120"},
      // Value kinds.
      {Kind::Reference, "{\"key\":1}", "invalid type: integer `1`, expected a UUID string at line 1 column 8"},
      {Kind::Reference, "{\"key\":null}", "invalid type: null, expected a UUID string at line 1 column 11"},
      {Kind::Reference, "{\n\"key\": 5}", "invalid type: integer `5`, expected a UUID string at line 2 column 8"},
      {Kind::Reference, "{\"key\":\"abcd\"}",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line 1 column 13"},
      {Kind::Reference, "{\"key\":\"nope\"}",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1 at line 1 column 13"},
      {Kind::Asset, "{\"url\":1}", "invalid type: integer `1`, expected path string at line 1 column 8"},
      {Kind::Asset, "{\"width\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {Kind::Asset, "{\"width\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {Kind::Asset, "{\"width\":1e20}", "invalid type: floating point `1e20`, expected u32 at line 1 column 13"},
      {Kind::Asset, "{\"width\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {Kind::Asset, "{\"rotation\":-2147483649}",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 23"},
      {Kind::Asset, "{\"width\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
      {Kind::Asset, "{\"width\":[1]}", "invalid type: sequence, expected u32 at line 1 column 9"},
      {Kind::Asset, "{\"width\":{}}", "invalid type: map, expected u32 at line 1 column 9"},
      {Kind::Asset, "{\"width\":\"a\\\"b\\n\"}",
       "invalid type: string \"a\\\"b\\n\", expected u32 at line 1 column 17"},
      {Kind::Asset, "{\"width\":01}", "invalid number at line 1 column 11"},
      {Kind::Asset, "{\"width\":-}", "invalid number at line 1 column 11"},
      {Kind::Asset, "{\"width\":1.}", "invalid number at line 1 column 12"},
      {Kind::Asset, "{\"fps\":1e}", "invalid number at line 1 column 10"},
      {Kind::Asset, "{\"fps\":1e400}", "number out of range at line 1 column 12"},
      {Kind::Asset, "{\"fps\":\"1\"}", "invalid type: string \"1\", expected f32 at line 1 column 10"},
      {Kind::Asset, "{\"date_created\":-5}", "invalid value: integer `-5`, expected u64 at line 1 column 18"},
      {Kind::Snapshot, "{\"num_tries\":256}", "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {Kind::Asset, "{\"supports_hw_decode\":1}",
       "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {Kind::Asset, "{\"codec_type\":1}", "invalid type: integer `1`, expected a string at line 1 column 15"},
      // Enumerations.
      {Kind::Asset, "{\"media_type\":\"audio\"}",
       "unknown variant `audio`, expected one of `Unknown`, `Audio`, `Image`, `Video` at line 1 column 21"},
      {Kind::Snapshot, "{\"state\":\"Done\"}",
       "unknown variant `Done`, expected one of `Scheduled`, `Finished`, `Failed` at line 1 column 15"},
      {Kind::Snapshot, "{\"state\":null}", "expected value at line 1 column 10"},
      {Kind::Asset, "{\"media_type\":5}", "expected value at line 1 column 15"},
      {Kind::Asset, "{\"media_type\":{\"Audio\":1}}",
       "invalid type: integer `1`, expected unit at line 1 column 24"},
      // A byte after the null that is not "}" is reported at its own column.
      {Kind::Asset, "{\"media_type\":{\"Audio\":null,\"x\":1}}", "expected value at line 1 column 28"},
      {Kind::Asset, "{\"media_type\":{\"Audio\":null\n  ]}", "expected value at line 2 column 3"},
      {Kind::Snapshot, "{\"state\":{\"Failed\":null 1}}", "expected value at line 1 column 25"},
      {Kind::Asset, "{\"media_type\":{1:null}}",
       "invalid type: integer `1`, expected variant identifier at line 1 column 16"},
      {Kind::Asset, "{\"media_type\":{\"Audio\" null}}", "expected `:` at line 1 column 24"},
      {Kind::Asset, "{\"media_type\":{\"Audio\":null", "EOF while parsing an object at line 1 column 27"},
      {Kind::Asset, "{\"media_type\":{\"Audio\":", "EOF while parsing a value at line 1 column 23"},
      {Kind::Asset, "{\"media_type\":{", "EOF while parsing a value at line 1 column 15"},
  };
  // Streaming c.input names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(error_text(c.kind, c.input), c.expected) << c.input;
}

// Unknown members are nested far deeper than the 127 levels that read values are allowed in the
// next test, so skipping does not draw on that budget.
TEST(JsonReader, SkipsUnknownMembersOfAnyDepthWithoutRecursion) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
    // A lone leading surrogate, which fails as a key in the test above, is accepted here because
    // it is inside a string being skipped.
    s += "\"\\ud800 raw escapes are not checked here\"";
    for (int i = 0; i < 100'000; ++i) s += "}";
    return s;
  }();
  // Unknown members are placed before, between and after the three known ones, so skipping must
  // leave the reader exactly at the next comma each time.
  const std::string input = "{\"deep\":" + deep + ",\"objects\":" + deep_objects + ",\"key\":" + kU +
                            ",\"n\":-0.5e-3,\"asset_uuid\":" + kU + ",\"t\":[true,false,null,{}],\"transformation_uuid\":" +
                            kU + "}";
  auto reference = reference_from_json(input);
  ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
  EXPECT_EQ(reference->key.to_string(), "11111111-2222-4333-8444-555555555555");

  // A skipped value still has to be valid JSON.
  EXPECT_EQ(error_text(Kind::Reference, "{\"deep\":" + std::string(1000, '[') + "}"),
            "expected value at line 1 column 1009");
  EXPECT_EQ(error_text(Kind::Reference, "{\"deep\":" + std::string(1000, '[')),
            "EOF while parsing a list at line 1 column 1008");
}

// std::function lets the lambda hand itself to read_seq as the element reader, so each "[" is read
// one level deeper.
TEST(JsonReader, NestingOfReadValuesStopsAtTheDepthBudget) {
  const std::string input = std::string(200, '[') + std::string(200, ']');
  json::Reader r(input);
  std::function<json::Result<void>(json::Reader&)> nested = [&](json::Reader& in) {
    return json::read_seq(in, nested);
  };
  auto got = nested(r);
  ASSERT_FALSE(got.has_value());
  // 127 levels are entered; the 128th "[" is peeked at column 128 and refused before it is eaten.
  EXPECT_EQ(r.to_json_error(got.error()).to_string(), "recursion limit exceeded at line 1 column 128");

  const std::string shallow = std::string(127, '[') + std::string(127, ']');
  json::Reader ok(shallow);
  EXPECT_TRUE(nested(ok).has_value());
}

// Whitespace, including tabs and CRLF around tokens and after the document, is allowed. Members
// may come in any order, and the key may be written as a braced UUID. The result must equal the
// array form, whose elements come in member order.
TEST(JsonReader, AcceptsWhitespaceAnyMemberOrderAndTheArrayForm) {
  const std::string spaced = " {\n\t\"transformation_uuid\" : " + kU + " ,\r\n \"asset_uuid\":" + kU +
                             ",\"key\":\"{11111111-2222-4333-8444-555555555555}\"} \n";
  auto reference = reference_from_json(spaced);
  ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
  auto array = reference_from_json("[ " + kU + " , " + kU + "," + kU + " ]");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(*reference, *array);
}

}  // namespace
}  // namespace quorvel::model
