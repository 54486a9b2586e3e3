// Stored forms of Asset, Snapshot and Reference: golden texts, round trips and
// the forms the reader accepts.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/snapshot.h"

namespace quorvel::model {
namespace {

// kKey is lowercase and hyphenated, the form the writer emits, so the golden texts can compare
// exactly.
const Uuid kKey = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kOther = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Sets only key, url and the three dates; the golden text in the first test shows every other
// member written as null.
Asset new_asset() {
  Asset a;
  a.key = kKey;
  a.url = "/show/Media/Assets/clip.mov";
  a.date_created = a.date_modified = a.date_last_accessed = 1700000000;
  return a;
}

// Fills every optional member so the round trip covers each type: artist needs escaping for quote,
// backslash and tab and holds non-ASCII UTF-8, the empty title must stay distinct from null, and
// date_triggered 0 must stay distinct from absent.
Asset full_asset() {
  Asset a = new_asset();
  a.width = 1920;
  a.height = 1080;
  a.fps = 29.97f;
  a.duration = 25.0f;
  a.num_audio_channel = 2;
  a.codec_type = "h264";
  a.artist = "Quote \" backslash \\ tab \t caf\xc3\xa9";
  a.title = "";
  a.rotation = -90;
  a.media_type = MediaType::Video;
  a.supports_hw_decode = false;
  a.has_alpha = true;
  a.date_triggered = 0;
  a.date_modified = 1700000100;
  return a;
}

// nlohmann-json is only an oracle here: what we write must be valid JSON with
// the members in record order.
std::vector<std::string> member_names(const std::string& text) {
  std::vector<std::string> names;
  // ordered_json keeps members in document order, where plain nlohmann::json would sort them, so
  // the order check means something.
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [name, value] : parsed.items()) names.push_back(name);
  return names;
}

TEST(AssetJson, NewAssetIsWrittenWithAllMembersInOrderAndThirteenNulls) {
  const auto text = to_json(new_asset());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"key\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"url\":\"/show/Media/Assets/clip.mov\","
            "\"width\":null,\"height\":null,\"fps\":null,\"duration\":null,\"num_audio_channel\":null,"
            "\"codec_type\":null,\"artist\":null,\"title\":null,\"rotation\":null,\"media_type\":null,"
            "\"supports_hw_decode\":null,\"has_alpha\":null,\"date_triggered\":null,\"date_created\":1700000000,"
            "\"date_modified\":1700000000,\"date_last_accessed\":1700000000}");
  EXPECT_EQ(member_names(*text),
            (std::vector<std::string>{"key", "url", "width", "height", "fps", "duration", "num_audio_channel",
                                      "codec_type", "artist", "title", "rotation", "media_type",
                                      "supports_hw_decode", "has_alpha", "date_triggered", "date_created",
                                      "date_modified", "date_last_accessed"}));
  // Reading the golden back yields the same record, so each null reads as an absent optional.
  EXPECT_EQ(asset_from_json(*text), new_asset());
}

TEST(AssetJson, FullAssetRoundTripsWithEscapedTexts) {
  const auto text = to_json(full_asset());
  ASSERT_TRUE(text.has_value());
  // Floats are expected in short form, 29.97 for 29.97f, and whole values with a trailing .0.
  EXPECT_NE(text->find("\"fps\":29.97,\"duration\":25.0,"), std::string::npos) << *text;
  // The writer escapes quote, backslash and tab but passes the multibyte UTF-8 bytes through as
  // they are.
  EXPECT_NE(text->find("\"artist\":\"Quote \\\" backslash \\\\ tab \\t caf\xc3\xa9\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"rotation\":-90,\"media_type\":\"Video\",\"supports_hw_decode\":false"), std::string::npos);
  // An independent parser reads the escaped artist back to the original text.
  EXPECT_EQ(nlohmann::json::parse(*text)["artist"], *full_asset().artist);
  auto back = asset_from_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, full_asset());
}

