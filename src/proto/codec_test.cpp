// Encoding, decoding, error texts and debug forms of the message codec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "proto/schema.h"
#include "proto/test_hex.h"

namespace zq::wire {
namespace {

namespace q = quorvel::proto;
namespace p = plaxen::proto;
namespace d = zq::data;

// A 36-character text used as a reference uuid; text_hex spells its bytes in the expected output.
constexpr char kUuid[] = "123e4567-e89b-12d3-a456-426614174000";

// ---- encoding: exact bytes and lengths ----

struct EncodeCase {
  std::string name;
  Bytes bytes;
  // The result of encoded_len for the same message, checked against bytes.size().
  std::size_t len;
  std::string expected_hex;
};

// Runs encode and encoded_len on the same message, so each case checks the bytes and also that the
// measured length agrees with them.
template <class M>
EncodeCase encoded(std::string name, const M& message, std::string expected_hex) {
  return {std::move(name), encode(message), encoded_len(message), std::move(expected_hex)};
}

// Wraps a header and a result into the response arm of ServerMessage.
q::ServerMessage response(std::optional<q::Header> header, q::ResponseEnvelope::Result result) {
  return {q::ResponseEnvelope{std::move(header), std::move(result)}};
}

// In the expected hex each key byte is number << 3 | wire type: 08 is field 1 as a varint, 0A is
// field 1 length-delimited, and 15 is field 2 as 32 bits.
std::vector<EncodeCase> encode_cases() {
  // NaN does not compare equal to zero, so it counts as a non-default value and is written.
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const double nan_d = std::numeric_limits<double>::quiet_NaN();
  // Each Transformation below sets a single field, so every other field stays default and is left
  // out of the bytes.
  d::Transformation rotated;
  rotated.rotation = -90;
  d::Transformation wide;
  wide.width = 1920;
  d::Transformation unknown_alpha;
  unknown_alpha.alpha_type = 7;
  // The arm is set to an empty message, which is still written as its key plus a zero length.
  d::EffectVariable color_arm;
  color_arm.type = d::EffectColor{};
  d::EffectVariable named;
  named.name = "n";
  // uuid is present but holds an empty message, and it must still appear in the output.
  d::Effect uuid_empty;
  uuid_empty.uuid = d::Uuid{};
  // Three fields with numbers 2, 7 and 10 are set. The bytes follow field number, so the string
  // sits between the two integers.
  p::MediaInfo info;
  info.width = 2;
  info.codec = "h";
  info.rotation = -1;

  // Cases to note: a negative int32 takes ten bytes, -0.0 is left out while NaN is written, empty
  // list elements are kept, and ill-formed UTF-8 goes out as the three-byte replacement.
  return {
      encoded("ping_reply", response(q::Header{"abc"}, q::Response{q::PingResponse{7}}),
              "0A 0D 0A 05 0A 03 61 62 63 12 04 42 02 08 07"),
      encoded("removed_notification",
              q::ServerMessage{q::Notification{q::MediaReferenceState{kUuid, q::ReferenceRemoved{}}}},
              "12 2A 0A 28 0A 24 " + text_hex(kUuid) + " 2A 00"),
      encoded("server_message_without_arm", q::ServerMessage{}, ""),
      encoded("empty_header_id_and_response_without_arm", response(q::Header{}, q::Response{}),
              "0A 04 0A 00 12 00"),
      encoded("no_header", response(std::nullopt, q::Error{}), "0A 02 1A 00"),
      encoded("error_negative_code", q::Error{-1, "x"},
              "08 FF FF FF FF FF FF FF FF FF 01 12 01 78"),
      encoded("start_response_without_references", q::Response{q::StartResponse{}}, "0A 00"),
      encoded("start_response_two_references",
              q::Response{q::StartResponse{{q::MediaReferenceState{"a", q::SnapshotScheduled{}},
                                            q::MediaReferenceState{}}}},
              "0A 09 0A 05 0A 01 61 22 00 0A 00"),
      encoded("change_show_directory_response", q::Response{q::ChangeShowDirectoryResponse{}},
              "12 00"),
      encoded("add_response", q::Response{q::AddMediaReferenceResponse{}}, "1A 00"),
      encoded("duplicate_response", q::Response{q::DuplicateMediaReferenceResponse{}}, "22 00"),
      encoded("apply_response", q::Response{q::ApplyTransformationResponse{}}, "2A 00"),
      encoded("remove_response", q::Response{q::RemoveMediaReferencesResponse{}}, "32 00"),
      encoded("trigger_response", q::Response{q::TriggerMediaReferenceResponse{}}, "3A 00"),
      encoded("ping_response_id_0", q::Response{q::PingResponse{}}, "42 00"),
      encoded("notification_without_state", q::ServerMessage{q::Notification{}}, "12 00"),
      encoded("state_without_uuid_scheduled", q::MediaReferenceState{"", q::SnapshotScheduled{}},
              "22 00"),
      encoded("state_removed", q::MediaReferenceState{"", q::ReferenceRemoved{}}, "2A 00"),
      encoded("state_failed_code_0", q::MediaReferenceState{"", q::SnapshotFailed{}}, "1A 00"),
      encoded("state_ready_empty", q::MediaReferenceState{"", q::SnapshotReady{}}, "12 00"),
      encoded("ready_with_empty_metadata_and_thumbnail",
              q::SnapshotReady{p::MediaInfo{}, q::Thumbnail{}}, "0A 00 12 00"),
      encoded("media_info_default", p::MediaInfo{}, ""),
      encoded("media_info_strings_after_numbers", info,
              "10 02 3A 01 68 50 FF FF FF FF FF FF FF FF FF 01"),
      encoded("rotation_minus_90", rotated, "18 A6 FF FF FF FF FF FF FF FF 01"),
      encoded("width_1920", wide, "20 80 0F"),
      encoded("unknown_alpha_type_kept", unknown_alpha, "60 07"),
      encoded("transformation_default", d::Transformation{}, ""),
      encoded("request_without_transformation", p::Request{"a", "b", std::nullopt},
              "0A 01 61 12 01 62"),
      encoded("request_with_default_transformation", p::Request{"", "", d::Transformation{}},
              "1A 00"),
      encoded("color_arm_without_colours", color_arm, "2A 00"),
      encoded("variable_without_arm", named, "0A 01 6E"),
      encoded("effect_uuid_absent", d::Effect{}, ""),
      encoded("effect_uuid_present_but_empty", uuid_empty, "0A 00"),
      encoded("ping_minus_1", d::Ping{-1}, "08 FF FF FF FF FF FF FF FF FF 01"),
      encoded("negative_zero_left_out_nan_written", d::Color{-0.0f, nan_f, 0.0f, 1.0f},
              "15 00 00 C0 7F 25 00 00 80 3F"),
      encoded("double_negative_zero_and_nan", d::EffectDouble{-0.0, nan_d, 0.0, 0.0},
              "11 00 00 00 00 00 00 F8 7F"),
      encoded("repeated_string_with_empty_element", d::RemoveMediaReferences{{"a", "", "b"}, true},
              "0A 01 61 0A 00 0A 01 62 10 01"),
      encoded("direction_two_bits_and_all_available", d::EffectDirection{3, 0, 0xFFFFFFFFu},
              "08 03 18 FF FF FF FF 0F"),
      encoded("build_date_top_bit",
              d::ProductInformation{"", "", "", "", "", std::numeric_limits<std::int64_t>::min()},
              "30 80 80 80 80 80 80 80 80 80 01"),
      encoded("invalid_utf8_sent_as_replacement", d::AddMediaReference{"", "a\xFF" "b"},
              "12 05 61 EF BF BD 62"),
      encoded("invalid_utf8_in_nested_text",
              q::SnapshotReady{std::nullopt, q::Thumbnail{"\xE2\x82"}}, "12 05 0A 03 EF BF BD"),
      encoded("invalid_utf8_of_same_size_as_replacement",
              q::SnapshotReady{std::nullopt, q::Thumbnail{"\xF0\x9F\x98"}}, "12 05 0A 03 EF BF BD"),
  };
}

// Comparing hex strings makes a mismatch print in readable form.
TEST(EncodeTest, WritesExactBytesAndLength) {
  for (const auto& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.bytes), to_hex(from_hex(c.expected_hex)));
    EXPECT_EQ(c.len, c.bytes.size());
  }
}

