/*
 * Connects a debounced inotify watcher to a workspace actor. start() opens a MonitoredFolder
 * through make_watcher(), whose handler closures hold only a weak address to the actor, and then
 * launch() starts the actor with it. Each batch comes back as WatcherEvents, is reduced to
 * distinct paths, and is posted to the workspace as one PathChanged per path. Watch requests run
 * through run_blocking. A folder that make_watcher() marked for polling repeats a cycle of a timer
 * wait, a PollDue message and a PollingWalk comparison. The MonitoredFolder sits behind a
 * shared_ptr so that blocking work capturing it can outlive the actor.
 */
#include "quorvel/monitor/monitor_actor.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "actor/blocking.h"

#include "quorvel/monitor/changed_paths.h"
#include "quorvel/monitor/file_system_kind.h"
#include "zqlog/log.h"

namespace quorvel::monitor {

namespace {
// Log targets; the tests match on these exact strings.
constexpr const char* kActorTarget = "quorvel::monitor::actor";
constexpr const char* kWatcherTarget = "quorvel::monitor::watcher";
}  // namespace

std::expected<actor::Address<MonitorActor>, MonitorError> MonitorActor::start(
    const asio::any_io_executor& executor, const std::filesystem::path& folder,
    actor::WeakRecipient<PathChanged> workspace, std::chrono::milliseconds quiet,
    actor::WeakRecipient<RescanFolders> rescans, InotifyWatcher::Options options) {
  // The context comes first because the watcher's handler must capture the actor's weak address
  // before any actor exists. If the watcher fails to open, the context is dropped here and no
  // actor runs.
  actor::Context<MonitorActor> context(executor, actor::kMailboxCapacity);
  auto watcher = make_watcher(folder, context.weak_address(), quiet, std::move(rescans), options);
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  return launch(std::move(context), std::move(*watcher), std::move(workspace));
}

std::expected<MonitoredFolder, MonitorError> MonitoredFolder::open(std::filesystem::path folder,
                                                                   DebouncedWatcher::Handler handler,
                                                                   std::chrono::milliseconds quiet,
                                                                   DebouncedWatcher::RescanHandler rescans,
                                                                   InotifyWatcher::Options options) {
  // Failures of both creating the debouncer and adding the recursive watch are wrapped as
  // MonitorError::notify. A missing folder therefore reads "Notify error: No such file or
  // directory (os error 2) about [...]".
  auto debouncer = DebouncedWatcher::create(quiet, std::move(handler), std::move(rescans), options);
  if (!debouncer) return std::unexpected(MonitorError::notify(std::move(debouncer.error())));
  if (auto added = (*debouncer)->watch(folder, RecursiveMode::Recursive); !added)
    return std::unexpected(MonitorError::notify(std::move(added.error())));
  // Starts with no single-file watches and no polling; poll_interval keeps its default of 0 until
  // make_watcher() sets it.
  return MonitoredFolder{std::move(folder), std::move(*debouncer), {}, nullptr};
}

void MonitoredFolder::watch(const std::set<std::filesystem::path>& paths) {
  for (const auto& single : paths) {
    // The path is inserted before the watch is attempted, so a failed watch still leaves it in
    // `watched`. A duplicate is logged and never reaches the watcher a second time.
    if (!watched.insert(single).second) {
      ZQ_ERROR(kWatcherTarget, "Reference already exists", {"path", single.string()});
      continue;
    }
    if (auto added = watcher->watch(single, RecursiveMode::NonRecursive); !added)
      ZQ_ERROR(kWatcherTarget, "Error watching path", {"err", added.error().to_string()},
               {"path", single.string()});
  }
}

void MonitoredFolder::unwatch(const std::set<std::filesystem::path>& paths) {
  for (const auto& single : paths) {
    // The path is erased before the watch is removed, so it leaves `watched` even when unwatch
    // fails. An unknown path is only a debug message.
    if (watched.erase(single) == 0) {
      ZQ_DEBUG(kWatcherTarget, "Reference not found", {"path", single.string()});
      continue;
    }
    if (auto removed = watcher->unwatch(single); !removed)
      ZQ_ERROR(kWatcherTarget, "Error unwatching path", {"err", removed.error().to_string()},
               {"path", single.string()});
  }
}

std::expected<MonitoredFolder, MonitorError> MonitorActor::make_watcher(const std::filesystem::path& folder,
                                                                        actor::WeakAddress<MonitorActor> self,
                                                                        std::chrono::milliseconds quiet,
                                                                        actor::WeakRecipient<RescanFolders> rescans,
                                                                        InotifyWatcher::Options options) {
  ZQ_DEBUG(kActorTarget, "Starting monitor actor for FileWatcher at path.",
           {"path", folder.string()});
  // The event handler holds the actor weakly, so the watcher never keeps a dropped monitor alive.
  auto watcher = MonitoredFolder::open(
      folder, [self](WatchBatch batch) { forward_watcher_events(self, std::move(batch)); }, quiet,
      [rescans = std::move(rescans)](Rescan rescan) { forward_rescan(rescans, std::move(rescan)); }, options);
  // Returns the failed expected unchanged; no classification or polling is attempted then.
  if (!watcher) return watcher;
  const FileSystemInfo file_system = classify(folder);
  // Polling is chosen either by the file-system kind or by options.poll_always. The interval comes
  // from the options, or from the environment when the options leave it unset.
  if (is_polled(file_system.kind) || options.poll_always) {
    const std::chrono::milliseconds interval = options.poll_interval.value_or(poll_interval_from_environment());
    ZQ_INFO(kActorTarget, "Show folder is on a share: it is compared with the disk at an interval.",
            {"path", folder.string()}, {"kind", std::string(to_string(file_system.kind))},
            {"type", file_system.type}, {"interval_ms", static_cast<std::int64_t>(interval.count())});
    auto walk = std::make_shared<PollingWalk>(folder);
    (void)walk->changes();  // takes stock
    watcher->polling = std::move(walk);
    watcher->poll_interval = interval;
  }
  return watcher;
}

actor::Address<MonitorActor> MonitorActor::launch(actor::Context<MonitorActor> context, MonitoredFolder watcher,
                                                  actor::WeakRecipient<PathChanged> workspace) {
  return std::move(context).start(std::move(watcher), std::move(workspace));
}

void MonitorActor::handle(WatcherEvents message) {
  // The workspace is checked before the batch. When it is gone, even error batches log only
  // "Recipient on monitor has been dropped", once per message.
  std::optional<actor::Recipient<PathChanged>> workspace = workspace_.upgrade();
  if (!workspace) {
    ZQ_ERROR(kActorTarget, "Recipient on monitor has been dropped");
    return;
  }
  if (!message.batch) {
    ZQ_ERROR(kActorTarget, "Received errors event from watcher.",
             {"err", format_errors(message.batch.error())});
    return;
  }
  // summarized_paths yields a set, so a path touched many times in one batch is posted once.
  std::set<std::filesystem::path> paths = summarized_paths(*message.batch);
  ZQ_DEBUG(kActorTarget, "Summarized event paths from watcher.",
           {"summarized_paths", format_path_set(paths)});
  send_changed_paths(*workspace, paths);
}

asio::awaitable<void> MonitorActor::handle(WatchRequest request) {
  // The actor takes no other message meanwhile: the watcher is its alone.
  auto apply = [folder = folder_, request = std::move(request)] {
    switch (request.kind) {
      case WatchRequest::Kind::Watch: folder->watch(request.paths); break;
      case WatchRequest::Kind::Unwatch: folder->unwatch(request.paths); break;
    }
  };
  (void)co_await actor::run_blocking(std::move(apply));
}

// Returns a copy of the set, taken between messages, so it reflects every request handled so far.
std::set<std::filesystem::path> MonitorActor::handle(GetWatched) { return folder_->watched; }

void MonitorActor::handle(CheckWatches) { folder_->watcher->check(); }

namespace {

asio::awaitable<MonitorActor::PollDue> wait_for_poll(std::chrono::milliseconds interval) {
  // The timer wait reports errors into `ec` instead of throwing. Whatever the wait's outcome, the
  // coroutine still completes with PollDue.
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return MonitorActor::PollDue{};
}

}  // namespace

void MonitorActor::started() {
  // Only a folder that make_watcher() set up for polling starts the cycle; for others `polling` is
  // null and nothing is spawned.
  if (folder_->polling) spawn(wait_for_poll(folder_->poll_interval));
}

asio::awaitable<void> MonitorActor::handle(PollDue) {
  // One walk at a time: the actor takes no other message meanwhile, and a
  // share that hangs holds up this monitor alone.
  auto walk = [walk = folder_->polling] { return walk->changes(); };
  auto walked = co_await actor::run_blocking(std::move(walk));
  // A failed or empty walk posts nothing, and a gone workspace also drops the changes silently.
  if (walked && !walked->empty()) {
    ZQ_DEBUG(kActorTarget, "Polled folder changed.", {"path", folder_->path.string()},
             {"count", walked->size()});
    if (std::optional<actor::Recipient<PathChanged>> workspace = workspace_.upgrade())
      send_changed_paths(*workspace, std::set<std::filesystem::path>(walked->begin(), walked->end()));
  }
  // The next wait is spawned unconditionally, so polling continues after failed walks and while
  // the workspace is gone.
  spawn(wait_for_poll(folder_->poll_interval));
}

void forward_rescan(const actor::WeakRecipient<RescanFolders>& workspace, Rescan rescan) {
  // A workspace that cannot be upgraded drops the rescan, and the post's result is ignored.
  if (auto recipient = workspace.upgrade()) (void)recipient->post(RescanFolders{std::move(rescan)});
}

void forward_watcher_events(const actor::WeakAddress<MonitorActor>& monitor, WatchBatch batch) {
  std::optional<actor::Address<MonitorActor>> address = monitor.upgrade();
  if (!address) {
    ZQ_ERROR(kWatcherTarget, "Recipient has been dropped");
    return;
  }
  // A failed post, such as a closed mailbox, is logged at the watcher target and the batch is
  // lost.
  if (auto posted = address->post(WatcherEvents{std::move(batch)}); !posted)
    ZQ_ERROR(kWatcherTarget, "Error sending event to recipient.",
             {"err", actor::to_string(posted.error())});
}

void send_changed_paths(const actor::Recipient<PathChanged>& workspace,
                        const std::set<std::filesystem::path>& paths) {
  // Each post's result is ignored.
  for (const auto& path : paths) (void)workspace.post(PathChanged{path, true});
}

}  // namespace quorvel::monitor
