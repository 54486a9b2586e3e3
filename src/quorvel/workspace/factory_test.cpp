/*
 * Tests the workspace factory against real folders, a captured log and a list file under the
 * test's roaming folder. The fixture builds show folders, writes or reads that list, starts the
 * factory on the test loop and talks to it through open_workspace, ListRunning and ListMissing.
 * The tests cover how the list loads at start, how listed folders open in the background, how
 * different spellings and links of one folder meet one workspace, when the list is rewritten, and
 * what is logged when loading or saving fails. Background opens are asynchronous, so several
 * checks poll up to 2,000 times, 5 ms apart.
 */
#include "quorvel/workspace/factory.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "actor/registry.h"
#include "quorvel/workspace/test_workspace.h"
#include "zqlog/capture.h"
#include "zqlog/test_folder.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using zqlog::Level;
using zqlog::testing::read_file;
using zqlog::testing::write_file;

// The log target of the factory's own events; factory_events keeps only these, so events that the
// workspaces themselves log are not counted.
constexpr std::string_view kTarget = "quorvel::workspace::factory";

class FactoryTest : public testing::WorkspaceTest {
 protected:
  // A show folder with Media/Assets under the test's folder.
  fs::path make_show(const std::string& name) {
    const fs::path folder = base() / name;
    fs::create_directories(folder / "Media" / "Assets");
    // fs::canonical resolves links in base(), so the returned path compares equal to the roots
    // that ListRunning reports and that the list file holds.
    return fs::canonical(folder);
  }
  fs::path list_file() const { return roaming() / "Corvane/Lumaris" / "media-manager.toml"; }
  void write_list(const std::string& text) {
    fs::create_directories(list_file().parent_path());
    write_file(list_file(), text);
  }
  // Builds the exact text that the factory writes. For example, /a and /b give
  // `[workspaces]\nlocations = ["/a", "/b"]\n`, so tests can compare it byte for byte. Paths go in
  // unescaped.
  static std::string list_of(const std::vector<fs::path>& paths) {
    std::string text = "[workspaces]\nlocations = [";
    for (std::size_t i = 0; i < paths.size(); ++i) text += (i ? ", \"" : "\"") + paths[i].string() + "\"";
    return text + "]\n";
  }
  // The paths the list file holds, in any order; nothing when it does not load.
  std::optional<std::set<fs::path>> listed() {
    // Reads the list through ConfigIO itself, so a comparison ignores the order of entries and the
    // formatting.
    auto io = ConfigIO::create(roaming());
    auto config = io->load();
    if (!config) return std::nullopt;
    return std::set<fs::path>(config->workspaces.locations.begin(), config->workspaces.locations.end());
  }

  FactoryOptions factory_options() {
    FactoryOptions options;
    // The factory gets the test's roaming folder through this callback, so the list it reads and
    // writes lives under the test's folder.
    options.roaming_folder = [folder = roaming()] { return std::optional<fs::path>(folder); };
    options.workspace = this->options();
    return options;
  }
  void start() {
    // The factory is created on the loop thread; its address is kept for later sends.
    factory = on_loop([&] { return start_factory(io_.get_executor(), factory_options()); });
  }
  Result<actor::Address<Workspace>> open(const fs::path& path) {
    // Runs open_workspace on the loop and blocks until the factory replies.
    return run([f = factory, path]() { return open_workspace(f, path); });
  }
  std::set<fs::path> running() {
    auto roots = run([f = factory]() -> asio::awaitable<ListRunning::Reply> {
      auto reply = co_await f.send(ListRunning{});
      // A failed send yields an empty reply, so running() gives an empty set instead of an error.
      co_return reply.value_or(ListRunning::Reply{});
    });
    return std::set<fs::path>(roots.begin(), roots.end());
  }
  std::set<fs::path> missing() {
    auto roots = run([f = factory]() -> asio::awaitable<ListMissing::Reply> {
      auto reply = co_await f.send(ListMissing{});
      co_return reply.value_or(ListMissing::Reply{});
    });
    return std::set<fs::path>(roots.begin(), roots.end());
  }
  // Listed folders open in the background: waits (a generous while) until
  // `count` run.
  std::set<fs::path> running_once(std::size_t count) {
    std::set<fs::path> roots = running();
    // Waits at most 2,000 × 5 ms, about 10 s, then returns what it last saw, so the caller's
    // EXPECT reports a shortfall instead of hanging.
    for (int i = 0; i < 2'000 && roots.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      roots = running();
    }
    return roots;
  }
  std::vector<zqlog::CapturedEvent> factory_events(std::string_view message) const {
    std::vector<zqlog::CapturedEvent> found;
    // Matches on both the target and the exact message text, so a reworded log message fails these
    // tests.
    for (auto& e : log.events())
      if (e.target == kTarget && e.message == message) found.push_back(e);
    return found;
  }