// The named entry points must produce the same bytes as the generic encode for their message
// types.
TEST(EncodeTest, EntryPointsMatchGenericEncode) {
  const q::ServerMessage message = response(q::Header{"abc"}, q::Response{q::PingResponse{7}});
  EXPECT_EQ(q::encode_server_message(message), encode(message));
  const p::Request request{"in", "out", d::Transformation{}};
  EXPECT_EQ(p::encode_snapshot_request(request), encode(request));
  const p::ResponseEnvelope reply{p::Error{"nope"}};
  EXPECT_EQ(to_hex(p::encode_snapshot_response(reply)), "12 06 0A 04 6E 6F 70 65");
}

// encode_to appends to what the buffer holds; a long listing records more
// sizes than the encoder keeps in place, and still comes out byte for byte.
TEST(EncodeTest, AppendsToABufferAndEncodesLongListings) {
  // Each element adds six recorded sizes: the element, its uuid, the SnapshotReady arm, the
  // MediaInfo, the Thumbnail and its url. That makes some 1800 in all.
  q::StartResponse listing;
  for (int i = 0; i < 300; ++i) {
    q::MediaReferenceState state;
    state.uuid = std::to_string(i);
    state.state = q::SnapshotReady{p::MediaInfo{}, q::Thumbnail{"thumbnail " + std::to_string(i)}};
    listing.references.push_back(std::move(state));
  }
  const q::ServerMessage message = response(q::Header{"start"}, q::Response{std::move(listing)});
  const Bytes alone = encode(message);
  // The measured length must match the bytes, and the bytes must decode back to an equal message.
  EXPECT_EQ(alone.size(), encoded_len(message));
  EXPECT_EQ(decode<q::ServerMessage>(alone).value(), message);

  // Three bytes already in the buffer check that the buffer form of encode_server_message appends
  // rather than overwrites.
  Bytes buffer = {1, 2, 3};
  q::encode_server_message(message, buffer);
  ASSERT_EQ(buffer.size(), 3 + alone.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(buffer.begin() + 3, buffer.end()), alone);
}

