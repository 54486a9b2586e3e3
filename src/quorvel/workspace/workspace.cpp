/*
 * Opens a show folder as a Workspace actor and answers its simplest messages. Creation runs in two
 * halves: prepare() canonicalises the path, makes the Media and meta folders, opens the store when
 * asked and builds the watcher; assemble() launches the monitor, hands the store to a StoreKeeper
 * and builds the Workspace. create() chains the two on one monitor context, and start_workspace()
 * starts the result on a Workspace context. Each failure comes back as an unexpected value. The
 * listing and watched-file queries are forwarded to the store and monitor actors and awaited.
 */
#include "quorvel/workspace/workspace.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/known_folders.h"
#include "helper-common/canonical_path.h"
#include "helper-common/path_hash.h"
#include "helper-common/path_text.h"
#include "quorvel/db/messages.h"
#include "quorvel/workspace/db_reply.h"
#include "quorvel/workspace/file_ops.h"
#include "quorvel/workspace/reference_state.h"
#include "zqlog/log.h"

namespace quorvel::workspace {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "quorvel::workspace::workspace";

// The options' hook wins whenever it is set, even when it yields nothing; prepare() turns that
// nothing into ConfigDir. Only an unset hook falls back to the user's roaming folder.
std::optional<fs::path> roaming_folder(const WorkspaceOptions& options) {
  if (options.roaming_folder) return options.roaming_folder();
  return zq::base::roaming_app_data();
}

// Must match the layout the test fixture expects under roaming, "Corvane/Lumaris/Workspaces".
fs::path meta_folder(const fs::path& roaming, const std::string& name) {
  return roaming / "Corvane/Lumaris" / "Workspaces" / name;
}

}  // namespace

// filename() is empty for a path such as "/", which gives nothing and so InvalidPath. For
// "/home/u/Shows/Easter" the name is "Easter-" followed by path_hash of the whole path in decimal.
std::optional<std::string> meta_folder_name(const fs::path& root) {
  const fs::path last = root.filename();
  if (last.empty()) return std::nullopt;
  return fmt::format("{}-{}", helper_common::path_text(last), helper_common::path_hash(root));
}

fs::path snapshot_path(const fs::path& folder, const model::Uuid& asset_key,
                       const std::optional<model::Uuid>& transformation_key) {
  // A missing transformation becomes the nil UUID, so the file is named after the SnapshotId text
  // either way.
  const model::SnapshotId id{asset_key, transformation_key.value_or(model::Uuid::nil())};
  return folder / (id.to_string() + ".jpg");
}

Workspace::Workspace(fs::path root, fs::path thumbnails, db::OnDemandStore db,
                     actor::Address<monitor::MonitorActor> monitor, WorkspaceOptions options)
    : root_(std::move(root)),
      thumbnails_(std::move(thumbnails)),
      db_(std::move(db)),
      monitor_(std::move(monitor)),
      options_(std::move(options)) {}

Result<Workspace> Workspace::create(const asio::any_io_executor& executor, const fs::path& path,
                                    actor::Context<Workspace>& context, WorkspaceOptions options,
                                    StoreOpening opening) {
  // The monitor's context exists before prepare() so that the watcher can hold its weak address;
  // the monitor itself runs only once assemble() launches it.
  actor::Context<monitor::MonitorActor> monitor(executor, actor::kMailboxCapacity);
  auto prepared = prepare(path, options, opening, monitor.weak_address(), context.weak_address());
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // options was only read by prepare(), so it can be moved here.
  return assemble(executor, std::move(*prepared), std::move(monitor), context.weak_address(), std::move(options));
}

Result<Workspace::Prepared> Workspace::prepare(const fs::path& path, const WorkspaceOptions& options,
                                               StoreOpening opening, actor::WeakAddress<monitor::MonitorActor> monitor,
                                               actor::WeakRecipient<RescanFolders> rescans) {
  // 1. The canonical root is the workspace's identity.
  auto canonical = helper_common::canonicalize(path);
  if (!canonical) return std::unexpected(errors::CanonicalizePath{path, std::move(canonical.error())});
  fs::path root = std::move(*canonical);

  // 2. The media folder.
  const fs::path media = root / "Media";
  if (auto made = create_folder(media); !made) return std::unexpected(errors::MediaFolder{std::move(made.error())});

  // 3. The meta folder's name: the last component and the path's hash.
  const std::optional<std::string> name = meta_folder_name(root);
  // Reached for a root without a last component, such as a file-system root.
  if (!name) return std::unexpected(errors::InvalidPath{root});

  // 4. and 5. The meta folder under the roaming folder.
  const std::optional<fs::path> roaming = roaming_folder(options);
  if (!roaming) return std::unexpected(errors::ConfigDir{});
  const fs::path meta = meta_folder(*roaming, *name);
  // The Media folder made in step 2 stays on disk when this step fails.
  if (auto made = create_folder(meta); !made) return std::unexpected(errors::MetaFolder{std::move(made.error())});

  // 6. Named here, created elsewhere.
  fs::path thumbnails = meta / "Thumbnails";
  fs::path database = meta / "Database";
  const fs::path assets = media / "Assets";

  // 7. The catalogue store, opened here (or at its first message) and handed
  // to its actor only once the monitor runs: should the monitor fail, the
  // store closes before we answer. It weighs listings with the length of the
  // thumbnails' paths.
  const db::StoreOptions store_options{
      helper_common::path_text(snapshot_path(thumbnails, model::Uuid(), std::nullopt)).size()};
  // Stays null for StoreOpening::OnDemand; assemble() then registers the store closed.
  std::unique_ptr<db::Store> store;
  if (opening == StoreOpening::Now) {
    auto opened = db::open_store(database, store_options);
    if (!opened) return std::unexpected(std::move(opened.error()));
    store = std::move(*opened);
  }

  // 9. The folder monitor's watcher, which reaches the workspace through its
  // context.
  auto watcher = monitor::MonitorActor::make_watcher(assets, std::move(monitor), options.monitor_quiet,
                                                     std::move(rescans), options.watcher);
  // Returning here destroys `store`, so an opened store is closed before the error reaches the
  // caller and a later retry can open it.
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  return Prepared{std::move(root), std::move(thumbnails), std::move(database), store_options, std::move(store),
                  std::move(*watcher)};
}

