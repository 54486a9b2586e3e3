// Runs the built plaxen as a child process and talks to it as the service does.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper-common/packet.h"
#include "helper-common/test_descriptors.h"
#include "plaxen/generator_process.h"
#include "proto/plaxen.h"
#include "vxapi/media_fixture.h"
#include "vxapi/media_test.h"

namespace plaxen {
namespace {

namespace fs = std::filesystem;

using testing::contents;

struct JpegSize {
  int width = 0;
  int height = 0;
};

JpegSize jpeg_size(const fs::path& path) {
  const std::string bytes = contents(path);
  tjhandle decoder = tjInitDecompress();
  JpegSize size;
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &size.width,
                          &size.height, &subsampling, &colourspace) != 0) {
    size = {};
  }
  tjDestroy(decoder);
  return size;
}

const proto::MediaInfo* metadata(const proto::ResponseEnvelope& answer) {
  const auto* response = std::get_if<proto::Response>(&answer.result);
  return response != nullptr && response->metadata ? &*response->metadata : nullptr;
}

// A 35-byte GIF whose screen is 16,000 x 16,000 pixels, with one 1 x 1
// picture in it.
std::string huge_gif() {
  return std::string("GIF89a\x80\x3E\x80\x3E\x80\x00\x00", 13) +  // screen, 2-colour table
         std::string("\x00\x00\x00\xFF\xFF\xFF", 6) +                  // black, white
         std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10) +  // one pixel at 0, 0
         std::string("\x02\x02\x44\x01\x00\x3B", 6);                    // clear, 0, end; trailer
}

// One memory figure of a running process from /proc, in MiB: "VmHWM:" for
// its peak resident memory, "VmRSS:" for the present one.
double memory_mib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0.0;
}

double peak_rss_mib(pid_t pid) { return memory_mib(pid, "VmHWM:"); }

struct Media {
  vxtest::TempDir dir;
  fs::path huge = dir / "huge.gif";
  bool huge_written = static_cast<bool>(std::ofstream(huge, std::ios::binary) << huge_gif());
  fs::path clip = dir / "clip.mp4";
  fs::path song = dir / "SONG.MP3";  // audio only, whatever the case of its extension
  fs::path large = dir / "large.png";  // 23 MB of pixels decoded
  bool ready = huge_written && vxtest::make_test_pattern_clip(clip, 64, 48, 1) &&
               vxtest::make_tagged_mp3(song, "Artist", "Title") &&
               vxtest::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=2400x2400", "-frames:v", "1", "-pix_fmt", "rgba",
                               large.string()});
};

class GeneratorTest : public vxtest::MediaTest<Media> {
 protected:
  static proto::Request request(const fs::path& input, const fs::path& output,
                                std::optional<zq::data::Transformation> transformation = std::nullopt) {
    return proto::Request{input.string(), output.string(), std::move(transformation)};
  }

  static zq::data::Transformation box(std::uint32_t width, std::uint32_t height) {
    zq::data::Transformation t;
    t.width = width;
    t.height = height;
    t.alpha_type = 1;
    return t;
  }

  vxtest::TempDir home_;
};

// The descriptors of a running child, other than its standard streams, that
// a program it started would inherit (read from /proc/<pid>/fdinfo).
std::vector<std::string> inheritable_descriptors_of(pid_t pid, const std::vector<int>& inherited,
                                                    int& checked) {
  std::vector<std::string> found;
  checked = 0;
  const fs::path folder = fs::path("/proc") / std::to_string(pid) / "fdinfo";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const int fd = std::atoi(name.c_str());
    if (fd <= 2 || std::find(inherited.begin(), inherited.end(), fd) != inherited.end()) continue;
    std::ifstream info(entry.path());
    std::string key;
    std::string value;
    while (info >> key >> value) {
      if (key != "flags:") continue;
      ++checked;
      if ((std::stoul(value, nullptr, 8) & O_CLOEXEC) == 0) {
        found.push_back(name + " -> " + fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / name, ec).string());
      }
      break;
    }
  }
  return found;
}