// ---- decoding: merge rules ----

TEST(DecodeTest, EmptyInputGivesDefaults) {
  // Zero bytes are a valid message, and every field takes its default.
  EXPECT_EQ(q::decode_client_message({}).value(), q::ClientMessage{});
  EXPECT_EQ(p::decode_snapshot_response({}).value(), p::ResponseEnvelope{});
  EXPECT_EQ(p::decode_snapshot_request({}).value(), p::Request{});
}

TEST(DecodeTest, MergeRules) {
  // Templated on the type of the expected message, so one helper decodes any message. On a
  // mismatch the debug form of what was decoded is printed.
  auto decoded_as = []<class M>(const char* hex, const M& expected) {
    SCOPED_TRACE(hex);
    auto got = decode<M>(from_hex(hex));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, expected) << debug_string(*got);
  };
  // width 5 comes from the first occurrence of the nested message and height 6 from the second.
  d::Transformation sized;
  sized.width = 5;
  sized.height = 6;
  // Two effects, one from each occurrence, appended in order; only the second one has a name.
  d::Transformation two_effects;
  two_effects.effects.resize(2);
  two_effects.effects[1].name = "b";
  d::EffectVariable double_arm;
  double_arm.type = d::EffectDouble{};
  // Built from two occurrences of the same arm. value 1 comes from the first, and its
  // default_value 2 is overwritten by 3 from the second.
  d::EffectVariable merged_int;
  merged_int.type = d::EffectInt{1, 3, 0, 0};

  // last scalar and string win
  decoded_as("0A 01 61 0A 01 62", d::AddMediaReference{"b", ""});
  // The same varint field arrives twice, and the later value, 2, wins.
  decoded_as("08 01 08 02", d::Ping{2});
  // a nested message that occurs twice holds the merge of both, lists appended
  decoded_as("12 02 20 05 12 02 28 06", d::ApplyTransformation{"", sized});
  decoded_as("12 02 0A 00 12 05 0A 03 1A 01 62",
             d::ApplyTransformation{"", two_effects});
  // another oneof arm replaces; the same arm merges
  decoded_as("1A 02 08 01 3A 00", double_arm);
  decoded_as("1A 04 08 01 10 02 1A 02 10 03", merged_int);
  // an arm that was replaced comes back fresh, not merged with its old value
  d::EffectVariable fresh_int;
  fresh_int.type = d::EffectInt{0, 2, 0, 0};
  decoded_as("1A 02 08 01 3A 00 1A 02 10 02", fresh_int);
  // an empty arm is set, with its optional messages absent
  d::EffectVariable color_arm;
  color_arm.type = d::EffectColor{};
  decoded_as("2A 00", color_arm);
  // repeated strings append, empty elements included
  decoded_as("0A 01 61 0A 00 0A 01 62", d::RemoveMediaReferences{{"a", "", "b"}, false});
  // a bool is true for any non-zero varint
  decoded_as("10 02", d::RemoveMediaReferences{{}, true});
  // 32-bit fields keep the low 32 bits of a longer varint (2^32 + 5)
  decoded_as("08 85 80 80 80 10", d::Ping{5});
  // The uint32 field 3 keeps its low 32 bits in the same way.
  decoded_as("18 85 80 80 80 10", d::EffectDirection{0, 0, 5});
  // enumeration values outside the list survive
  decoded_as("08 03 10 FF FF FF FF FF FF FF FF FF 01", d::EffectDirection{3, -1, 0});
  // 7 has no name among alpha_type's enumerators, yet it decodes and is kept as 7.
  d::Transformation alpha_7;
  alpha_7.alpha_type = 7;
  decoded_as("60 07", alpha_7);
  // 64-bit values with the top bit set
  decoded_as("30 FF FF FF FF FF FF FF FF FF 01",
             d::ProductInformation{"", "", "", "", "", -1});
  // undeclared fields of every wire type, a nested group included, are dropped
  decoded_as("10 01 08 05 19 01 02 03 04 05 06 07 08 22 01 00 2B 08 01 33 34 2C 3D 01 02 03 04",
             d::Ping{5});
  // plaxen: two arms keep the later; a repeated response arm merges its MediaInfo
  decoded_as("0A 00 12 00", p::ResponseEnvelope{p::Error{}});
  // width 4 from the first response arm and codec from the second merge into one MediaInfo.
  p::MediaInfo combined;
  combined.width = 4;
  combined.codec = "h";
  decoded_as("0A 04 0A 02 10 04 0A 05 0A 03 3A 01 68",
             p::ResponseEnvelope{p::Response{combined}});
  // quorvel: two request arms keep the later; the same arm merges
  decoded_as("12 00 4A 02 08 09", q::RequestEnvelope{std::nullopt, d::Ping{9}});
  decoded_as("22 03 0A 01 61 22 03 12 01 62",
             q::RequestEnvelope{std::nullopt, d::AddMediaReference{"a", "b"}});
  decoded_as("0A 02 0A 00", q::ClientMessage{q::RequestEnvelope{q::Header{}, {}}});
}

