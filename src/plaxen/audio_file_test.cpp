/*
 * Checks is_audio_only against a table of paths, each paired with its expected answer; a failing
 * case reports its own path.
 */
#include "plaxen/audio_file.h"

#include <gtest/gtest.h>

namespace plaxen {
namespace {

TEST(IsAudioOnly, Table) {
  // "a.m4a/" counts because trailing slashes are stripped first, and "..mp3" counts because its
  // last dot is at index 1, not 0, which leaves "mp3".
  const std::pair<const char*, bool> cases[] = {
      {"/media/song.mp3", true},  {"/media/SONG.MP3", true},  {"/media/a.Aiff", true},
      {"/media/a.xmp3", true},    {"/media/a.wav", true},     {"/media/a.aifc", true},
      {"/media/a.mid", true},     {"/media/a.b.caf", true},   {"/media/a.m4a/", true},
      {"/media/a.mp4", false},    {"/media/.mp3", false},     {"/media/mp3", false},
      {"/media/a.", false},       {"/media/..", false},       {"/media/a.mp", false},
      {"/media/a.mp3.mov", false}, {"/media.mp3/clip", false}, {"", false},
      {"/media/a.\xFFmp3", false}, {"/media/a.MP\xC3\x9F", false}, {"/media/..mp3", true},
  };
  for (auto [path, audio] : cases) EXPECT_EQ(is_audio_only(path), audio) << path;
}

}  // namespace
}  // namespace plaxen
