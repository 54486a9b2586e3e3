// init_logging can run once per process, so each case runs in a forked child
// (a death test) and the parent checks what the child left behind.
#include "zqlog/standalone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zqlog/async_writer.h"
#include "zqlog/capture.h"
#include "zqlog/dispatcher.h"
#include "zqlog/test_folder.h"

namespace zqlog {
namespace {

using testing::TestFolder;
namespace fs = std::filesystem;

// Environment for a child; each null field unsets its variable, and each string, empty ones
// included, is set as given.
struct ChildEnv {
  const char* xdg_data_home = nullptr;  // null: unset
  const char* home = nullptr;
  const char* zq_log = nullptr;
  const char* no_color = nullptr;
};

void set_env(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

void apply(const ChildEnv& env) {
  set_env("XDG_DATA_HOME", env.xdg_data_home);
  set_env("HOME", env.home);
  set_env("ZQ_LOG", env.zq_log);
  set_env("NO_COLOR", env.no_color);
}

// Exits the child with 0 after logging a few events, or with 1 and the
// error on standard error.
[[noreturn]] void run_child(const ChildEnv& env, LogConfig config) {
  apply(env);
  {
    // The guard lives in an inner scope so its destructor stops the writer thread before the child
    // exits.
    auto guard = init_logging(std::move(config));
    if (!guard) {
      std::fprintf(stderr, "Error: %s\n", guard.error().debug_string().c_str());
      std::fflush(stderr);
      // _Exit skips atexit handlers and static destructors, hence the explicit flush so the death
      // test sees the message.
      std::_Exit(1);
    }
    ZQ_INFO("quorvel::workspace", "Shown.", {"path", "/shows/a"});
    // Under the default INFO filter neither DEBUG event is kept; under quorvel=debug only this one
    // is.
    ZQ_DEBUG("quorvel::db::actor", "Debug of the service.");
    ZQ_DEBUG("helper_common::windows", "Debug elsewhere.");
  }
  std::_Exit(0);
}

// An error such as a missing folder ends the listing quietly; sorting puts the dated names in date
// order.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string logs_of(const fs::path& folder) {
  std::string text;
  for (const auto& f : files_in(folder))
    if (f.filename().string().starts_with("quorvel.")) text += testing::read_file(f);
  return text;
}

// Aggregate order: keep 10 files, the app id, the name quorvel, the console copy on standard
// error; file stays true.
LogConfig service_config() { return {10, "com.corvane.quorvel", "quorvel", ConsoleStream::Stderr}; }

// The filter is parsed before the log folder is looked up, so a bad directive leaves the temporary
// folder empty.
TEST(InitLoggingDeathTest, ABadFilterStopsTheSetUpAndCreatesNoFile) {
  TestFolder temp;
  ChildEnv env{temp.path().c_str(), temp.path().c_str(), "info,quorvel=verbose", nullptr};
  EXPECT_EXIT(run_child(env, service_config()), ::testing::ExitedWithCode(1),
              "Error: BadEnvironment\\(invalid filter directive `quorvel=verbose`: invalid level\\)");
  EXPECT_TRUE(files_in(temp.path()).empty());
}

TEST(InitLoggingDeathTest, WithoutADataFolderTheSetUpFails) {
  // The empty environment unsets both XDG_DATA_HOME and HOME, so no folder is found; the two lines
  // from init_logging come before the child's own Error line.
  EXPECT_EXIT(run_child({}, service_config()), ::testing::ExitedWithCode(1),
              "Failed to find user's local application data directory.\n"
              "Failed to set up file-based logging because we couldn't determine a root directory "
              "for log storage.\n"
              "Error: InvalidConfiguration\n");
}

// Variables that are unset, empty or no valid text leave the defaults alone:
// colour on, and INFO (a "debug" that took effect would let the DEBUG lines
// through).
TEST(InitLoggingDeathTest, ColourUnlessNoColorHoldsAValue) {
  const struct {
    const char* no_color;
    const char* zq_log;
    bool colour;
  } cases[] = {
      {nullptr, nullptr, true},
      {"", "", true},
      {"\xff", "debug,\xff", true},
      {"1", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    TestFolder temp;
    // HOME is unset, so the files land under XDG_DATA_HOME directly.
    const ChildEnv env{temp.path().c_str(), nullptr, c.zq_log, c.no_color};
    // The console copy goes to standard error here, where the death test
    // can see it.
    EXPECT_EXIT(run_child(env, service_config()), ::testing::ExitedWithCode(0),
                c.colour ? "\x1b\\[32m INFO\x1b\\[0m .*Shown\\." : "Z  INFO quorvel::workspace: Shown\\.");
    const std::string file = logs_of(temp.path() / "Corvane" / "Lumaris" / "Logs");
    EXPECT_NE(file.find("Shown."), std::string::npos);
    // The file carries escapes exactly when the console does.
    EXPECT_EQ(file.find('\x1b') != std::string::npos, c.colour) << file;
    EXPECT_EQ(file.find("Debug"), std::string::npos);  // INFO by default
  }
}

TEST(InitLoggingDeathTest, FilterConsoleFileAndPruningTogether) {
  TestFolder temp;
  const fs::path logs = temp.path() / ".local" / "share" / "Corvane" / "Lumaris" / "Logs";
  fs::create_directories(logs);
  // Eleven old files plus today's make twelve named quorvel., so keeping 10 removes two.
  for (int i = 1; i <= 11; ++i) testing::write_file(logs / fmt::format("quorvel.2020-01-{:02}.txt", i), "");
  // Another prefix, which pruning must leave alone.
  testing::write_file(logs / "plaxen.2020-01-01.txt", "");
  const fs::path console = temp.path() / "console.txt";

  // XDG_DATA_HOME is unset, so the folder is under HOME/.local/share; NO_COLOR lets file and
  // console be compared byte for byte; quorvel=debug admits the quorvel::db::actor DEBUG line but
  // not the helper_common one.
  const ChildEnv env{nullptr, temp.path().c_str(), "quorvel=debug", "1"};
  LogConfig config = service_config();
  config.console = ConsoleStream::Stdout;
  EXPECT_EXIT(
      {
        const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        run_child(env, config);
      },
      ::testing::ExitedWithCode(0), "");

  const auto files = files_in(logs);
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const fs::path& f) { return f.filename().string().starts_with("quorvel."); }),
            10);
  EXPECT_TRUE(fs::exists(logs / "plaxen.2020-01-01.txt"));