// -0.0 is left out as a default, so it decodes as +0.0 without its sign. NaN is written and stays
// NaN.
TEST(DecodeTest, NegativeZeroAndNanRoundTrip) {
  const d::Color sent{-0.0f, std::numeric_limits<float>::quiet_NaN(), 0, 0};
  const auto got = decode<d::Color>(encode(sent)).value();
  EXPECT_EQ(got.red, 0.0f);
  EXPECT_FALSE(std::signbit(got.red));
  EXPECT_TRUE(std::isnan(got.green));
}

// A present but empty nested message must come back present, and an absent one must come back
// absent.
TEST(DecodeTest, PresenceSurvivesRoundTrip) {
  d::Effect present;
  present.uuid = d::Uuid{};
  EXPECT_EQ(decode<d::Effect>(encode(present)).value(), present);
  EXPECT_EQ(decode<d::Effect>(encode(d::Effect{})).value(), d::Effect{});
  const p::Request request{"", "", d::Transformation{}};
  EXPECT_TRUE(p::decode_snapshot_request(encode(request)).value().transformation.has_value());
  q::MediaReferenceState color;
  color.state = q::SnapshotReady{p::MediaInfo{}, std::nullopt};
  EXPECT_EQ(decode<q::MediaReferenceState>(encode(color)).value(), color);
}

// ---- decoding: errors ----

using Decoder = std::function<std::expected<void, DecodeError>(std::span<const std::uint8_t>)>;

// Erases the message type, so tables covering different messages can share one Decoder type.
template <class M>
Decoder decoder_of() {
  return [](std::span<const std::uint8_t> bytes) -> std::expected<void, DecodeError> {
    auto got = decode<M>(bytes);
    if (!got) return std::unexpected(got.error());
    return {};
  };
}

// One malformed input, the decoder to run it through, and the error text expected.
struct ErrorCase {
  const char* name;
  Decoder decoder;
  std::string hex;
  std::string text;  // after "failed to decode Protobuf message: "
};

std::vector<ErrorCase> error_cases() {
  const Decoder client = decoder_of<q::ClientMessage>();
  const Decoder request = decoder_of<p::Request>();
  const Decoder reply = decoder_of<p::ResponseEnvelope>();
  const std::string utf8 = "invalid string value: data is not UTF-8 encoded";
  // Paths list the innermost message first and go outward. An error in the top level's own keys,
  // or in a field skipped at the top level, carries no path.
  return {
      {"key_truncated", client, "80", "invalid varint"},
      {"length_missing", client, "0A", "ClientMessage.payload: invalid varint"},
      {"tenth_byte_above_1", client, "FF FF FF FF FF FF FF FF FF 02", "invalid varint"},
      {"eleven_bytes", client, "FF FF FF FF FF FF FF FF FF FF 01", "invalid varint"},
      {"key_above_u32", client, "80 80 80 80 10", "invalid key value: 4294967296"},
      {"wire_type_6", client, "0E", "invalid wire type value: 6"},
      {"wire_type_7", client, "0F", "invalid wire type value: 7"},
      {"tag_0", client, "00", "invalid tag value: 0"},
      {"tag_0_length_delimited", client, "02 00", "invalid tag value: 0"},
      {"message_as_varint", client, "08 01",
       "ClientMessage.payload: invalid wire type: Varint (expected LengthDelimited)"},
      {"message_as_end_group", client, "0C",
       "ClientMessage.payload: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"string_as_varint", client, "0A 04 22 02 10 01",
       "AddMediaReference.url: RequestEnvelope.request: ClientMessage.payload: "
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"oneof_arm_as_varint", client, "0A 02 48 01",
       "RequestEnvelope.request: ClientMessage.payload: "
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"float_as_varint", request, "1A 02 10 00",
       "Transformation.position: Request.transformation: "
       "invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"int_as_fixed32_deep", request, "1A 08 0A 06 3A 04 1A 02 0D 00",
       "EffectInt.value: EffectVariable.type: Effect.variables: Transformation.effects: "
       "Request.transformation: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"nested_length_beyond_input", client, "0A 05 0A 00", "ClientMessage.payload: buffer underflow"},
      {"string_length_beyond_input", client, "0A 04 0A 02 0A 05",
       "Header.id: RequestEnvelope.header: ClientMessage.payload: buffer underflow"},
      {"float_beyond_input", request, "1A 02 15 00",
       "Transformation.position: Request.transformation: buffer underflow"},
      {"double_beyond_input", decoder_of<d::EffectDouble>(), "09 00 00 00",
       "EffectDouble.value: buffer underflow"},
      {"field_overruns_nested_length", request, "1A 02 15 00 00 00 00",
       "Request.transformation: delimited length exceeded"},
      {"skipped_field_overruns_nested_length", client, "0A 02 7A 02 00 00",
       "ClientMessage.payload: delimited length exceeded"},
      {"url_not_utf8", client, "0A 05 22 03 12 01 FF",
       "AddMediaReference.url: RequestEnvelope.request: ClientMessage.payload: " + utf8},
      {"list_element_not_utf8", client, "0A 05 3A 03 0A 01 FF",
       "RemoveMediaReferences.uuid: RequestEnvelope.request: ClientMessage.payload: " + utf8},
      {"codec_not_utf8", reply, "0A 05 0A 03 3A 01 C0",
       "MediaInfo.codec: Response.metadata: ResponseEnvelope.result: " + utf8},
      {"error_message_not_utf8", reply, "12 03 0A 01 ED", "Error.message: ResponseEnvelope.result: " + utf8},
      {"end_group_outside_group", client, "14", "unexpected end group tag"},
      {"end_group_of_other_field", client, "13 1C", "unexpected end group tag"},
      {"group_without_end", client, "13", "invalid varint"},
      {"skipped_length_beyond_input", client, "12 05 00", "buffer underflow"},
      {"skipped_fixed64_beyond_input", client, "11 00", "buffer underflow"},
      {"skipped_fixed32_beyond_input", client, "15 00 00 00", "buffer underflow"},
      {"skip_error_inside_nested_names_holder", client, "0A 02 52 05",
       "ClientMessage.payload: buffer underflow"},
  };
}

// Every error text has the same fixed prefix before the path.
TEST(DecodeErrorTest, TextsAndPaths) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes input = from_hex(c.hex);
    const auto got = c.decoder(input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "failed to decode Protobuf message: " + c.text);
  }
}

