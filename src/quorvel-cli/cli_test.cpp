// quorvel-cli as a user runs it: the built program against the built
// service, in folders of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper-common/packet.h"
#include "helper-common/version.h"
#include "quorvel-cli/commands.h"
#include "quorvel-cli/output.h"
#include "quorvel/testing/service_process.h"
#include "vxapi/media_fixture.h"

// Declared so that posix_spawn below hands the child the test's own environment.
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
  // If the pipe or pseudo-terminal cannot be opened, the constructor returns before spawning, so
  // pid_ and out_ keep their value of -1.
  explicit CliProcess(std::vector<std::string> args, const fs::path& err_file, bool terminal = false)
      : err_file_(err_file) {
    int out[2];
    // With `terminal` the child's standard output is the terminal side of a pseudo-terminal, so
    // the program sees a terminal; otherwise it is a pipe. O_CLOEXEC keeps both ends out of the
    // child except the copy that dup2 makes as descriptor 1.
    if (terminal ? !open_terminal(out) : ::pipe2(out, O_CLOEXEC) != 0) return;
    // The program's path becomes argv[0], ahead of the caller's arguments.
    args.insert(args.begin(), ZQ_CLI_PATH);
    std::vector<char*> argv;
    // posix_spawn wants mutable char pointers; they point into `args`, which outlives the spawn
    // call.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the program never waits on input from the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Standard error goes to err_file, truncated on each start, so err_text shows only this run.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // On a failed spawn pid_ is reset to -1, so the destructor and wait do not act on a child that
    // does not exist.
    if (::posix_spawn(&pid_, ZQ_CLI_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  // A child still running when the object goes away is killed with SIGKILL and reaped, so no
  // process outlives the test.
  ~CliProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  // Everything it writes until it ends, and its exit code.
  std::string read_all() { return vxtest::read_all(out_); }
  // waitpid is retried when a signal interrupts it. A normal exit gives its code; a death by
  // signal gives 128 plus the signal number, as shells report it: SIGKILL (9) gives 137. pid_
  // becomes -1 so the destructor does not wait again.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The next line of its standard output, or "" after the limit.
  std::string read_line(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so `limit` bounds the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Bytes read beyond the first newline stay in buffer_ for the next call, so lines that arrive
    // together are returned one per call.
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      // A spent deadline, a poll that times out or a poll error all return "" and leave what was
      // read in buffer_.
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      // End of file or a read error also gives "", so a line cut short by the child's end is never
      // returned.
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    // The newline itself is removed along with the line.
    buffer_.erase(0, end + 1);
    return line;
  }
  // Reads the whole file on each call, so it shows whatever the child has written so far; the
  // watch test polls it that way.
  std::string err_text() const {
    std::ifstream in(err_file_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // ends[0]: the side this test reads (the master), ends[1]: the terminal.
  static bool open_terminal(int ends[2]) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[0] < 0) return false;
    if (::grantpt(ends[0]) != 0 || ::unlockpt(ends[0]) != 0) return false;
    // ptsname names the terminal side that belongs to the master just unlocked.
    ends[1] = ::open(::ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return ends[1] >= 0;
  }

  fs::path err_file_;
  // -1 when no child was started or it has been reaped.
  pid_t pid_ = -1;
  int out_ = -1;
  // Output read past the last line that read_line returned.
  std::string buffer_;
};

struct CliRun {
  // Stays -1 only if the run never got an exit code assigned.
  int code = -1;
  std::string out;
  std::string err;
};

// Counts occurrences that do not overlap, since the search resumes after each match: "aaaa" holds
// "aa" twice, not three times.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class CliTest : public ::testing::Test {
 protected:
  // Each test gets a service of its own made from the built quorvel and plaxen programs; only
  // CliServiceTest starts it, so the tests of this class meet a socket that nothing listens at.
  CliTest() : service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH) {}

  // quorvel-cli with --socket of the test's service (unless the arguments
  // name one), to its end.
  CliRun cli(std::vector<std::string> args, bool terminal = false) {
    // Both options are inserted at the front, timeout first and socket then ahead of it, so the
    // final order is --socket path --timeout 20 followed by the caller's arguments; an option
    // given anywhere in the arguments is left as the caller wrote it.
    if (std::ranges::find(args, "--timeout") == args.end()) args.insert(args.begin(), {"--timeout", "20"});
    if (std::ranges::find(args, "--socket") == args.end())
      args.insert(args.begin(), {"--socket", service.socket_path().string()});
    // Every run writes its standard error to the same cli-err.txt, which each start truncates.
    CliProcess process(std::move(args), service.root() / "cli-err.txt", terminal);
    CliRun run;
    // Reading everything before waiting keeps the child from blocking on a full pipe while the
    // test waits for it to end.
    run.out = process.read_all();
    run.code = process.wait();
    run.err = process.err_text();
    return run;
  }

  testing::ServiceProcess service;
};

// ---- how states are printed ----

// The FILE column says why it holds no file where the state names none and
// the file is not known; a file the service refused gets a row of its own.
TEST(OutputTest, TheFileColumnIsNeverLeftEmpty) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The row that begins with `first`, cut into its state (the second cell) and its last cell.
  auto row = [](const std::string& table, const std::string& first) -> std::pair<std::string, std::string> {
    const std::size_t begin = table.find("\n" + first + " ");
    if (begin == std::string::npos) return {};
    const std::string line = table.substr(begin + 1, table.find('\n', begin + 1) - begin - 1);
    const std::size_t state = line.find_first_not_of(' ', first.size());
    return {line.substr(state, line.find("  ", state) - state), line.substr(line.rfind("  ") + 2)};
  };
  proto::SnapshotReady ready;
  // The ready state's metadata carries the URL, so its row shows a file even though add knew none
  // for it.
  ready.metadata.emplace().url = "/shows/A/clip.mp4";
  struct Case {
    State state;
    std::string file;  // as add knows it
    std::string shown_state;
    std::string shown_file;
  };
  // An empty file means add knew no file for the state; only then does the table fall back to the
  // state's URL or to the parenthesised reason.
  const std::vector<Case> cases = {
      {State{id, proto::SnapshotFailed{500}}, "", "failed 500", "(file not reported for failed references)"},
      {State{id, proto::SnapshotScheduled{}}, "", "scheduled", "(file not reported for scheduled references)"},
      {State{id, proto::SnapshotFailed{500}}, "/shows/A/bad.mp4", "failed 500", "/shows/A/bad.mp4"},
      {State{id, ready}, "", "ready", "/shows/A/clip.mp4"},
  };
  for (const Case& c : cases) {
    // The second argument holds the files add knew, one for each state and in the same order.
    const std::string table = states_table({c.state}, {c.file});
    EXPECT_EQ(row(table, id), std::pair(c.shown_state, c.shown_file)) << table;
  }

  // A NotAdded with an error is a file the service refused and gets a row of its own starting with
  // "-"; one with no error was never sent and has no row, though the JSON lists it as "unsent".
  const std::vector<NotAdded> not_added = {{"/shows/A/big.mp4", proto::Error{500, "Show is full: ..."}},
                                           {"/shows/A/next.mp4", std::nullopt}};
  const std::string table = states_table({State{id, proto::SnapshotFailed{500}}}, {"/shows/A/bad.mp4"}, not_added);
  EXPECT_EQ(row(table, "-"), std::pair(std::string("refused 500"), std::string("/shows/A/big.mp4"))) << table;
  EXPECT_THAT(table, ::testing::Not(HasSubstr("next.mp4")));
  EXPECT_THAT(states_table({}, {}, not_added), HasSubstr("refused 500"));
  EXPECT_EQ(states_table({}), "no references\n");

  // The whole document is compared, so no key can be added or missing: the failed state with no
  // known file carries no "file" key, and the unsent file carries no code.
  const json listed = json::parse(states_json({State{id, proto::SnapshotFailed{500}}}, {}, not_added));
  EXPECT_EQ(listed, json::parse(R"([{"uuid": "0f8fad5b-d9cb-469f-a165-70867728950e", "state": "failed", "code": 500},
      {"file": "/shows/A/big.mp4", "state": "refused", "code": 500, "message": "Show is full: ..."},
      {"file": "/shows/A/next.mp4", "state": "unsent"}])"));
}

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
  // Drops the checked value and keeps only the error, so checks whose results hold different types
  // fit in one vector.
  auto dropped = [](const auto& result) { return result ? std::expected<void, Failure>() : std::unexpected(result.error()); };
  const std::vector<Check> checks = {
      {dropped(show_folder(bare)), "is not a show folder: it has no Media/Assets folder"},
      {dropped(show_folder(bare / "nothing")), "no such folder"},
      {dropped(media_file(show / "missing.mp4")), "no such file"},
      {dropped(media_file(show)), "is a folder, not a file"},
      {dropped(show_folder(show / "Media" / "Assets" / "file.txt")), "is not a folder"},
      {dropped(reference_uuid("abc")), "not a UUID: 'abc'"},
  };
  // Every check must fail, with the usage exit code and a text that holds the expected message.
  for (const Check& check : checks) {
    ASSERT_FALSE(check.outcome) << check.message;
    EXPECT_EQ(check.outcome.error().exit_code, kUsage);
    EXPECT_THAT(check.outcome.error().text, HasSubstr(check.message));
  }
  // A path through ".." is normalised back to the show folder itself.
  EXPECT_EQ(show_folder(show / "Media" / "..").value_or(""), show);
  // Braces are accepted and upper case is folded, so both forms name the same reference.
  EXPECT_EQ(reference_uuid("{0F8FAD5B-D9CB-469F-A165-70867728950E}").value_or(""), "0f8fad5b-d9cb-469f-a165-70867728950e");

  // The program's own messages and exit codes.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The service is not started here, so ping has nothing to connect to; every other case must be
  // refused on its arguments before any connection is tried.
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
      {{"transform", show.string(), "0f8fad5b-d9cb-469f-a165-70867728950e", "--rotation", "45"}, kUsage,
       "--rotation: must be 0, 90, 180 or 270 degrees, not 45"},
      {{"transform", show.string(), "0f8fad5b-d9cb-469f-a165-70867728950e", "--rotation", "-90"}, kUsage,
       "--rotation: must be 0, 90, 180 or 270 degrees, not -90"},
      {{"--timeout", "0", "ping"}, kUsage, "--timeout: must be a number of seconds above 0 and at most 86400, not 0\n"},
      {{"--timeout", "-1", "ping"}, kUsage, "--timeout: must be a number of seconds above 0 and at most 86400, not -1"},
      {{"--timeout", "nan", "ping"}, kUsage, "not nan"},
      {{"--timeout", "1e300", "ping"}, kUsage, "not 1e300"},
  };
  for (const Case& c : cases) {
    const CliRun run = cli(c.args);
    EXPECT_EQ(run.code, c.code) << c.args[0] << ": " << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.args[0];
    // A refused run writes nothing to standard output.
    EXPECT_EQ(run.out, "") << c.args[0];
  }
  // Nothing was created in the folder without Media/Assets.
  EXPECT_TRUE(fs::is_empty(bare));

  // --version needs no service.
  const CliRun version = cli({"--version"});
  EXPECT_EQ(version.code, kOk);
  EXPECT_EQ(version.out, "quorvel-cli 0.1.0\n");

  // The help says what a user cannot see otherwise.
  struct Help {
    std::vector<std::string> args;
    std::vector<std::string> says;
  };
  // Each help must name what it lists here, such as exit code 4, the media-manager.toml file and
  // the --replace option of dup.
  const std::vector<Help> helps = {
      {{"--help"}, {"4 no answer within --timeout: a request was sent and its result\nis unknown", "media-manager.toml"}},
      {{"ls", "--help"}, {"media-manager.toml", "(file not reported for failed references)"}},
      {{"watch", "--help"}, {"media-manager.toml"}},
      {{"dup", "--help"}, {"--replace"}},
  };
  for (const Help& help : helps) {
    const CliRun run = cli(help.args);
    EXPECT_EQ(run.code, kOk) << help.args[0];
    for (const std::string& text : help.says) EXPECT_THAT(run.out, HasSubstr(text)) << help.args[0];
  }
}