// NaN and both infinities have no JSON form; for optional Asset floats the writer emits null, so
// they read back absent instead of failing, unlike Transformation's to_json, which refuses them.
TEST(AssetJson, NonFiniteFloatsAreWrittenAsNullAndReadBackAbsent) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Asset a = full_asset();
    a.fps = bad;
    a.duration = bad;
    const auto text = to_json(a);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"fps\":null,\"duration\":null"), std::string::npos);
    auto back = asset_from_json(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->fps.has_value());
    EXPECT_FALSE(back->duration.has_value());
  }
}

// Two different messages: an invalid url names the path, while an invalid text member gets the
// generic text that json::finish also returns.
TEST(AssetJson, PathThatIsNotUtf8CannotBeWritten) {
  Asset a = new_asset();
  a.url = "/show/\xed\xa0\x80.mov";  // an encoded lone surrogate
  const auto text = to_json(a);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "path contains invalid UTF-8 characters");
  a = new_asset();
  // A lone 0xFF byte is never valid in UTF-8.
  a.title = "\xff";
  EXPECT_EQ(to_json(a).error().to_string(), "string contains invalid UTF-8 characters");
}

TEST(AssetJson, ReadsMinimalObjectsOtherKeyFormsAndEnumObjects) {
  // The url and the three required dates, shared by every case below; only key varies.
  const std::string base = "\"url\":\"/m.mov\",\"date_created\":1,\"date_modified\":2,\"date_last_accessed\":3";
  // The reader accepts uppercase, unhyphenated, braced and urn-prefixed UUID texts, all naming
  // kKey.
  const std::string keys[] = {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                              "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                              "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const std::string& key : keys) {
    auto a = asset_from_json("{\"key\":\"" + key + "\"," + base + "}");
    ASSERT_TRUE(a.has_value()) << key;
    EXPECT_EQ(a->key, kKey);
    EXPECT_EQ(a->date_modified, 2u);
    // Members left out of the object read as absent.
    EXPECT_FALSE(a->width || a->fps || a->codec_type || a->media_type || a->has_alpha || a->date_triggered);
    // Whatever form was read, the writer emits the lowercase hyphenated text.
    EXPECT_NE(to_json(*a)->find("67e55044-10b1-426f-9247-bb680e5fe0c8"), std::string::npos);
  }

  // Three reader rules at once: an enum given as a one-member object with a null value, an integer
  // read into a float member, and an unknown member with nested content that is skipped.
  auto with_enum = asset_from_json("{\"key\":\"" + keys[0] + "\"," + base +
                                   ",\"media_type\":{ \"Audio\" : null },\"fps\":30,\"extra\":{\"a\":[1,{}]}}");
  ASSERT_TRUE(with_enum.has_value()) << with_enum.error().to_string();
  EXPECT_EQ(with_enum->media_type, MediaType::Audio);
  EXPECT_EQ(with_enum->fps, 30.0f);
  EXPECT_NE(to_json(*with_enum)->find("\"fps\":30.0,"), std::string::npos);
  EXPECT_NE(to_json(*with_enum)->find("\"media_type\":\"Audio\""), std::string::npos);

  // A required member left out fails with its name in backticks.
  EXPECT_EQ(asset_from_json("{\"key\":\"" + keys[0] + "\",\"url\":\"/m\",\"date_modified\":2,\"date_last_accessed\":3}")
                .error()
                .message,
            "missing field `date_created`");
  // With key and url both missing, only key is named.
  EXPECT_EQ(asset_from_json("{\"date_created\":1,\"date_modified\":2,\"date_last_accessed\":3}").error().message,
            "missing field `key`");
}