// Every declared field of every message, by number, path name and wire type:
// sending it with another wire type must fail naming exactly that message and
// field (the oneof's name for an arm).
struct FieldTable {
  // The message name as the error path shows it. quorvel and plaxen both have a ResponseEnvelope,
  // a Response and an Error, so the names repeat.
  std::string_view message;
  Decoder decoder;
  std::string_view fields;  // "number name kind, ..." with kind V, I (32-bit), D (64-bit), L
};

// Each oneof arm is listed under the oneof's name, such as type for EffectVariable's numbers 3 to
// 7, because dispatch reports the oneof's name.
std::vector<FieldTable> field_tables() {
  return {
      {"Uuid", decoder_of<d::Uuid>(), "1 string L"},
      {"Color", decoder_of<d::Color>(), "1 red I, 2 green I, 3 blue I, 4 alpha I"},
      {"ProductInformation", decoder_of<d::ProductInformation>(),
       "1 product_name L, 2 major_version L, 3 minor_version L, 4 patch_version L, "
       "5 build_number L, 6 build_date V"},
      {"ChangeShowDirectory", decoder_of<d::ChangeShowDirectory>(), "1 path L"},
      {"AddMediaReference", decoder_of<d::AddMediaReference>(), "1 uuid L, 2 url L"},
      {"DuplicateMediaReference", decoder_of<d::DuplicateMediaReference>(),
       "1 source_uuid L, 2 dest_uuid L"},
      {"ApplyTransformation", decoder_of<d::ApplyTransformation>(), "1 uuid L, 2 transformation L"},
      {"RemoveMediaReferences", decoder_of<d::RemoveMediaReferences>(), "1 uuid L, 2 purge_asset V"},
      {"TriggerMediaReference", decoder_of<d::TriggerMediaReference>(), "1 uuid L"},
      {"Ping", decoder_of<d::Ping>(), "1 id V"},
      {"Transformation", decoder_of<d::Transformation>(),
       "1 effects L, 2 position I, 3 rotation V, 4 width V, 5 height V, 6 insets_top I, "
       "7 insets_left I, 8 insets_right I, 9 insets_bottom I, 10 flip_horizontally V, "
       "11 flip_vertically V, 12 alpha_type V, 13 use_default_native_rotation V"},
      {"Effect", decoder_of<d::Effect>(),
       "1 uuid L, 2 enabled V, 3 name L, 4 render_id L, 5 behavior_description L, 6 category L, "
       "7 variables L"},
      {"EffectVariable", decoder_of<d::EffectVariable>(),
       "1 name L, 2 description L, 3 type L, 4 type L, 5 type L, 6 type L, 7 type L"},
      {"EffectInt", decoder_of<d::EffectInt>(), "1 value V, 2 default_value V, 3 min V, 4 max V"},
      {"EffectFloat", decoder_of<d::EffectFloat>(), "1 value I, 2 default_value I, 3 min I, 4 max I"},
      {"EffectDouble", decoder_of<d::EffectDouble>(), "1 value D, 2 default_value D, 3 min D, 4 max D"},
      {"EffectColor", decoder_of<d::EffectColor>(), "1 color L, 2 default_color L"},
      {"EffectDirection", decoder_of<d::EffectDirection>(),
       "1 direction V, 2 default_direction V, 3 available_directions V"},
      {"ClientMessage", decoder_of<q::ClientMessage>(), "1 payload L"},
      {"RequestEnvelope", decoder_of<q::RequestEnvelope>(),
       "1 header L, 2 request L, 3 request L, 4 request L, 5 request L, 6 request L, "
       "7 request L, 8 request L, 9 request L"},
      {"Header", decoder_of<q::Header>(), "1 id L"},
      {"Start", decoder_of<q::Start>(), "1 product_info L, 2 show_directory L"},
      {"ServerMessage", decoder_of<q::ServerMessage>(), "1 payload L, 2 payload L"},
      {"ResponseEnvelope", decoder_of<q::ResponseEnvelope>(), "1 header L, 2 result L, 3 result L"},
      {"Error", decoder_of<q::Error>(), "1 code V, 2 message L"},
      {"Response", decoder_of<q::Response>(),
       "1 response L, 2 response L, 3 response L, 4 response L, 5 response L, 6 response L, "
       "7 response L, 8 response L"},
      {"StartResponse", decoder_of<q::StartResponse>(), "1 references L"},
      {"ChangeShowDirectoryResponse", decoder_of<q::ChangeShowDirectoryResponse>(), "1 references L"},
      {"PingResponse", decoder_of<q::PingResponse>(), "1 id V"},
      {"Notification", decoder_of<q::Notification>(), "1 state L"},
      {"MediaReferenceState", decoder_of<q::MediaReferenceState>(),
       "1 uuid L, 2 state L, 3 state L, 4 state L, 5 state L"},
      {"SnapshotReady", decoder_of<q::SnapshotReady>(), "1 metadata L, 2 thumbnail L"},
      {"Thumbnail", decoder_of<q::Thumbnail>(), "1 url L"},
      {"SnapshotFailed", decoder_of<q::SnapshotFailed>(), "1 code V"},
      {"SnapshotScheduled", decoder_of<q::SnapshotScheduled>(), ""},
      {"ReferenceRemoved", decoder_of<q::ReferenceRemoved>(), ""},
      {"AddMediaReferenceResponse", decoder_of<q::AddMediaReferenceResponse>(), ""},
      {"DuplicateMediaReferenceResponse", decoder_of<q::DuplicateMediaReferenceResponse>(), ""},
      {"ApplyTransformationResponse", decoder_of<q::ApplyTransformationResponse>(), ""},
      {"RemoveMediaReferencesResponse", decoder_of<q::RemoveMediaReferencesResponse>(), ""},
      {"TriggerMediaReferenceResponse", decoder_of<q::TriggerMediaReferenceResponse>(), ""},
      {"Request", decoder_of<p::Request>(), "1 input L, 2 output L, 3 transformation L"},
      {"ResponseEnvelope", decoder_of<p::ResponseEnvelope>(), "1 result L, 2 result L"},
      {"Response", decoder_of<p::Response>(), "1 metadata L"},
      {"Error", decoder_of<p::Error>(), "1 message L"},
      {"MediaInfo", decoder_of<p::MediaInfo>(),
       "1 url L, 2 width V, 3 height V, 4 fps I, 5 duration I, 6 num_audio_channels V, 7 codec L, "
       "8 artist L, 9 title L, 10 rotation V, 11 content_type V, 12 has_alpha_channel V, "
       "13 supports_hw_decode V"},
  };
}