// A service that shakes hands and then answers only what it is told to:
// Start and Add with empty responses, everything else never.
class SilentService {
 public:
  // Serves one connection at a time on a thread of its own. If bind or listen fails, no thread is
  // started and the client finds nothing listening.
  SilentService(const fs::path& socket, bool answers_adds) : answers_adds_(answers_adds) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short of the field, so the path always
    // ends in a zero byte; a longer path would be cut short.
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener_, 4) == 0)
      thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the listener is closed, so serve never calls accept on a
  // descriptor that has been closed and perhaps reused.
  ~SilentService() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a waiting accept
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

 private:
  // An accept that fails, as it does after the destructor's shutdown, ends the loop; each
  // connection is served to its end before the next one is accepted.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      converse(fd);
      ::close(fd);
    }
  }
  // The handshake reads the client's 8-byte hello whole and answers with a VerAck for version
  // 1.0.0; a short read or send drops the connection.
  void converse(int fd) {
    std::uint8_t hello[8];
    if (::recv(fd, hello, sizeof hello, MSG_WAITALL) != sizeof hello) return;
    const auto accepted = helper_common::encode_command(helper_common::Command::VerAck, {1, 0, 0});
    if (::send(fd, accepted.data(), accepted.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(accepted.size())) return;
    for (;;) {
      auto packet = helper_common::read_packet_fd(fd);
      if (!packet) return;
      auto message = proto::decode_client_message(*packet);
      // A packet that does not decode, or a message with no payload, ends the conversation.
      if (!message || !message->payload) return;
      proto::Response response;
      // Start is always answered and Add only when answers_adds_ is set; any other request is read
      // and dropped, so the client waits until its --timeout runs out.
      if (std::holds_alternative<proto::Start>(message->payload->request)) {
        response.response = proto::StartResponse{};
      } else if (answers_adds_ && std::holds_alternative<zq::data::AddMediaReference>(message->payload->request)) {
        response.response = proto::AddMediaReferenceResponse{};
      } else {
        continue;
      }
      proto::ServerMessage reply;
      // The reply carries the request's own header so the client can pair it with its request.
      reply.payload = proto::ResponseEnvelope{message->payload->header, std::move(response)};
      if (!helper_common::write_packet_fd(fd, proto::encode_server_message(reply))) return;
    }
  }

  bool answers_adds_;
  int listener_ = -1;
  std::thread thread_;
};

