// quorvel-cli as a user runs it: the built program against the built
// service, in folders of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorvel-cli/commands.h"
#include "quorvel/testing/service_process.h"
#include "vxapi/media_fixture.h"

extern char** environ;

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;

// One started quorvel-cli: its standard output through a pipe (or, with
// `terminal`, a pseudo-terminal), its standard error in a file.
class CliProcess {
 public:
  explicit CliProcess(std::vector<std::string> args, const fs::path& err_file, bool terminal = false)
      : err_file_(err_file) {
    int out[2];
    if (terminal ? !open_terminal(out) : ::pipe2(out, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), ZQ_CLI_PATH);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, ZQ_CLI_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~CliProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  // Everything it writes until it ends, and its exit code.
  std::string read_all() { return vxtest::read_all(out_); }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The next line of its standard output, or "" after the limit.
  std::string read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }
  std::string err_text() const {
    std::ifstream in(err_file_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // ends[0]: the side this test reads (the master), ends[1]: the terminal.
  static bool open_terminal(int ends[2]) {
    ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[0] < 0) return false;
    if (::grantpt(ends[0]) != 0 || ::unlockpt(ends[0]) != 0) return false;
    ends[1] = ::open(::ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return ends[1] >= 0;
  }

  fs::path err_file_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() : service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH) {}

  // quorvel-cli with --socket of the test's service, to its end.
  CliRun cli(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {"--socket", service.socket_path().string(), "--timeout", "20"});
    CliProcess process(std::move(args), service.root() / "cli-err.txt", terminal);
    CliRun run;
    run.out = process.read_all();
    run.code = process.wait();
    run.err = process.err_text();
    return run;
  }

  testing::ServiceProcess service;
};

// ---- refused before any connection ----

TEST_F(CliTest, PlainMessagesWhenTheServiceIsNotRunningOrTheArgumentsAreWrong) {
  const fs::path show = service.make_show("Show");
  std::ofstream(show / "Media" / "Assets" / "file.txt") << "text";
  const fs::path bare = service.root() / "shows" / "Bare";
  fs::create_directories(bare);

  // The checks made before connecting.
  struct Check {
    std::expected<void, Failure> outcome;
    std::string message;
  };
  auto dropped = [](const auto& result) { return result ? std::expected<void, Failure>() : std::unexpected(result.error()); };
  const std::vector<Check> checks = {
      {dropped(show_folder(bare)), "is not a show folder: it has no Media/Assets folder"},
      {dropped(show_folder(bare / "nothing")), "no such folder"},
      {dropped(media_file(show / "missing.mp4")), "no such file"},
      {dropped(media_file(show)), "is a folder, not a file"},
      {dropped(show_folder(show / "Media" / "Assets" / "file.txt")), "is not a folder"},
      {dropped(reference_uuid("abc")), "not a UUID: 'abc'"},
  };
  for (const Check& check : checks) {
    ASSERT_FALSE(check.outcome) << check.message;
    EXPECT_EQ(check.outcome.error().exit_code, kUsage);
    EXPECT_THAT(check.outcome.error().text, HasSubstr(check.message));
  }
  EXPECT_EQ(show_folder(show / "Media" / "..").value_or(""), show);
  EXPECT_EQ(reference_uuid("{0F8FAD5B-D9CB-469F-A165-70867728950E}").value_or(""), "0f8fad5b-d9cb-469f-a165-70867728950e");

  // The program's own messages and exit codes.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"ping"}, kNoService, "quorvel is not running: nothing listens at " + service.socket_path().string()},
      {{"ls", bare.string()}, kUsage, "is not a show folder"},
      {{"transform", show.string(), "0f8fad5b-d9cb-469f-a165-70867728950e", "--alpha", "pink"}, kUsage, "alpha"},
      {{"transform", show.string(), "0f8fad5b-d9cb-469f-a165-70867728950e", "--width", "0"}, kUsage,
       "--width: must be a whole number of pixels above 0, not 0"},
      {{"transform", show.string(), "0f8fad5b-d9cb-469f-a165-70867728950e", "--height", "-2"}, kUsage,
       "--height: must be a whole number of pixels above 0, not -2"},
      {{"ls", (show / "Media" / "Assets" / "file.txt").string()}, kUsage, "file.txt is not a folder"},
      {{"add", show.string(), (show / "Media").string()}, kUsage, "Media is a folder, not a file"},
  };
  for (const Case& c : cases) {
    const CliRun run = cli(c.args);
    EXPECT_EQ(run.code, c.code) << c.args[0] << ": " << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
  }
  // Nothing was created in the folder without Media/Assets.
  EXPECT_TRUE(fs::is_empty(bare));

  const CliRun version = cli({"--version"});
  EXPECT_EQ(version.code, kOk);
  EXPECT_EQ(version.out, "quorvel-cli 0.1.0\n");
}

