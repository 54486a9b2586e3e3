// A child that a crafted file has taken over, as the service meets it: the
// stand-in child (fake_generator.cpp) does what such a child could, and the
// service must stay in step, keep the thumbnail its own and judge the fault
// by what it sees itself.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorvel/generator/child_memory.h"
#include "quorvel/generator/generator.h"
#include "quorvel/generator/test_support.h"
#include "zqlog/capture.h"
#include "zqlog/daily_file.h"
#include "zqlog/test_folder.h"

namespace quorvel::generator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_loop;
using testing::start_generator;
using Reply = GenerateRequest::Reply;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HostileChildTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // A child's settings whose standard error goes to a log of the test's own.
  ChildSettings settings() const {
    ChildSettings settings = testing::fake_child_settings();
    settings.log = ChildLog::open(logs(), -1);
    return settings;
  }
  fs::path logs() const { return home_.path() / "Logs"; }
  fs::path thumbnail() const { return home_.path() / "out.jpg"; }
  // A media file for which the child answers that there is no room for the
  // snapshot file.
  fs::path no_room_claim() const {
    const fs::path full = home_.path() / "full";
    std::ofstream(full) << "";
    const fs::path media = home_.path() / "no-room";
    std::ofstream(media) << "full:" << full.string();
    return media;
  }

  // One request, named by the mode the fake answers with, for out.jpg.
  static asio::awaitable<Reply> generate(actor::Address<GeneratorActor> generator, const std::string& mode,
                                         const fs::path& output) {
    GenerateRequest request(mode, output);
    auto reply = co_await generator.send(std::move(request));
    if (!reply) co_return std::unexpected(GeneratorError::mailbox(reply.error()));
    co_return std::move(*reply);
  }

  static std::string text(const Reply& reply) { return reply ? "(success)" : reply.error().to_string(); }
  static std::string child_of(const Reply& reply) { return reply ? reply->info.title : "(failed)"; }

  zqlog::testing::TestFolder home_;
};

// Each row: what the child does with one request, what the service answers,
// whose fault it is, and what the next requests meet.
TEST_F(HostileChildTest, EachTrickIsRefusedOrHarmless) {
  const fs::path claims_no_room = no_room_claim();
  struct Case {
    std::string mode;
    std::string error;  // the reply's text; empty: success
    Fault fault;        // of a failure
    bool thumbnail;     // a JPEG is in place after the request
    // What the next request meets: empty, a child; otherwise this error (the
    // child was out of step: untaken, not a try), and the one after it a child.
    std::string next_error;
    bool replaced;  // the child that serves next is a fresh one
  } const cases[] = {
      {"twice", "", Fault::Media, true, "Thumbnail generation error: Input output error the media generator wrote ",
       true},
      {"answer-exit", "", Fault::Media, true, "Thumbnail generation error: Input output error ", true},
      {"garbage", "Thumbnail generation error: Protobuf error ", Fault::Child, false, "", true},
      {"polyglot", "Thumbnail generation error: Bad thumbnail with no marker at byte 2", Fault::Media, false, "",
       false},
      {"huge", "Thumbnail generation error: Bad thumbnail of 268435456 bytes", Fault::Media, false, "", false},
      {claims_no_room.string(), "Thumbnail generation error: Generator error Can't write the snapshot file: ",
       Fault::Media, false, "", false},
      {"read-stderr", "Thumbnail generation error: Generator error descriptor 2: Bad file descriptor", Fault::Media,
       false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(thumbnail());
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, settings());
      EXPECT_TRUE(generator);
      if (!generator) co_return;
      const Reply first = co_await generate(*generator, "first", home_.path() / "first.jpg");
      EXPECT_TRUE(first) << text(first);
      const Reply tricked = co_await generate(*generator, c.mode, thumbnail());
      if (c.error.empty()) {
        EXPECT_TRUE(tricked) << text(tricked);
      } else {
        EXPECT_TRUE(text(tricked).starts_with(c.error)) << text(tricked);
        if (!tricked) {
          EXPECT_EQ(tricked.error().fault(), c.fault) << fault_name(tricked.error().fault());
        }
      }
      EXPECT_EQ(fs::exists(thumbnail()), c.thumbnail);
      Reply next = co_await generate(*generator, "next", home_.path() / "next.jpg");
      if (!c.next_error.empty()) {
        EXPECT_TRUE(text(next).starts_with(c.next_error)) << text(next);
        if (!next) {
          EXPECT_EQ(next.error().fault(), Fault::Untaken) << fault_name(next.error().fault());
        }
        next = co_await generate(*generator, "next", home_.path() / "next.jpg");
      }
      EXPECT_TRUE(next) << text(next);
      EXPECT_EQ(child_of(next) != child_of(first), c.replaced) << text(next);
    });
  }
}