// No answer in time: the request went out, and what became of it is unknown.
TEST_F(CliTest, ATimeOutSaysTheRequestWasSentAndItsResultIsUnknown) {
  const fs::path show = service.make_show("Show");
  const fs::path picture = show / "Media" / "Assets" / "p.png";
  std::ofstream(picture) << "png";
  struct Case {
    bool answers_adds;
    std::vector<std::string> args;
    std::string message;
  };
  // Three ways of getting no answer in time: an unanswered ping; an Add that is sent and never
  // answered, so 0 of 1 files count as added; and an Add that is answered but followed by no
  // state, so the wait for states runs out.
  const std::vector<Case> cases = {
      {false, {"ping", show.string()},
       "quorvel has not answered within 1 s: the request was sent and its result is unknown"},
      {false, {"add", show.string(), picture.string()},
       "added 0 of 1 files, then for " + picture.string() +
           ": quorvel has not answered within 1 s: the request was sent and its result is unknown"},
      {true, {"add", show.string(), picture.string()},
       "quorvel accepted the request, but for 1 of 1 references no state came within 1 s: their snapshots may "
       "still be rendering (ls lists their states)"},
  };
  const fs::path socket = service.root() / "silent.sock";
  for (const Case& c : cases) {
    // bind fails on a path that already exists, and the previous case's service leaves its socket
    // file behind.
    fs::remove(socket);
    // Leaving the loop body destroys the service, which ends its thread before the next case binds
    // the same path.
    SilentService silent(socket, c.answers_adds);
    // Long enough for the Start to be answered on a busy machine.
    std::vector<std::string> args = {"--socket", socket.string(), "--timeout", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = cli(args);
    // All three cases end with the exit code for an unknown result and exactly one line on
    // standard error.
    EXPECT_EQ(run.code, kUnknown) << run.err;
    EXPECT_EQ(run.err, "quorvel-cli: " + c.message + "\n");
  }
}

// ---- against the running service ----

class CliServiceTest : public CliTest {
 protected:
  void SetUp() override {
    // The show is made before the service starts; a start that fails stops the test and prints the
    // service's standard error.
    show = service.make_show("Easter");
    ASSERT_TRUE(service.start()) << service.stderr_text();
  }

  // Media are made before the show's first Start, so that the folder monitor
  // never reports them as changed.
  fs::path assets() const { return show / "Media" / "Assets"; }

  // Empty output parses as null. With exceptions off, text that is not JSON gives a discarded
  // value instead of throwing, so the checks that follow fail and the test goes on.
  json cli_json(std::vector<std::string> args, int expected_code = kOk) {
    args.push_back("--json");
    const CliRun run = cli(args);
    EXPECT_EQ(run.code, expected_code) << args[0] << ": " << run.err;
    return json::parse(run.out.empty() ? "null" : run.out, nullptr, false);
  }

  fs::path show;
};

TEST_F(CliServiceTest, AddListDuplicateTransformAndRemove) {
  // A 64x36 clip, a 32x24 picture and a tagged audio file, one of each kind of media.
  ASSERT_TRUE(vxtest::make_test_pattern_clip(assets() / "clip.mp4", 64, 36, 1));
  ASSERT_TRUE(vxtest::make_quadrant_png(assets() / "picture.png", 32, 24, 255));
  ASSERT_TRUE(vxtest::make_tagged_mp3(assets() / "tone.mp3", "Band", "Song"));
  const CliRun pinged = cli({"ping"});
  EXPECT_EQ(pinged.code, kOk) << pinged.err;
  EXPECT_THAT(pinged.out, HasSubstr("quorvel is running at " + service.socket_path().string() + " (protocol 1.0.0)"));

  // The states come in the order of the files given.
  json added = cli_json({"add", show.string(), (assets() / "clip.mp4").string(),
                         (assets() / "picture.png").string(), (assets() / "tone.mp3").string()});
  ASSERT_TRUE(added.is_array() && added.size() == 3) << added.dump();
  for (const auto& state : added) EXPECT_EQ(state["state"], "ready") << state.dump();
  EXPECT_EQ(added[0]["media"]["kind"], "video");
  EXPECT_EQ(added[0]["media"]["width"], 64);
  EXPECT_EQ(added[1]["media"]["kind"], "image");
  EXPECT_EQ(added[2]["media"]["kind"], "audio");
  EXPECT_EQ(added[2]["media"]["artist"], "Band");
  // Audio has no thumbnail, so the JSON field is null.
  EXPECT_TRUE(added[2]["thumbnail"].is_null());
  const std::string clip = added[0]["uuid"];
  const std::string clip_thumbnail = added[0]["thumbnail"];
  EXPECT_TRUE(fs::exists(clip_thumbnail));

  // Files that have their snapshots already: the states come with the replies.
  json known = cli_json({"add", show.string(), (assets() / "picture.png").string(), (assets() / "tone.mp3").string()});
  ASSERT_TRUE(known.is_array() && known.size() == 2) << known.dump();
  // The second add of the same picture reports the thumbnail path already made for it.
  EXPECT_EQ(known[0]["thumbnail"], added[1]["thumbnail"]);
  EXPECT_EQ(known[1]["media"]["kind"], "audio");

  // The table shows them all, with the clip's thumbnail on a line of its own.
  const CliRun listed = cli({"ls", show.string()});
  EXPECT_EQ(listed.code, kOk) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("REFERENCE"));
  EXPECT_THAT(listed.out, HasSubstr(clip + "  ready"));
  EXPECT_THAT(listed.out, HasSubstr("64x36"));
  // A line that starts with ten spaces is the indented line that holds the thumbnail.
  EXPECT_THAT(listed.out, HasSubstr("\n" + std::string(10, ' ')));
  EXPECT_THAT(listed.out, HasSubstr(clip_thumbnail + "\n"));

  // The copy shows the source's snapshot; upper case names the same reference.
  const std::string copy = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The source is given in braces and the destination in upper case; the reply names the copy by
  // its lower-case form.
  json duplicated = cli_json({"dup", show.string(), "{" + clip + "}", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"});
  ASSERT_TRUE(duplicated.is_array() && duplicated.size() == 1) << duplicated.dump();
  EXPECT_EQ(duplicated[0]["uuid"], copy);
  EXPECT_EQ(duplicated[0]["thumbnail"], clip_thumbnail);
  // An existing destination is replaced only when asked to.
  const std::string picture = added[1]["uuid"];
  // The copy already exists, so without --replace the dup fails with exit code 1 and prints
  // nothing on standard output.
  const CliRun kept = cli({"dup", show.string(), picture, copy});
  EXPECT_EQ(kept.code, kFailed);
  EXPECT_EQ(kept.err, "quorvel-cli: " + copy + " is a reference of " + show.string() +
                          " already; --replace replaces it\n");
  EXPECT_EQ(kept.out, "");
  json replaced = cli_json({"dup", show.string(), picture, copy, "--replace"});
  ASSERT_TRUE(replaced.is_array() && replaced.size() == 1) << replaced.dump();
  EXPECT_EQ(replaced[0]["thumbnail"], added[1]["thumbnail"]);
  // The clip is copied over the copy again, so the transform below works on video.
  ASSERT_EQ(cli_json({"dup", show.string(), clip, copy, "--replace"}).size(), 1u);

  // A new size and position give a new thumbnail, which ffprobe reports as 32 pixels wide.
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

  // The clip is gone after the purge, so a second removal fails with exit code 1.
  const CliRun again = cli({"rm", show.string(), clip});
  EXPECT_EQ(again.code, kFailed);
  EXPECT_THAT(again.err, HasSubstr("no such reference in " + show.string() + ": " + clip));
  json left = cli_json({"ls", show.string()});
  // Four remain: the picture and the audio file from the first add, and the same two again from
  // the second.
  EXPECT_EQ(left.size(), 4u) << left.dump();
  // Listed by media file.
  std::vector<std::string> files;
  for (const auto& state : left) files.push_back(state["media"]["url"]);
  // Sorted by their media URLs.
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end())) << left.dump();
}