TEST_F(GeneratorTest, HoldsNoDescriptorAChildWouldInherit) {
  // Descriptors this test process lets children inherit are not plaxen's own.
  const std::vector<int> inherited = helper_common::testing::DescriptorSnapshot::inheritable_now();
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  ASSERT_TRUE(plaxen.send(request(media_->clip, home_ / "clip.jpg")));
  ASSERT_NE(metadata(plaxen.answer()), nullptr);
  // Between requests: logging, the event loop, the window and its signal
  // bridge, the copy of standard input are all open.
  int checked = 0;
  EXPECT_EQ(inheritable_descriptors_of(plaxen.pid(), inherited, checked), std::vector<std::string>());
  EXPECT_GE(checked, 4);
}

TEST_F(GeneratorTest, AnswersRequestsInOrder) {
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  const fs::path first = home_ / "first.jpg", second = home_ / "second.jpg";
  // Written back to back, before any answer is read.
  ASSERT_TRUE(plaxen.send(request(media_->clip, first)));
  ASSERT_TRUE(plaxen.send(request(home_ / "missing.mp4", home_ / "missing.jpg")));
  ASSERT_TRUE(plaxen.send(request(media_->clip, second, box(100, 100))));

  const proto::ResponseEnvelope a = plaxen.answer();
  const proto::MediaInfo* info = metadata(a);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->url, media_->clip.string());
  EXPECT_EQ(std::to_string(info->width), vxtest::probe(media_->clip, "stream=width"));
  EXPECT_EQ(std::to_string(info->height), vxtest::probe(media_->clip, "stream=height"));
  EXPECT_EQ(info->codec, vxtest::probe(media_->clip, "stream=codec_name"));
  EXPECT_NEAR(info->duration, std::stod(vxtest::probe(media_->clip, "format=duration").value_or("0")), 1e-3);
  EXPECT_FLOAT_EQ(info->fps, 25.0F);
  EXPECT_EQ(std::to_string(info->num_audio_channels), vxtest::probe(media_->clip, "stream=channels", "a:0"));
  EXPECT_EQ(info->content_type, 3);
  EXPECT_EQ(info->rotation, 0);
  // No transformation: the 1920 x 1080 box.
  EXPECT_EQ(jpeg_size(first).width, 1440);
  EXPECT_EQ(jpeg_size(first).height, 1080);

  const proto::ResponseEnvelope b = plaxen.answer();
  EXPECT_EQ(b.result, proto::ResponseEnvelope::Result(proto::Error{"Invalid File"}));
  EXPECT_FALSE(fs::exists(home_ / "missing.jpg"));

  ASSERT_NE(metadata(plaxen.answer()), nullptr);
  EXPECT_EQ(jpeg_size(second).width, 100);
  EXPECT_EQ(jpeg_size(second).height, 75);

  plaxen.close_input();
  EXPECT_EQ(plaxen.rest_of_output(), "");
  EXPECT_EQ(plaxen.wait(), 1);
  EXPECT_NE(plaxen.errors().find("Handling request: Request { input: "), std::string::npos);
}

TEST_F(GeneratorTest, AudioFileGivesMetadataAndNoPicture) {
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  ASSERT_TRUE(plaxen.send(request(media_->song, home_ / "song.jpg")));
  const proto::ResponseEnvelope answer = plaxen.answer();
  const proto::MediaInfo* info = metadata(answer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->content_type, 1);
  EXPECT_EQ(info->num_audio_channels, 2U);
  EXPECT_EQ(info->artist, "Artist");
  EXPECT_EQ(info->title, "Title");
  EXPECT_EQ(info->codec, "mp3");
  EXPECT_FALSE(fs::exists(home_ / "song.jpg"));
}

TEST_F(GeneratorTest, ZeroSizeGivesMetadataAndKeepsTheOldFile) {
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  const fs::path out = home_ / "old.jpg";
  std::ofstream(out) << "old";
  ASSERT_TRUE(plaxen.send(request(media_->clip, out, zq::data::Transformation{})));  // present, all zero
  EXPECT_NE(metadata(plaxen.answer()), nullptr);
  EXPECT_EQ(contents(out), "old");
  EXPECT_NE(plaxen.errors().find("error taking snapshot: Failed to generate snapshot"), std::string::npos);
}

