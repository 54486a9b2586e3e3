#include "quorvel/generator/generator.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "actor/registry.h"
#include "quorvel/generator/test_support.h"
#include "zqlog/capture.h"
#include "zqlog/test_folder.h"

namespace quorvel::generator {
namespace {

namespace fs = std::filesystem;
using testing::run_loop;
using testing::ScopedEnv;
using Reply = GenerateRequest::Reply;

class GeneratorControlTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // One request through `generator`; a lost reply fails the test.
  // (The input is a plain pointer: g++ 12 mishandles a temporary string in a
  // co_await expression.)
  asio::awaitable<Reply> generate(actor::Address<GeneratorActor> generator, const char* input) {
    GenerateRequest request(input, home_.path() / "out.jpg");
    auto reply = co_await generator.send(std::move(request));
    if (!reply) co_return std::unexpected(GeneratorError::mailbox(reply.error()));
    co_return std::move(*reply);
  }

  static std::string error_text(const Reply& reply) { return reply ? "(success)" : reply.error().to_string(); }
  // The process id of the child that answered (the fake puts it in the title).
  static std::string child_of(const Reply& reply) { return reply ? reply->title : "(failed)"; }

  zqlog::testing::TestFolder home_;
};

TEST(GeneratorBinName, FollowsTheServiceProgramsName) {
  struct Case {
    std::optional<fs::path> program;
    const char* bin;
  } const cases[] = {
      {fs::path("/opt/zq/quorvel"), "plaxen"},
      {fs::path("/opt/zq/quorvel-service"), "plaxen"},
      {fs::path("/opt/zq/quorvel.bin"), "plaxen"},
      {fs::path("/opt/zq/Quorvel"), "Lumaris Plaxen"},
      {fs::path("/opt/zq/my-quorvel"), "Lumaris Plaxen"},
      {fs::path("/opt/zq/"), "Lumaris Plaxen"},
      {std::nullopt, "Lumaris Plaxen"},
  };
  for (const Case& c : cases) EXPECT_EQ(generator_bin_name(c.program), c.bin) << (c.program ? c.program->string() : "none");
  // This test program's own name begins with "quorvel".
  EXPECT_EQ(generator_bin_name(), "plaxen");
}

TEST(GeneratorBinName, RequestCarriesThePathsAsText) {
  zq::data::Transformation transformation;
  transformation.rotation = 90;
  const GenerateRequest request(fs::path("/show/clip\xff.mp4"), "/thumbs/a.jpg", transformation);
  const plaxen::proto::Request built = build_generator_request(request);
  EXPECT_EQ(built.input, "/show/clip\xef\xbf\xbd.mp4");
  EXPECT_EQ(built.output, "/thumbs/a.jpg");
  EXPECT_EQ(built.transformation, transformation);
}

TEST_F(GeneratorControlTest, MissingProgramFailsTheStart) {
  ScopedEnv path("PATH", "");
  run_loop([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto started = start_generator(executor, "plaxen");
    EXPECT_FALSE(started);
    if (!started) {
      EXPECT_EQ(started.error(), "Can't start generator named: plaxen");
    }
    co_return;
  });
}

// One child answers every kind of answer in turn; the answers that leave the
// stream out of step or the child mute end it, and the next request gets a
// fresh one.
TEST_F(GeneratorControlTest, EachAnswerKindAndWhetherTheChildIsKept) {
  zqlog::Capture log;
  struct Step {
    std::string input;
    std::string error;  // empty: success
    bool new_child;     // whether the request after this one meets a new child
  };
  const std::vector<Step> steps{
      {"error:Invalid File", "Thumbnail generation error: Generator error Invalid File", false},
      {"garbage", "Thumbnail generation error: Protobuf error failed to decode Protobuf message: ", false},
      {"noresult", "Thumbnail generation error: No result", false},
      {"nometadata", "Thumbnail generation error: No metadata", false},
      {"exact", "", false},
      {"oversize",
       "Thumbnail generation error: Input output error Size is suspiciously big: 1048577. Limit is 1048576 bytes",
       true},
      {"close", "Thumbnail generation error: Input output error unexpected end of file", true},
      {"exit:7", "Thumbnail generation error: Input output error ", true},
  };
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    Reply first = co_await generate(*generator, "first");
    EXPECT_TRUE(first) << error_text(first);
    std::string child = child_of(first);
    for (const Step& step : steps) {
      Reply reply = co_await generate(*generator, step.input.c_str());
      if (step.error.empty()) {
        EXPECT_TRUE(reply) << step.input << ": " << error_text(reply);
      } else {
        EXPECT_TRUE(error_text(reply).starts_with(step.error)) << step.input << ": " << error_text(reply);
        if (!reply) {
          EXPECT_NE(reply.error().as<GeneratorError::Generator>(), nullptr);
        }
      }
      Reply next = co_await generate(*generator, "next");
      EXPECT_TRUE(next) << step.input << ": " << error_text(next);
      EXPECT_EQ(child_of(next) != child, step.new_child) << step.input;
      if (step.new_child) {
        EXPECT_TRUE(testing::reaped(std::stoi(child))) << step.input;
      }
      child = child_of(next);
    }
  });
  std::vector<std::string> codes;
  for (const auto& event : log.events()) {
    if (event.message == "Media generator exited with code.") {
      EXPECT_EQ(event.target, "quorvel::generator::client");
      codes.push_back(event.field("code").value_or(""));
    }
  }
  // The oversize and close children were killed; the last one exited by itself.
  EXPECT_EQ(codes, (std::vector<std::string>{"-9", "-9", "7"}));
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::generator::client", "About to execute vxAPI request."));
  EXPECT_TRUE(log.contains(zqlog::Level::Trace, "quorvel::generator::client", "Written bytes to media-generator"));
}

