/*
 * Gives Snapshot its constructor from a SnapshotId, its record key and its JSON object form.
 * create stamps all three dates with one clock reading and fails only if the clock fails. The key
 * uses the SnapshotId text rather than a single UUID. to_json writes the ten members in kMembers
 * order, and snapshot_from_json passes kShape and read_member to the shared record reader, so
 * kMembers, the writer and the switch must agree on order.
 */
#include "quorvel/model/snapshot.h"

#include "helper-common/try.h"
#include "quorvel/model/record_json.h"
#include "quorvel/model/record_key.h"

namespace quorvel::model {
namespace {

// The flag is set for exactly width, height and url, the three optional fields.
constexpr json::MemberInfo kMembers[] = {
    {"asset_uuid", false},
    {"transformation_uuid", false},
    {"width", true},
    {"height", true},
    {"url", true},
    {"state", false},
    {"num_tries", false},
    {"date_created", false},
    {"date_modified", false},
    {"date_last_accessed", false},
};
constexpr json::StructShape kShape{"struct Snapshot", "struct Snapshot with 10 elements", kMembers};

}  // namespace

std::expected<Snapshot, ClockError> Snapshot::create(const SnapshotId& id) {
  // On a clock failure create returns that error and builds nothing.
  ZQ_TRY_ASSIGN(const Date date, now());
  Snapshot snapshot;
  snapshot.asset_uuid = id.asset_uuid;
  snapshot.transformation_uuid = id.transformation_uuid;
  snapshot.date_created = snapshot.date_modified = snapshot.date_last_accessed = date;
  return snapshot;
}

std::string record_key(const Snapshot& snapshot) { return snapshot_key(snapshot.id()); }
std::string snapshot_key(const SnapshotId& id) { return make_record_key(Snapshot::kTypePath, id.to_string()); }

std::expected<std::string, JsonError> to_json(const Snapshot& s) {
  json::Writer w;
  // One callback writes both optional u32 sizes as unsigned integers.
  const auto u64 = [&](auto v) { w.u64(v); };
  w.begin_object();
  w.name("asset_uuid");
  json::write_uuid(w, s.asset_uuid);
  w.name("transformation_uuid");
  json::write_uuid(w, s.transformation_uuid);
  w.name("width");
  json::write_optional(w, s.width, u64);
  w.name("height");
  json::write_optional(w, s.height, u64);
  w.name("url");
  json::write_optional(w, s.url, [&](const std::string& v) { w.string(v); });
  w.name("state");
  // state is written as its name and read back through kSnapshotStateNames.
  w.string(name_of(s.state));
  w.name("num_tries");
  w.u64(s.num_tries);
  w.name("date_created");
  w.u64(s.date_created);
  w.name("date_modified");
  w.u64(s.date_modified);
  w.name("date_last_accessed");
  w.u64(s.date_last_accessed);
  w.end_object();
  return json::finish(std::move(w));
}

namespace {

// Reads the value of member `index` into the record.
json::Result<void> read_member(Snapshot& s, json::Reader& in, std::size_t index) {
  switch (index) {
    case 0: return json::assign(s.asset_uuid, json::read_uuid(in));
    case 1: return json::assign(s.transformation_uuid, json::read_uuid(in));
    case 2: return json::assign(s.width, json::read_optional(in, json::read_u32));
    case 3: return json::assign(s.height, json::read_optional(in, json::read_u32));
    case 4: return json::assign(s.url, json::read_optional(in, json::read_text));
    case 5: return json::assign(s.state, json::read_enum_value<SnapshotState>(in, kSnapshotStateNames));
    // read_u8 matches the uint8_t field.
    case 6: return json::assign(s.num_tries, json::read_u8(in));
    case 7: return json::assign(s.date_created, json::read_u64(in));
    case 8: return json::assign(s.date_modified, json::read_u64(in));
    // default covers index 9, date_last_accessed.
    default: return json::assign(s.date_last_accessed, json::read_u64(in));
  }
}

}  // namespace

std::expected<Snapshot, JsonError> snapshot_from_json(std::string_view input) {
  return json::record_from_json<Snapshot>(input, kShape, read_member);
}

}  // namespace quorvel::model
