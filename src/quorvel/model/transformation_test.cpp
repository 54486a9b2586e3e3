// Stored form of Transformation and the host's effects inside it.
#include "quorvel/model/transformation.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::model {
namespace {

using namespace zq::data;

// Dereferenced without a check, so the literal must stay in a form Uuid::parse accepts;
// with_effects and the array-form test spell out the same key as text.
const Uuid kKey = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// Every scalar member except insets_left and insets_bottom gets a value other than its default, so
// the golden text shows each member's written form. position is 0.1f widened to double, which is
// why it is written as 0.10000000149011612 while the float inset 0.1f is written as 0.1.
Transformation plain() {
  Transformation t;
  t.key = kKey;
  t.position = static_cast<double>(0.1f);
  t.width = 1920;
  t.height = 1080;
  t.rotation = -90;
  t.insets_top = 0.1f;
  t.insets_right = 1.5f;
  t.flip_mode = FlipMode{3};
  t.alpha_type = AlphaType::Premultiplied;
  t.use_default_native_rotation = true;
  t.date_created = 1;
  t.date_modified = 2;
  t.date_last_accessed = 3;
  return t;
}

// Holds one variable of each kind, plus one whose type is left at the variant's first alternative;
// that one is written as "type":null and read back as index 0. The uuid text is no valid UUID, so
// an effect's uuid is kept as a plain string and is not parsed.
Effect every_kind() {
  Effect e;
  e.uuid = zq::data::Uuid{"not a uuid at all"};
  e.enabled = true;
  e.name = "Blur";
  e.render_id = "fx.blur";
  e.category = "Filters";
  e.variables.push_back({"i", "an int", EffectInt{-1, 0, -5, 5}});
  // 1e20f is finite, so the record can still be written, and the expected text shows it as 1e20.
  e.variables.push_back({"f", "", EffectFloat{0.5f, 0.0f, -1.5f, 1e20f}});
  e.variables.push_back({"c", "", EffectColor{Color{1.0f, 0.5f, 0.0f, 1.0f}, std::nullopt}});
  // 0xFFFFFFFF is written as 4294967295, the largest u32, and the reader has to accept that number
  // back.
  e.variables.push_back({"d", "", EffectDirection{3, 256, 0xFFFFFFFF}});
  // The double 3 is written as 3.0 and 1e16 in exponent form, as kEveryKindJson requires.
  e.variables.push_back({"x", "", EffectDouble{0.1, 1e16, -2.5, 3}});
  e.variables.push_back({"none", "", {}});
  return e;
}

// This is the exact text every_kind() must produce inside the effects array. Members come in
// declaration order, and each kind is a map with one member named after it. An absent default
// colour and an empty type are both written as null.
constexpr std::string_view kEveryKindJson =
    "{\"uuid\":{\"string\":\"not a uuid at all\"},\"enabled\":true,\"name\":\"Blur\",\"render_id\":\"fx.blur\","
    "\"behavior_description\":\"\",\"category\":\"Filters\",\"variables\":["
    "{\"name\":\"i\",\"description\":\"an int\",\"type\":{\"Int\":{\"value\":-1,\"default_value\":0,\"min\":-5,"
    "\"max\":5}}},"
    "{\"name\":\"f\",\"description\":\"\",\"type\":{\"Float\":{\"value\":0.5,\"default_value\":0.0,\"min\":-1.5,"
    "\"max\":1e20}}},"
    "{\"name\":\"c\",\"description\":\"\",\"type\":{\"Color\":{\"color\":{\"red\":1.0,\"green\":0.5,\"blue\":0.0,"
    "\"alpha\":1.0},\"default_color\":null}}},"
    "{\"name\":\"d\",\"description\":\"\",\"type\":{\"Direction\":{\"direction\":3,\"default_direction\":256,"
    "\"available_directions\":4294967295}}},"
    "{\"name\":\"x\",\"description\":\"\",\"type\":{\"Double\":{\"value\":0.1,\"default_value\":1e16,\"min\":-2.5,"
    "\"max\":3.0}}},"
    "{\"name\":\"none\",\"description\":\"\",\"type\":null}]}";

// A stored transformation whose effects member holds the given text.
std::string with_effects(std::string_view effects) {
  // Every other member holds a zero or empty value and flip_mode is the empty flag string, so a
  // failure read through this text comes from the effects part.
  return "{\"key\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"effects\":" + std::string(effects) +
         ",\"position\":0.0,\"width\":0,\"height\":0,\"rotation\":0,\"insets_top\":0.0,\"insets_left\":0.0,"
         "\"insets_right\":0.0,\"insets_bottom\":0.0,\"flip_mode\":\"\",\"alpha_type\":\"Straight\","
         "\"use_default_native_rotation\":false,\"date_created\":1,\"date_modified\":2,\"date_last_accessed\":3}";
}

// The same with one variable whose `type` member holds the given text.
std::string with_kind(std::string_view type) {
  // The single effect lists every required member, so the outcome depends only on the given type
  // text.
  return with_effects("[{\"enabled\":false,\"name\":\"\",\"render_id\":\"\",\"behavior_description\":\"\","
                      "\"category\":\"\",\"variables\":[{\"name\":\"v\",\"description\":\"\",\"type\":" +
                      std::string(type) + "}]}]");
}

// Success maps to "ok", so a case that reads when it should fail shows that word against the
// expected message instead of calling error() on a value.
std::string read_error(const std::string& text) {
  auto t = transformation_from_json(text);
  return t ? "ok" : t.error().message;
}

TEST(TransformationJson, PlainRecordGoldenText) {
  const auto text = to_json(plain());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"key\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"effects\":[],\"position\":0.10000000149011612,"
            "\"width\":1920,\"height\":1080,\"rotation\":-90,\"insets_top\":0.1,\"insets_left\":0.0,"
            "\"insets_right\":1.5,\"insets_bottom\":0.0,\"flip_mode\":\"Vertical | Horizontal\","
            "\"alpha_type\":\"Premultiplied\",\"use_default_native_rotation\":true,\"date_created\":1,"
            "\"date_modified\":2,\"date_last_accessed\":3}");
  // Reading the golden text back must give the same record, so the written float texts are exact
  // enough to round-trip.
  EXPECT_EQ(transformation_from_json(*text), plain());
  // Counts the top-level members: all 16 fields, none doubled or dropped.
  EXPECT_EQ(nlohmann::ordered_json::parse(*text).size(), 16u);
}

