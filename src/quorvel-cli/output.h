// How quorvel-cli prints reference states: an aligned table (or one line per
// state) for people, compact JSON for scripts.
//
//   REFERENCE                             STATE      KIND   SIZE      DURATION  FILE / THUMBNAIL
//   8b5df83b-323a-495d-8dfb-e164b10f39de  ready      video  1920x1080 2.00 s    /shows/A/Media/Assets/clip.mp4
//                                                                               /home/me/.config/.../Thumbnails/....jpg
//
// JSON: every state is an object {"uuid", "state"} with, for "ready",
// "media" {url, kind, width, height, fps, duration, audio_channels, codec,
// artist, title, rotation, has_alpha, supports_hw_decode} and "thumbnail"
// (null for sound), for "failed", "code"; and "file" where add knows the file
// of a state without media. A file that add did not add is an object
// {"file", "state"}: "refused" with the service's "code" and "message", or
// "unsent" for a file after the refused one.
//
// A failed or scheduled state names no file (the service reports only the
// code of a failure); the table says so in the FILE column instead of leaving
// it empty, unless add knows the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "proto/quorvel.h"
#include "quorvel/model/json/json_writer.h"

namespace quorvel::cli {

// "ready", "failed", "scheduled", "removed" (or "unknown" for an empty state).
std::string arm_name(const proto::MediaReferenceState& state);
// "video", "image", "audio", "unknown".
std::string kind_name(std::int32_t content_type);

// A file given to add that did not become a reference: refused by the
// service (its error reply), or not sent at all after a refusal.
struct NotAdded {
  std::string file;
  std::optional<proto::Error> refusal;  // none: not sent
};

// The states as a table with a heading; "no references" for none. `files`,
// when given, holds the file each state was asked for (add knows it): shown
// for a state that names none itself, a failed one say. A refused file gets a
// row of its own after them ("refused 500"); files not sent get none.
std::string states_table(const std::vector<proto::MediaReferenceState>& states,
                         const std::vector<std::string>& files = {}, const std::vector<NotAdded>& not_added = {});
// One state on one line, for watching.
std::string state_line(const proto::MediaReferenceState& state);

// With `file` (as for the table) a state without media gets a member "file".
void write_state(model::json::Writer& json, const proto::MediaReferenceState& state,
                 std::string_view file = {});
// One JSON object, or an array of them.
std::string state_json(const proto::MediaReferenceState& state);
std::string states_json(const std::vector<proto::MediaReferenceState>& states,
                        const std::vector<std::string>& files = {}, const std::vector<NotAdded>& not_added = {});

// The media file a state names (ready states carry it), or "".
std::string media_path(const proto::MediaReferenceState& state);

}  // namespace quorvel::cli