// "-0" has neither fraction nor exponent, so an integer member takes it as the
// whole number zero; a float member keeps the sign and writes it back.
TEST(AssetJson, NegativeZeroIsZeroInIntegerMembersAndKeepsItsSignInFloats) {
  // Both -0 and -0.0 appear: fps gets -0 without a fraction and still keeps its sign.
  auto a = asset_from_json(
      "{\"key\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"url\":\"/m\",\"width\":-0,\"rotation\":-0,"
      "\"fps\":-0,\"duration\":-0.0,\"date_triggered\":-0,\"date_created\":-0,\"date_modified\":0,"
      "\"date_last_accessed\":0}");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->width, 0u);
  EXPECT_EQ(a->rotation, 0);
  EXPECT_EQ(a->date_triggered, 0u);
  ASSERT_TRUE(a->fps && a->duration);
  EXPECT_TRUE(std::signbit(*a->fps));
  EXPECT_TRUE(std::signbit(*a->duration));
  const auto text = to_json(*a);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"width\":0,"), std::string::npos) << *text;
  // Floats keep the sign on output as -0.0.
  EXPECT_NE(text->find("\"fps\":-0.0,\"duration\":-0.0,"), std::string::npos) << *text;
  // The same integer rule holds for the u8 num_tries in a snapshot's array form.
  EXPECT_EQ(snapshot_from_json("[\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"00000000-0000-0000-0000-000000000000\","
                               "null,null,null,\"Failed\",-0,1,2,3]")
                ->num_tries,
            0);
}

TEST(SnapshotJson, RoundTripsAndNeedsAllTenElementsInArrayForm) {
  // num_tries 255 is the u8 maximum, and the nil transformation_uuid is written as a string, not
  // as null.
  Snapshot s;
  s.asset_uuid = kKey;
  s.transformation_uuid = Uuid::nil();
  // Backslashes in the url come out doubled in the golden.
  s.url = "C:\\thumbs\\a.jpg";
  s.state = SnapshotState::Finished;
  s.num_tries = 255;
  s.date_created = 1;
  s.date_modified = 2;
  s.date_last_accessed = 3;
  const auto text = to_json(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"asset_uuid\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
            "\"transformation_uuid\":\"00000000-0000-0000-0000-000000000000\",\"width\":null,\"height\":null,"
            "\"url\":\"C:\\\\thumbs\\\\a.jpg\",\"state\":\"Finished\",\"num_tries\":255,\"date_created\":1,"
            "\"date_modified\":2,\"date_last_accessed\":3}");
  EXPECT_EQ(snapshot_from_json(*text), s);

  // Array form: the ten values in member order, with null standing for each absent optional.
  const std::string array = "[\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"00000000-0000-0000-0000-000000000000\","
                            "null,null,\"C:\\\\thumbs\\\\a.jpg\",\"Finished\",255,1,2,3]";
  EXPECT_EQ(snapshot_from_json(array), s);
  // Leaving out the three optional elements shifts the rest, so "Finished" lands in the third
  // position, width, and the reader fails on its type rather than on the length.
  EXPECT_EQ(snapshot_from_json("[\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"00000000-0000-0000-0000-000000000000\","
                               "\"Finished\",255,1,2,3]")
                .error()
                .message,
            "invalid type: string \"Finished\", expected u32");
  // A too-short array fails with the length text from kShape in snapshot.cpp.
  EXPECT_EQ(snapshot_from_json("[\"67e55044-10b1-426f-9247-bb680e5fe0c8\"]").error().message,
            "invalid length 1, expected struct Snapshot with 10 elements");
}

TEST(ReferenceJson, RoundTripsInBothForms) {
  const Reference r{kKey, kOther, Uuid::nil()};
  const auto text = to_json(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"key\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"asset_uuid\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\","
            "\"transformation_uuid\":\"00000000-0000-0000-0000-000000000000\"}");
  EXPECT_EQ(reference_from_json(*text), r);
  // Member order is key, asset_uuid, transformation_uuid, matching kMembers in reference.cpp.
  EXPECT_EQ(member_names(*text), (std::vector<std::string>{"key", "asset_uuid", "transformation_uuid"}));
}

}  // namespace
}  // namespace quorvel::model