  const std::string file = logs_of(logs);
  // Byte equality also shows that no line was dropped from the console copy.
  EXPECT_EQ(file, testing::read_file(console));  // the same lines on both outputs
  EXPECT_THAT(file, ::testing::HasSubstr("Shown. path=/shows/a\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("DEBUG quorvel::db::actor: Debug of the service.\n"));
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr("Debug elsewhere.")));
}

TEST(InitLoggingDeathTest, TheFolderIsListedOnlyWhenFilesArePruned) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const struct {
    std::optional<std::size_t> max_files;
    int exit_code;
  } cases[] = {{std::nullopt, 0}, {10, 1}};
  for (const auto& c : cases) {
    TestFolder temp;
    const fs::path logs = temp.path() / "Corvane" / "Lumaris" / "Logs";
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0300);  // files can be made, the folder cannot be listed
    LogConfig config = service_config();
    config.max_files = c.max_files;
    EXPECT_EXIT(run_child({temp.path().c_str(), nullptr, nullptr, nullptr}, config),
                ::testing::ExitedWithCode(c.exit_code), c.exit_code ? "Error: Io\\(.*os error 13" : "");
    ::chmod(logs.c_str(), 0700);
  }
}

TEST(InitLoggingDeathTest, WithoutMaxFilesNothingIsPruned) {
  TestFolder temp;
  const fs::path logs = temp.path() / "Corvane" / "Lumaris" / "Logs";
  fs::create_directories(logs);
  for (int i = 1; i <= 12; ++i) testing::write_file(logs / fmt::format("quorvel.2020-01-{:02}.txt", i), "");
  LogConfig config = service_config();
  config.max_files.reset();
  EXPECT_EXIT(run_child({temp.path().c_str(), nullptr, nullptr, nullptr}, config),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(files_in(logs).size(), 13u);  // the twelve old ones and today's
}

// Without the file, the console is the only output: no folder is made, no
// file opened or pruned, and the console gets every line the filter lets by.
TEST(InitLoggingDeathTest, WithoutTheFileTheConsoleIsTheOnlyOutput) {
  TestFolder temp;
  const fs::path logs = temp.path() / "Corvane" / "Lumaris" / "Logs";
  LogConfig config = service_config();
  config.file = false;
  EXPECT_EXIT(run_child({temp.path().c_str(), nullptr, nullptr, "1"}, config), ::testing::ExitedWithCode(0),
              "INFO quorvel::workspace: Shown. path=/shows/a\n$");
  EXPECT_FALSE(fs::exists(logs));
  // Another program's old files stay too.
  fs::create_directories(logs);
  for (int i = 1; i <= 12; ++i) testing::write_file(logs / fmt::format("quorvel.2020-01-{:02}.txt", i), "");
  EXPECT_EXIT(run_child({temp.path().c_str(), nullptr, nullptr, "1"}, config), ::testing::ExitedWithCode(0), "");
  // All twelve remain, though service_config asks to keep 10: without the file nothing is pruned.
  EXPECT_EQ(files_in(logs).size(), 12u);
}

// With standard output closed, the day's file takes its descriptor number;
// the console copy must not land in the file a second time.
TEST(InitLoggingDeathTest, AClosedConsoleGetsNoCopy) {
  TestFolder temp;
  LogConfig config = service_config();
  config.console = ConsoleStream::Stdout;
  EXPECT_EXIT(
      {
        ::close(STDOUT_FILENO);
        run_child({temp.path().c_str(), nullptr, nullptr, "1"}, config);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string file = logs_of(temp.path() / "Corvane" / "Lumaris" / "Logs");
  // One newline means one line: a console copy written to descriptor 1 would have doubled it.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  EXPECT_THAT(file, ::testing::HasSubstr("Shown. path=/shows/a\n"));
}

// Folder variables are paths, which may hold any bytes; relative ones do not
// count.
TEST(InitLoggingDeathTest, TheLogFolderComesFromXdgDataHomeOrHome) {
  TestFolder temp;
  // The byte 0xF6 alone is no valid UTF-8; folder variables are taken as bytes, not checked as
  // text.
  const fs::path odd = temp.path() / "h\xf6me";  // Latin-1, not UTF-8
  const std::string odd_text = odd.string(), root = temp.path().string();
  const struct {
    const char* xdg_data_home;
    const char* home;
    fs::path logs;
  } cases[] = {
      {root.c_str(), "/nonexistent", temp.path() / "Corvane" / "Lumaris" / "Logs"},
      {odd_text.c_str(), nullptr, odd / "Corvane" / "Lumaris" / "Logs"},
      {"relative", odd_text.c_str(), odd / ".local" / "share" / "Corvane" / "Lumaris" / "Logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logs.string());
    EXPECT_EXIT(run_child({c.xdg_data_home, c.home, nullptr, "1"}, service_config()),
                ::testing::ExitedWithCode(0), "");
    EXPECT_THAT(logs_of(c.logs), ::testing::HasSubstr("Shown. path=/shows/a\n"));
  }
}

TEST(InitLoggingDeathTest, ASecondSetUpFails) {
  TestFolder temp;
  // Both calls run in one child, so the second sees the flag set by the first and fails with Log
  // while the first succeeded.
  EXPECT_EXIT(
      {
        apply({temp.path().c_str(), nullptr, nullptr, nullptr});
        auto first = init_logging(service_config());
        auto second = init_logging(service_config());
        std::fprintf(stderr, "%d %s\n", first.has_value() ? 1 : 0,
                     second ? "ok" : second.error().debug_string().c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "1 Log\\(");
}

TEST(LogErrorTest, DebugForm) {
  // The extra parentheses keep the braces' comma from splitting the macro arguments.
  EXPECT_EQ((LogError{LogErrorKind::InvalidConfiguration, {}}.debug_string()), "InvalidConfiguration");
  EXPECT_EQ((LogError{LogErrorKind::BadInit, "no room"}.debug_string()), "BadInit(no room)");
}

// Without set-up, events reach only a capture, which takes every level.
TEST(CaptureTest, RecordsEveryEventWhileAliveInnermostFirst) {
  // init_logging runs only in the death tests' children, so this process has no outputs and even
  // Error is disabled.
  EXPECT_FALSE(enabled(Level::Error, "quorvel"));
  Capture outer;
  ZQ_TRACE("quorvel::db", "Deep.", {"n", 3});
  {
    Capture inner;
    // While the inner capture is alive it takes the event alone; the outer one records nothing of
    // it.
    ZQ_ERROR("plaxen", "Inner.");
    EXPECT_TRUE(inner.contains(Level::Error, "plaxen", "Inner."));
  }
  ZQ_INFO("plaxen", "Outer again.");
  const auto events = outer.events();
  // Deep. and Outer again.; Inner. went only to the inner capture.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Trace);
  // Field values are recorded as text.
  EXPECT_EQ(events[0].field("n"), "3");
  EXPECT_EQ(events[1].message, "Outer again.");
}

TEST(DispatcherTest, FiltersAndWritesTheSameLineToBothOutputs) {
  TestFolder temp;
  const fs::path console = temp.path() / "console";
  const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A line sink writing into a string; the writer thread appends to `file`, which is read only
  // after shutdown.
  struct Lines : LineSink {
    explicit Lines(std::string* out) : text(out) {}
    void write_line(std::string_view line) override { text->append(line); }
    std::string* text;
  };
  std::string file;
  auto writer = AsyncWriter::start(std::make_unique<Lines>(&file));
  ASSERT_TRUE(writer.has_value());
  std::shared_ptr<AsyncWriter> shared = std::move(*writer);
  // A fixed clock at midnight of the chosen day makes the expected timestamp exact, with zero time
  // and microseconds.
  const auto time = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7};
  // No colour, the console file's descriptor, the shared writer, and the fixed clock.
  Dispatcher dispatcher(*Filter::parse("plaxen=debug"), false, fd, shared, [&] { return time; });

  EXPECT_TRUE(dispatcher.enabled(Level::Debug, "plaxen"));
  EXPECT_FALSE(dispatcher.enabled(Level::Debug, "quorvel"));
  // Below the default INFO, kept only by the plaxen=debug directive.
  dispatcher.dispatch(Level::Debug, "plaxen", "Rendered.", {{"ms", 5}});
  ASSERT_TRUE(shared->shutdown());
  ::close(fd);
  EXPECT_EQ(file, "2025-03-07T00:00:00.000000Z DEBUG plaxen: Rendered. ms=5\n");
  EXPECT_EQ(testing::read_file(console), file);
}

}  // namespace
}  // namespace zqlog
