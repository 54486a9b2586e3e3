// Small helpers shared by the JSON forms of the records.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper-common/try.h"
#include "quorvel/model/flip_mode.h"
#include "quorvel/model/json/json_error.h"
#include "quorvel/model/json/json_writer.h"
#include "quorvel/model/json/record_reader.h"
#include "quorvel/model/uuid.h"

namespace quorvel::model::json {

// A UUID as its 36-character text.
inline void write_uuid(Writer& w, const Uuid& id) {
  w.quoted([&](std::string& out) { id.append_to(out); });
}
Result<Uuid> read_uuid(Reader& r);

// A flip mode as its `|`-separated flag names.
Result<FlipMode> read_flip_mode(Reader& r);

// Writes the value with `write`, or null when it is absent.
template <typename T, typename Write>
void write_optional(Writer& w, const std::optional<T>& value, Write write) {
  if (value) {
    write(*value);
  } else {
    w.null();
  }
}

// Stores a successfully read value into its field, or passes the failure on.
template <typename T, typename R>
Result<void> assign(T& field, R&& read) {
  ZQ_TRY_ASSIGN(field, std::forward<R>(read));
  return {};
}

inline Result<std::string> read_text(Reader& r) { return read_string(r); }

// The written text, or the failure of a text that is not valid UTF-8.
inline std::expected<std::string, JsonError> finish(Writer&& w) {
  if (!w.ok()) return std::unexpected(JsonError{"string contains invalid UTF-8 characters"});
  return std::move(w).take();
}

// A whole stored record of the given shape (see read_record).
template <typename Record, typename ReadMember>
std::expected<Record, JsonError> record_from_json(std::string_view input, const StructShape& shape,
                                                  ReadMember member) {
  return read_document<Record>(input, [&](Reader& r) { return read_record<Record>(r, shape, member); });
}

}  // namespace quorvel::model::json
