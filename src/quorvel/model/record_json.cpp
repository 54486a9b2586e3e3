/*
 * Reads a UUID and a flip mode from JSON strings: each first reads the string, then parses it, and
 * turns a parse failure into an error built by the reader.
 */
#include "quorvel/model/record_json.h"

#include <string>

namespace quorvel::model::json {

Result<Uuid> read_uuid(Reader& r) {
  ZQ_TRY_ASSIGN(const std::string& text, read_string(r, "a UUID string"));
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(r.error(uuid_parse_failure(id.error())));
  return *id;
}

Result<FlipMode> read_flip_mode(Reader& r) {
  ZQ_TRY_ASSIGN(const std::string& text, read_string(r, "a string value of `|` separated flags"));
  auto mode = parse_flip_mode(text);
  if (!mode) return std::unexpected(r.error(std::string(message_of(mode.error()))));
  return *mode;
}

}  // namespace quorvel::model::json