TEST(TransformationJson, EveryEffectKindIsWrittenAndReadBack) {
  Transformation t = plain();
  // The default Effect checks the empty form: a null uuid, false, empty texts and an empty
  // variables list.
  t.effects = {every_kind(), Effect{}};
  // Flip mode 0 has no flag names and is written as the empty string, which is checked at 174.
  t.flip_mode = FlipMode{0};
  const auto text = to_json(t);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(kEveryKindJson), std::string::npos) << *text;
  EXPECT_NE(text->find("{\"uuid\":null,\"enabled\":false,\"name\":\"\",\"render_id\":\"\",\"behavior_description\":"
                       "\"\",\"category\":\"\",\"variables\":[]}]"),
            std::string::npos);
  EXPECT_NE(text->find("\"flip_mode\":\"\""), std::string::npos);
  // accept() only checks that the whole text is valid JSON, independently of the project's own
  // reader.
  EXPECT_TRUE(nlohmann::json::accept(*text));
  auto back = transformation_from_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Equality covers every float of the effects, so the written 0.1 double and 1e20 float must
  // parse back to the same values.
  EXPECT_EQ(*back, t);
}

TEST(TransformationJson, ReadsOptionalEffectMembersArrayFormsAndSkipsUnknownMembersEverywhere) {
  // This input uses the reader's lenient forms. Unknown members ("zz", "q") of any value type are
  // skipped, and a variable can be a three-element array of name, description and type. A colour
  // can be an array of four numbers, integers stand in for floats, and a missing uuid, type or
  // colour is allowed.
  const std::string effect =
      "{\"zz\":[{}],\"enabled\":true,\"name\":\"n\",\"render_id\":\"r\",\"behavior_description\":\"b\","
      "\"category\":\"c\",\"variables\":["
      "{\"name\":\"a\",\"description\":\"d\",\"q\":1},"
      "[\"b\",\"\",{\"Color\":{\"q\":{},\"color\":[1,2,3,4]}}],"
      "{\"name\":\"c\",\"description\":\"\",\"type\":{\"Color\":{}}},"
      "{\"name\":\"e\",\"description\":\"\",\"type\":{\"Float\":{\"value\":1,\"default_value\":2,\"min\":3,\"max\":4,"
      "\"q\":null}}},"
      "{\"name\":\"g\",\"description\":\"\",\"type\":{\"Color\":{\"color\":{\"red\":1,\"green\":1,\"blue\":1,"
      "\"alpha\":1,\"q\":[]}}}}]}";
  auto t = transformation_from_json(with_effects("[" + effect + "]"));
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  ASSERT_EQ(t->effects.size(), 1u);
  const Effect& e = t->effects[0];
  // Without a "uuid" member the uuid is absent, not a nil value.
  EXPECT_FALSE(e.uuid.has_value());
  ASSERT_EQ(e.variables.size(), 5u);
  // Variable "a" has no type member, so it gets the variant's first alternative, the same value
  // that "type":null reads as.
  EXPECT_EQ(e.variables[0].type.index(), 0u);
  EXPECT_EQ(std::get<EffectColor>(e.variables[1].type).color, (Color{1, 2, 3, 4}));
  // An empty Color map leaves both the colour and the default colour absent.
  EXPECT_EQ(std::get<EffectColor>(e.variables[2].type), EffectColor{});
  EXPECT_EQ(std::get<EffectFloat>(e.variables[3].type), (EffectFloat{1, 2, 3, 4}));
  EXPECT_EQ(std::get<EffectColor>(e.variables[4].type).color, (Color{1, 1, 1, 1}));

  // An empty uuid string is stored unchanged rather than rejected, since effect uuids are not
  // parsed.
  auto empty_uuid = transformation_from_json(with_effects(
      "[{\"uuid\":{\"string\":\"\"},\"enabled\":false,\"name\":\"\",\"render_id\":\"\",\"behavior_description\":"
      "\"\",\"category\":\"\",\"variables\":[]}]"));
  ASSERT_TRUE(empty_uuid.has_value());
  EXPECT_EQ(empty_uuid->effects[0].uuid, zq::data::Uuid{""});

  // The whole record is given as a 16-element array in declaration order. flip_mode may be the
  // name "Both", which reads as bits 3, and alpha_type the map form {"Disabled":null}. The integer
  // 1 reads as position 1.0.
  auto spelled = transformation_from_json(
      "[\"67e55044-10b1-426f-9247-bb680e5fe0c8\",[],1,2,3,4,5,6,7,8,\"Both\",{\"Disabled\":null},false,1,2,3]");
  ASSERT_TRUE(spelled.has_value()) << spelled.error().to_string();
  EXPECT_EQ(spelled->position, 1.0);
  EXPECT_EQ(spelled->flip_mode.bits, 3u);
  EXPECT_EQ(spelled->alpha_type, AlphaType::Disabled);
  // The writer turns the array input back into the object form, spelling bits 3 as "Vertical |
  // Horizontal" and alpha_type as a bare name.
  EXPECT_NE(to_json(*spelled)->find("\"flip_mode\":\"Vertical | Horizontal\",\"alpha_type\":\"Disabled\""),
            std::string::npos);
}