TEST_F(CliServiceTest, AFileThatCannotBeRenderedFailsTheAdd) {
  const fs::path broken = assets() / "broken.mp4";
  std::ofstream(broken) << "not media";
  // The add fails with exit code 1 but still prints its JSON; the failed state names the file that
  // add was given.
  json added = cli_json({"add", show.string(), broken.string()}, kFailed);
  ASSERT_TRUE(added.is_array() && added.size() == 1) << added.dump();
  EXPECT_EQ(added[0]["state"], "failed");
  EXPECT_EQ(added[0]["code"], 500);
  EXPECT_EQ(added[0]["file"], broken.string());
  // The table names the file and the code too.
  const CliRun table = cli({"add", show.string(), broken.string()});
  EXPECT_EQ(table.code, kFailed);
  // The table row holds "failed 500" and then the path.
  EXPECT_THAT(table.out, ::testing::ContainsRegex("failed 500 +" + broken.string()));
  // The listing's state names no file: the table says so (the snapshot may
  // be failed or, between tries, scheduled).
  const CliRun listed = cli({"ls", show.string()});
  EXPECT_EQ(listed.code, kOk) << listed.err;
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("(failed 500|scheduled) +\\(file not reported for (failed|scheduled) "
                                                   "references\\)\n"));
}

