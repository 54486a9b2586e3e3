#include "quorvel/generator/generator.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "actor/registry.h"
#include "quorvel/generator/client.h"
#include "quorvel/generator/test_support.h"
#include "zqlog/capture.h"
#include "zqlog/test_folder.h"

namespace quorvel::generator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_loop;
using testing::start_generator;
using testing::ScopedEnv;
using Reply = GenerateRequest::Reply;

const ChildSettings kFakeSettings = testing::fake_child_settings();

class GeneratorControlTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // One request through `generator`; a lost reply fails the test.
  // (The input is a plain pointer: g++ 12 mishandles a temporary string in a
  // co_await expression.)
  asio::awaitable<Reply> generate(actor::Address<GeneratorActor> generator, const char* input,
                                  const char* output = "out.jpg") {
    GenerateRequest request(input, home_.path() / output);
    auto reply = co_await generator.send(std::move(request));
    if (!reply) co_return std::unexpected(GeneratorError::mailbox(reply.error()));
    co_return std::move(*reply);
  }

  static std::string error_text(const Reply& reply) { return reply ? "(success)" : reply.error().to_string(); }
  // The process id of the child that answered (the fake puts it in the title).
  static std::string child_of(const Reply& reply) { return reply ? reply->info.title : "(failed)"; }

  // The children started so far (the fake records each start there), once at
  // least `expected` have been, or after a few seconds.
  fs::path starts_file() const { return home_.path() / "starts"; }
  asio::awaitable<std::size_t> starts_reaching(std::size_t expected) const {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t count = 0;
    for (int tries = 0; tries < 2500; ++tries) {
      std::ifstream in(starts_file());
      count = 0;
      for (std::string line; std::getline(in, line);) ++count;
      if (count >= expected) break;
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return count;
  }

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
// stream out of step (one that does not decode among them) or the child mute
// end it, and the next request gets a fresh one.
TEST_F(GeneratorControlTest, EachAnswerKindAndWhetherTheChildIsKept) {
  zqlog::Capture log;
  struct Step {
    std::string input;
    std::string error;  // empty: success
    bool new_child;     // whether the request after this one meets a new child
  };
  const std::vector<Step> steps{
      {"error:Invalid File", "Thumbnail generation error: Generator error Invalid File", false},
      {"garbage", "Thumbnail generation error: Protobuf error failed to decode Protobuf message: ", true},
      {"noresult", "Thumbnail generation error: No result", false},
      {"nometadata", "Thumbnail generation error: No metadata", false},
      {"notjpeg", "Thumbnail generation error: Bad thumbnail without the start and end of a JPEG", false},
      {"exact", "", false},
      {"oversize",
       "Thumbnail generation error: Input output error Size is suspiciously big: 1048577. Limit is 1048576 bytes",
       true},
      {"close", "Thumbnail generation error: Input output error unexpected end of file", true},
      {"exit:7", "Thumbnail generation error: Input output error ", true},
  };
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, kFakeSettings);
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
  // The garbage, oversize and close children were killed; the last one exited by itself.
  EXPECT_EQ(codes, (std::vector<std::string>{"-9", "-9", "-9", "7"}));
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::generator::client", "About to execute vxAPI request."));
  EXPECT_TRUE(log.contains(zqlog::Level::Trace, "quorvel::generator::client", "Written bytes to media-generator"));
}

