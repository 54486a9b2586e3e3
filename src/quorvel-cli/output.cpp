/*
 * Turns reference states into text for people and JSON for scripts. row_of reduces a state to
 * display cells: states_table pads them into aligned columns, and state_line joins them on one
 * line. write_state emits one JSON object through the model writer, and state_json and states_json
 * wrap it. Media details and the thumbnail come only from a ready state that carries them, through
 * media_of and thumbnail_of. arm_name and kind_name supply the words both forms share, and files
 * that add could not add come after the states, in the order given.
 */
#include "quorvel-cli/output.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

namespace quorvel::cli {

namespace {

namespace json = model::json;
using proto::MediaReferenceState;

// Points into `state` itself, so the pointer is valid only while the state lives. A ready state
// without metadata counts as having no media, like every other arm.
const plaxen::proto::MediaInfo* media_of(const MediaReferenceState& state) {
  const auto* ready = std::get_if<proto::SnapshotReady>(&state.state);
  return ready != nullptr && ready->metadata ? &*ready->metadata : nullptr;
}

// Same rule as media_of: only a ready state that holds a thumbnail yields one.
const proto::Thumbnail* thumbnail_of(const MediaReferenceState& state) {
  const auto* ready = std::get_if<proto::SnapshotReady>(&state.state);
  return ready != nullptr && ready->thumbnail ? &*ready->thumbnail : nullptr;
}

// The STATE column: the arm, and the code of a failure.
std::string state_text(const MediaReferenceState& state) {
  // A failure shows its code after the word, e.g. "failed 500"; every other arm shows its name
  // alone.
  if (const auto* failed = std::get_if<proto::SnapshotFailed>(&state.state))
    return fmt::format("failed {}", failed->code);
  return arm_name(state);
}

struct Row {
  std::string uuid, state, kind, size, duration, file, thumbnail;
};

// Cells start empty and are filled only where the state has something to show, so both the table
// and the one-line form treat an empty cell as absent. For a ready state with media, the media url
// replaces any file the caller passed.
Row row_of(const MediaReferenceState& state, std::string_view file = {}) {
  Row row{state.uuid, state_text(state), "", "", "", std::string(file), ""};
  if (file.empty() && (std::holds_alternative<proto::SnapshotFailed>(state.state) ||
                       std::holds_alternative<proto::SnapshotScheduled>(state.state)))
    row.file = fmt::format("(file not reported for {} references)", arm_name(state));
  if (const auto* media = media_of(state)) {
    row.kind = kind_name(media->content_type);
    // A size is shown when either side is non-zero, so 1920 by 1080 gives "1920x1080". A duration
    // of 2 seconds gives "2.00 s", and zero or less leaves the cell empty.
    if (media->width != 0 || media->height != 0) row.size = fmt::format("{}x{}", media->width, media->height);
    if (media->duration > 0) row.duration = fmt::format("{:.2f} s", media->duration);
    row.file = media->url;
  }
  if (const auto* thumbnail = thumbnail_of(state)) row.thumbnail = thumbnail->url;
  return row;
}

}  // namespace

std::string arm_name(const MediaReferenceState& state) {
  // Indexed by the variant's alternative index, so the names must stay in the order of the
  // alternatives: index 0 is the empty state, then ready, failed, scheduled, removed.
  static constexpr const char* kNames[] = {"unknown", "ready", "failed", "scheduled", "removed"};
  return kNames[state.state.index()];
}

std::string kind_name(std::int32_t content_type) {
  // Content types 1 to 3 have names; any other value, zero included, reads "unknown".
  switch (content_type) {
    case 1: return "audio";
    case 2: return "image";
    case 3: return "video";
    default: return "unknown";
  }
}

std::string media_path(const MediaReferenceState& state) {
  const auto* media = media_of(state);
  return media != nullptr ? media->url : std::string();
}

std::string states_table(const std::vector<MediaReferenceState>& states, const std::vector<std::string>& files,
                         const std::vector<NotAdded>& not_added) {
  std::vector<Row> rows;
  rows.reserve(states.size() + 2);
  // The heading is an ordinary row, so it counts toward the column widths. Its last cell covers
  // both the file line and the thumbnail line printed under it.
  rows.push_back(Row{"REFERENCE", "STATE", "KIND", "SIZE", "DURATION", "FILE / THUMBNAIL", ""});
  for (std::size_t i = 0; i < states.size(); ++i)
    rows.push_back(row_of(states[i], i < files.size() ? std::string_view(files[i]) : std::string_view()));
  for (const NotAdded& file : not_added)
    if (file.refusal) rows.push_back(Row{"-", fmt::format("refused {}", file.refusal->code), "", "", "", file.file, ""});
  // Only the heading is present: there are neither states nor refusals.
  if (rows.size() == 1) return "no references\n";
  // Widths cover the first five columns only. The file column is printed unpadded, so a long path
  // never widens the table.
  std::size_t widths[5] = {};
  for (const Row& row : rows) {
    const std::string* cells[5] = {&row.uuid, &row.state, &row.kind, &row.size, &row.duration};
    for (int i = 0; i < 5; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  }
  std::string out;
  for (const Row& row : rows) {
    // Each column is padded to its width and followed by two spaces. Trailing spaces are then
    // trimmed, which matters for rows whose file cell is empty.
    std::string line = fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<{}}  {:<{}}  {}", row.uuid, widths[0], row.state,
                                   widths[1], row.kind, widths[2], row.size, widths[3], row.duration, widths[4],
                                   row.file);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    if (!row.thumbnail.empty()) {
      // The five separators of two spaces add 10, so the thumbnail starts right under the file
      // column: widths 36, 9, 5, 9 and 8 give an indent of 77.
      const std::size_t indent = widths[0] + widths[1] + widths[2] + widths[3] + widths[4] + 10;
      out += std::string(indent, ' ') + row.thumbnail + "\n";
    }
  }
  return out;
}

