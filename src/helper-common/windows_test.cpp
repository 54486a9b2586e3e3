/*
 * Tests the hidden window and its stop channel by running real message loops, either on the test's
 * own thread with actions started from on_created or on a helper thread through RunningWindow.
 * Each case posts or sends messages and then checks three things: what the window procedure
 * returned, the StopReceiver's state and descriptor, and the log events captured under the windows
 * target. Further tests cover the channel's send and drop rules, a broadcast made while no window
 * lives, and the signal bridge. The bridge test spawns this same binary as a child process,
 * selected by an environment flag, and reads its output through a pipe.
 */
#include "helper-common/windows.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper-common/signal_bridge.h"
#include "zqlog/capture.h"

// Declared so the parent test can copy its own environment into the child, since posix_spawn is
// given an explicit envp.
extern char** environ;

namespace helper_common::windows {
namespace {

// Every log event the window code makes is expected under this target.
constexpr std::string_view kTarget = "helper_common::windows";

// With a zero timeout poll returns at once, so this reads the descriptor's present state without
// blocking. A settled stop descriptor stays readable, so the check can be repeated.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A hidden window whose loop runs on a thread of its own.
class RunningWindow {
 public:
  RunningWindow() {
    auto [tx, rx] = make_stop_channel();
    stop = std::move(rx);
    std::promise<WindowHandle> created;
    auto handle = created.get_future();
    // The lambda is mutable so tx and created can be moved out of its captures. on_created refers
    // to created by reference, which is sound because the capture lives for the whole
    // start_event_loop call.
    thread_ = std::thread([this, tx = std::move(tx), created = std::move(created)]() mutable {
      EventLoopOptions options;
      options.on_created = [&](const WindowHandle& h) { created.set_value(h); };
      result_.set_value(start_event_loop(std::move(tx), std::move(options)));
    });
    // Blocks until on_created has run on the loop's thread, so hwnd is set before the constructor
    // returns.
    hwnd = handle.get();
  }
  // If the test never called join, posting WM_CLOSE ends the loop so that join cannot hang. The
  // post simply returns false when the window is already gone.
  ~RunningWindow() {
    if (thread_.joinable()) {
      hwnd.post_message(WM_CLOSE, 0, 0);
      thread_.join();
    }
  }

  // Waits for start_event_loop to return.
  std::expected<WindowHandle, IoError> join() {
    // Call at most once. Afterwards the thread is no longer joinable, which also makes the
    // destructor skip its close.
    thread_.join();
    // The loop thread sets this value just before it ends, so after the join this get does not
    // wait.
    return result_.get_future().get();
  }

  StopReceiver stop;
  WindowHandle hwnd;