// Whose fault a failed answer is: the child's answer that it could not write
// the thumbnail is the machine's, unless the thumbnail outgrew the child's
// file-size limit, which belongs to the one file; a child that dies on its
// request is the child's fault.
TEST_F(GeneratorControlTest, EachFailureCarriesWhoseFaultItIs) {
  // The child's word that it could not write is the machine's fault only
  // while the thumbnails' file system is really short of room.
  struct Case {
    const char* input;
    bool short_of_room;
    Fault fault;
  } const cases[] = {
      {"error:Invalid File", false, Fault::Media},
      {"error:Invalid File", true, Fault::Media},
      {"error:Can't write the snapshot file: No space left on device (os error 28)", true, Fault::Machine},
      {"error:Can't write the snapshot file: No space left on device (os error 28)", false, Fault::Media},
      {"error:Can't write the snapshot file: Read-only file system (os error 30)", false, Fault::Media},
      {"error:Can't write the snapshot file: File too large (os error 27)", false, Fault::Media},
      {"garbage", false, Fault::Child},
      {"exit:7", false, Fault::Child},
  };
  for (const Case& c : cases) {
    ChildSettings settings = kFakeSettings;
    settings.short_of_room = [short_of_room = c.short_of_room](int) { return short_of_room; };
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, settings);
      EXPECT_TRUE(generator);
      if (!generator) co_return;
      Reply reply = co_await generate(*generator, c.input);
      EXPECT_FALSE(reply) << c.input;
      if (!reply) {
        EXPECT_EQ(fault_name(reply.error().fault()), fault_name(c.fault)) << c.input << " short of room "
                                                                           << c.short_of_room;
      }
    });
  }
}

// A child that never answers costs one snapshot and the deadline: it is
// killed, one WARN names the file, and the next request meets a new child.
TEST_F(GeneratorControlTest, AnExchangePastItsDeadlineReplacesTheChild) {
  zqlog::Capture log;
  ChildSettings settings = kFakeSettings;
  settings.exchange_deadline = 1000ms;  // a child's start and first answer fit, also under the sanitizers
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, settings);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    Reply first = co_await generate(*generator, "first");
    EXPECT_TRUE(first) << error_text(first);
    Reply hung = co_await generate(*generator, "hang");
    EXPECT_EQ(error_text(hung), "Thumbnail generation error: Input output error no answer within 1000 ms");
    EXPECT_TRUE(testing::reaped(std::stoi(child_of(first))));
    Reply next = co_await generate(*generator, "next");
    EXPECT_TRUE(next) << error_text(next);
    EXPECT_NE(child_of(next), child_of(first));
  });
  std::vector<zqlog::CapturedEvent> warns;
  for (const auto& event : log.events())
    if (event.level == zqlog::Level::Warn) warns.push_back(event);
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0].target, "quorvel::generator::client");
  EXPECT_EQ(warns[0].field("file"), "hang");
}

// The service cannot make the thumbnail's file: a failure of its own, told
// apart from the media's, and the child stays in use.
TEST_F(GeneratorControlTest, AThumbnailFileThatCannotBeMadeIsTheServicesOwnFailure) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, kFakeSettings);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    Reply first = co_await generate(*generator, "first");
    Reply failed = co_await generate(*generator, "second", "missing/out.jpg");
    EXPECT_EQ(error_text(failed), "Thumbnail file error: No such file or directory (os error 2)");
    EXPECT_TRUE(!failed && failed.error().as<GeneratorError::ThumbnailFile>() != nullptr);
    Reply next = co_await generate(*generator, "next");
    EXPECT_EQ(child_of(next), child_of(first));
  });
}

// Requests that wait while the child dies and the actor restarts are served
// by the new child, in the order in which they were sent.
TEST_F(GeneratorControlTest, RequestsQueuedDuringARestartAreServedInOrder) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, kFakeSettings);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    using namespace asio::experimental::awaitable_operators;
    auto [died, one, two, three] = co_await (generate(*generator, "exit:3") && generate(*generator, "q1") &&
                                             generate(*generator, "q2") && generate(*generator, "q3"));
    EXPECT_FALSE(died);
    const std::vector<Reply> served{one, two, three};
    for (std::size_t i = 0; i < served.size(); ++i) {
      EXPECT_TRUE(served[i]) << error_text(served[i]);
      EXPECT_EQ(served[i] ? served[i]->info.codec : "", std::to_string(i + 1));  // the new child's count
      EXPECT_EQ(child_of(served[i]), child_of(one));
    }
  });
}