  // Collects the log events that the tests inspect; log.clear() drops events from earlier steps.
  zqlog::Capture log;
  // Empty until start() or a test assigns it.
  actor::Address<WorkspaceFactory> factory;
};

TEST_F(FactoryTest, FirstStartWithoutListWritesItAtTheFirstOpen) {
  const fs::path show1 = make_show("one");
  start();
  EXPECT_EQ(running(), std::set<fs::path>{});
  // With no list file, creation logs one Warn carrying the IO error and the ConfigIO path, and
  // writes nothing.
  auto warns = factory_events("Workspace factory can't load config. Probably it's just the first start");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, Level::Warn);
  EXPECT_EQ(warns[0].field("error"), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(warns[0].field("cfgio"), "ConfigIO { path: \"" + list_file().string() + "\" }");
  EXPECT_FALSE(fs::exists(list_file()));

  auto ws = open(show1);
  ASSERT_TRUE(ws) << ws.error().to_string();
  // The first open of a new folder writes the list with just that folder.
  EXPECT_EQ(read_file(list_file()), list_of({show1}));
  auto fresh = factory_events("Workspace is starting fresh.");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].level, Level::Debug);
  EXPECT_EQ(fresh[0].field("workspace_path"), show1.string());
}

TEST_F(FactoryTest, SpellingsOfOneFolderGiveOneWorkspace) {
  const fs::path show1 = make_show("one");
  // A second spelling of show1 through a symbolic link.
  fs::create_directory_symlink(show1, base() / "link");
  start();
  auto first = open(show1);
  ASSERT_TRUE(first) << first.error().to_string();
  // Reopening never rewrites the list, even when it has gone meanwhile.
  fs::remove(list_file());
  // A trailing slash, a round trip through `..`, and the link with and without `.` and a slash all
  // canonicalise to show1.
  for (const fs::path& spelling : {fs::path(show1.string() + "/"), show1 / "." / ".." / "one", base() / "." / "link/",
                                   base() / "link"}) {
    SCOPED_TRACE(spelling.string());
    auto again = open(spelling);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(factory_events("Workspace is starting fresh.").size(), 1u);
  auto already = factory_events("Workspace is already running.");
  // One "already running" event per spelling, four in all, and none of them recreates the removed
  // list.
  ASSERT_EQ(already.size(), 4u);
  EXPECT_EQ(already[3].field("workspace_path"), show1.string());
  EXPECT_FALSE(fs::exists(list_file()));
  EXPECT_EQ(running(), std::set<fs::path>{show1});
}

TEST_F(FactoryTest, AFolderThatCannotBeCanonicalisedIsRefused) {
  start();
  // Written after start, and log.clear() follows, so only the refused opens' events are counted
  // below.
  write_list("[workspaces]\nlocations = []\n");
  log.clear();
  struct Case {
    const char* name;
    fs::path path;
    helper_common::IoErrorKind kind;
  };
  // A missing folder fails as NotFound; a NUL byte in the path and a relative path fail as
  // InvalidInput.
  const Case cases[] = {
      {"missing folder", base() / "missing", helper_common::IoErrorKind::NotFound},
      {"NUL byte", fs::path(show().native() + "\0/x"s), helper_common::IoErrorKind::InvalidInput},
      {"relative folder", fs::path("Show"), helper_common::IoErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = open(c.path);
    ASSERT_FALSE(ws);
    const auto* error = ws.error().as<errors::CanonicalizePath>();
    ASSERT_NE(error, nullptr) << ws.error().debug_string();
    EXPECT_EQ(error->path, c.path);
    EXPECT_EQ(error->error.kind, c.kind);
  }
  EXPECT_TRUE(factory_events("Workspace is starting fresh.").empty());
  // A refused open leaves the list exactly as written.
  EXPECT_EQ(read_file(list_file()), "[workspaces]\nlocations = []\n");
}

TEST_F(FactoryTest, ListedWorkspacesOpenInTheBackgroundAndAHostsOpenMeetsThem) {
  const fs::path show1 = make_show("one");
  const fs::path show2 = make_show("two");
  const fs::path show3 = make_show("three");
  fs::create_directory_symlink(show2, base() / "link");
  // A hand-edited spelling, a symbolic link, a folder that has gone, and extra keys.
  write_list("title = 'x'\n[workspaces]\nlocations = [\"" + show1.string() + "/./\", \"" + (base() / "link").string() +
             "\", \"" + (base() / "gone").string() + "\"]\nother = 1\n");
  // Kept to show that background opens of listed folders do not rewrite the file.
  const std::string before = read_file(list_file());

  // The open is sent before the creation has run: it meets the listed
  // folder's opening or its workspace, or (when its own canonical path is
  // found first) opens it, and the listed entry then meets that one: one
  // workspace either way.
  auto ws = run([this, show1]() -> asio::awaitable<Result<actor::Address<Workspace>>> {
    factory = start_factory(io_.get_executor(), factory_options());
    co_return co_await open_workspace(factory, show1);
  });
  ASSERT_TRUE(ws) << ws.error().to_string();
  // show1's hand-edited spelling and the link both run under their canonical roots; "gone" cannot
  // be canonicalised.
  EXPECT_EQ(running_once(2), (std::set<fs::path>{show1, show2}));
  // Waits until only the gone folder is missing.
  for (int i = 0; i < 2'000 && missing().size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Each of the three listed entries logs one "Loading workspace.".
  EXPECT_EQ(factory_events("Loading workspace.").size(), 3u);
  // At most one fresh start: the host's open, when it canonicalised show1 before the listed entry
  // did.
  EXPECT_LE(factory_events("Workspace is starting fresh.").size(), 1u);
  auto failed = factory_events("Workspace factory can't load workspace.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("workspace_path"), (base() / "gone").string());
  EXPECT_TRUE(failed[0].field("err")->starts_with("CanonicalizePath(")) << *failed[0].field("err");
  EXPECT_EQ(missing(), std::set<fs::path>{base() / "gone"});
  // Only when no fresh start happened is the original text, extra keys and all, guaranteed
  // untouched.
  if (factory_events("Workspace is starting fresh.").empty()) {
    EXPECT_EQ(read_file(list_file()), before) << "opening a listed folder leaves the list alone";
  }

  // The link's folder is the same workspace as its target, and reopening a
  // running folder leaves the list alone.
  const std::string settled = read_file(list_file());
  const std::size_t fresh = factory_events("Workspace is starting fresh.").size();
  auto via_target = open(show2);
  ASSERT_TRUE(via_target);
  EXPECT_EQ(factory_events("Workspace is starting fresh.").size(), fresh);
  EXPECT_EQ(read_file(list_file()), settled);

  // A new folder rewrites the list: the canonical roots of all running ones
  // and the listed folder that is missing, without the extra keys.
  ASSERT_TRUE(open(show3));
  EXPECT_EQ(listed(), (std::set<fs::path>{show1, show2, show3, base() / "gone"}));
  const std::string text = read_file(list_file());
  EXPECT_TRUE(text.starts_with("[workspaces]\nlocations = [\"")) << text;
  // Two newlines mean the rewrite holds just the header and the locations line; `title` and
  // `other` are dropped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find("title"), std::string::npos);
}

// A drive that is not plugged in at the start: its show stays listed through
// other shows' opens, and opens on its own once its folder is there.
TEST_F(FactoryTest, AListedFolderMissingAtTheStartStaysListedAndOpensWhenItAppears) {
  const fs::path drive = base() / "drive";
  const fs::path other = make_show("other");
  write_list(list_of({drive / "show"}));
  FactoryOptions chosen = factory_options();
  // A short retry interval so the missing folder is tried again soon after it appears.
  chosen.retry_interval = std::chrono::milliseconds(50);
  factory = on_loop([&] { return start_factory(io_.get_executor(), chosen); });
  // Waits for the first failed load, so the open of `other` below happens while the drive is still
  // missing.
  for (int i = 0; i < 2'000 && factory_events("Workspace factory can't load workspace.").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(open(other));
  // The missing entry survives the rewrite that `other`'s open causes, under the spelling it was
  // listed with.
  EXPECT_EQ(listed(), (std::set<fs::path>{other, drive / "show"}));
  EXPECT_EQ(missing(), std::set<fs::path>{drive / "show"});

  fs::create_directories(drive / "show" / "Media" / "Assets");
  // A retry opens the show once its folder exists; it runs under its canonical path.
  EXPECT_EQ(running_once(2), (std::set<fs::path>{other, fs::canonical(drive / "show")}));
  EXPECT_EQ(missing(), std::set<fs::path>{});
  EXPECT_EQ(factory_events("Workspace factory can't load workspace.").size(), 1u) << "tries again quietly";
  auto back = factory_events("Workspace is loaded.");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].level, Level::Info);
  // The background open does not rewrite the list.
  EXPECT_EQ(listed(), (std::set<fs::path>{other, drive / "show"}));
  // A host's open of it meets the running workspace.
  ASSERT_TRUE(open(drive / "show"));
  // The host's open meets the retried workspace, so `other`'s open stays the only fresh start.
  EXPECT_TRUE(factory_events("Workspace is starting fresh.").size() == 1u);
}

TEST_F(FactoryTest, AListThatDoesNotLoadIsIgnoredAndOverwritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {"not UTF-8", "[workspaces]\nlocations = [\"/a\xff\"]\n", "IO error: stream did not contain valid UTF-8"},
      {"not TOML", "[workspaces\n", "Can't read toml file: "},
      {"no table", "locations = []\n", "Can't read toml file: "},
      {"workspaces a string", "workspaces = \"x\"\n", "Can't read toml file: "},
      {"no locations", "[workspaces]\n", "Can't read toml file: "},
      {"a number listed", "[workspaces]\nlocations = [\"SHOW\", 1]\n", "Can't read toml file: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has folders of its own: the last case's workspaces may still be closing.
    const fs::path listed_show = make_show("listed" + std::to_string(n));
    const fs::path opened = make_show("opened" + std::to_string(n++));
    std::string text = c.text;
    // SHOW becomes a real folder, so the "a number listed" case fails only on the number.
    if (auto at = text.find("SHOW"); at != std::string::npos) text.replace(at, 4, listed_show.string());
    write_list(text);
    log.clear();
    start();
    EXPECT_EQ(running(), std::set<fs::path>{});
    auto warns = factory_events("Workspace factory can't load config. Probably it's just the first start");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].field("error")->starts_with(c.error_start)) << *warns[0].field("error");
    EXPECT_TRUE(factory_events("Loading workspace.").empty());
    // A list that fails to load is left as it is until an open writes a new one.
    EXPECT_EQ(read_file(list_file()), text) << "creation never writes the list";
    ASSERT_TRUE(open(opened));
    EXPECT_EQ(read_file(list_file()), list_of({opened}));
    // Drops this case's factory address before the next case starts another factory.
    factory = {};
  }
}

TEST_F(FactoryTest, AnEmptyListLoadsNothingQuietly) {
  write_list("[workspaces]\nlocations = []\n");
  start();
  EXPECT_EQ(running(), std::set<fs::path>{});
  // An empty but valid list produces no factory log event at all.
  for (const auto& e : log.events()) EXPECT_NE(e.target, kTarget) << e.message;
}

TEST_F(FactoryTest, TheSamePathListedTwiceRunsOnce) {
  const fs::path show1 = make_show("one");
  write_list(list_of({show1, show1}));
  start();
  // Both entries canonicalise to show1, so one workspace runs and neither entry is reported as
  // failed.
  EXPECT_EQ(running_once(1), std::set<fs::path>{show1});
  // The second entry meets the first one's opening or its workspace.
  EXPECT_TRUE(factory_events("Workspace factory can't load workspace.").empty());
  EXPECT_EQ(missing(), std::set<fs::path>{});
  const fs::path show2 = make_show("two");
  ASSERT_TRUE(open(show2));
  EXPECT_EQ(listed(), (std::set<fs::path>{show1, show2}));
}

TEST_F(FactoryTest, AListThatCannotBeWrittenIsLoggedAndTheOpenSucceeds) {
  const fs::path show1 = make_show("one");
  const fs::path show2 = make_show("two");
  // The list's path is a directory, so saving fails with "Is a directory".
  fs::create_directories(list_file());  // a folder where the file should be
  start();
  log.clear();
  auto ws = open(show1);
  ASSERT_TRUE(ws) << ws.error().to_string();
  auto warns = factory_events("Can't save workspaces list.");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, Level::Warn);
  EXPECT_EQ(warns[0].field("err"), "IO error: Is a directory (os error 21)");
  // The save failure is only logged; the workspace still runs.
  EXPECT_EQ(running(), std::set<fs::path>{show1});
  // The next new folder tries again with the full list.
  fs::remove(list_file());
  ASSERT_TRUE(open(show2));
  // The next new folder saves every running root, including show1, whose earlier save failed.
  EXPECT_EQ(listed(), (std::set<fs::path>{show1, show2}));
}