Result<Workspace> Workspace::assemble(const asio::any_io_executor& executor, Prepared prepared,
                                      actor::Context<monitor::MonitorActor> monitor_context,
                                      actor::WeakRecipient<PathChanged> self, WorkspaceOptions options) {
  actor::Address<monitor::MonitorActor> monitor =
      monitor::MonitorActor::launch(std::move(monitor_context), std::move(prepared.watcher), std::move(self));
  // Without a shared keeper, each workspace gets a keeper of its own.
  if (!options.stores) options.stores = db::StoreKeeper::create(executor);
  db::OnDemandStore db;
  if (prepared.store) {
    auto adopted = options.stores->adopt(prepared.database, prepared.store_options, std::move(prepared.store));
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    db = std::move(*adopted);
  } else {
    // The database is named but not opened; the keeper opens it when a message first needs it.
    db = options.stores->closed(prepared.database, prepared.store_options);
  }
  return Workspace(std::move(prepared.root), std::move(prepared.thumbnails), std::move(db), std::move(monitor),
                   std::move(options));
}

Result<StartedWorkspace> start_workspace(const asio::any_io_executor& executor, const fs::path& path,
                                         WorkspaceOptions options, StoreOpening opening) {
  actor::Context<Workspace> context(executor);
  auto workspace = Workspace::create(executor, path, context, std::move(options), opening);
  if (!workspace) return std::unexpected(std::move(workspace.error()));  // the context closes unstarted
  // Root and store are copied out first, because the workspace is moved into the context just
  // below.
  fs::path root = workspace->root();
  db::OnDemandStore store = workspace->store();
  return StartedWorkspace{context.start(std::move(*workspace)), std::move(root), std::move(store)};
}

Result<actor::Address<Workspace>> start_workspace_actor(const asio::any_io_executor& executor, const fs::path& path,
                                                        WorkspaceOptions options) {
  auto started = start_workspace(executor, path, std::move(options));
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(started->address);
}

void Workspace::started() {
  ZQ_DEBUG(kTarget, "Workspace started.", {"path", helper_common::path_text(root_)});
  (void)self().post(LookForUnmanagedAssets{});
  // After the search above: the snapshots it requests again count as pending.
  (void)self().post(CatchUp("start", true));
  // The timer is started last, after both posts are queued.
  start_periodic_check();
}

// The reply says whether the subscriber set changed, so a repeated subscribe answers false.
bool Workspace::handle(Subscription message) {
  switch (message.kind) {
    case Subscription::Kind::Subscribe:
      return subscribers_.subscribe(message.recipient);
    case Subscription::Kind::Unsubscribe:
      return subscribers_.unsubscribe(message.recipient);
  }
  // Only reached with a Kind outside the two enumerators.
  return false;
}

asio::awaitable<GetReferenceStates::Reply> Workspace::handle(GetReferenceStates message) {
  // Built on the database thread: no listing holds up the event loop.
  db::FetchListing fetch(message.max_bytes, [](db::FetchedAll all) {
    return encode_listing(
        list_reference_states(std::move(all.references), std::move(all.assets), std::move(all.snapshots)));
  });
  auto sending = db_.send(std::move(fetch));
  // db_reply turns the store's reply, including a failed send, into the listing's Result.
  co_return db_reply(co_await std::move(sending));
}

asio::awaitable<GetWatchedFiles::Reply> Workspace::handle(GetWatchedFiles) {
  auto sending = monitor_.send(monitor::GetWatched{});
  auto watched = co_await std::move(sending);
  // A monitor that cannot be reached gives an empty set, the same as a monitor with no single-file
  // watches.
  co_return watched ? std::move(*watched) : GetWatchedFiles::Reply{};
}

asio::awaitable<GetReferenceStates::Reply> Workspace::get_reference_states(actor::Address<Workspace> workspace,
                                                                           std::size_t max_bytes) {
  auto sending = workspace.send(GetReferenceStates{max_bytes});
  auto reply = co_await std::move(sending);
  // A send that fails, for example because the mailbox is closed, becomes a WorkspaceError;
  // otherwise the workspace's own reply passes through unchanged.
  if (!reply) co_return std::unexpected(WorkspaceError(reply.error()));
  co_return std::move(*reply);
}

}  // namespace quorvel::workspace