// Children that end before they read anything: the next one is started only
// after a growing pause, and only for a request that comes after it; requests
// during the pause fail at once, as with the dead child; an answer starts the
// count afresh; a child that reads its request and ends on it is replaced at
// once. The pauses run on a clock of the test's own.
TEST_F(GeneratorControlTest, ChildrenThatEndAtTheirStartAreStartedAgainAfterGrowingPauses) {
  zqlog::Capture log;
  ScopedEnv starts("ZQ_FAKE_GENERATOR_STARTS", starts_file().string());
  std::optional<ScopedEnv> ending;
  RestartPauses::Clock::time_point now{};
  RestartPauses pauses{.first = 100ms, .longest = 200ms, .now = [&now] { return now; }};

  enum class Outcome { Served, Failed, FailedAtOnce };
  struct Step {
    int at_ms;           // the clock when the request is sent
    const char* input;   // what the request asks of the fake
    const char* ending;  // how children end at their start from here on; none: they do not
    std::size_t starts;  // children started so far, once the request is answered
    Outcome outcome;
  };
  using enum Outcome;
  const char* code = "3";
  const char* killed = "signal:9";
  const std::vector<Step> steps{
      {0, "a", code, 2, Failed},            // the first child ended at its start: the next one at once
      {0, "a", code, 2, Failed},            // so did the second: 100 ms until the next
      {0, "a", code, 2, FailedAtOnce},      //
      {99, "a", code, 2, FailedAtOnce},     //
      {100, "a", code, 3, Failed},          // started for this request; 200 ms now, the longest
      {299, "a", code, 3, FailedAtOnce},    //
      {300, "a", code, 4, Failed},          // 200 ms again
      {500, "a", nullptr, 5, Served},       // the count starts afresh
      {500, "exit:5", nullptr, 6, Failed},  // ended on its request: replaced at once
      {500, "exit:5", killed, 7, Failed},   // again, by one that ends at its start
      {500, "a", killed, 8, Failed},        // the first such end since the answer: replaced at once
      {500, "a", killed, 8, Failed},        // the second: the first pause again
      {599, "a", killed, 8, FailedAtOnce},  //
  };
  ending.emplace("ZQ_FAKE_GENERATOR_END_AT_START", code);
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, pauses, kFakeSettings);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    std::string last_failure;
    for (const Step& step : steps) {
      SCOPED_TRACE(::testing::Message() << "at " << step.at_ms << " ms, " << step.input);
      now = RestartPauses::Clock::time_point(std::chrono::milliseconds(step.at_ms));
      ending.reset();
      if (step.ending) ending.emplace("ZQ_FAKE_GENERATOR_END_AT_START", step.ending);
      Reply reply = co_await generate(*generator, step.input);
      switch (step.outcome) {
        case Served: EXPECT_TRUE(reply) << error_text(reply); break;
        case Failed:
          EXPECT_TRUE(error_text(reply).starts_with("Thumbnail generation error: Input output error "))
              << error_text(reply);
          last_failure = error_text(reply);
          break;
        case FailedAtOnce: EXPECT_EQ(error_text(reply), last_failure); break;
      }
      const std::size_t started = co_await starts_reaching(step.starts);
      EXPECT_EQ(started, step.starts);
    }
  });

  auto events_of = [&](const char* message) {
    std::vector<zqlog::CapturedEvent> found;
    for (const auto& event : log.events())
      if (event.message == message) found.push_back(event);
    return found;
  };
  // One WARN for each run of children ending at their start, naming how the
  // child ended.
  const auto warns = events_of(
      "Media generator keeps ending right after its start; it is started again after a growing pause.");
  ASSERT_EQ(warns.size(), 2U);
  EXPECT_EQ(warns[0].field("status"), "exit code 3");
  EXPECT_EQ(warns[1].field("status"), "signal 9 (SIGKILL)");
  for (const auto& warn : warns) {
    EXPECT_EQ(warn.level, zqlog::Level::Warn);
    EXPECT_EQ(warn.target, "quorvel::generator::actor");
    EXPECT_EQ(warn.field("pause_ms"), "100");
    EXPECT_EQ(warn.field("longest_pause_ms"), "200");
  }
  const auto recovered = events_of("Media generator answers again; restarts are no longer paused.");
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].level, zqlog::Level::Info);
  EXPECT_EQ(events_of("Media generator restart is paused; request failed at once.").size(), 4U);
  // Every child has ended, and each end is logged once.
  EXPECT_EQ(events_of("Media generator exited with code.").size(), 8U);
}