// Parses each table entry, sends that field with the wrong wire type, and checks that the error
// names exactly that message and field.
TEST(DecodeErrorTest, EveryFieldNamesItselfOnWrongWireType) {
  for (const auto& table : field_tables()) {
    std::istringstream fields{std::string(table.fields)};
    std::string entry;
    std::uint32_t expected_number = 1;
    while (std::getline(fields, entry, ',')) {
      std::istringstream parts(entry);
      std::uint32_t number = 0;
      std::string name;
      char kind = 0;
      parts >> number >> name >> kind;
      SCOPED_TRACE(fmt::format("{}.{}", table.message, name));
      EXPECT_EQ(number, expected_number++);  // the tables list every field in order
      const WireType expected = kind == 'V'   ? WireType::Varint
                                : kind == 'I' ? WireType::ThirtyTwoBit
                                : kind == 'D' ? WireType::SixtyFourBit
                                              : WireType::LengthDelimited;
      // A length-delimited field gets a varint, any other field an empty
      // length-delimited value.
      const WireType sent =
          expected == WireType::LengthDelimited ? WireType::Varint : WireType::LengthDelimited;
      // A key byte followed by a zero byte, read as a varint of 0 or a length of 0. One key byte
      // is enough while number << 3 stays below 128; the largest key here, field 13 as
      // length-delimited, is 106.
      const Bytes input{static_cast<std::uint8_t>(number << 3 | static_cast<std::uint32_t>(sent)), 0};
      const auto got = table.decoder(input);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(),
                fmt::format("failed to decode Protobuf message: {}.{}: invalid wire type: {} "
                            "(expected {})",
                            table.message, name, wire_type_name(sent), wire_type_name(expected)));
    }
    // The next number is not declared: any value of it is skipped.
    const Bytes undeclared{static_cast<std::uint8_t>(expected_number << 3), 1};
    // Field 14 in MediaInfo, for example, gives a key of 14 << 3 = 112, followed by a varint of 1.
    // For a message with no fields the undeclared number is field 1.
    EXPECT_TRUE(table.decoder(undeclared).has_value()) << table.message;
  }
}