// A show that takes no more references: the files before the refused one
// are added and printed, the refused one is named, the rest are not sent.
TEST_F(CliServiceTest, AnAddThatFillsTheShowSaysWhatItDid) {
  // One picture at a long path: every reference to it is listed with that
  // path, so a few hundred fill the show.
  fs::path deep = service.root();
  // Fourteen folders of 240 characters each make a path of more than 3,374 bytes while keeping
  // each name short enough to create.
  for (int i = 0; i < 14; ++i) deep /= std::string(240, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const fs::path picture = deep / "p.png";
  ASSERT_TRUE(vxtest::make_quadrant_png(service.root() / "p.png", 16, 16, 255));
  fs::copy_file(service.root() / "p.png", picture);  // ffmpeg writes no path that long
  // Enough files that their paths alone would exceed the 1,048,576-byte packet limit, plus ten: a
  // path of 3,500 bytes gives 299 + 10 = 309 files.
  const std::size_t files = 1'048'576 / picture.native().size() + 10;
  std::vector<std::string> args = {"add", show.string(), "--json"};
  args.insert(args.end(), files, picture.string());
  const CliRun run = cli(args);
  EXPECT_EQ(run.code, kFailed) << run.err.substr(0, 1000);
  const json out = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_array()) << run.out.substr(0, 500);
  // One element for each file, in the order given, whether it was added, refused or never sent.
  ASSERT_EQ(out.size(), files);  // one element a file, in order
  std::size_t added = 0;
  while (added < out.size() && out[added]["state"] == "ready") ++added;
  ASSERT_GT(added, 0u);
  // The refused file is never the last, so at least one file after it was not sent.
  ASSERT_LT(added, files - 1);
  const json& refused = out[added];
  EXPECT_EQ(refused["state"], "refused") << refused.dump();
  EXPECT_EQ(refused["file"], picture.string());
  EXPECT_EQ(refused["code"], 500);
  const std::string message = refused["message"];
  // The service's refusal names the listing's size, the room kept for the reply and the packet
  // limit.
  EXPECT_THAT(message, ::testing::ContainsRegex("^Show is full: with one more reference its listing of [0-9]+ "
                                                "references could grow to [0-9]+ bytes, and with 128 bytes for the "
                                                "reply around it to [0-9]+ bytes, over the packet limit of 1048576 "
                                                "bytes$"));
  // Every file after the refused one is unsent and still named.
  for (std::size_t i = added + 1; i < files; ++i) {
    EXPECT_EQ(out[i]["state"], "unsent") << i;
    EXPECT_EQ(out[i]["file"], picture.string()) << i;
  }
  EXPECT_EQ(run.err, fmt::format("quorvel-cli: added {} of {} files; quorvel refused {}: {} (error 500); the {} "
                                 "files after it were not sent\n",
                                 added, files, picture.string(), message, files - added - 1));
  // A refused or unsent file leaves no reference, so the listing holds only the files added.
  EXPECT_EQ(cli_json({"ls", show.string()}).size(), added);

  // The table: the references added, then the refused file. (Metadata
  // reported takes less room than was kept for it: a few more fit now.)
  const CliRun table = cli({"add", show.string(), picture.string(), picture.string(), picture.string(),
                            picture.string(), picture.string(), picture.string(), picture.string(),
                            picture.string()});
  EXPECT_EQ(table.code, kFailed);
  // The table ends with the refused file's row, whose first cell is "-".
  EXPECT_THAT(table.out, ::testing::ContainsRegex("\n- +refused 500 +" + picture.string() + "\n$"));
  EXPECT_THAT(table.err, ::testing::StartsWith("quorvel-cli: added "));
  EXPECT_THAT(table.err, HasSubstr(" of 8 files; quorvel refused " + picture.string() + ": Show is full: "));
  EXPECT_THAT(table.err, ::testing::ContainsRegex("(; the file after it was not sent|; the [2-7] files after it "
                                                  "were not sent)\n$"));
}