// Requests that wait while the child dies and the actor restarts are served
// by the new child, in the order in which they were sent.
TEST_F(GeneratorControlTest, RequestsQueuedDuringARestartAreServedInOrder) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    using namespace asio::experimental::awaitable_operators;
    auto [died, one, two, three] = co_await (generate(*generator, "exit:3") && generate(*generator, "q1") &&
                                             generate(*generator, "q2") && generate(*generator, "q3"));
    EXPECT_FALSE(died);
    const std::vector<Reply> served{one, two, three};
    for (std::size_t i = 0; i < served.size(); ++i) {
      EXPECT_TRUE(served[i]) << error_text(served[i]);
      EXPECT_EQ(served[i] ? served[i]->codec : "", std::to_string(i + 1));  // the new child's count
      EXPECT_EQ(child_of(served[i]), child_of(one));
    }
  });
}

// When no child can be started on a restart, the actor ends for good.
TEST_F(GeneratorControlTest, FailedRestartEndsTheActor) {
  const fs::path copy = home_.path() / "fake";
  fs::copy_file(ZQ_FAKE_GENERATOR_PATH, copy);
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, copy.string());
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    fs::remove(copy);
    Reply died = co_await generate(*generator, "exit:1");
    EXPECT_NE(died.error().as<GeneratorError::Generator>(), nullptr);
    Reply after = co_await generate(*generator, "next");
    EXPECT_EQ(error_text(after), "Actor error: Mailbox has closed");
  });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Can't restart media-generator with bin: " + copy.string()), std::string::npos) << errors;
}

// The lookup starts the generator named after this program when none is
// registered; here it cannot be found, so the actor never runs.
TEST_F(GeneratorControlTest, LookupWithoutRegisteredActorStartsTheDefault) {
  ScopedEnv path("PATH", "");
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    actor::Address<GeneratorActor> looked_up = generator_actor(executor);
    Reply reply = co_await generate(looked_up, "first");
    EXPECT_EQ(error_text(reply), "Actor error: Mailbox has closed");
    if (!reply) {
      EXPECT_NE(reply.error().as<GeneratorError::Mailbox>(), nullptr);
    }
  });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Can't start plaxen with default bin: plaxen"), std::string::npos) << errors;
}

TEST_F(GeneratorControlTest, LookupAnswersTheRegisteredActor) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    actor::register_singleton(executor, *generator);
    actor::Address<GeneratorActor> looked_up = generator_actor(executor);
    Reply reply = co_await generate(looked_up, "first");
    EXPECT_TRUE(reply) << error_text(reply);
  });
}

}  // namespace
}  // namespace quorvel::generator
