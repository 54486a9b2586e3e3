// Field tables of every message of zq.data, quorvel and plaxen, in field
// number order, read by the codec engine (codec.h). The names here are the
// ones decode-error paths and debug forms show.
#pragma once

#include <array>
#include <tuple>

#include "proto/codec.h"
#include "proto/plaxen.h"
#include "proto/quorvel.h"
#include "proto/zq_data.h"

namespace zq::wire {

// Names shown for Transformation's alpha_type field. debug_enum needs an exact match and otherwise
// prints the decimal value, so 2 prints Premultiplied and 3 prints 3. The array size must count
// the entries, because more initializers than the declared size do not compile.
inline constexpr std::array<EnumName, 3> kAlphaTypeNames{{
    {0, "Unknown"},
    {1, "Straight"},
    {2, "Premultiplied"},
}};

// After None every value is a single power of two, one bit per position. debug_enum compares whole
// values, not bits, so a combined value such as 3 (TopLeft plus Top) has no entry and prints as 3,
// while 16 prints Center.
inline constexpr std::array<EnumName, 10> kDirectionNames{{
    {0, "None"},
    {1, "TopLeft"},
    {2, "Top"},
    {4, "TopRight"},
    {8, "Left"},
    {16, "Center"},
    {32, "Right"},
    {64, "BottomLeft"},
    {128, "Bottom"},
    {256, "BottomRight"},
}};

// ---- zq.data ----

template <>
struct Schema<zq::data::Uuid> {
  using M = zq::data::Uuid;
  // This is the message part of every decode-error path step and of the debug form.
  // DecodeError::to_string writes each step as this name, a dot and the field name, as in
  // Uuid.string.
  static constexpr std::string_view name = "Uuid";
  // Each Field pairs a wire field number with the name shown for it and the member it maps to.
  // Changing a number changes what travels on the wire. Renaming changes only what errors and
  // debug forms show.
  static constexpr auto fields = std::tuple{Field{1, "string", &M::string}};
};

template <>
struct Schema<zq::data::Color> {
  using M = zq::data::Color;
  static constexpr std::string_view name = "Color";
  // Numbers 1 to 4 follow the member order red, green, blue, alpha.
  static constexpr auto fields = std::tuple{
      Field{1, "red", &M::red},
      Field{2, "green", &M::green},
      Field{3, "blue", &M::blue},
      Field{4, "alpha", &M::alpha},
  };
};

template <>
struct Schema<zq::data::ProductInformation> {
  using M = zq::data::ProductInformation;
  static constexpr std::string_view name = "ProductInformation";
  // The product name is field 1. The three version parts, the build number and the build date
  // follow as fields 2 to 6.
  static constexpr auto fields = std::tuple{
      Field{1, "product_name", &M::product_name},
      Field{2, "major_version", &M::major_version},
      Field{3, "minor_version", &M::minor_version},
      Field{4, "patch_version", &M::patch_version},
      Field{5, "build_number", &M::build_number},
      Field{6, "build_date", &M::build_date},
  };
};

template <>
struct Schema<zq::data::ChangeShowDirectory> {
  using M = zq::data::ChangeShowDirectory;
  static constexpr std::string_view name = "ChangeShowDirectory";
  // A single text field at 1. The path is decoded like any other string, so ill-formed UTF-8 in it
  // fails the decode rather than being repaired.
  static constexpr auto fields = std::tuple{Field{1, "path", &M::path}};
};

template <>
struct Schema<zq::data::AddMediaReference> {
  using M = zq::data::AddMediaReference;
  static constexpr std::string_view name = "AddMediaReference";
  // Like the other reference requests, the reference's uuid comes first at field 1.
  static constexpr auto fields = std::tuple{
      Field{1, "uuid", &M::uuid},
      Field{2, "url", &M::url},
  };
};

template <>
struct Schema<zq::data::DuplicateMediaReference> {
  using M = zq::data::DuplicateMediaReference;
  static constexpr std::string_view name = "DuplicateMediaReference";
  static constexpr auto fields = std::tuple{
      Field{1, "source_uuid", &M::source_uuid},
      Field{2, "dest_uuid", &M::dest_uuid},
  };
};

template <>
struct Schema<zq::data::ApplyTransformation> {
  using M = zq::data::ApplyTransformation;
  static constexpr std::string_view name = "ApplyTransformation";
  static constexpr auto fields = std::tuple{
      Field{1, "uuid", &M::uuid},
      Field{2, "transformation", &M::transformation},
  };
};

template <>
struct Schema<zq::data::RemoveMediaReferences> {
  using M = zq::data::RemoveMediaReferences;
  static constexpr std::string_view name = "RemoveMediaReferences";
  // The flag at field 2 sits beside the uuid at 1. Both go through the same Field mapping as every
  // other scalar.
  static constexpr auto fields = std::tuple{
      Field{1, "uuid", &M::uuid},
      Field{2, "purge_asset", &M::purge_asset},
  };
};

template <>
struct Schema<zq::data::TriggerMediaReference> {
  using M = zq::data::TriggerMediaReference;
  static constexpr std::string_view name = "TriggerMediaReference";
  static constexpr auto fields = std::tuple{Field{1, "uuid", &M::uuid}};
};

template <>
struct Schema<zq::data::Ping> {
  using M = zq::data::Ping;
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{Field{1, "id", &M::id}};
};

template <>
struct Schema<zq::data::Transformation> {
  using M = zq::data::Transformation;
  static constexpr std::string_view name = "Transformation";
  // Of the thirteen fields, only alpha_type at 12 has a name table, so only it shows a name in the
  // debug form. The other twelve show plain values.
  static constexpr auto fields = std::tuple{
      Field{1, "effects", &M::effects},
      Field{2, "position", &M::position},
      Field{3, "rotation", &M::rotation},
      Field{4, "width", &M::width},
      Field{5, "height", &M::height},
      Field{6, "insets_top", &M::insets_top},
      Field{7, "insets_left", &M::insets_left},
      Field{8, "insets_right", &M::insets_right},
      Field{9, "insets_bottom", &M::insets_bottom},
      Field{10, "flip_horizontally", &M::flip_horizontally},
      Field{11, "flip_vertically", &M::flip_vertically},
      Field{12, "alpha_type", &M::alpha_type, std::span<const EnumName>(kAlphaTypeNames)},
      Field{13, "use_default_native_rotation", &M::use_default_native_rotation},
  };
};

template <>
struct Schema<zq::data::Effect> {
  using M = zq::data::Effect;
  static constexpr std::string_view name = "Effect";
  // Seven plain fields numbered 1 to 7. None of them has an enum name table.
  static constexpr auto fields = std::tuple{
      Field{1, "uuid", &M::uuid},
      Field{2, "enabled", &M::enabled},
      Field{3, "name", &M::name},
      Field{4, "render_id", &M::render_id},
      Field{5, "behavior_description", &M::behavior_description},
      Field{6, "category", &M::category},
      Field{7, "variables", &M::variables},
  };
};

template <>
struct Schema<zq::data::EffectVariable> {
  using M = zq::data::EffectVariable;
  static constexpr std::string_view name = "EffectVariable";
  // The plain fields name and description take 1 and 2. The Oneof lists each alternative's field
  // number with the name shown for it: Int 3, Float 4, Color 5, Direction 6, Double 7. Double
  // therefore comes after Direction, not next to Float.
  static constexpr auto fields = std::tuple{
      Field{1, "name", &M::name},
      Field{2, "description", &M::description},
      Oneof{"type", &M::type,
            {{{3, "Int"}, {4, "Float"}, {5, "Color"}, {6, "Direction"}, {7, "Double"}}}},
  };
};

// EffectInt, EffectFloat and EffectDouble differ only in their value type.
template <class M>
struct NumericEffectSchema {
  // The member pointers are formed inside M. Any M used here therefore needs value, default_value,
  // min and max members, and each specialization below adds only its name.
  static constexpr auto fields = std::tuple{
      Field{1, "value", &M::value},
      Field{2, "default_value", &M::default_value},
      Field{3, "min", &M::min},
      Field{4, "max", &M::max},
  };
};

template <>
struct Schema<zq::data::EffectInt> : NumericEffectSchema<zq::data::EffectInt> {
  // The numeric schemas share their field numbers and names, so only this name tells an EffectInt
  // path step from an EffectFloat or EffectDouble one.
  static constexpr std::string_view name = "EffectInt";
};

template <>
struct Schema<zq::data::EffectFloat> : NumericEffectSchema<zq::data::EffectFloat> {
  static constexpr std::string_view name = "EffectFloat";
};

template <>
struct Schema<zq::data::EffectDouble> : NumericEffectSchema<zq::data::EffectDouble> {
  static constexpr std::string_view name = "EffectDouble";
};

template <>
struct Schema<zq::data::EffectColor> {
  using M = zq::data::EffectColor;
  static constexpr std::string_view name = "EffectColor";
  static constexpr auto fields = std::tuple{
      Field{1, "color", &M::color},
      Field{2, "default_color", &M::default_color},
  };
};

template <>
struct Schema<zq::data::EffectDirection> {
  using M = zq::data::EffectDirection;
  static constexpr std::string_view name = "EffectDirection";
  // direction and default_direction both show names from kDirectionNames. available_directions at
  // 3 has no table, so its debug form shows no names, even for a single-bit value.
  static constexpr auto fields = std::tuple{
      Field{1, "direction", &M::direction, std::span<const EnumName>(kDirectionNames)},
      Field{2, "default_direction", &M::default_direction,
            std::span<const EnumName>(kDirectionNames)},
      Field{3, "available_directions", &M::available_directions},
  };
};

// ---- plaxen ----

template <>
struct Schema<plaxen::proto::MediaInfo> {
  using M = plaxen::proto::MediaInfo;
  static constexpr std::string_view name = "MediaInfo";
  // Thirteen fields, numbered 1 to 13 in member order. None has a name table, so rotation and
  // content_type show as plain values.
  static constexpr auto fields = std::tuple{
      Field{1, "url", &M::url},
      Field{2, "width", &M::width},
      Field{3, "height", &M::height},
      Field{4, "fps", &M::fps},
      Field{5, "duration", &M::duration},
      Field{6, "num_audio_channels", &M::num_audio_channels},
      Field{7, "codec", &M::codec},
      Field{8, "artist", &M::artist},
      Field{9, "title", &M::title},
      Field{10, "rotation", &M::rotation},
      Field{11, "content_type", &M::content_type},
      Field{12, "has_alpha_channel", &M::has_alpha_channel},
      Field{13, "supports_hw_decode", &M::supports_hw_decode},
  };
};

template <>
struct Schema<plaxen::proto::Request> {
  using M = plaxen::proto::Request;
  static constexpr std::string_view name = "Request";
  // This is the type that decode_snapshot_request produces in the request fuzz target. Its
  // transformation field is a message of its own rather than a scalar.
  static constexpr auto fields = std::tuple{
      Field{1, "input", &M::input},
      Field{2, "output", &M::output},
      Field{3, "transformation", &M::transformation},
  };
};

template <>
struct Schema<plaxen::proto::Response> {
  using M = plaxen::proto::Response;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{Field{1, "metadata", &M::metadata}};
};

template <>
struct Schema<plaxen::proto::Error> {
  using M = plaxen::proto::Error;
  static constexpr std::string_view name = "Error";
  // Only a message at field 1. quorvel's Error below puts a code at 1 and moves the message to 2.
  static constexpr auto fields = std::tuple{Field{1, "message", &M::message}};
};

template <>
struct Schema<plaxen::proto::ResponseEnvelope> {
  using M = plaxen::proto::ResponseEnvelope;
  static constexpr std::string_view name = "ResponseEnvelope";
  // The result Oneof is the whole message here: Response at 1 or Error at 2, with no header.
  // quorvel's ResponseEnvelope puts its header at 1 and moves these two to 2 and 3.
  static constexpr auto fields =
      std::tuple{Oneof{"result", &M::result, {{{1, "Response"}, {2, "Error"}}}}};
};

// ---- quorvel ----

template <>
struct Schema<quorvel::proto::Header> {
  using M = quorvel::proto::Header;
  static constexpr std::string_view name = "Header";
  // Both quorvel envelopes carry this header at field 1. That lets a response be matched to its
  // request by id.
  static constexpr auto fields = std::tuple{Field{1, "id", &M::id}};
};

template <>
struct Schema<quorvel::proto::Start> {
  using M = quorvel::proto::Start;
  static constexpr std::string_view name = "Start";
  static constexpr auto fields = std::tuple{
      Field{1, "product_info", &M::product_info},
      Field{2, "show_directory", &M::show_directory},
  };
};

template <>
struct Schema<quorvel::proto::RequestEnvelope> {
  using M = quorvel::proto::RequestEnvelope;
  static constexpr std::string_view name = "RequestEnvelope";
  // The header is field 1. Each request kind then takes one Oneof number from 2 (Start) to 9
  // (Ping), and the shown names drop the message prefixes.
  static constexpr auto fields = std::tuple{
      Field{1, "header", &M::header},
      Oneof{"request", &M::request,
            {{{2, "Start"},
              {3, "ChangeShowDirectory"},
              {4, "AddMediaReference"},
              {5, "DuplicateMediaReference"},
              {6, "ApplyTransformation"},
              {7, "RemoveMediaReferences"},
              {8, "TriggerMediaReference"},
              {9, "Ping"}}}},
  };
};

template <>
struct Schema<quorvel::proto::ClientMessage> {
  using M = quorvel::proto::ClientMessage;
  static constexpr std::string_view name = "ClientMessage";
  // A plain field, not a Oneof, unlike ServerMessage's payload at the end.
  static constexpr auto fields = std::tuple{Field{1, "payload", &M::payload}};
};

template <>
struct Schema<quorvel::proto::Thumbnail> {
  using M = quorvel::proto::Thumbnail;
  static constexpr std::string_view name = "Thumbnail";
  static constexpr auto fields = std::tuple{Field{1, "url", &M::url}};
};

template <>
struct Schema<quorvel::proto::SnapshotReady> {
  using M = quorvel::proto::SnapshotReady;
  static constexpr std::string_view name = "SnapshotReady";
  // The metadata is field 1 and the thumbnail is field 2.
  static constexpr auto fields = std::tuple{
      Field{1, "metadata", &M::metadata},
      Field{2, "thumbnail", &M::thumbnail},
  };
};

template <>
struct Schema<quorvel::proto::SnapshotFailed> {
  using M = quorvel::proto::SnapshotFailed;
  static constexpr std::string_view name = "SnapshotFailed";
  static constexpr auto fields = std::tuple{Field{1, "code", &M::code}};
};

// Messages without fields.
struct EmptySchema {
  // The tuple is empty, so no field number maps to a member of a message that uses this base.
  static constexpr std::tuple<> fields{};
};

template <>
struct Schema<quorvel::proto::SnapshotScheduled> : EmptySchema {
  // The empty-schema messages below differ only in this name, so it is all that tells them apart
  // in a path or debug form.
  static constexpr std::string_view name = "SnapshotScheduled";
};

template <>
struct Schema<quorvel::proto::ReferenceRemoved> : EmptySchema {
  static constexpr std::string_view name = "ReferenceRemoved";
};

template <>
struct Schema<quorvel::proto::AddMediaReferenceResponse> : EmptySchema {
  static constexpr std::string_view name = "AddMediaReferenceResponse";
};

template <>
struct Schema<quorvel::proto::DuplicateMediaReferenceResponse> : EmptySchema {
  static constexpr std::string_view name = "DuplicateMediaReferenceResponse";
};

template <>
struct Schema<quorvel::proto::ApplyTransformationResponse> : EmptySchema {
  static constexpr std::string_view name = "ApplyTransformationResponse";
};

template <>
struct Schema<quorvel::proto::RemoveMediaReferencesResponse> : EmptySchema {
  static constexpr std::string_view name = "RemoveMediaReferencesResponse";
};

template <>
struct Schema<quorvel::proto::TriggerMediaReferenceResponse> : EmptySchema {
  static constexpr std::string_view name = "TriggerMediaReferenceResponse";
};

template <>
struct Schema<quorvel::proto::MediaReferenceState> {
  using M = quorvel::proto::MediaReferenceState;
  static constexpr std::string_view name = "MediaReferenceState";
  // The uuid at 1 says which reference the state is for. The Oneof takes one of four states at
  // numbers 2 to 5.
  static constexpr auto fields = std::tuple{
      Field{1, "uuid", &M::uuid},
      Oneof{"state", &M::state,
            {{{2, "Ready"}, {3, "Failed"}, {4, "Scheduled"}, {5, "Removed"}}}},
  };
};

// StartResponse and ChangeShowDirectoryResponse share their shape.
template <class M>
struct ReferencesSchema {
  // As in NumericEffectSchema, the member pointer is formed in M, so both users need a references
  // member.
  static constexpr auto fields = std::tuple{Field{1, "references", &M::references}};
};

template <>
struct Schema<quorvel::proto::StartResponse> : ReferencesSchema<quorvel::proto::StartResponse> {
  static constexpr std::string_view name = "StartResponse";
};

template <>
struct Schema<quorvel::proto::ChangeShowDirectoryResponse>
    : ReferencesSchema<quorvel::proto::ChangeShowDirectoryResponse> {
  static constexpr std::string_view name = "ChangeShowDirectoryResponse";
};

template <>
struct Schema<quorvel::proto::PingResponse> {
  using M = quorvel::proto::PingResponse;
  static constexpr std::string_view name = "PingResponse";
  // Mirrors Ping: the id comes back in field 1.
  static constexpr auto fields = std::tuple{Field{1, "id", &M::id}};
};

template <>
struct Schema<quorvel::proto::Response> {
  using M = quorvel::proto::Response;
  static constexpr std::string_view name = "Response";
  // Each alternative's number is one lower than the matching request in RequestEnvelope, for
  // example Start 1 against 2 and Ping 8 against 9. This is because the header lives in
  // ResponseEnvelope rather than here.
  static constexpr auto fields = std::tuple{
      Oneof{"response", &M::response,
            {{{1, "Start"},
              {2, "ChangeShowDirectory"},
              {3, "AddMediaReference"},
              {4, "DuplicateMediaReference"},
              {5, "ApplyTransformation"},
              {6, "RemoveMediaReferences"},
              {7, "TriggerMediaReference"},
              {8, "Ping"}}}},
  };
};

template <>
struct Schema<quorvel::proto::Error> {
  using M = quorvel::proto::Error;
  // This shares the shown name Error with plaxen's Error. A path step alone therefore does not say
  // which of the two was being decoded.
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{
      Field{1, "code", &M::code},
      Field{2, "message", &M::message},
  };
};

template <>
struct Schema<quorvel::proto::ResponseEnvelope> {
  using M = quorvel::proto::ResponseEnvelope;
  static constexpr std::string_view name = "ResponseEnvelope";
  // Same layout as RequestEnvelope: the header at 1, then a Oneof from 2 onward, here Response 2
  // or Error 3.
  static constexpr auto fields = std::tuple{
      Field{1, "header", &M::header},
      Oneof{"result", &M::result, {{{2, "Response"}, {3, "Error"}}}},
  };
};

template <>
struct Schema<quorvel::proto::Notification> {
  using M = quorvel::proto::Notification;
  static constexpr std::string_view name = "Notification";
  static constexpr auto fields = std::tuple{Field{1, "state", &M::state}};
};

template <>
struct Schema<quorvel::proto::ServerMessage> {
  using M = quorvel::proto::ServerMessage;
  static constexpr std::string_view name = "ServerMessage";
  // Either a Response at 1 or a Notification at 2.
  static constexpr auto fields =
      std::tuple{Oneof{"payload", &M::payload, {{{1, "Response"}, {2, "Notification"}}}}};
};

}  // namespace zq::wire
