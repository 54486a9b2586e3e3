// Generator control with the real plaxen child.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plaxen/generator_process.h"
#include "quorvel/generator/child_memory.h"
#include "quorvel/generator/generator.h"
#include "quorvel/generator/test_support.h"
#include "vxapi/media_fixture.h"
#include "zqlog/capture.h"
#include "zqlog/daily_file.h"

namespace quorvel::generator {
namespace {

namespace fs = std::filesystem;
using testing::run_loop;
using testing::start_generator;
using testing::ScopedEnv;
using Reply = GenerateRequest::Reply;

class PlaxenChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(vxtest::make_quadrant_png(picture_, 64, 48, 255));
  }

  // Paths by reference: g++ 12 mishandles a temporary path in a co_await
  // expression, so callers pass named ones (which outlive the await).
  static asio::awaitable<Reply> generate(actor::Address<GeneratorActor> generator, const fs::path& input,
                                         const fs::path& output) {
    GenerateRequest request(input, output);
    auto reply = co_await generator.send(std::move(request));
    if (!reply) co_return std::unexpected(GeneratorError::mailbox(reply.error()));
    co_return std::move(*reply);
  }

  static std::string text(const Reply& reply) { return reply ? "(success)" : reply.error().to_string(); }

  static bool is_jpeg(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[3] = {};
    in.read(magic, 3);
    return in && magic[0] == '\xff' && magic[1] == '\xd8' && magic[2] == '\xff';
  }

  // A field of /proc/<pid>/status, without its name.
  static std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name + ":")) {
        const auto value = line.find_first_not_of(" \t", name.size() + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
      }
    }
    return {};
  }

  static std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  vxtest::TempDir home_;
  // plaxen logs under the data folder; keep it in the test's folder.
  ScopedEnv data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  ScopedEnv color_{"NO_COLOR", "1"};
  fs::path picture_ = home_ / "picture.png";
};

TEST_F(PlaxenChildTest, RendersAJpegAndReportsTheMedia) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_PLAXEN_PATH);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    const fs::path output = home_ / "picture.jpg";
    Reply reply = co_await generate(*generator, picture_, output);
    EXPECT_TRUE(reply) << text(reply);
    if (reply) {
      EXPECT_EQ(reply->info.url, picture_.string());
      EXPECT_EQ(reply->info.width, 64U);
      EXPECT_EQ(reply->info.height, 48U);
      EXPECT_EQ(reply->info.content_type, 2);  // image
    }
    EXPECT_TRUE(is_jpeg(output));

    // A file that cannot be opened: the child's error answer; it stays in use.
    const auto children = testing::children_named("plaxen");
    const fs::path missing_file = home_ / "missing.png";
    Reply missing = co_await generate(*generator, missing_file, output);
    EXPECT_EQ(text(missing), "Thumbnail generation error: Generator error Invalid File");
    Reply again = co_await generate(*generator, picture_, output);
    EXPECT_TRUE(again) << text(again);
    EXPECT_EQ(testing::children_named("plaxen"), children);
  });
}

// A child killed between two requests: the next request fails, its exit is
// logged, and the request after that is served by a new child.
TEST_F(PlaxenChildTest, ChildKilledBetweenRequests) {
  zqlog::Capture log;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_PLAXEN_PATH);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    const fs::path output = home_ / "out.jpg";
    Reply first = co_await generate(*generator, picture_, output);
    EXPECT_TRUE(first) << text(first);
    const auto children = testing::children_named("plaxen");
    EXPECT_EQ(children.size(), 1U);
    if (children.size() != 1) co_return;
    ::kill(children[0], SIGKILL);
    Reply failed = co_await generate(*generator, picture_, output);
    EXPECT_TRUE(text(failed).starts_with("Thumbnail generation error: Input output error ")) << text(failed);
    EXPECT_TRUE(testing::reaped(children[0]));
    Reply served = co_await generate(*generator, picture_, output);
    EXPECT_TRUE(served) << text(served);
    const auto now = testing::children_named("plaxen");
    EXPECT_EQ(now.size(), 1U);
    EXPECT_NE(now, children);
  });
  bool logged = false;
  for (const auto& event : log.events()) {
    if (event.message == "Media generator exited with code.") logged = event.field("code") == "-9";
  }
  EXPECT_TRUE(logged);
}

