/*
 * Builds catalogue record keys by joining a type path, a colon and an id given as text or as a
 * Uuid; the list form and the prefix reuse these two builders.
 */
#include "quorvel/model/record_key.h"

namespace quorvel::model {

std::string make_record_key(std::string_view type_path, std::string_view id) {
  std::string key;
  key.reserve(type_path.size() + 1 + id.size());
  key.append(type_path);
  key += ':';
  key.append(id);
  return key;
}

std::string make_record_key(std::string_view type_path, const Uuid& id) {
  std::string key;
  // Reserving the exact length, path plus colon plus the fixed UUID text length, lets the key be
  // built with one allocation.
  key.reserve(type_path.size() + 1 + Uuid::kTextLength);
  key.append(type_path);
  key += ':';
  id.append_to(key);
  return key;
}

std::vector<std::string> make_record_keys(std::string_view type_path, std::span<const Uuid> ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const Uuid& id : ids) keys.push_back(make_record_key(type_path, id));
  return keys;
}

std::string record_key_prefix(std::string_view type_path) { return make_record_key(type_path, std::string_view{}); }

}  // namespace quorvel::model