// A picture over the decode budget is described but not decoded: the old
// JPEG stays, memory stays low, and the next request is served.
TEST_F(GeneratorTest, PictureOverTheBudgetFailsItsSnapshotCleanly) {
  ASSERT_EQ(huge_gif().size(), 35U);
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  const fs::path out = home_ / "old.jpg";
  ASSERT_TRUE(plaxen.send(request(media_->clip, out, box(64, 48))));
  ASSERT_NE(metadata(plaxen.answer()), nullptr);
  const std::string old = contents(out);
  ASSERT_FALSE(old.empty());

  ASSERT_TRUE(plaxen.send(request(media_->huge, out, box(320, 240))));
  const proto::ResponseEnvelope answer = plaxen.answer();
  const proto::MediaInfo* info = metadata(answer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->width, 16000U);
  EXPECT_EQ(info->height, 16000U);
  EXPECT_EQ(info->codec, "gif");
  EXPECT_EQ(contents(out), old);
  EXPECT_NE(plaxen.errors().find("error taking snapshot: Failed to generate snapshot"), std::string::npos);

  ASSERT_TRUE(plaxen.send(request(media_->clip, home_ / "next.jpg", box(64, 48))));
  EXPECT_NE(metadata(plaxen.answer()), nullptr);
  EXPECT_EQ(jpeg_size(home_ / "next.jpg").width, 64);
  // Decoding the screen would take a gigabyte.
  EXPECT_LT(peak_rss_mib(plaxen.pid()), 200.0);
}

// A snapshot's buffers are kept for the next request while requests come,
// and go back to the system once plaxen is idle.
TEST_F(GeneratorTest, MemoryGoesBackOnceIdle) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps freed memory in quarantine by its own
  // rules; the allocator's settings and trimming do not reach it.
  GTEST_SKIP() << "the sanitizer's allocator keeps memory by its own rules";
#endif
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  ASSERT_TRUE(plaxen.send(request(media_->large, home_ / "large.jpg", box(1920, 1080))));
  ASSERT_NE(metadata(plaxen.answer()), nullptr);
  ASSERT_EQ(jpeg_size(home_ / "large.jpg").width, 1080);
  const double peak = peak_rss_mib(plaxen.pid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  double now = memory_mib(plaxen.pid(), "VmRSS:");
  while (now > peak - 15.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = memory_mib(plaxen.pid(), "VmRSS:");
  }
  EXPECT_LE(now, peak - 15.0) << "peak " << peak << " MiB";

  // Once the memory is back, plaxen serves the next request.
  ASSERT_TRUE(plaxen.send(request(media_->clip, home_ / "next.jpg", box(64, 48))));
  ASSERT_NE(metadata(plaxen.answer()), nullptr);
  EXPECT_EQ(jpeg_size(home_ / "next.jpg").width, 64);
}

TEST_F(GeneratorTest, EmptyAndLargestPacketsAreRequestsLikeAnyOther) {
  proto::Request largest{std::string(1'048'572, 'a'), "out.jpg", std::nullopt};
  largest.output.clear();
  const std::vector<std::uint8_t> largest_payload = proto::encode_snapshot_request(largest);
  ASSERT_EQ(largest_payload.size(), 1'048'576U);

  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  ASSERT_TRUE(plaxen.send(std::vector<std::uint8_t>{}));  // empty input and output, no transformation
  ASSERT_TRUE(plaxen.send(largest_payload));
  ASSERT_TRUE(plaxen.send(request(media_->song, home_ / "song.jpg")));
  const proto::ResponseEnvelope::Result invalid = proto::Error{"Invalid File"};
  EXPECT_EQ(plaxen.answer().result, invalid);
  EXPECT_EQ(plaxen.answer().result, invalid);
  EXPECT_NE(metadata(plaxen.answer()), nullptr);  // the next request is served normally
  EXPECT_NE(plaxen.errors().find(R"(Handling request: Request { input: "", output: "", transformation: None })"),
            std::string::npos);
}

// Standard output in non-blocking mode and smaller than one answer: every
// write of an answer meets a full pipe, and every answer still arrives.
TEST_F(GeneratorTest, AnswersWaitForRoomOnANonBlockingOutput) {
  // The song under a name of 4,080 bytes: its answer, which repeats the name,
  // is larger than the 4 KiB pipe.
  std::string input = media_->song.parent_path().string() + "/";
  while (input.size() + 2 + media_->song.filename().string().size() <= 4080) input += "./";
  input += media_->song.filename().string();
  ASSERT_LT(input.size(), 4095U);

  const testing::StreamSetup setup{.small_nonblocking_output = true, .share_input = false, .environment = {}};
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path(), setup);
  constexpr int kRequests = 12;
  std::thread writer([&] {
    for (int i = 0; i < kRequests && plaxen.send(request(input, home_ / "song.jpg")); ++i) {
    }
    plaxen.close_input();
  });
  std::vector<std::string> urls;
  for (int i = 0; i < kRequests; ++i) {
    const proto::ResponseEnvelope answer = plaxen.answer();
    const proto::MediaInfo* info = metadata(answer);
    if (info == nullptr) break;
    urls.push_back(info->url);
  }
  EXPECT_EQ(plaxen.rest_of_output(), "");
  writer.join();
  EXPECT_EQ(urls.size(), std::size_t{kRequests});
  EXPECT_EQ(std::count(urls.begin(), urls.end(), input), static_cast<std::ptrdiff_t>(urls.size()));
  EXPECT_EQ(plaxen.wait(), 1);  // the end of input
}