 private:
  // Filled on the loop thread with start_event_loop's result and read once through join.
  std::promise<std::expected<WindowHandle, IoError>> result_;
  std::thread thread_;
};

std::size_t count(const zqlog::Capture& log, std::string_view message) {
  std::size_t n = 0;
  // The comparison yields a bool, which adds 0 or 1 to the count.
  for (const auto& e : log.events()) n += e.target == kTarget && e.message == message;
  return n;
}

TEST(WindowsTest, CloseStopsTheLoopOnceAndAgainForASecondWindow) {
  WindowHandle first;
  for (int round = 0; round < 2; ++round) {
    zqlog::Capture log;
    RunningWindow window;
    // In round 0 first is an empty handle. In round 1 it is the destroyed window, so the
    // inequality shows that a second start_event_loop makes a new window.
    EXPECT_NE(window.hwnd, first);
    first = window.hwnd;
    EXPECT_EQ(window.stop.state(), StopState::Pending);
    EXPECT_FALSE(readable(window.stop.fd()));

    ASSERT_TRUE(window.hwnd.post_message(WM_CLOSE, 0, 0));
    window.hwnd.post_message(WM_CLOSE, 0, 0);  // a second close is harmless
    auto result = window.join();

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, window.hwnd);
    EXPECT_FALSE(window.hwnd.is_window());
    // After destruction the handle is still usable. Posting fails, and send_message gives 0
    // instead of the 1 that WM_QUERYENDSESSION answers on a live window.
    EXPECT_FALSE(window.hwnd.post_message(WM_CLOSE, 0, 0));
    EXPECT_EQ(window.hwnd.send_message(WM_QUERYENDSESSION, 0, 0), 0);
    EXPECT_EQ(window.stop.wait(), StopState::Sent);
    EXPECT_TRUE(readable(window.stop.fd()));

    std::vector<std::string> messages;
    for (const auto& e : log.events()) {
      EXPECT_EQ(e.target, kTarget);
      EXPECT_EQ(e.level, zqlog::Level::Debug);
      messages.push_back(e.message);
    }
    // The log must hold exactly these Debug events, in this order. The second WM_CLOSE adds
    // nothing, because destroy_window dropped it from the queue.
    EXPECT_EQ(messages, (std::vector<std::string>{"Hidden window created successfully.",
                                                  "Got WM_CLOSE.", "Got WM_DESTROY."}));
  }
}

// One row of the procedure table: a message with its parameters, the expected result, and the
// single event expected, carrying at most one field.
struct ProcCase {
  std::uint32_t msg;
  WParam wparam;
  LParam lparam;
  LResult result;
  zqlog::Level level;
  std::string_view message;  // empty: nothing is logged
  std::string_view field;
  std::string_view value;
};

TEST(WindowsTest, WindowProcedureAnswersAndLogsEachMessage) {
  // With wParam 0, WM_ENDSESSION must log nothing. ENDSESSION_LOGOFF is 0x80000000 held in a
  // signed intptr_t, so it logs as 2147483648, while -5 checks that the sign is kept. 275 is not a
  // handled message, so it takes the TRACE path.
  const ProcCase cases[] = {
      {WM_QUERYENDSESSION, 0, 0, 1, zqlog::Level::Debug,
       "System is requesting to shut down or restart.", "", ""},
      {WM_ENDSESSION, 0, ENDSESSION_LOGOFF, 0, zqlog::Level::Info, "", "", ""},
      {WM_ENDSESSION, 1, ENDSESSION_LOGOFF, 0, zqlog::Level::Info, "Got message to end session.",
       "lparam", "2147483648"},
      {WM_ENDSESSION, 1, -5, 0, zqlog::Level::Info, "Got message to end session.", "lparam", "-5"},
      {275, 7, 9, 0, zqlog::Level::Trace, "Got unhandled Windows message.", "msg", "275"},
  };
  // One window serves every row. send_message waits for the loop thread to finish, so each row's
  // capture holds only that row's event.
  RunningWindow window;
  for (const ProcCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "msg " << c.msg << " wparam " << c.wparam);
    zqlog::Capture log;
    EXPECT_EQ(window.hwnd.send_message(c.msg, c.wparam, c.lparam), c.result);
    const auto events = log.events();
    if (c.message.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].fields.size(), c.field.empty() ? 0u : 1u);
    if (!c.field.empty()) {
      EXPECT_EQ(events[0].field(c.field), std::string(c.value));
    }
  }
  // None of them stops the program.
  EXPECT_TRUE(window.hwnd.is_window());
  EXPECT_EQ(window.stop.state(), StopState::Pending);
}

