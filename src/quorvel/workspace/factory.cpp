/*
 * Runs the workspace factory actor and the coroutines that feed it. open_workspace and load
 * canonicalise a folder off the loop and send a ClaimWorkspace; the first claim of a root spawns
 * run_opening, which prepares the workspace on the blocking pool and posts WorkspaceOpened back.
 * All claims of a root under way wait on one PendingOpen, released by that handler. Listed folders
 * that fail pass through ListedMissing into missing_, which watch_for_missing has retried by
 * RetryMissing. The coroutines reach the factory only by messages, except write_lists, which
 * shares ListWrites with it.
 */
#include "quorvel/workspace/factory.h"

#include <cstdio>
#include <memory>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/blocking.h"
#include "base/known_folders.h"
#include "helper-common/canonical_path.h"
#include "helper-common/path_text.h"
#include "quorvel/monitor/file_system_kind.h"
#include "quorvel/workspace/mount_bound.h"
#include "zqlog/log.h"

namespace quorvel::workspace {

// One opening, and the claims that wait for it: set once, on the loop.
class PendingOpen {
 public:
  // The expiry is never reached, so the timer serves as an event: waits end only when finish
  // cancels it, and one cancel wakes every waiter.
  explicit PendingOpen(const asio::any_io_executor& executor)
      : done_(executor, std::chrono::steady_clock::time_point::max()) {}

  void finish(Result<actor::Address<Workspace>> result) {
    result_ = std::move(result);
    done_.cancel();
  }