// The descriptor behind standard input may be shared (a terminal, the
// parent's copy): it is left in blocking mode, as it was found.
TEST_F(GeneratorTest, LeavesStandardInputAsItFoundIt) {
  struct Case {
    const char* what;
    int signal;  // 0: standard input is closed
    int exit_code;
  } const cases[] = {{"end of input", 0, 1}, {"stop", SIGTERM, 0}};
  for (const Case& c : cases) {
    const testing::StreamSetup setup{.small_nonblocking_output = false, .share_input = true, .environment = {}};
    testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path(), setup);
    ASSERT_TRUE(plaxen.send(request(media_->song, home_ / "song.jpg")));
    ASSERT_NE(metadata(plaxen.answer()), nullptr) << c.what;
    if (c.signal != 0) {
      plaxen.signal(c.signal);
    } else {
      plaxen.close_input();
    }
    EXPECT_EQ(plaxen.wait(), c.exit_code) << c.what;
    EXPECT_FALSE(plaxen.shared_input_is_nonblocking()) << c.what;
  }
}

TEST_F(GeneratorTest, StopsInOrderOnTermination) {
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  ASSERT_TRUE(plaxen.send(request(media_->clip, home_ / "a.jpg", box(64, 48))));
  ASSERT_NE(metadata(plaxen.answer()), nullptr);
  plaxen.signal(SIGTERM);
  EXPECT_EQ(plaxen.wait(), 0);
  EXPECT_EQ(plaxen.rest_of_output(), "");
  const std::string errors = plaxen.errors();
  const auto exiting = errors.find("Exiting as we got a notification to stop from the OS");
  ASSERT_NE(exiting, std::string::npos) << errors;
  EXPECT_NE(errors.find("Plaxen is finished", exiting), std::string::npos) << errors;
}

TEST_F(GeneratorTest, FailuresEndTheProgramWithoutAnswer) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;  // written raw to standard input
    const char* error;                // the start of the last line on standard error
    bool output_closed = false;       // nobody reads the answers
  };
  const auto too_long_header = helper_common::encode_packet_header(1'048'577);
  const std::vector<std::uint8_t> too_long(too_long_header.begin(), too_long_header.end());
  std::vector<std::uint8_t> garbage{0x03, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0xFF, 0x01};  // input claims 255 bytes
  std::vector<std::uint8_t> missing_file;
  const auto missing_payload = proto::encode_snapshot_request(request(home_ / "missing.mp4", home_ / "a.jpg"));
  const auto missing_header = helper_common::encode_packet_header(missing_payload.size());
  missing_file.assign(missing_header.begin(), missing_header.end());
  missing_file.insert(missing_file.end(), missing_payload.begin(), missing_payload.end());
  const Case cases[] = {
      {"end of input", {}, "Error: IO("},
      {"packet above the limit", too_long, "Error: IO("},
      {"undecodable request", garbage, "Error: Decode("},
      {"answer cannot be written", missing_file, "Error: IO(", true},
  };
  for (const Case& c : cases) {
    vxtest::TempDir home;
    testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home.path());
    if (c.output_closed) plaxen.close_output();
    ASSERT_TRUE(c.bytes.empty() || plaxen.send_raw(c.bytes)) << c.what;
    if (c.bytes.size() != 8) plaxen.close_input();  // the long packet is refused before its payload
    EXPECT_EQ(plaxen.rest_of_output(), "") << c.what;
    EXPECT_EQ(plaxen.wait(), 1) << c.what;
    const std::string errors = plaxen.errors();
    const auto last_line = errors.rfind('\n', errors.size() - 2);
    EXPECT_EQ(errors.substr(last_line + 1).rfind(c.error, 0), 0U) << c.what << ":\n" << errors;
  }
}