// ---- against the running service ----

class CliServiceTest : public CliTest {
 protected:
  void SetUp() override {
    show = service.make_show("Easter");
    ASSERT_TRUE(service.start()) << service.stderr_text();
  }

  // Media are made before the show's first Start, so that the folder monitor
  // never reports them as changed.
  fs::path assets() const { return show / "Media" / "Assets"; }

  json cli_json(std::vector<std::string> args, int expected_code = kOk) {
    args.push_back("--json");
    const CliRun run = cli(args);
    EXPECT_EQ(run.code, expected_code) << args[0] << ": " << run.err;
    return json::parse(run.out.empty() ? "null" : run.out, nullptr, false);
  }

  fs::path show;
};

TEST_F(CliServiceTest, AddListDuplicateTransformAndRemove) {
  ASSERT_TRUE(vxtest::make_test_pattern_clip(assets() / "clip.mp4", 64, 36, 1));
  ASSERT_TRUE(vxtest::make_quadrant_png(assets() / "picture.png", 32, 24, 255));
  ASSERT_TRUE(vxtest::make_tagged_mp3(assets() / "tone.mp3", "Band", "Song"));
  const CliRun pinged = cli({"ping"});
  EXPECT_EQ(pinged.code, kOk) << pinged.err;
  EXPECT_THAT(pinged.out, HasSubstr("quorvel is running at " + service.socket_path().string() + " (protocol 1.0.0)"));

  json added = cli_json({"add", show.string(), (assets() / "clip.mp4").string(),
                         (assets() / "picture.png").string(), (assets() / "tone.mp3").string()});
  ASSERT_TRUE(added.is_array() && added.size() == 3) << added.dump();
  for (const auto& state : added) EXPECT_EQ(state["state"], "ready") << state.dump();
  EXPECT_EQ(added[0]["media"]["kind"], "video");
  EXPECT_EQ(added[0]["media"]["width"], 64);
  EXPECT_EQ(added[1]["media"]["kind"], "image");
  EXPECT_EQ(added[2]["media"]["kind"], "audio");
  EXPECT_EQ(added[2]["media"]["artist"], "Band");
  EXPECT_TRUE(added[2]["thumbnail"].is_null());
  const std::string clip = added[0]["uuid"];
  const std::string clip_thumbnail = added[0]["thumbnail"];
  EXPECT_TRUE(fs::exists(clip_thumbnail));

  // Files that have their snapshots already: the states come with the replies.
  json known = cli_json({"add", show.string(), (assets() / "picture.png").string(), (assets() / "tone.mp3").string()});
  ASSERT_TRUE(known.is_array() && known.size() == 2) << known.dump();
  EXPECT_EQ(known[0]["thumbnail"], added[1]["thumbnail"]);
  EXPECT_EQ(known[1]["media"]["kind"], "audio");

  // The table shows them all, with the clip's thumbnail on a line of its own.
  const CliRun listed = cli({"ls", show.string()});
  EXPECT_EQ(listed.code, kOk) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("REFERENCE"));
  EXPECT_THAT(listed.out, HasSubstr(clip + "  ready"));
  EXPECT_THAT(listed.out, HasSubstr("64x36"));
  EXPECT_THAT(listed.out, HasSubstr("\n" + std::string(10, ' ')));
  EXPECT_THAT(listed.out, HasSubstr(clip_thumbnail + "\n"));

  // The copy shows the source's snapshot; upper case names the same reference.
  const std::string copy = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  json duplicated = cli_json({"dup", show.string(), "{" + clip + "}", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"});
  ASSERT_TRUE(duplicated.is_array() && duplicated.size() == 1) << duplicated.dump();
  EXPECT_EQ(duplicated[0]["uuid"], copy);
  EXPECT_EQ(duplicated[0]["thumbnail"], clip_thumbnail);

  json transformed = cli_json({"transform", show.string(), copy, "--width", "32", "--height", "32", "--position", "0.5"});
  ASSERT_TRUE(transformed.is_array() && transformed.size() == 1) << transformed.dump();
  EXPECT_EQ(transformed[0]["state"], "ready");
  const std::string copy_thumbnail = transformed[0]["thumbnail"];
  EXPECT_NE(copy_thumbnail, clip_thumbnail);
  EXPECT_EQ(vxtest::probe(copy_thumbnail, "stream=width").value_or(""), "32");

  // An error reply: its code and message, exit code 1.
  const CliRun unknown = cli({"dup", show.string(), "0f8fad5b-d9cb-469f-a165-70867728950e"});
  EXPECT_EQ(unknown.code, kFailed);
  EXPECT_THAT(unknown.err,
              HasSubstr("quorvel refused the request: Can't find reference: 0f8fad5b-d9cb-469f-a165-70867728950e (error 404)"));

  // Purging the clip removes its copy too.
  json removed = cli_json({"rm", show.string(), clip, "--purge"});
  ASSERT_TRUE(removed.is_array()) << removed.dump();
  std::vector<std::string> gone;
  for (const auto& state : removed) {
    EXPECT_EQ(state["state"], "removed");
    gone.push_back(state["uuid"]);
  }
  EXPECT_THAT(gone, ::testing::UnorderedElementsAre(clip, copy));

  const CliRun again = cli({"rm", show.string(), clip});
  EXPECT_EQ(again.code, kFailed);
  EXPECT_THAT(again.err, HasSubstr("no such reference in " + show.string() + ": " + clip));
  json left = cli_json({"ls", show.string()});
  EXPECT_EQ(left.size(), 4u) << left.dump();
  // Listed by media file.
  std::vector<std::string> files;
  for (const auto& state : left) files.push_back(state["media"]["url"]);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end())) << left.dump();
}