  asio::awaitable<Result<actor::Address<Workspace>>> wait() {
    // A claim that waits after finish has run finds the result and does not wait.
    if (!result_) {
      std::error_code ec;
      // The cancel ends the wait with an error, caught into ec and ignored: result_ alone decides.
      co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // No outcome: the loop ends.
    if (!result_) co_return std::unexpected(WorkspaceError(actor::MailboxError::Closed));
    // Copied, not moved, so every waiter of one opening gets the same address or error.
    co_return *result_;
  }

 private:
  asio::steady_timer done_;
  std::optional<Result<actor::Address<Workspace>>> result_;
};

namespace {

namespace fs = std::filesystem;
using helper_common::path_text;

constexpr std::string_view kTarget = "quorvel::workspace::factory";

// How often the mount table is compared with the last one seen.
constexpr std::chrono::milliseconds kMountTablePoll{1000};

// Used when the pool's task itself gave no result, as opposed to the task's own error:
// failed_task("/mnt/show") gives CanonicalizePath with kind Other and "background task failed".
WorkspaceError failed_task(const fs::path& path) {
  return errors::CanonicalizePath{
      path, helper_common::IoError::with_message(helper_common::IoErrorKind::Other, "background task failed")};
}

// Makes and starts the workspace of a canonical folder: its file work on the
// blocking pool within its mount's bound, its start on the loop.
asio::awaitable<Result<StartedWorkspace>> open_off_loop(fs::path root, WorkspaceOptions options,
                                                        StoreOpening opening) {
  // The contexts are made on the loop before the file work so that prepare can be given their weak
  // addresses before either actor starts.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  actor::Context<Workspace> context(executor);
  actor::Context<monitor::MonitorActor> monitor(executor, actor::kMailboxCapacity);
  // Through the factory, create has already set a keeper, so all its workspaces share one.
  if (!options.stores) options.stores = db::StoreKeeper::create(executor);
  auto prepare = [root, options, opening, monitor_self = monitor.weak_address(),
                  rescans = actor::WeakRecipient<RescanFolders>(context.weak_address())]() mutable {
    return Workspace::prepare(root, options, opening, std::move(monitor_self), std::move(rescans));
  };
  auto preparing = run_on_mount(root, std::move(prepare));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(failed_task(root));
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
  auto workspace =
      Workspace::assemble(executor, std::move(**prepared), std::move(monitor), context.weak_address(), std::move(options));
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));  // the context closes unstarted
  // Root and store are read before the workspace is moved into its context; that root, the
  // workspace's own, keys running_.
  fs::path started_root = workspace->root();
  db::OnDemandStore store = workspace->store();
  co_return StartedWorkspace{context.start(std::move(*workspace)), std::move(started_root), std::move(store)};
}

// The opening that a first claim started; its outcome goes to the factory.
asio::awaitable<void> run_opening(actor::Address<WorkspaceFactory> factory, fs::path root,
                                  std::optional<fs::path> listed, WorkspaceOptions options) {
  // A listed folder opens with its store deferred so creation waits on no store; a host's open
  // opens it at once.
  const StoreOpening opening = listed ? StoreOpening::OnDemand : StoreOpening::Now;
  auto opening_task = open_off_loop(root, std::move(options), opening);
  Result<StartedWorkspace> started = co_await std::move(opening_task);
  (void)factory.post(WorkspaceOpened(std::move(root), std::move(listed), std::move(started)));
}

// Canonicalises off the loop and claims; waits for the opening.
asio::awaitable<Result<actor::Address<Workspace>>> open_through(actor::Address<WorkspaceFactory> factory,
                                                                fs::path path, std::optional<fs::path> listed) {
  // Canonicalising may block on a hung share, so it runs within that folder's mount bound, off the
  // loop.
  auto canonicalize = [path] { return helper_common::canonicalize(path); };
  auto canonicalizing = run_on_mount(path, std::move(canonicalize));
  auto canonical = co_await std::move(canonicalizing);
  if (!canonical) co_return std::unexpected(failed_task(path));
  // A missing listed folder is reported so it joins missing_ and is retried; a host's failure is
  // only returned.
  if (!*canonical) {
    WorkspaceError error(errors::CanonicalizePath{path, std::move(canonical->error())});
    if (listed) (void)factory.post(ListedMissing(*listed, error));
    co_return std::unexpected(std::move(error));
  }
  // Keyed by the canonical path, so two spellings of one folder meet the same workspace or
  // opening; the spelling from the list travels as listed.
  ClaimWorkspace claim(std::move(**canonical), listed);
  auto claiming = factory.send(std::move(claim));
  actor::Result<Claim> claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(WorkspaceError(claimed.error()));
  // Each Claim carries either a running address or a pending opening, so pending is non-null here.
  if (claimed->running) co_return std::move(*claimed->running);
  auto waiting = claimed->pending->wait();
  co_return co_await std::move(waiting);
}

// Tells the factory to try the missing folders again whenever the mount table
// changes, and every `interval`; ends with the factory.
asio::awaitable<void> watch_for_missing(actor::WeakAddress<WorkspaceFactory> factory,
                                        std::chrono::milliseconds interval) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // The first reading is only the baseline: no retry is posted at once, since started() has just
  // tried every listed folder.
  std::string table = monitor::read_mount_table();
  auto last_try = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(kMountTablePoll);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::optional<actor::Address<WorkspaceFactory>> address = factory.upgrade();
    // Held weakly, the factory is not kept alive by the watch, which ends once it is gone.
    if (!address) co_return;
    std::string now_table = monitor::read_mount_table();
    const auto now = std::chrono::steady_clock::now();
    // With interval 30 s and an unchanged table, the 1 s ticks post nothing until one falls at
    // least 30 s after the last try; with interval zero, due is always false, so only a changed
    // table retries.
    const bool due = interval.count() > 0 && now - last_try >= interval;
    if (now_table == table && !due) continue;
    table = std::move(now_table);
    last_try = now;
    if (!address->post(RetryMissing{})) co_return;
  }
}

// Writes the list file on the blocking pool, one write at a time: the folder
// of the user's configuration may lie on a network share too. A list queued
// while another is written replaces any list still waiting, so the newest is
// written last; each `done` runs on the loop once a write of its list, or of
// a newer one, has ended.
asio::awaitable<void> write_lists(std::shared_ptr<ListWrites> writes) {
  while (writes->next) {
    auto write = [io = writes->io, config = std::move(*writes->next)] { return io.save(config); };
    writes->next.reset();
    // Callbacks queued so far go with this list; those queued during the write wait for the next,
    // newer one.
    std::vector<std::move_only_function<void()>> done = std::move(writes->done);
    writes->done.clear();
    // The outer result is empty when the blocking task itself failed: nothing is logged, but the
    // callbacks still run.
    auto written = co_await actor::run_blocking(std::move(write));  // named: see docs/coroutines.md
    if (written && !*written)
      ZQ_WARN(kTarget, "Can't save workspaces list.", {"err", written->error().to_string()});
    // They run even after a failed write, so a host's open never waits on the list file beyond one
    // attempt.
    for (auto& finished : done) finished();
  }
  writes->writing = false;
}

}  // namespace