// A read-only list stays as it is, even for root.
TEST_F(FactoryTest, AReadOnlyListIsLoggedAndStaysAsItIs) {
  const std::string text = "[workspaces]\nlocations = []\n";
  write_list(text);
  // Only read permission is set, so saving fails with "Permission denied".
  fs::permissions(list_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  start();
  const fs::path show = make_show("one");
  auto ws = open(show);
  ASSERT_TRUE(ws) << ws.error().to_string();
  auto warns = factory_events("Can't save workspaces list.");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, Level::Warn);
  EXPECT_EQ(warns[0].field("err"), "IO error: Permission denied (os error 13)");
  EXPECT_EQ(read_file(list_file()), text);
  EXPECT_EQ(running(), std::set<fs::path>{show});
}

TEST_F(FactoryTest, AFolderThatIsNotUtf8RunsButIsNotListed) {
  // The byte 0xff makes the folder name invalid UTF-8, so the list cannot hold it.
  const fs::path odd = make_show("odd\xff");
  start();
  auto ws = open(odd);
  ASSERT_TRUE(ws) << ws.error().to_string();
  auto warns = factory_events("Can't save workspaces list.");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("err"), "Can't write toml file: path contains invalid UTF-8 characters");
  // The failed save writes no partial list file.
  EXPECT_FALSE(fs::exists(list_file()));
}