// Every way the loop can end gives the stop signal once and returns; run on
// the test's own thread, each action made from on_created.
TEST(WindowsTest, EachWayOfEndingTheLoopSendsTheStopSignal) {
  const struct {
    const char* name;
    std::function<void(const WindowHandle&)> action;
    std::vector<std::string> logged;
  } cases[] = {
      {"close sent from the window's thread",
       [](const WindowHandle& h) { EXPECT_EQ(h.send_message(WM_CLOSE, 0, 0), 0); },
       {"Got WM_CLOSE.", "Got WM_DESTROY."}},
      {"close posted", [](const WindowHandle& h) { h.post_message(WM_CLOSE, 0, 0); },
       {"Got WM_CLOSE.", "Got WM_DESTROY."}},
      {"destroy posted", [](const WindowHandle& h) { h.post_message(WM_DESTROY, 0, 0); },
       {"Got WM_DESTROY."}},
      {"quit posted", [](const WindowHandle& h) { h.post_message(WM_QUIT, 0, 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zqlog::Capture log;
    auto [tx, rx] = make_stop_channel();
    EventLoopOptions options;
    WindowHandle created;
    // on_created runs on this thread before the loop starts, so each action queues or handles its
    // message without needing another thread.
    options.on_created = [&](const WindowHandle& h) {
      created = h;
      c.action(h);
    };
    auto result = start_event_loop(std::move(tx), std::move(options));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, created);
    EXPECT_FALSE(created.is_window());
    // Every case must leave the window destroyed and the channel Sent, including the quit case,
    // where no handler logs anything.
    EXPECT_EQ(rx.state(), StopState::Sent);
    std::vector<std::string> messages;
    for (const auto& e : log.events())
      if (e.message != "Hidden window created successfully.") messages.push_back(e.message);
    EXPECT_EQ(messages, c.logged);
  }
}

TEST(WindowsTest, CreationFailureClosesTheChannelWithoutBlocking) {
  zqlog::Capture log;
  auto [tx, rx] = make_stop_channel();
  EventLoopOptions options;
  // Forces the failure path. on_created must not run, the dropped sender closes the channel, and
  // exactly one Error event must carry the error's text.
  options.fail_creation = IoError::from_errno(EMFILE);
  bool created = false;
  options.on_created = [&](const WindowHandle&) { created = true; };

  auto result = start_event_loop(std::move(tx), std::move(options));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IoError::from_errno(EMFILE));
  EXPECT_FALSE(created);
  EXPECT_EQ(rx.state(), StopState::Closed);
  EXPECT_TRUE(readable(rx.fd()));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zqlog::Level::Error);
  EXPECT_EQ(events[0].message, "Failed to create hidden window.");
  EXPECT_EQ(events[0].field("err"), IoError::from_errno(EMFILE).to_string());
  // The text must include the system's error number, which for EMFILE on Linux is 24.
  EXPECT_NE(events[0].field("err")->find("(os error 24)"), std::string::npos);
}

TEST(WindowsTest, SignalsBecomeWindowMessages) {
  zqlog::Capture log;
  RunningWindow window;
  // post_signal_messages turns a signal into window messages without raising it. SIGINT is
  // refused, and SIGHUP queues a query followed by a session end.
  EXPECT_FALSE(post_signal_messages(SIGINT));
  EXPECT_TRUE(post_signal_messages(SIGHUP));
  // A sent message is handled after the posted ones before it.
  EXPECT_EQ(window.hwnd.send_message(WM_QUERYENDSESSION, 0, 0), 1);
  // There are two query events: one posted for SIGHUP and the one sent just above. Since the sent
  // message is handled after earlier posts, both are logged by the time send_message returns.
  EXPECT_EQ(count(log, "System is requesting to shut down or restart."), 2u);
  EXPECT_TRUE(log.contains(zqlog::Level::Info, kTarget, "Got message to end session."));
  EXPECT_EQ(window.stop.state(), StopState::Pending);

  // SIGTERM posts WM_CLOSE, which ends the loop, so the stop signal arrives as Sent.
  EXPECT_TRUE(post_signal_messages(SIGTERM));
  EXPECT_EQ(window.stop.wait(), StopState::Sent);
  EXPECT_TRUE(window.join().has_value());
}

TEST(WindowsTest, CloseWithoutAWindowReachesTheNextWindow) {
  // With no window alive the broadcast reaches none but keeps WM_CLOSE. The next window receives
  // it and stops with no further posting.
  EXPECT_EQ(broadcast_message(WM_CLOSE, 0, 0), 0u);
  RunningWindow window;
  EXPECT_EQ(window.stop.wait(), StopState::Sent);
  EXPECT_TRUE(window.join().has_value());
}