std::optional<WorkspaceFactory> WorkspaceFactory::create_default(const asio::any_io_executor& executor) {
  auto factory = create(executor);
  if (!factory) {
    const std::string line =
        "Can't create WorkspaceFactory with default config: " + factory.error().debug_string() + "\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }
  return std::move(*factory);
}

std::expected<WorkspaceFactory, ConfigError> WorkspaceFactory::create(const asio::any_io_executor& executor,
                                                                      FactoryOptions options) {
  // A roaming_folder option overrides the user's folder; either may give nothing, and create then
  // fails.
  const std::optional<fs::path> roaming =
      options.roaming_folder ? options.roaming_folder() : zq::base::roaming_app_data();
  auto config = ConfigIO::create(roaming);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!options.workspace.roaming_folder && options.roaming_folder)
    options.workspace.roaming_folder = options.roaming_folder;
  if (!options.workspace.stores) options.workspace.stores = db::StoreKeeper::create(executor, options.stores);

  WorkspaceFactory factory(executor, std::move(*config), std::move(options.workspace), options.retry_interval);
  // A failed load leaves listed_ empty, so a first start simply lists nothing.
  auto loaded = factory.list_writes_->io.load();
  if (!loaded) {
    ZQ_WARN(kTarget, "Workspace factory can't load config. Probably it's just the first start",
            {"cfgio", factory.list_writes_->io.debug_string()}, {"error", loaded.error().to_string()});
  } else {
    factory.listed_ = loaded->workspaces.locations;
  }
  return factory;
}

void WorkspaceFactory::started() {
  // Each listed folder counts as missing until it runs: a list rewritten
  // meanwhile keeps it.
  for (const fs::path& listed : listed_) {
    ZQ_INFO(kTarget, "Loading workspace.", {"workspace_path", path_text(listed)});
    missing_.insert(listed);
    load(listed);
  }
  // Cleared so that a restart's started() loads nothing twice; the missing ones are left to the
  // watch.
  listed_.clear();
  if (watching_) return;  // a restart: the watch runs on
  watching_ = true;
  asio::co_spawn(executor_, watch_for_missing(weak_self(), retry_interval_), asio::detached);
}

void WorkspaceFactory::load(const fs::path& listed) {
  // One attempt per entry: a RetryMissing while the last try still hangs on a share starts nothing
  // new.
  if (!trying_.insert(listed).second) return;
  // The entry is both the path to canonicalise and the name its outcome is reported under.
  asio::co_spawn(executor_, open_through(self(), listed, listed), asio::detached);
}

Claim WorkspaceFactory::handle(ClaimWorkspace message) {
  if (auto found = running_.find(message.root); found != running_.end()) {
    ZQ_DEBUG(kTarget, "Workspace is already running.", {"workspace_path", path_text(message.root)});
    // A list entry of a folder already running, such as a second spelling, is settled at once.
    if (message.listed) {
      trying_.erase(*message.listed);
      missing_.erase(*message.listed);
    } else {
      // Its store may still wait for its turn to open in the background:
      // the host's listing waits for it.
      found->second.store.prefer();
    }
    return Claim{found->second.address, nullptr, false};
  }
  if (auto found = opening_.find(message.root); found != opening_.end()) {
    if (message.listed) {
      trying_.erase(*message.listed);
      // Recorded by root so that WorkspaceOpened settles this entry with the opening's outcome.
      listed_openings_[message.root].insert(*message.listed);
    }
    return Claim{std::nullopt, found->second, false};
  }
  if (!message.listed)
    ZQ_DEBUG(kTarget, "Workspace is starting fresh.", {"workspace_path", path_text(message.root)});
  // Registered before the opening is spawned, so each later claim of the root meets this
  // PendingOpen.
  auto pending = std::make_shared<PendingOpen>(executor_);
  opening_.emplace(message.root, pending);
  asio::co_spawn(executor_, run_opening(self(), message.root, message.listed, options_), asio::detached);
  return Claim{std::nullopt, std::move(pending), true};
}

