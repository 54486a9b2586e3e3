// Generator control with the real plaxen child.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quorvel/generator/generator.h"
#include "quorvel/generator/test_support.h"
#include "vxapi/media_fixture.h"
#include "zqlog/capture.h"

namespace quorvel::generator {
namespace {

namespace fs = std::filesystem;
using testing::run_loop;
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
      EXPECT_EQ(reply->url, picture_.string());
      EXPECT_EQ(reply->width, 64U);
      EXPECT_EQ(reply->height, 48U);
      EXPECT_EQ(reply->content_type, 2);  // image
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

}  // namespace
}  // namespace quorvel::generator