TEST_F(FactoryTest, AFailedStartIsTheReplyAndChangesNothing) {
  const fs::path no_assets = base() / "bare";
  // The folder has no Media/Assets, so the workspace fails to start with a Watcher error.
  fs::create_directories(no_assets);
  start();
  auto ws = open(no_assets);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().as<errors::Watcher>(), nullptr) << ws.error().debug_string();
  EXPECT_EQ(running(), std::set<fs::path>{});
  EXPECT_FALSE(fs::exists(list_file()));
}

TEST_F(FactoryTest, WithoutARoamingFolderEveryOpenFailsWithCommunication) {
  // Creating the factory directly shows the cause: without a roaming folder, creation fails with
  // ConfigFolder.
  auto created = on_loop([&] {
    FactoryOptions options;
    options.roaming_folder = [] { return std::optional<fs::path>(); };
    return WorkspaceFactory::create(io_.get_executor(), std::move(options)).error();
  });
  EXPECT_EQ(created.kind(), ConfigError::Kind::ConfigFolder);

  // start_factory still returns an address, but its mailbox is closed, so every open fails with a
  // communication error.
  factory = on_loop([&] {
    FactoryOptions options;
    options.roaming_folder = [] { return std::optional<fs::path>(); };
    return start_factory(io_.get_executor(), std::move(options));
  });
  auto ws = open(show());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().to_string(), "Actor communication error: Mailbox has closed");
}