TEST(RestartPausesTest, NoneAtFirstThenDoubledUpToTheLongest) {
  const RestartPauses pauses;
  struct Case {
    std::uint32_t ends;
    std::chrono::milliseconds pause;
  } const cases[] = {{0, 0ms},   {1, 0ms},   {2, 100ms},  {3, 200ms},    {4, 400ms},
                     {10, 25'600ms}, {11, 30'000ms}, {12, 30'000ms}, {4'000'000'000U, 30'000ms}};
  for (const Case& c : cases) EXPECT_EQ(pauses.after(c.ends), c.pause) << c.ends;
}

TEST(ExitStatusTextTest, NamesTheCodeOrTheSignal) {
  EXPECT_EQ(exit_status_text(0), "exit code 0");
  EXPECT_EQ(exit_status_text(1), "exit code 1");
  EXPECT_EQ(exit_status_text(-9), "signal 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(-11), "signal 11 (SIGSEGV)");
}

// A child that cannot be started when a pause is over ends the actor, as a
// restart that cannot start one does.
TEST_F(GeneratorControlTest, AStartAfterAPauseThatFailsEndsTheActor) {
  const fs::path copy = home_.path() / "fake";
  fs::copy_file(ZQ_FAKE_GENERATOR_PATH, copy);
  ScopedEnv ending("ZQ_FAKE_GENERATOR_END_AT_START", "1");
  RestartPauses::Clock::time_point now{};
  RestartPauses pauses{.first = 100ms, .longest = 400ms, .now = [&now] { return now; }};
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, copy.string(), pauses, kFakeSettings);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    Reply first = co_await generate(*generator, "a");
    Reply second = co_await generate(*generator, "a");  // paused from here
    EXPECT_FALSE(first || second);
    fs::remove(copy);
    now += 100ms;
    Reply after = co_await generate(*generator, "a");
    EXPECT_EQ(error_text(after), "Actor error: Mailbox has closed");
    Reply later = co_await generate(*generator, "a");
    EXPECT_EQ(error_text(later), "Actor error: Mailbox has closed");
  });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string said = "Can't restart media-generator with bin: " + copy.string();
  EXPECT_NE(errors.find(said), std::string::npos) << errors;
  EXPECT_EQ(errors.find(said), errors.rfind(said)) << "said once: " << errors;
}

// When no child can be started on a restart, the actor ends for good.
TEST_F(GeneratorControlTest, FailedRestartEndsTheActor) {
  const fs::path copy = home_.path() / "fake";
  fs::copy_file(ZQ_FAKE_GENERATOR_PATH, copy);
  ::testing::internal::CaptureStderr();
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, copy.string(), {}, kFakeSettings);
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
    actor::Address<GeneratorActor> looked_up = actor::lookup<GeneratorActor>(executor);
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
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, kFakeSettings);
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    actor::register_singleton(executor, *generator);
    actor::Address<GeneratorActor> looked_up = actor::lookup<GeneratorActor>(executor);
    Reply reply = co_await generate(looked_up, "first");
    EXPECT_TRUE(reply) << error_text(reply);
  });
}

}  // namespace
}  // namespace quorvel::generator
