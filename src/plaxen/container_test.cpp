// Every container plaxen meets is read to its answer in both ways it is run:
// started by the service (files by descriptor) and on its own (files by
// path). A library that loads code or data at run time on the way (a
// character-set converter for a stream's service name, a plug-in) must have
// it in place before the confinement, or the confined child fails where the
// other answers: each must answer, and alike. (The answer carries no service
// name: the names themselves are checked by the sandbox's test.)
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plaxen/generator_process.h"
#include "proto/plaxen.h"
#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"
#include "vxapi/vxapi.h"

namespace plaxen {
namespace {

namespace fs = std::filesystem;

struct Container {
  const char* file;
  std::vector<std::string> output;  // ffmpeg's arguments after the inputs
};

// DVB text (EN 300 468, annex A): a first byte of 0x20 or more means the
// default table, ISO 6937, where 0xC2 is the acute accent put before its
// letter; 0x01 selects ISO 8859-5, where 0xBC 0xDE 0xE1 0xDA 0xD2 0xD0
// spells "Москва".
const std::string kIso6937Name = "Caf\xC2" "e";
const std::string kIso8859_5Name = "\x01\xBC\xDE\xE1\xDA\xD2\xD0";

std::vector<Container> containers() {
  const std::vector<std::string> h264{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
  const auto with = [](std::vector<std::string> codecs, std::vector<std::string> rest) {
    codecs.insert(codecs.end(), rest.begin(), rest.end());
    return codecs;
  };
  const std::vector<std::string> mpeg2{"-c:v", "mpeg2video", "-c:a", "mp2"};
  return {
      {"iso6937.ts", with(mpeg2, {"-f", "mpegts", "-mpegts_service_type", "digital_tv", "-metadata",
                                  "service_name=" + kIso6937Name, "-metadata", "service_provider=" + kIso6937Name})},
      {"iso8859-5.ts", with(h264, {"-f", "mpegts", "-metadata", "service_name=" + kIso8859_5Name})},
      {"clip.m2ts", with(h264, {"-f", "mpegts", "-mpegts_m2ts_mode", "1"})},
      {"clip.mkv", with(h264, {"-metadata", "title=Matroska"})},
      {"clip.avi", {"-c:v", "mpeg4", "-c:a", "mp2", "-metadata", "title=AVI"}},
      {"clip.mov", with(h264, {"-metadata", "title=QuickTime"})},
      {"clip.flv", {"-c:v", "flv", "-c:a", "aac", "-ar", "44100"}},
      {"clip.wmv", {"-c:v", "wmv2", "-c:a", "wmav2", "-metadata", "title=ASF"}},
      {"clip.ogg", {"-c:v", "libtheora", "-c:a", "libvorbis", "-metadata", "title=Ogg"}},
      {"clip.mxf", {"-c:v", "mpeg2video", "-c:a", "pcm_s16le", "-ar", "48000"}},
      {"clip.3gp", {"-c:v", "h263", "-s", "176x144", "-c:a", "aac", "-ar", "8000", "-ac", "1"}},
      {"clip.vob", {"-c:v", "mpeg2video", "-c:a", "ac3", "-f", "vob"}},
      {"clip.webm", {"-c:v", "libvpx", "-c:a", "libopus", "-metadata", "title=WebM"}},
  };
}

struct Containers {
  vxtest::TempDir dir;
  bool ready = make_all();

  bool make_all() {
    for (const Container& container : containers()) {
      std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=1", "-f", "lavfi", "-i",
                                    "sine=frequency=440:duration=1"};
      args.insert(args.end(), container.output.begin(), container.output.end());
      args.push_back((dir / container.file).string());
      if (!vxtest::ffmpeg(args)) {
        ADD_FAILURE() << "ffmpeg could not make " << container.file;
        return false;
      }
    }
    return true;
  }
};

class ContainerTest : public vxtest::MediaTest<Containers> {
 protected:
  // One request in a fresh plaxen; its answer and exit code.
  struct Outcome {
    proto::ResponseEnvelope answer;
    int exit_code = 0;
    std::string errors;
  };

  Outcome render(const fs::path& input, bool descriptors) {
    testing::StreamSetup setup;
    setup.descriptors = descriptors;
    const fs::path out = home_ / (input.filename().string() + (descriptors ? ".fd.jpg" : ".path.jpg"));
    testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path(), setup);
    Outcome outcome;
    if (!plaxen.send(proto::Request{input.string(), out.string(), std::nullopt})) return outcome;
    outcome.answer = plaxen.answer();
    plaxen.close_input();
    outcome.exit_code = plaxen.wait();
    outcome.errors = plaxen.errors();
    return outcome;
  }

  vxtest::TempDir home_;
};

TEST_F(ContainerTest, EveryContainerAnswersAlikeInBothModes) {
  for (const Container& container : containers()) {
    SCOPED_TRACE(container.file);
    const fs::path input = media_->dir / container.file;
    const Outcome by_descriptor = render(input, true);
    const Outcome by_path = render(input, false);
    bool answered = true;
    for (const Outcome* outcome : {&by_descriptor, &by_path}) {
      const auto* response = std::get_if<proto::Response>(&outcome->answer.result);
      if (response == nullptr || !response->metadata) {
        ADD_FAILURE() << "no answer; exit code " << outcome->exit_code << ", " << outcome->errors;
        answered = false;
        continue;
      }
      EXPECT_EQ(response->metadata->content_type, vxContentVideo);
      EXPECT_GT(response->metadata->width, 0U);
    }
    if (!answered) continue;
    auto descriptor_info = std::get<proto::Response>(by_descriptor.answer.result).metadata;
    auto path_info = std::get<proto::Response>(by_path.answer.result).metadata;
    path_info->url = descriptor_info->url;  // the path as sent, or the descriptor's name
    EXPECT_EQ(descriptor_info, path_info);
  }
}

}  // namespace
}  // namespace plaxen
