/*
 * Gives Reference its debug text, its record keys and its JSON object form. to_json writes the
 * three UUIDs in the order of kMembers. reference_from_json hands kShape and read_member to the
 * shared record reader, and read_member maps each position in kMembers to a field. The two lists
 * and the switch must therefore stay in the same order.
 */
#include "quorvel/model/reference.h"

#include "quorvel/model/record_json.h"
#include "quorvel/model/record_key.h"

namespace quorvel::model {
namespace {

constexpr json::MemberInfo kMembers[] = {
    {"key", false},
    {"asset_uuid", false},
    {"transformation_uuid", false},
};
// The second text is the one the reader reports for an array of the wrong length.
constexpr json::StructShape kShape{"struct Reference", "struct Reference with 3 elements", kMembers};

}  // namespace

std::string Reference::debug_string() const {
  std::string out = "Reference { key: ";
  key.append_to(out);
  out += ", asset_uuid: ";
  asset_uuid.append_to(out);
  out += ", transformation_uuid: ";
  transformation_uuid.append_to(out);
  out += " }";
  return out;
}

std::string record_key(const Reference& reference) { return make_record_key(Reference::kTypePath, reference.key); }
std::string reference_key(const Uuid& key) { return make_record_key(Reference::kTypePath, key); }
std::vector<std::string> reference_keys(std::span<const Uuid> keys) {
  return make_record_keys(Reference::kTypePath, keys);
}

std::expected<std::string, JsonError> to_json(const Reference& r) {
  json::Writer w;
  w.begin_object();
  w.name("key");
  json::write_uuid(w, r.key);
  w.name("asset_uuid");
  json::write_uuid(w, r.asset_uuid);
  w.name("transformation_uuid");
  json::write_uuid(w, r.transformation_uuid);
  w.end_object();
  // The header states this never fails, as only UUID texts are written.
  return json::finish(std::move(w));
}

namespace {

// Reads the value of member `index` into the record.
json::Result<void> read_member(Reference& ref, json::Reader& in, std::size_t index) {
  switch (index) {
    case 0: return json::assign(ref.key, json::read_uuid(in));
    case 1: return json::assign(ref.asset_uuid, json::read_uuid(in));
    // default covers index 2, the last member.
    default: return json::assign(ref.transformation_uuid, json::read_uuid(in));
  }
}

}  // namespace

std::expected<Reference, JsonError> reference_from_json(std::string_view input) {
  return json::record_from_json<Reference>(input, kShape, read_member);
}

}  // namespace quorvel::model