// On a terminal, add shows how far it has come on one line rewritten in
// place, and clears it before the table; into a pipe it prints the table alone.
TEST_F(CliServiceTest, AddShowsItsProgressOnATerminalOnly) {
  std::vector<std::string> args = {"add", show.string()};
  // One picture and two copies of it make three files.
  ASSERT_TRUE(vxtest::make_quadrant_png(assets() / "p0.png", 16, 16, 255));
  for (int i = 0; i < 3; ++i) {
    const fs::path picture = assets() / ("p" + std::to_string(i) + ".png");
    if (i > 0) fs::copy_file(assets() / "p0.png", picture);
    args.push_back(picture.string());
  }
  const CliRun on_terminal = cli(args, /*terminal=*/true);
  EXPECT_EQ(on_terminal.code, kOk) << on_terminal.err;
  // From the first request sent: the first and the last sent are shown.
  EXPECT_EQ(on_terminal.out.find("\r\033[Ksending 1/3, "), 0u) << on_terminal.out;
  EXPECT_THAT(on_terminal.out, HasSubstr("\r\033[Ksending 3/3, "));
  EXPECT_LT(on_terminal.out.find("sending 3/3"), on_terminal.out.find("\r\033[K0/3 ready, 0 failed, "));
  EXPECT_THAT(on_terminal.out, HasSubstr("\r\033[K3/3 ready, 0 failed, "));
  // Four "ready" lines, one for each count from 0 to 3.
  EXPECT_EQ(count_of(on_terminal.out, " ready, "), 4u) << on_terminal.out;  // 0 to 3 of 3
  const std::size_t table = on_terminal.out.find("REFERENCE");
  ASSERT_NE(table, std::string::npos);
  // The erase sequence is four bytes (carriage return, escape, "[", "K"), so the progress line is
  // cleared right before the table starts.
  EXPECT_EQ(on_terminal.out.rfind("\r\033[K", table), table - 4);
  // No escape sequence follows the start of the table.
  EXPECT_EQ(on_terminal.out.find("\033", table), std::string::npos);

  for (const bool json_output : {false, true}) {
    std::vector<std::string> piped = args;
    if (json_output) piped.push_back("--json");
    // The first run writes into a pipe without --json; the second runs on a terminal with --json.
    // Neither may show any progress or escape sequence.
    const CliRun run = cli(piped, /*terminal=*/json_output);  // --json: no progress even on a terminal
    EXPECT_EQ(run.code, kOk) << run.err;
    EXPECT_EQ(run.out.find('\033'), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("ready,"), std::string::npos) << run.out;
  }
}