std::string state_line(const MediaReferenceState& state) {
  const Row row = row_of(state);
  // Unlike the table, empty cells are left out, so the words have no fixed positions.
  std::string line = row.uuid + " " + row.state;
  for (const std::string* cell : {&row.kind, &row.size, &row.duration, &row.file})
    if (!cell->empty()) line += " " + *cell;
  if (!row.thumbnail.empty()) line += " thumbnail " + row.thumbnail;
  return line + "\n";
}

namespace {

// The overloads pick the writer call from the type of the value. int32 values go out through the
// signed 64-bit call.
void member(json::Writer& out, std::string_view name, std::string_view text) {
  out.name(name);
  out.string(text);
}
void member(json::Writer& out, std::string_view name, std::uint64_t number) {
  out.name(name);
  out.u64(number);
}
void member(json::Writer& out, std::string_view name, std::int32_t number) {
  out.name(name);
  out.i64(number);
}
void member(json::Writer& out, std::string_view name, float number) {
  out.name(name);
  out.f32(number);
}
void member(json::Writer& out, std::string_view name, bool flag) {
  out.name(name);
  out.boolean(flag);
}

}  // namespace

void write_state(json::Writer& out, const MediaReferenceState& state, std::string_view file) {
  out.begin_object();
  member(out, "uuid", state.uuid);
  member(out, "state", arm_name(state));
  if (const auto* failed = std::get_if<proto::SnapshotFailed>(&state.state)) member(out, "code", failed->code);
  // A state with media names its file in "media"."url", so the given file is written only for a
  // state without media.
  if (!file.empty() && media_of(state) == nullptr) member(out, "file", file);
  if (const auto* media = media_of(state)) {
    out.name("media");
    out.begin_object();
    member(out, "url", media->url);
    member(out, "kind", kind_name(media->content_type));
    // Width, height and channel count are widened to std::uint64_t, so the unsigned overload
    // writes them.
    member(out, "width", std::uint64_t{media->width});
    member(out, "height", std::uint64_t{media->height});
    member(out, "fps", media->fps);
    member(out, "duration", media->duration);
    member(out, "audio_channels", std::uint64_t{media->num_audio_channels});
    member(out, "codec", media->codec);
    member(out, "artist", media->artist);
    member(out, "title", media->title);
    member(out, "rotation", media->rotation);
    member(out, "has_alpha", media->has_alpha_channel);
    member(out, "supports_hw_decode", media->supports_hw_decode);
    out.end_object();
  }
  // Every ready state has a "thumbnail" member, null when it carries none; other arms get no such
  // member.
  if (std::holds_alternative<proto::SnapshotReady>(state.state)) {
    out.name("thumbnail");
    if (const auto* thumbnail = thumbnail_of(state)) {
      out.string(thumbnail->url);
    } else {
      out.null();
    }
  }
  out.end_object();
}

std::string state_json(const MediaReferenceState& state) {
  json::Writer out;
  write_state(out, state);
  // The writer is consumed to take its text, and a newline ends the output.
  return std::move(out).take() + "\n";
}

std::string states_json(const std::vector<MediaReferenceState>& states, const std::vector<std::string>& files,
                        const std::vector<NotAdded>& not_added) {
  json::Writer out;
  out.begin_array();
  for (std::size_t i = 0; i < states.size(); ++i)
    write_state(out, states[i], i < files.size() ? std::string_view(files[i]) : std::string_view());
  for (const NotAdded& file : not_added) {
    out.begin_object();
    member(out, "file", file.file);
    // A file holding the service's error is "refused", written with that error's code and message.
    // Any other file was never sent and gets only "unsent".
    member(out, "state", std::string_view(file.refusal ? "refused" : "unsent"));
    if (file.refusal) {
      member(out, "code", file.refusal->code);
      member(out, "message", file.refusal->message);
    }
    out.end_object();
  }
  out.end_array();
  return std::move(out).take() + "\n";
}

}  // namespace quorvel::cli
