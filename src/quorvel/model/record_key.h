// Record keys: every catalogue record is stored under its type path, ":" and its
// id, so that the records of one kind share a key prefix.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/model/uuid.h"

namespace quorvel::model {

// type_path + ":" + id.
std::string make_record_key(std::string_view type_path, std::string_view id);
std::string make_record_key(std::string_view type_path, const Uuid& id);

// One key per id, in the same order, duplicates kept.
std::vector<std::string> make_record_keys(std::string_view type_path, std::span<const Uuid> ids);

// type_path + ":", the prefix shared by all keys of one kind.
std::string record_key_prefix(std::string_view type_path);

}  // namespace quorvel::model