// The child's word that it could not write counts as the machine's fault
// only while the thumbnails' file system is short of room.
TEST_F(HostileChildTest, AMachineFaultIsSeenByTheService) {
  const fs::path claims_no_room = no_room_claim();
  for (const bool short_of_room : {false, true}) {
    SCOPED_TRACE(short_of_room);
    ChildSettings with_room = settings();
    with_room.short_of_room = [short_of_room](int) { return short_of_room; };
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, with_room);
      EXPECT_TRUE(generator);
      if (!generator) co_return;
      const Reply reply = co_await generate(*generator, claims_no_room.string(), thumbnail());
      EXPECT_FALSE(reply);
      if (!reply) {
        EXPECT_EQ(reply.error().fault(), short_of_room ? Fault::Machine : Fault::Media);
      }
    });
  }
}

// A rewrite through a kept copy of the descriptor, after the answer, reaches
// nothing: the thumbnail is the service's copy.
TEST_F(HostileChildTest, ARewriteAfterTheAnswerLeavesTheThumbnail) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, settings());
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    const Reply reply = co_await generate(*generator, "rewrite", thumbnail());
    EXPECT_TRUE(reply) << text(reply);
    const std::string placed = file_text(thumbnail());
    EXPECT_TRUE(placed.starts_with("\xff\xd8") && placed.ends_with("\xff\xd9"));
    // The next request waits for the child's rewrite, which comes first.
    const Reply next = co_await generate(*generator, "next", home_.path() / "next.jpg");
    EXPECT_TRUE(next) << text(next);
    EXPECT_EQ(file_text(thumbnail()), placed);
  });
}

// A child that keeps more memory than its share after its answer is retired
// once it has answered; within its share it is kept. (Small figures: the
// check is the same for a child keeping 1.5 GiB of a 1 GiB share.)
TEST_F(HostileChildTest, AChildThatKeepsTooMuchMemoryIsReplaced) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    ChildSettings shared = settings();
    if (bounded) shared.resident_share = std::uint64_t{128} << 20;
    run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, shared);
      EXPECT_TRUE(generator);
      if (!generator) co_return;
      const Reply holding = co_await generate(*generator, "hold:256", thumbnail());
      EXPECT_TRUE(holding) << text(holding);
      const Reply next = co_await generate(*generator, "next", home_.path() / "next.jpg");
      EXPECT_TRUE(next) << text(next);
      EXPECT_EQ(child_of(next) != child_of(holding), bounded);
      if (bounded) {
        EXPECT_TRUE(testing::reaped(std::stoi(child_of(holding))));
      }
    });
  }
}

// The service limits the child's address space itself, at its start.
TEST_F(HostileChildTest, TheServiceLimitsTheChildsAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit";
#endif
  ChildSettings limited = settings();
  limited.address_space = std::uint64_t{3} << 30;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto client = GeneratorClient::spawn(executor, ZQ_FAKE_GENERATOR_PATH, limited);
    EXPECT_TRUE(client);
    if (!client) co_return;
    std::ifstream limits("/proc/" + std::to_string(client->pid()) + "/limits");
    std::string found;
    for (std::string line; std::getline(limits, line);)
      if (line.starts_with("Max address space")) found = line;
    EXPECT_NE(found.find("3221225472           3221225472"), std::string::npos) << found;
    co_return;
  });
}

TEST(MemoryShareTest, TheChildrenShareTheMachine) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  const struct {
    std::uint64_t machine;
    std::size_t children;
    MemoryShare share;
  } cases[] = {
      {24 * GiB, 8, {3 * GiB, 3 * GiB}},
      {4 * GiB, 4, {GiB, kLeastChildAddressSpace}},  // never below what the largest media needs
      {64 * GiB, 2, {32 * GiB, kMostChildAddressSpace}},
      {8 * GiB, 0, {8 * GiB, kMostChildAddressSpace}},
  };
  for (const auto& c : cases) {
    const MemoryShare share = memory_share(c.machine, c.children);
    EXPECT_EQ(share.resident, c.share.resident) << c.machine << " / " << c.children;
    EXPECT_EQ(share.address_space, c.share.address_space) << c.machine << " / " << c.children;
  }
  const ChildSettings shared = with_memory_share({}, 4);
  ASSERT_TRUE(machine_memory());
  EXPECT_EQ(shared.resident_share, *machine_memory() / 4);
  EXPECT_TRUE(shared.address_space);
}