TEST(StopChannelTest, SendAndDropSettleOnce) {
  {
    auto [tx, rx] = make_stop_channel();
    EXPECT_TRUE(tx.send());
    EXPECT_FALSE(tx.send());  // spent
    EXPECT_EQ(rx.state(), StopState::Sent);
  }
  {
    auto [tx, rx] = make_stop_channel();
    { StopSender dropped = std::move(tx); }
    // A sender dropped without sending closes the channel, so wait returns Closed instead of
    // blocking.
    EXPECT_EQ(rx.wait(), StopState::Closed);
    EXPECT_TRUE(readable(rx.fd()));
  }
  {
    auto [tx, rx] = make_stop_channel();
    { StopReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.send());  // nobody listens
  }
}

// Runs in a child process started by the next test; skipped otherwise.
TEST(WindowsChild, RunsUntilSignalled) {
  // Only the parent test sets this variable, so in an ordinary run this test skips.
  if (std::getenv("ZQ_WINDOWS_CHILD") == nullptr) GTEST_SKIP() << "child process only";
  zqlog::Capture log;
  ::alarm(60);  // a watchdog: a child that never gets its signals ends
  // The signals are blocked here before the bridge exists; its own thread
  // still takes them, and as the only one, pending ones are handled lowest
  // number first: SIGHUP before SIGTERM.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGHUP);
  sigaddset(&mask, SIGTERM);
  // Threads started afterwards inherit this mask, so no other thread of the child takes these
  // signals' default action.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &mask, nullptr), 0);
  auto [tx, rx] = make_stop_channel();
  EventLoopOptions options;
  options.on_created = [](const WindowHandle&) {
    // The newlines on both sides keep the marker apart from gtest's own output on the same pipe.
    // The write is unbuffered, so the parent sees it at once.
    const char ready[] = "\nready\n";
    ASSERT_EQ(::write(STDOUT_FILENO, ready, sizeof ready - 1), ssize_t(sizeof ready - 1));
  };
  ASSERT_TRUE(start_event_loop(std::move(tx), std::move(options)).has_value());
  // Shows whether SIGHUP reached the procedure as a session end. Both facts go out on one line for
  // the parent to match.
  const bool session = log.contains(zqlog::Level::Info, kTarget, "Got message to end session.");
  const std::string line = std::string("stop=") + (rx.state() == StopState::Sent ? "sent" : "none") +
                           " session=" + (session ? "1" : "0") + "\n";
  ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), ssize_t(line.size()));
}

TEST(WindowsTest, RealSignalsReachAChildProcess) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the write end that dup2 places on
  // stdout. dup2 leaves that new descriptor without the flag.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // The child inherits the parent's environment plus this flag, which is what un-skips the child
  // test.
  env_text.emplace_back("ZQ_WINDOWS_CHILD=1");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Reruns this same binary, with the filter narrowed to the child test.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=WindowsChild.RunsUntilSignalled";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);

  std::string output;
  // Appends output until the token appears anywhere in it. Returns false on end of stream or a
  // read error, meaning the child ended first.
  auto read_until = [&](std::string_view token) {
    char buffer[512];
    while (output.find(token) == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  const bool ready = read_until("\nready\n");
  // Signals go out only after the child reports that its window exists, so they land while the
  // bridge is in place.
  if (ready) {
    EXPECT_EQ(::kill(pid, SIGHUP), 0);
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
  }
  // Drains output up to gtest's summary, so the child's result line is collected before the pipe
  // is closed.
  read_until("\n[  PASSED  ]");
  ::close(out[0]);
  int status = 0;
  // The child is reaped before the asserts below, so even a failed test leaves no child behind.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ready) << output;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // This line shows that SIGHUP was logged as a session end and that SIGTERM then stopped the
  // loop.
  EXPECT_NE(output.find("stop=sent session=1\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace helper_common::windows
