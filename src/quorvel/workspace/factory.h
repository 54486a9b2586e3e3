// The WorkspaceFactory: the process-wide actor that owns every open workspace,
// one per show folder (its canonical path), for the whole life of the service,
// and the workspace list file that reopens them at the next start.
//
//   auto factory = actor::lookup<WorkspaceFactory>(executor);   // first lookup starts it
//   Result<actor::Address<Workspace>> ws = co_await open_workspace(factory, show_folder);
//
// No file work of an open runs on the event loop or in the factory's
// handlers: a folder on a share that hangs holds up the opens of that folder
// alone. open_workspace() canonicalises the folder (realpath) on the blocking
// pool, within the bound of its mount (mount_bound.h), then claims it from
// the factory: a running workspace is answered at once; otherwise the first
// claim starts the opening (Workspace::prepare on the blocking pool, within
// the same bound, then the workspace starts on the loop) and every claim of
// the folder meanwhile waits for that one opening's outcome. A host's open
// that started a workspace rewrites the list file with the roots of all
// running workspaces and the listed folders not found; a failed write is
// logged and the open still succeeds.
//
// Creation (queued to the event loop by the first lookup) reads the list file
// and claims every listed folder in the background, each workspace with its
// catalogue store closed: each opens in the background for the workspace's
// catch-up, a few at a time, or at a host's first request
// (db/store_keeper.h), so that creation takes no store's time however many
// shows are listed, nor any share's. A host's open of a listed folder meets
// its opening and waits for it. A list that cannot be read is logged and
// taken as empty. All workspaces share one StoreKeeper.
//
// A listed folder that cannot be opened (a drive not plugged in, a share not
// mounted) stays listed: it is logged once at WARN, kept in the list file, and
// tried again whenever the mount table changes and every retry_interval,
// until it opens; then it runs as if it had opened at the start.
//
// Workspaces are kept under the root that each workspace reports for itself
// (its canonical path), also those loaded from the list, so that two
// spellings of one folder (a hand-edited entry, a symbolic link) never give
// two workspaces. Entries are never removed. Every handler answers its
// failures as values and never throws.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "actor/actor.h"
#include "quorvel/db/path_key.h"
#include "quorvel/workspace/error.h"
#include "quorvel/workspace/list_file.h"
#include "quorvel/workspace/workspace.h"

namespace quorvel::workspace {

// One opening of a workspace, which the claims of its folder wait for.
class PendingOpen;

// What a claim of a canonical folder gets: the running workspace, or the
// opening to wait for (started by this claim when `first`).
struct Claim {
  std::optional<actor::Address<Workspace>> running;
  std::shared_ptr<PendingOpen> pending;
  bool first = false;
};

// Claims the workspace of a canonical folder; `listed` names the list entry
// that is being loaded, if any.
struct ClaimWorkspace {
  using Reply = Claim;
  ClaimWorkspace(std::filesystem::path root_, std::optional<std::filesystem::path> listed_)
      : root(std::move(root_)), listed(std::move(listed_)) {}
  std::filesystem::path root;
  std::optional<std::filesystem::path> listed;
};

// The outcome of an opening that a first claim started.
struct WorkspaceOpened {
  WorkspaceOpened(std::filesystem::path root_, std::optional<std::filesystem::path> listed_,
                  Result<StartedWorkspace> started_)
      : root(std::move(root_)), listed(std::move(listed_)), started(std::move(started_)) {}
  std::filesystem::path root;
  std::optional<std::filesystem::path> listed;
  Result<StartedWorkspace> started;
};

// A listed folder that could not be canonicalised (it is missing).
struct ListedMissing {
  explicit ListedMissing(std::filesystem::path listed_, WorkspaceError error_)
      : listed(std::move(listed_)), error(std::move(error_)) {}
  std::filesystem::path listed;
  WorkspaceError error;
};

// Tries the listed folders that are missing again (from the factory's own
// timer).
struct RetryMissing {};

// The listed folders that are not running (for tests and checks).
struct ListMissing {
  using Reply = std::vector<std::filesystem::path>;
};

// Lists the canonical roots of the running workspaces (for tests and checks).
struct ListRunning {
  using Reply = std::vector<std::filesystem::path>;
};

// What a factory takes from its surroundings. The defaults are the service's;
// tests pass their own folders.
struct FactoryOptions {
  // The roaming folder that holds the list file; the user's
  // (zq::base::roaming_app_data) when empty. Nothing means none can be found.
  std::function<std::optional<std::filesystem::path>()> roaming_folder;
  // Handed to every workspace; its roaming folder is the factory's unless set,
  // its store keeper one made with `stores` unless set.
  WorkspaceOptions workspace;
  db::KeeperOptions stores;
  // How often the listed folders that are missing are tried again (beside
  // each change of the mount table); zero: only at changes of the table.
  std::chrono::milliseconds retry_interval = std::chrono::seconds(30);
};

// The list file's writes under way and waiting (factory.cpp).
struct ListWrites {
  explicit ListWrites(ConfigIO io_) : io(std::move(io_)) {}
  ConfigIO io;
  std::optional<Config> next;                         // the newest list not yet being written
  std::vector<std::move_only_function<void()>> done;  // to run once `next` is written
  bool writing = false;
};

class WorkspaceFactory : public actor::Actor<WorkspaceFactory> {
 public:
  // The registry's creation (actor::lookup): the user's folders. When no
  // roaming folder can be found it writes "Can't create WorkspaceFactory with
  // default config: ConfigFolder" to standard error and gives nothing, so
  // that every open fails with Communication.
  static std::optional<WorkspaceFactory> create_default(const asio::any_io_executor& executor);