TEST(TransformationJson, ColourKindWithoutColoursAndMembersOfOtherNamesAtTheTop) {
  Transformation t = plain();
  Effect e;
  e.variables.push_back({"c", "", EffectColor{}});
  t.effects = {e};
  const auto text = to_json(t);
  ASSERT_TRUE(text.has_value());
  // An EffectColor with neither colour writes both members as null rather than leaving them out.
  EXPECT_NE(text->find("\"type\":{\"Color\":{\"color\":null,\"default_color\":null}}"), std::string::npos)
      << *text;
  auto back = transformation_from_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, t);

  std::string extended = *text;
  // Inserting at index 1 puts the unknown member right after the opening brace, so the reader must
  // skip it before "key"; its value nests arrays, a map and null.
  extended.insert(1, "\"later\":{\"x\":[1,{\"y\":null}]},");
  // A second unknown member goes just before the closing brace.
  extended.insert(extended.size() - 1, ",\"zz\":\"\"");
  auto skipped = transformation_from_json(extended);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().to_string();
  EXPECT_EQ(*skipped, t);
}

TEST(TransformationJson, ReaderFailuresOfTheEffectTypes) {
  // The first seven cases fail on the effects themselves: a missing effects member, a map for the
  // list, a non-object effect, a uuid map without "string" or with a null string, a uuid array
  // without its element, and the first missing required member. The rest fail inside a variable's
  // type: a bare or misspelt arm name, two arms in one map, a number or an array in place of the
  // map, wrong member types, a missing member, -1 for a u32 and a wrong array length.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"key\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\"}", "missing field `effects`"},
      {with_effects("{}"), "invalid type: map, expected a sequence"},
      {with_effects("[1]"), "invalid type: integer `1`, expected struct Effect"},
      {with_effects("[{\"uuid\":{}}]"), "missing field `string`"},
      {with_effects("[{\"uuid\":{\"string\":null}}]"), "invalid type: null, expected a string"},
      {with_effects("[{\"uuid\":[]}]"), "invalid length 0, expected struct Uuid with 1 element"},
      {with_effects("[{\"enabled\":true}]"), "missing field `name`"},
      {with_kind("\"Int\""), "invalid type: unit variant, expected newtype variant"},
      {with_kind("\"int\""), "unknown variant `int`, expected one of `Int`, `Float`, `Color`, `Direction`, `Double`"},
      {with_kind("{\"Double\":{\"value\":1,\"default_value\":1,\"min\":1,\"max\":1},\"Int\":{}}"), "expected value"},
      {with_kind("5"), "expected value"},
      {with_kind("[]"), "expected value"},
      {with_kind("{\"Int\":{\"value\":1.5,\"default_value\":0,\"min\":0,\"max\":0}}"),
       "invalid type: floating point `1.5`, expected i32"},
      {with_kind("{\"Int\":{\"value\":1}}"), "missing field `default_value`"},
      {with_kind("{\"Direction\":{\"direction\":1,\"default_direction\":1,\"available_directions\":-1}}"),
       "invalid value: integer `-1`, expected u32"},
      {with_kind("{\"Color\":{\"color\":{\"red\":1,\"green\":1,\"blue\":1}}}"), "missing field `alpha`"},
      {with_kind("{\"Float\":{\"value\":null}}"), "invalid type: null, expected f32"},
      {with_kind("{\"Double\":[1,2,3]}"), "invalid length 3, expected struct EffectDouble with 4 elements"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;

  // Where a kind failure points: a bare arm name right after the name (it was
  // read); a second member at the column of the byte that is not "}".
  const std::string bare = with_kind("\"Int\"");
  // The space before the comma is skipped, so the column is that of the comma: the space's index
  // plus one to reach the comma, plus one more because columns count from 1.
  const std::string second = with_kind("{\"Int\":{\"value\":1,\"default_value\":1,\"min\":1,\"max\":1} ,\"x\":1}");
  const std::string spaced = with_kind("{\"Int\":[1,2,3,4]\n\n   ]}");
  // For bare, the index of the quoted name plus 5 is the 1-based column of its closing quote, the
  // last byte read.
  const std::pair<const std::string*, JsonError> positions[] = {
      {&bare, {"invalid type: unit variant, expected newtype variant", 1, bare.find("\"Int\"}") + 5}},
      {&second, {"expected value", 1, second.find(" ,\"x\"") + 2}},
      {&spaced, {"expected value", 3, 4}},
  };
  for (const auto& [text, error] : positions) EXPECT_EQ(transformation_from_json(*text).error(), error) << *text;
}

TEST(TransformationJson, ReaderFailuresOfTheTransformationMembers) {
  // value() throws if the plain record cannot be written, so every case below starts from its
  // golden text.
  const std::string good = to_json(plain()).value();
  // Only the first occurrence of from is replaced. "true" is the only true in the text
  // (use_default_native_rotation), and the first "[]" is the empty effects list.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // flip_mode fails on an unknown name, an empty flag between separators, the hex prefix alone,
  // and a number instead of a string. alpha_type names are case-sensitive. null gives "expected
  // value" for the enum but "expected f64" for position. A repeated effects member is refused. A
  // two-element array and a bare boolean fail as whole-record shapes.
  const std::pair<std::string, std::string> cases[] = {
      {replaced("\"Vertical | Horizontal\"", "\"Sideways\""), "unrecognized named flag"},
      {replaced("\"Vertical | Horizontal\"", "\"|\""), "encountered empty flag"},
      {replaced("\"Vertical | Horizontal\"", "\"0x\""), "invalid hex flag"},
      {replaced("\"Vertical | Horizontal\"", "3"),
       "invalid type: integer `3`, expected a string value of `|` separated flags"},
      {replaced("\"Premultiplied\"", "\"premultiplied\""),
       "unknown variant `premultiplied`, expected one of `Straight`, `Premultiplied`, `Disabled`"},
      {replaced("\"Premultiplied\"", "null"), "expected value"},
      {replaced("0.10000000149011612", "null"), "invalid type: null, expected f64"},
      {replaced("1920", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {replaced("\"insets_top\":0.1", "\"insets_top\":\"0.1\""), "invalid type: string \"0.1\", expected f32"},
      {replaced("true", "1"), "invalid type: integer `1`, expected a boolean"},
      {replaced("[]", "[],\"effects\":[]"), "duplicate field `effects`"},
      {"[\"67e55044-10b1-426f-9247-bb680e5fe0c8\",[]]", "invalid length 2, expected struct Transformation with 16 elements"},
      {"true", "invalid type: boolean `true`, expected struct Transformation"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(TransformationJson, FloatsBeyondF32RangeBecomeInfiniteAndNonFiniteRecordsAreRefused) {
  std::string text = to_json(plain()).value();
  // 16 is the length of "\"insets_top\":0.1" (12 + 1 + 3), so exactly that member and its value
  // are replaced; 1e39 lies above the largest float.
  text.replace(text.find("\"insets_top\":0.1"), 16, "\"insets_top\":1e39");
  auto read = transformation_from_json(text);
  ASSERT_TRUE(read.has_value());
  // Reading accepts the out-of-range number as infinity instead of failing.
  EXPECT_TRUE(std::isinf(read->insets_top));
  // Only the writer refuses the infinity, so such a record can be read but not stored again.
  EXPECT_EQ(to_json(*read).error().message, "transformation contains a non-finite number");

  Transformation t = plain();
  t.effects = {every_kind()};
  // Index 4 is every_kind()'s EffectDouble "x"; a NaN anywhere in the effects makes
  // all_floats_finite false.
  std::get<EffectDouble>(t.effects[0].variables[4].type).max = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(all_floats_finite(t));
  EXPECT_FALSE(to_json(t).has_value());
  // Resetting the effects before each change keeps exactly one non-finite value per check.
  t.effects = {every_kind()};
  // Index 2 is the colour variable, whose colour is present, so dereferencing it to set alpha is
  // valid.
  std::get<EffectColor>(t.effects[0].variables[2].type).color->alpha = -std::numeric_limits<float>::infinity();
  EXPECT_FALSE(to_json(t).has_value());
  t.effects = {every_kind()};
  // The unchanged effects, 1e20f included, are all finite and write successfully.
  EXPECT_TRUE(to_json(t).has_value());
}

}  // namespace
}  // namespace quorvel::model
