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
// (null for sound), for "failed", "code".
#pragma once

#include <string>
#include <vector>

#include "proto/quorvel.h"
#include "quorvel/db/models/json_writer.h"

namespace quorvel::cli {

// "ready", "failed", "scheduled", "removed" (or "unknown" for an empty state).
std::string arm_name(const proto::MediaReferenceState& state);
// "video", "image", "audio", "unknown".
std::string kind_name(std::int32_t content_type);

// The states as a table with a heading; "no references" for none.
std::string states_table(const std::vector<proto::MediaReferenceState>& states);
// One state on one line, for watching.
std::string state_line(const proto::MediaReferenceState& state);

void write_state(db::models::json::Writer& json, const proto::MediaReferenceState& state);
// One JSON object, or an array of them.
std::string state_json(const proto::MediaReferenceState& state);
std::string states_json(const std::vector<proto::MediaReferenceState>& states);

}  // namespace quorvel::cli