TEST_F(CliServiceTest, AFileThatCannotBeRenderedFailsTheAdd) {
  const fs::path broken = assets() / "broken.mp4";
  std::ofstream(broken) << "not media";
  json added = cli_json({"add", show.string(), broken.string()}, kFailed);
  ASSERT_TRUE(added.is_array() && added.size() == 1) << added.dump();
  EXPECT_EQ(added[0]["state"], "failed");
  EXPECT_EQ(added[0]["code"], 500);
  EXPECT_EQ(added[0]["file"], broken.string());
  // The table names the file and the code too.
  const CliRun table = cli({"add", show.string(), broken.string()});
  EXPECT_EQ(table.code, kFailed);
  EXPECT_THAT(table.out, ::testing::ContainsRegex("failed 500 +" + broken.string()));
}

// On a terminal, add shows how far it has come on one line rewritten in
// place, and clears it before the table; into a pipe it prints the table alone.
TEST_F(CliServiceTest, AddShowsItsProgressOnATerminalOnly) {
  std::vector<std::string> args = {"add", show.string()};
  ASSERT_TRUE(vxtest::make_quadrant_png(assets() / "p0.png", 16, 16, 255));
  for (int i = 0; i < 3; ++i) {
    const fs::path picture = assets() / ("p" + std::to_string(i) + ".png");
    if (i > 0) fs::copy_file(assets() / "p0.png", picture);
    args.push_back(picture.string());
  }
  const CliRun on_terminal = cli(args, /*terminal=*/true);
  EXPECT_EQ(on_terminal.code, kOk) << on_terminal.err;
  EXPECT_EQ(on_terminal.out.find("\r\033[K0/3 ready, 0 failed, "), 0u) << on_terminal.out;
  EXPECT_THAT(on_terminal.out, HasSubstr("\r\033[K3/3 ready, 0 failed, "));
  EXPECT_EQ(count_of(on_terminal.out, "\r\033[K"), 5u) << on_terminal.out;  // 0 to 3 of 3, then cleared
  const std::size_t table = on_terminal.out.find("REFERENCE");
  ASSERT_NE(table, std::string::npos);
  EXPECT_EQ(on_terminal.out.rfind("\r\033[K", table), table - 4);
  EXPECT_EQ(on_terminal.out.find("\033", table), std::string::npos);

  for (const bool json_output : {false, true}) {
    std::vector<std::string> piped = args;
    if (json_output) piped.push_back("--json");
    const CliRun run = cli(piped, /*terminal=*/json_output);  // --json: no progress even on a terminal
    EXPECT_EQ(run.code, kOk) << run.err;
    EXPECT_EQ(run.out.find('\033'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("ready,"), std::string::npos) << run.out;
  }
}

TEST_F(CliServiceTest, WatchPrintsPushedStatesUntilTheServiceEnds) {
  ASSERT_TRUE(vxtest::make_quadrant_png(assets() / "picture.png", 32, 24, 255));
  CliProcess watch({"--socket", service.socket_path().string(), "watch", show.string(), "--json"},
                   service.root() / "watch-err.txt");
  // Once watch has said what it watches, its Start is done and it is subscribed.
  ASSERT_TRUE(testing::wait_until([&] { return watch.err_text().find("watching") != std::string::npos; }))
      << watch.err_text();
  const CliRun added = cli({"add", show.string(), (assets() / "picture.png").string()});
  ASSERT_EQ(added.code, kOk) << added.err;

  json pushed = json::parse(watch.read_line(20s), nullptr, false);
  EXPECT_EQ(pushed["state"], "ready") << pushed.dump();
  EXPECT_EQ(pushed["media"]["kind"], "image");

  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_EQ(watch.wait(), kFailed);
  EXPECT_THAT(watch.err_text(), HasSubstr("quorvel closed the connection"));
}

}  // namespace
}  // namespace quorvel::cli