TEST(FactoryRegistryTest, TheServiceLooksTheFactoryUp) {
  // The service's own creation reads the user's folders, so it is only
  // instantiated here, not run.
  actor::Address<WorkspaceFactory> (*lookup)(const asio::any_io_executor&) = &actor::lookup<WorkspaceFactory>;
  EXPECT_NE(lookup, nullptr);
}

}  // namespace
}  // namespace quorvel::workspace

namespace quorvel::workspace {
namespace {

// The shows listed at start-up answer a host at once: their catch-ups (held
// back here by taking the only turn the store keeper gives) run behind, in
// the background, and each still runs once the turn comes.
TEST_F(FactoryTest, ListedShowsAnswerBeforeTheirCatchUpsHaveRun) {
  // All three shows are listed, so the factory opens each one in the background at start.
  const std::vector<fs::path> shows = {make_show("one"), make_show("two"), make_show("three")};
  write_list(list_of(shows));
  db::KeeperOptions one_turn;
  // A single turn: once the test takes it, no workspace can start its catch-up.
  one_turn.turns = 1;
  auto stores = on_loop([&] { return db::StoreKeeper::create(io_.get_executor(), one_turn); });
  // The turn is held in `turn` until reset below; until then every catch-up waits.
  auto turn = run([stores]() -> asio::awaitable<std::optional<db::StoreKeeper::Turn>> {
    co_return co_await stores->take_turn();
  });
  FactoryOptions chosen = factory_options();
  // The workspaces share the keeper whose only turn the test holds.
  chosen.workspace.stores = stores;
  factory = on_loop([&] { return start_factory(io_.get_executor(), chosen); });

  auto caught_up = [&] {
    std::size_t n = 0;
    // Counts the catch-up message whatever its target, because it comes from the workspaces, not
    // the factory.
    for (const auto& e : log.events()) n += e.message == "Caught up with the files on disk." ? 1 : 0;
    return n;
  };
  for (const fs::path& show : shows) {
    auto ws = open(show);
    ASSERT_TRUE(ws) << ws.error().to_string();
    // Each open is answered while no catch-up has run, so the workspace has no states yet.
    EXPECT_TRUE(states(*ws).empty());
  }
  EXPECT_EQ(caught_up(), 0u);

  on_loop([&] {
    // Releasing the turn on the loop thread lets the waiting catch-ups proceed one after another.
    turn.reset();
    return true;
  });
  // Polls until all three shows have logged a catch-up.
  for (int i = 0; i < 2'000 && caught_up() < shows.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(caught_up(), shows.size());
}

}  // namespace
}  // namespace quorvel::workspace