// A snapshot file that cannot be written is the machine's failure, not the
// media's: it is answered with the system's text, and the next request is
// served as ever.
TEST_F(GeneratorTest, OutputFailuresAreAnsweredAndTheNextRequestServed) {
  const fs::path small = home_ / "small";
  fs::create_directories(small);
  fs::create_directories(home_ / "folder");
  const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0;
  if (mounted) {
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  struct Case {
    const char* what;
    fs::path output;
    const char* text;
    const char* confined_text = nullptr;  // where Landlock refuses the step first
  };
  std::vector<Case> cases = {
      {"output folder missing", home_ / "nowhere" / "a.jpg", "No such file or directory (os error 2)"},
      // Replacing a folder means removing one, which Landlock denies.
      {"output is a folder", home_ / "folder", "Is a directory (os error 21)", "Permission denied (os error 13)"},
  };
  if (mounted) cases.push_back({"no space left", small / "a.jpg", "No space left on device (os error 28)"});
  testing::GeneratorProcess plaxen(ZQ_PLAXEN_PATH, home_.path());
  for (const Case& c : cases) {
    ASSERT_TRUE(plaxen.send(request(media_->clip, c.output, box(64, 48)))) << c.what;
    const proto::ResponseEnvelope::Result failed = proto::Error{std::string(proto::kOutputFailure) + c.text};
    const proto::ResponseEnvelope::Result answered = plaxen.answer().result;
    if (c.confined_text != nullptr && answered != failed) {
      EXPECT_EQ(answered, (proto::ResponseEnvelope::Result{proto::Error{std::string(proto::kOutputFailure) + c.confined_text}}))
          << c.what;
    } else {
      EXPECT_EQ(answered, failed) << c.what;
    }
    ASSERT_TRUE(plaxen.send(request(media_->clip, home_ / "next.jpg", box(64, 48)))) << c.what;
    ASSERT_NE(metadata(plaxen.answer()), nullptr) << c.what;
    EXPECT_EQ(jpeg_size(home_ / "next.jpg").width, 64) << c.what;
    fs::remove(home_ / "next.jpg");
  }
  if (mounted) {
    fs::remove(small / "filler");
    EXPECT_TRUE(fs::is_empty(small));  // no temporary file left behind
    ::umount2(small.c_str(), MNT_DETACH);
  }
  plaxen.close_input();
  EXPECT_EQ(plaxen.wait(), 1);
}

}  // namespace
}  // namespace plaxen

namespace plaxen {
namespace {

// The program copied into a folder of its own, with or without its resources.
TEST(GeneratorStartUp, FailuresBeforeTheFirstRequest) {
  enum class Glsl { Folder, Missing, File };
  struct Case {
    const char* what;
    Glsl glsl;
    const char* environment;
    int exit_code;
    const char* error;
  } const cases[] = {
      {"no resource folder", Glsl::Missing, "NO_COLOR=1", 1, "Error: IO("},
      {"resources unusable", Glsl::File, "NO_COLOR=1", 2, "Resource folder not found"},
      {"log filter that does not parse", Glsl::Folder, "ZQ_LOG=[[[", 1, "Error: Logger("},
  };
  for (const Case& c : cases) {
    vxtest::TempDir home;
    const fs::path program = home / "plaxen";
    fs::copy_file(ZQ_PLAXEN_PATH, program);
    if (c.glsl == Glsl::File) std::ofstream(home / "GLSL") << "not a folder";
    if (c.glsl == Glsl::Folder) fs::create_directory(home / "GLSL");
    const testing::StreamSetup setup{
        .small_nonblocking_output = false, .share_input = false, .environment = {c.environment}};
    testing::GeneratorProcess plaxen(program.string(), home.path(), setup);
    EXPECT_EQ(plaxen.rest_of_output(), "") << c.what;
    EXPECT_EQ(plaxen.wait(), c.exit_code) << c.what;
    EXPECT_NE(plaxen.errors().find(c.error), std::string::npos) << c.what << ":\n" << plaxen.errors();
    EXPECT_EQ(plaxen.errors().find("ERROR plaxen"), std::string::npos) << c.what << ": no log event of its own";
  }
}

}  // namespace
}  // namespace plaxen