// The running child of a live service: no new privileges, the system-call
// filter, its own session in "/", descriptors 0 to 3 (its standard error a
// pipe the service reads) and no file at all, and of the service's
// environment only the names it reads.
TEST_F(PlaxenChildTest, TheRunningChildIsConfined) {
  ScopedEnv secret("ZQ_TEST_SECRET", "not for the child");
  ChildSettings settings;
  settings.log = ChildLog::open(home_ / "relayed", -1);
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_PLAXEN_PATH, {}, settings);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    const fs::path output = home_ / "picture.jpg";
    Reply reply = co_await generate(*generator, picture_, output);  // past its start, confined
    EXPECT_TRUE(reply) << text(reply);
    const auto children = testing::children_named("plaxen");
    EXPECT_EQ(children.size(), 1U);
    if (children.size() != 1) co_return;
    const pid_t pid = children[0];
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer builds load no filter (plaxen/sandbox/sandbox.h)
    EXPECT_EQ(status_field(pid, "Seccomp"), "2");
#endif
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");

    std::set<std::string> numbers;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
      const std::string number = entry.path().filename().string();
      numbers.insert(number);
      if (number == "0" || number == "1" || number == "2") continue;  // the service's own streams
      std::error_code error;
      const fs::path target = fs::read_symlink(entry.path(), error);
      // Pipes, sockets and the event loop's anonymous descriptors have no path.
      if (!error && target.is_absolute() && target.string().find(":[") == std::string::npos) files.push_back(target);
    }
    for (const char* standard : {"0", "1", "2", "3"}) EXPECT_TRUE(numbers.contains(standard)) << standard;
    EXPECT_EQ(fs::read_symlink(proc + "/fd/3").string().rfind("socket:", 0), 0U);
    EXPECT_EQ(fs::read_symlink(proc + "/fd/2").string().rfind("pipe:", 0), 0U);
    for (const fs::path& file : files) ADD_FAILURE() << "the child holds " << file;

    const std::set<std::string> allowed{"ZQ_LOG",       "NO_COLOR",      "HOME",         "XDG_DATA_HOME",
                                        "PLAXEN_UNCONFINED", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                        "TSAN_OPTIONS"};
    const std::string environ = file_text(proc + "/environ");
    for (std::size_t at = 0; at < environ.size();) {
      const std::size_t end = environ.find('\0', at);
      const std::string entry = environ.substr(at, end - at);
      EXPECT_TRUE(allowed.contains(entry.substr(0, entry.find('=')))) << entry;
      at = end == std::string::npos ? environ.size() : end + 1;
    }
    EXPECT_NE(environ.find("XDG_DATA_HOME="), std::string::npos);
  });
  // Its log lines reach plaxen's log file through the service; it wrote none itself.
  const std::string day = zqlog::daily_file_name("plaxen", std::chrono::system_clock::now());
  std::string relayed;
  for (int tries = 0; tries < 500 && relayed.find("Sandbox: files by descriptor") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    relayed = file_text(home_ / "relayed" / day);
  }
  EXPECT_NE(relayed.find(" INFO plaxen: Started...."), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("Sandbox: files by descriptor"), std::string::npos) << relayed;
  EXPECT_FALSE(fs::exists(home_ / "data" / "Corvane" / "Lumaris" / "Logs" / day));
}