  // Reads the list file and starts every listed workspace, in file order.
  // Fails only when there is no roaming folder (ConfigFolder).
  static std::expected<WorkspaceFactory, ConfigError> create(const asio::any_io_executor& executor,
                                                             FactoryOptions options = {});

  WorkspaceFactory(WorkspaceFactory&&) noexcept = default;
  WorkspaceFactory& operator=(WorkspaceFactory&&) noexcept = default;

  Claim handle(ClaimWorkspace message);
  void handle(WorkspaceOpened message);
  void handle(ListedMissing message);
  void handle(RetryMissing message);
  ListRunning::Reply handle(ListRunning message);
  ListMissing::Reply handle(ListMissing message);

  // Start hook: loads the listed folders and starts watching for the missing.
  void started();
  // A restart keeps the state: the running workspaces stay.
  bool restarting() { return true; }

 private:
  WorkspaceFactory(asio::any_io_executor executor, ConfigIO config, WorkspaceOptions options,
                   std::chrono::milliseconds retry_interval)
      : executor_(std::move(executor)),
        list_writes_(std::make_shared<ListWrites>(std::move(config))),
        options_(std::move(options)),
        retry_interval_(retry_interval) {}

  // Opens a listed folder in the background.
  void load(const std::filesystem::path& listed);
  // Writes the list of running and missing folders; `done` runs once it is
  // written (or could not be).
  void save_list(std::move_only_function<void()> done);

  asio::any_io_executor executor_;
  std::shared_ptr<ListWrites> list_writes_;  // the list file, and its writes
  WorkspaceOptions options_;
  std::chrono::milliseconds retry_interval_;
  std::vector<std::filesystem::path> listed_;  // as read at creation
  struct Running {
    actor::Address<Workspace> address;
    db::OnDemandStore store;
  };
  std::unordered_map<std::filesystem::path, Running, db::PathHash, db::PathEqual> running_;
  std::unordered_map<std::filesystem::path, std::shared_ptr<PendingOpen>, db::PathHash, db::PathEqual> opening_;
  // Listed folders not running: missing ones, and those being tried again.
  std::set<std::filesystem::path> missing_;
  std::set<std::filesystem::path> trying_;
  std::set<std::filesystem::path> warned_;  // logged once each
  // The list entries that met an opening under way, by its root.
  std::map<std::filesystem::path, std::set<std::filesystem::path>> listed_openings_;
  bool watching_ = false;                   // for the missing ones
};

// Starts a factory with options of its own the way the registry starts the
// service's: the address at once, the creation queued to the event loop, and
// messages sent meanwhile wait for it. A failed creation closes the mailbox.
actor::Address<WorkspaceFactory> start_factory(const asio::any_io_executor& executor, FactoryOptions options);

// Opens the workspace of a folder as the host gave it (see above): the
// workspace, or the open's WorkspaceError, or Communication when the
// factory's mailbox has closed.
asio::awaitable<Result<actor::Address<Workspace>>> open_workspace(actor::Address<WorkspaceFactory> factory,
                                                                  std::filesystem::path path);

}  // namespace quorvel::workspace