TEST(DecodeErrorTest, DebugForm) {
  const auto got = q::decode_client_message(from_hex("0A 05 22 03 12 01 FF"));
  ASSERT_FALSE(got.has_value());
  // Three path entries, innermost first, matching the url_not_utf8 error case.
  EXPECT_EQ(got.error().path.size(), 3u);
  EXPECT_EQ(got.error().debug_string(),
            "DecodeError { description: \"invalid string value: data is not UTF-8 encoded\", "
            "stack: [(\"AddMediaReference\", \"url\"), (\"RequestEnvelope\", \"request\"), "
            "(\"ClientMessage\", \"payload\")] }");
}

// ---- nesting budget ----

Bytes repeat(std::string_view hex, int times) {
  Bytes out;
  const Bytes one = from_hex(hex);
  // Appends the bytes of the hex pattern times times; zero times gives an empty buffer.
  for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// 13 is field 2 with start group (2 << 3 | 3) and 14 is its end group (2 << 3 | 4). ClientMessage
// declares only field 1, so every group is skipped, and each level of skipping spends one unit of
// budget.
TEST(RecursionTest, SkippedGroupsCountAgainstTheBudget) {
  struct Case {
    const char* name;
    Bytes input;
    const char* error;  // nullptr: decodes
  };
  // 100 nested groups fit the budget and 101 do not. A varint inside the 100th group also fails,
  // while one inside the 99th decodes.
  const Case cases[] = {
      {"100_levels", concat({repeat("13", 100), repeat("14", 100)}), nullptr},
      {"101_levels", concat({repeat("13", 101), repeat("14", 101)}), "recursion limit reached"},
      {"field_inside_100th", concat({repeat("13", 100), from_hex("08 01"), repeat("14", 100)}),
       "recursion limit reached"},
      {"field_inside_99th", concat({repeat("13", 99), from_hex("08 01"), repeat("14", 99)}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = q::decode_client_message(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, q::ClientMessage{});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().description, c.error);
      // The limit is reached while skipping, not while reading a declared field, so no path is
      // added.
      EXPECT_TRUE(got.error().path.empty());
    }
  }
}

// The system's schemas nest at most seven levels, so a self-nesting message
// shows the message budget.
struct Node {
  // A list of its own type, so the only limit on nesting depth is the budget.
  std::vector<Node> child;
  friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace

// An explicit specialisation must sit in the namespace of Schema, zq::wire, so this one is
// declared outside the anonymous namespace.
template <>
struct Schema<Node> {
  static constexpr std::string_view name = "Node";
  // One repeated field of Node elements; each child is a nested message under key 0A.
  static constexpr auto fields = std::tuple{Field{1, "child", &Node::child}};
};

namespace {

// Builds from the inside out, with each pass wrapping the previous body as field 1 with its
// length. One level gives 0A 00; two levels give 0A 02 0A 00.
Bytes nested_nodes(int levels) {
  Bytes body;
  for (int i = 0; i < levels; ++i) {
    Bytes outer{0x0A};
    std::uint64_t size = body.size();
    do {
      // A varint length: low seven bits, with the high bit set while more bytes follow, and the
      // cast drops the higher bits. A length of 200 becomes C8 01.
      outer.push_back(static_cast<std::uint8_t>(size >= 0x80 ? (size | 0x80) : size));
      size >>= 7;
    } while (size != 0);
    outer.insert(outer.end(), body.begin(), body.end());
    body = std::move(outer);
  }
  return body;
}

TEST(RecursionTest, MessagesNestAtMost100LevelsBelowTheTop) {
  // The top message spends no budget, so 100 levels of child below it decode and re-encode to the
  // same bytes.
  const auto ok = decode<Node>(nested_nodes(100));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(encode(*ok), nested_nodes(100));

  const auto too_deep = decode<Node>(nested_nodes(101));
  ASSERT_FALSE(too_deep.has_value());
  // The 101st child fails for lack of budget.
  EXPECT_EQ(too_deep.error().description, "recursion limit reached");
  EXPECT_EQ(too_deep.error().path.size(), 101u);  // levels 0 to 100 each name their child
  EXPECT_EQ(too_deep.error().path.front(), (PathElement{"Node", "child"}));
}

// ---- debug forms ----

TEST(DebugTest, RequestForm) {
  EXPECT_EQ(p::debug_string(p::Request{"C:\\in \"a\".mp4", "out\n\x01", std::nullopt}),
            R"(Request { input: "C:\\in \"a\".mp4", output: "out\n\u{1}", transformation: None })");

  // Default fields are still printed. alpha_type 7 has no enumerator name, so it prints as a
  // number.
  d::Transformation t;
  t.rotation = -90;
  t.position = 1.5f;
  t.alpha_type = 7;
  t.effects.emplace_back();
  t.effects[0].uuid = d::Uuid{};
  t.effects[0].variables.emplace_back();
  t.effects[0].variables[0].type = d::EffectColor{};
  EXPECT_EQ(
      p::debug_string(p::Request{"i", "o", t}),
      "Request { input: \"i\", output: \"o\", transformation: Some(Transformation { effects: "
      "[Effect { uuid: Some(Uuid { string: \"\" }), enabled: false, name: \"\", render_id: \"\", "
      "behavior_description: \"\", category: \"\", variables: [EffectVariable { name: \"\", "
      "description: \"\", type: Some(Color(EffectColor { color: None, default_color: None })) }] "
      "}], position: 1.5, rotation: -90, width: 0, height: 0, insets_top: 0.0, insets_left: 0.0, "
      "insets_right: 0.0, insets_bottom: 0.0, flip_horizontally: false, flip_vertically: false, "
      "alpha_type: 7, use_default_native_rotation: false }) }");
}

// Valid UTF-8 passes through unchanged. The C1 control U+0085 is escaped while U+00A0 is not, and
// ill-formed bytes print as \xNN escapes.
TEST(DebugTest, TextEscapes) {
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "\"plain \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\n\r\t\0\x01\x7F", 6), R"("\n\r\t\0\u{1}\u{7f}")"},
      {"c1 \xC2\x85 nbsp \xC2\xA0", "\"c1 \\u{85} nbsp \xC2\xA0\""},
      // ill-formed UTF-8 never reaches a log line raw
      {"a\xFF" "b", R"("a\xFFb")"},
      {"\xE2\x82", R"("\xE2\x82")"},
      {"\xC0\xAF\xED\xA0\x80", R"("\xC0\xAF\xED\xA0\x80")"},
  };
  for (const auto& c : cases) {
    std::string out;
    debug_text(out, c.text);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DebugTest, EnumeratorsNumbersAndFloats) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // alpha_type 1 prints by its name; only the tail of the form is compared.
  d::Transformation straight;
  straight.alpha_type = 1;
  // default_direction 16 prints its enumerator name, while direction and available_directions
  // print as plain numbers.
  const Case cases[] = {
      {debug_string(d::EffectDirection{3, 16, 7}),
       "EffectDirection { direction: 3, default_direction: Center, available_directions: 7 }"},
      {debug_string(d::EffectFloat{std::numeric_limits<float>::quiet_NaN(), 1e20f, -0.0f,
                                   std::numeric_limits<float>::infinity()}),
       "EffectFloat { value: NaN, default_value: 1e20, min: -0.0, max: inf }"},
      {debug_string(d::EffectDouble{0.1, 1e-7, 2, 0}),
       "EffectDouble { value: 0.1, default_value: 1e-7, min: 2.0, max: 0.0 }"},
      {debug_string(q::SnapshotScheduled{}), "SnapshotScheduled"},
      {debug_string(q::MediaReferenceState{"u", q::SnapshotFailed{-2}}),
       "MediaReferenceState { uuid: \"u\", state: Some(Failed(SnapshotFailed { code: -2 })) }"},
      {debug_string(d::RemoveMediaReferences{{"a", ""}, true}),
       "RemoveMediaReferences { uuid: [\"a\", \"\"], purge_asset: true }"},
      {debug_string(straight).substr(debug_string(straight).find("alpha_type")),
       "alpha_type: Straight, use_default_native_rotation: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  const struct {
    // Each row calls a name lookup directly; an empty expected name means no enumerator has that
    // value, such as 3 or 512 for direction.
    std::string_view (*name_of)(std::int32_t) noexcept;
    std::int32_t value;
    std::string_view name;  // empty: outside the enumeration
  } enumerators[] = {
      {d::alpha_type_name, 0, "Unknown"},
      {d::alpha_type_name, 1, "Straight"},
      {d::alpha_type_name, 2, "Premultiplied"},
      {d::alpha_type_name, 3, ""},
      {d::alpha_type_name, -1, ""},
      {d::direction_name, 0, "None"},
      {d::direction_name, 1, "TopLeft"},
      {d::direction_name, 2, "Top"},
      {d::direction_name, 4, "TopRight"},
      {d::direction_name, 8, "Left"},
      {d::direction_name, 16, "Center"},
      {d::direction_name, 32, "Right"},
      {d::direction_name, 64, "BottomLeft"},
      {d::direction_name, 128, "Bottom"},
      {d::direction_name, 256, "BottomRight"},
      {d::direction_name, 3, ""},
      {d::direction_name, 512, ""},
  };
  for (const auto& e : enumerators) EXPECT_EQ(e.name_of(e.value), e.name) << e.value;
}

}  // namespace
}  // namespace zq::wire