void WorkspaceFactory::handle(WorkspaceOpened message) {
  std::shared_ptr<PendingOpen> pending;
  // Removed here, so a later claim of a root that failed starts a new opening.
  if (auto found = opening_.find(message.root); found != opening_.end()) {
    pending = std::move(found->second);
    opening_.erase(found);
  }
  // The list entries that met this opening share its outcome.
  std::set<fs::path> entries;
  if (auto found = listed_openings_.find(message.root); found != listed_openings_.end()) {
    entries = std::move(found->second);
    listed_openings_.erase(found);
  }
  if (message.listed) {
    trying_.erase(*message.listed);
    entries.insert(*message.listed);
  }
  Result<actor::Address<Workspace>> result = std::unexpected(WorkspaceError(actor::MailboxError::Closed));
  if (!message.started) {
    // A failed opening marks each list entry that met it missing, with the same error.
    for (const fs::path& listed : entries) handle(ListedMissing(listed, message.started.error()));
    result = std::unexpected(std::move(message.started.error()));
  } else {
    StartedWorkspace& started = *message.started;
    result = started.address;
    for (const fs::path& listed : entries) {
      if (warned_.erase(listed) > 0)
        ZQ_INFO(kTarget, "Workspace is loaded.", {"workspace_path", path_text(listed)});
      missing_.erase(listed);
    }
    running_.insert_or_assign(std::move(started.root), Running{std::move(started.address), std::move(started.store)});
    // Listed entries are already in the file; only a host's new folder needs a rewrite, and its
    // waiters hear the outcome after the write.
    if (!message.listed) {
      // The host's open is answered once the list holds its folder.
      save_list([pending = std::move(pending), result = std::move(result)]() mutable {
        if (pending) pending->finish(std::move(result));
      });
      return;
    }
  }
  if (pending) pending->finish(std::move(result));
}

void WorkspaceFactory::handle(ListedMissing message) {
  trying_.erase(message.listed);
  missing_.insert(message.listed);
  // The first failure of an entry warns, later ones log at debug; warned_ is cleared for it when
  // it loads.
  if (warned_.insert(message.listed).second) {
    ZQ_WARN(kTarget, "Workspace factory can't load workspace.", {"workspace_path", path_text(message.listed)},
            {"err", message.error.debug_string()});
  } else {
    ZQ_DEBUG(kTarget, "Workspace is still missing.", {"workspace_path", path_text(message.listed)},
             {"err", message.error.debug_string()});
  }
}

void WorkspaceFactory::handle(RetryMissing) {
  // load skips entries still being tried and changes only trying_, never missing_.
  for (const fs::path& listed : missing_) load(listed);
}

ListRunning::Reply WorkspaceFactory::handle(ListRunning) {
  ListRunning::Reply roots;
  roots.reserve(running_.size());
  for (const auto& entry : running_) roots.push_back(entry.first);
  return roots;
}

ListMissing::Reply WorkspaceFactory::handle(ListMissing) {
  return ListMissing::Reply(missing_.begin(), missing_.end());
}

void WorkspaceFactory::save_list(std::move_only_function<void()> done) {
  Config config;
  config.workspaces.locations.reserve(running_.size() + missing_.size());
  // Running roots first, then missing entries: with /shows/a running and /mnt/b missing, the file
  // holds /shows/a, /mnt/b.
  for (const auto& entry : running_) config.workspaces.locations.push_back(entry.first);
  // A folder missing now is still the user's show.
  for (const fs::path& listed : missing_)
    if (!running_.contains(listed)) config.workspaces.locations.push_back(listed);
  // Replaces any list still waiting; the write under way keeps its own copy.
  list_writes_->next = std::move(config);
  list_writes_->done.push_back(std::move(done));
  if (list_writes_->writing) return;
  list_writes_->writing = true;
  asio::co_spawn(executor_, write_lists(list_writes_), asio::detached);
}

actor::Address<WorkspaceFactory> start_factory(const asio::any_io_executor& executor, FactoryOptions options) {
  // Shared so that the posted creation starts the same context whose address is returned now.
  auto context = std::make_shared<actor::Context<WorkspaceFactory>>(executor);
  actor::Address<WorkspaceFactory> address = context->address();
  asio::post(executor, [context, executor, options = std::move(options)]() mutable {
    auto factory = WorkspaceFactory::create(executor, std::move(options));
    if (factory) context->start_supervised(std::move(*factory));
    // otherwise the context closes unstarted: every send fails with Closed
  });
  return address;
}

asio::awaitable<Result<actor::Address<Workspace>>> open_workspace(actor::Address<WorkspaceFactory> factory,
                                                                  std::filesystem::path path) {
  // A host's folder is taken as it names it: never one relative to our own.
  if (std::optional<helper_common::IoError> fault = helper_common::host_path_fault(path))
    co_return std::unexpected(WorkspaceError(errors::CanonicalizePath{path, std::move(*fault)}));
  // With no listed entry this is a host's open, whose success rewrites the list file.
  auto opening = open_through(std::move(factory), std::move(path), std::nullopt);
  co_return co_await std::move(opening);
}

}  // namespace quorvel::workspace