// Every kind of media renders through the service and its confined child
// exactly as plaxen renders it on its own from the file's path: the same
// answer and the same JPEG bytes.
TEST_F(PlaxenChildTest, EveryMediaKindRendersAsFromItsPath) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "decoding under ThreadSanitizer is too slow for this run";
#else
  if (!vxtest::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not on PATH";
  const fs::path media = home_ / "media";
  fs::create_directories(media);
  // One ffmpeg run makes every kind (each output of its own codec).
  const auto out = [&](const char* name) { return (media / name).string(); };
  ASSERT_TRUE(vxtest::ffmpeg({
      "-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=0.3", "-f", "lavfi", "-i", "sine=d=0.3",
      "-map", "0", "-c:v", "libx264", "-pix_fmt", "yuv420p", out("h264.mp4"),
      "-map", "0", "-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", out("hevc10.mkv"),
      "-map", "0", "-vf", "format=yuva420p", "-c:v", "libvpx-vp9", out("alpha.webm"),
      "-map", "0", "-vf", "tinterlace=interleave_top,setfield=tff", "-c:v", "libx264", "-flags", "+ildct+ilme",
      out("interlaced.mp4"),
      "-map", "0", "-c:v", "prores_ks", out("prores.mov"),
      "-map", "0", out("anim.gif"),
      "-map", "0", "-loop", "0", out("anim.webp"),
      "-map", "0", "-frames:v", "1", out("photo.jpg"),
      "-map", "0", "-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1", out("still.avif"),
      "-map", "1", "-c:a", "libmp3lame", out("song.mp3")}));
  std::ofstream(media / "profile.jpg", std::ios::binary)
      << vxtest::with_icc_segment(file_text(media / "photo.jpg"), vxtest::adobe_rgb_profile());
  std::ofstream(media / "picture.png", std::ios::binary) << file_text(picture_);
  const std::string clip = file_text(media / "h264.mp4");
  std::ofstream(media / "truncated.mp4", std::ios::binary) << clip.substr(0, clip.size() / 2);
  std::ofstream(media / "corrupt.mp4", std::ios::binary) << std::string(4096, '\x5a');
  // 35 bytes declaring a 16,000 x 16,000 screen.
  std::ofstream(media / "oversize.gif", std::ios::binary)
      << std::string("GIF89a\x80\x3E\x80\x3E\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF"
                     "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B",
                     35);

  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(media)) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  const fs::path by_service = home_ / "by_service";
  const fs::path by_path = home_ / "by_path";
  fs::create_directories(by_service);
  fs::create_directories(by_path);

  std::vector<Reply> service_answers;
  // The least address space the service gives a child is room enough.
  ChildSettings settings;
  settings.address_space = kLeastChildAddressSpace;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_PLAXEN_PATH, {}, settings);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    for (const fs::path& input : inputs) {
      const fs::path output = by_service / (input.filename().string() + ".jpg");
      Reply reply = co_await generate(*generator, input, output);
      service_answers.push_back(std::move(reply));
    }
  });

  plaxen::testing::GeneratorProcess alone(ZQ_PLAXEN_PATH, home_.path());
  ASSERT_EQ(service_answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = inputs[i].filename().string() + ".jpg";
    SCOPED_TRACE(name);
    ASSERT_TRUE(alone.send(plaxen::proto::Request{inputs[i].string(), (by_path / name).string(), std::nullopt}));
    const plaxen::proto::ResponseEnvelope answer = alone.answer();
    const auto* response = std::get_if<plaxen::proto::Response>(&answer.result);
    if (response != nullptr && response->metadata) {
      EXPECT_TRUE(service_answers[i]) << text(service_answers[i]);
      if (service_answers[i]) {
        EXPECT_TRUE(service_answers[i]->info == *response->metadata);
      }
    } else {
      EXPECT_EQ(text(service_answers[i]), "Thumbnail generation error: Generator error Invalid File");
    }
    EXPECT_EQ(fs::exists(by_service / name), fs::exists(by_path / name));
    EXPECT_TRUE(file_text(by_service / name) == file_text(by_path / name));
  }
  // Pictures and clips gave JPEGs; the song, the broken and the oversized files none.
  EXPECT_TRUE(is_jpeg(by_service / "interlaced.mp4.jpg"));
  EXPECT_TRUE(is_jpeg(by_service / "anim.webp.jpg"));
  EXPECT_FALSE(fs::exists(by_service / "song.mp3.jpg"));
#endif
}

}  // namespace
}  // namespace quorvel::generator