TEST_F(CliServiceTest, WatchPrintsPushedStatesUntilTheServiceEnds) {
  ASSERT_TRUE(vxtest::make_quadrant_png(assets() / "picture.png", 32, 24, 255));
  // Started directly, since watch runs until the service ends and cli() would wait for it to end.
  CliProcess watch({"--socket", service.socket_path().string(), "watch", show.string(), "--json"},
                   service.root() / "watch-err.txt");
  // Once watch has said what it watches, its Start is done and it is subscribed.
  ASSERT_TRUE(testing::wait_until([&] { return watch.err_text().find("watching") != std::string::npos; }))
      << watch.err_text();
  const CliRun added = cli({"add", show.string(), (assets() / "picture.png").string()});
  ASSERT_EQ(added.code, kOk) << added.err;

  // Waits up to 20 seconds for one JSON line pushed for the new reference.
  json pushed = json::parse(watch.read_line(20s), nullptr, false);
  EXPECT_EQ(pushed["state"], "ready") << pushed.dump();
  EXPECT_EQ(pushed["media"]["kind"], "image");

  // Stopping the service with SIGTERM ends the connection, after which watch exits with exit code
  // 1 and says why.
  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_EQ(watch.wait(), kFailed);
  EXPECT_THAT(watch.err_text(), HasSubstr("quorvel closed the connection"));
}

}  // namespace
}  // namespace quorvel::cli