// The child's standard error is a pipe the service reads: its lines reach
// plaxen's log file of the day, cleaned, and nothing else.
TEST_F(HostileChildTest, StandardErrorLinesReachTheLogFileCleaned) {
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, settings());
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    // (The mode is the input's name: no "/" in it.)
    const Reply reply = co_await generate(*generator, "stderr:a line\n\x1b]0;title\x07 and a colour \x1b[1mbold\x1b[0m\n",
                                          thumbnail());
    EXPECT_TRUE(reply) << text(reply);
  });
  const fs::path file = logs() / zqlog::daily_file_name("plaxen", std::chrono::system_clock::now());
  std::string logged;
  for (int tries = 0; tries < 500 && logged.find("bold") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(10ms);
    logged = file_text(file);
  }
  EXPECT_EQ(logged, "a line\n\\u{1b}]0;title\\u{7} and a colour \x1b[1mbold\x1b[0m\n");
}

// A flood on standard error passes at a bounded rate; the rest is counted
// in WARN lines of the service's own log.
TEST_F(HostileChildTest, AFloodOnStandardErrorIsBoundedAndCounted) {
  zqlog::Capture log;
  constexpr int kFlood = 2000;
  const fs::path file = logs() / zqlog::daily_file_name("plaxen", std::chrono::system_clock::now());
  int passed = 0;
  std::uint64_t dropped = 0;
  const auto started = std::chrono::steady_clock::now();
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto generator = start_generator(executor, ZQ_FAKE_GENERATOR_PATH, {}, settings());
    EXPECT_TRUE(generator);
    if (!generator) co_return;
    const Reply reply = co_await generate(*generator, "flood:" + std::to_string(kFlood), thumbnail());
    EXPECT_TRUE(reply) << text(reply);
    asio::steady_timer timer(executor);
    for (int tries = 0; tries < 1000 && passed + static_cast<int>(dropped) < kFlood; ++tries) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      const std::string logged = file_text(file);
      passed = static_cast<int>(std::count(logged.begin(), logged.end(), '\n'));
      dropped = 0;
      for (const auto& event : log.events()) {
        if (event.message == "Lines of the media generator's standard error were dropped.")
          dropped += std::stoull(event.field("dropped").value_or("0"));
      }
    }
  });
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(passed + static_cast<int>(dropped), kFlood);
  EXPECT_LE(passed, static_cast<int>(kChildLogLinesPerSecond * (seconds.count() + 1)));
  EXPECT_GT(dropped, 0U);
}

TEST(ChildLinesTest, LinesAreCutBoundedAndCounted) {
  using Clock = ChildLines::Clock;
  ChildLines lines;
  std::vector<std::string> out;
  const ChildLines::Emit emit = [&](std::string line) { out.push_back(std::move(line)); };
  const Clock::time_point start = Clock::now();
  // A line in pieces, and one far past the length bound.
  lines.feed("one ", start, emit);
  lines.feed("line\n" + std::string(kChildLogLineBytes + 100, 'x') + "\n", start, emit);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], "one line\n");
  EXPECT_EQ(out[1], std::string(kChildLogLineBytes, 'x') + "\n");
  // A flood within one second: the bound passes, the rest is counted.
  std::string flood;
  for (std::uint32_t i = 0; i < kChildLogLinesPerSecond + 50; ++i) flood += "flood\n";
  lines.feed(flood, start, emit);
  EXPECT_EQ(out.size(), kChildLogLinesPerSecond);
  EXPECT_EQ(lines.take_dropped(start), 52U);  // the first report comes at once
  lines.feed("more\n", start + 500ms, emit);
  EXPECT_EQ(lines.take_dropped(start + 500ms), 0U);  // within the second: held
  EXPECT_EQ(lines.take_dropped(start + 1100ms), 1U);
  // The next second takes lines again; the last line needs no "\n".
  lines.feed("later\nlast", start + 1200ms, emit);
  lines.finish(start + 1200ms, emit);
  EXPECT_EQ(out.back(), "last\n");
  EXPECT_EQ(out[out.size() - 2], "later\n");
}

TEST(ChildLinesTest, ControlCharactersAndForeignEscapesAreWrittenAsEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text\twith a tab", "plain text\twith a tab"},
      {"\x1b[2m2025-03-07T12:34:56Z\x1b[0m \x1b[32m INFO\x1b[0m", "\x1b[2m2025-03-07T12:34:56Z\x1b[0m \x1b[32m INFO\x1b[0m"},
      {"title \x1b]0;x\x07", "title \\u{1b}]0;x\\u{7}"},
      {"cursor \x1b[2J", "cursor \\u{1b}[2J"},
      {"carriage\rreturn", "carriage\\u{d}return"},
      {"C1 \xc2\x9b" "31m", "C1 \\u{9b}31m"},
      {"no UTF-8 \xff", "no UTF-8 \\u{ff}"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChildLines::cleaned(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::generator
