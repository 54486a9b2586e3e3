// The Workspace actor: the service's view of one show folder.
//
//   auto ws = start_workspace_actor(executor, "/home/u/Shows/Easter 2024");
//   if (!ws) ... ws.error() is a WorkspaceError ...
//   co_await ws->send(Subscription::subscribe(connection));     // pushes start
//   auto listing = co_await Workspace::get_reference_states(*ws, max_bytes);
//   WorkspaceRequest add(request::Add{id, "/home/u/clip.mov"});
//   auto done = co_await ws->send(std::move(add));              // Result<void>
//
// A workspace owns its folders, its catalogue store (a DbActor on a thread of
// its own while the store is open: db/store_keeper.h closes it when the show
// is left alone and opens it again at the next message), its folder monitor
// and the Subscriptions of the connections that show it:
//
//   show folder  root: the canonical path (realpath) of the folder given
//   media        root/Media, created when the workspace opens
//   assets       root/Media/Assets, never created; watched with its subfolders
//   meta folder  <roaming>/Corvane/Lumaris/Workspaces/<last component>-<path_hash>
//   store        <meta>/Database
//   thumbnails   <meta>/Thumbnails, created by every Add
//
// Every message is handled exclusively (the actor takes nothing else until the
// handler has finished, its awaits included) except GenerateSnapshot, whose
// generation runs as a background task (the generator pool's scheduler,
// generator/scheduler.h, decides when it renders), and a catch-up, whose reading and
// comparing does too (its outcome, FilesChecked, is handled exclusively
// again). Catalogue requests push the states
// they produce to the subscribers before they reply. File work (folders,
// thumbnail deletions) runs on the blocking pool. No handler throws: every
// failure is a value or a log line.
//
// The catalogue stays true to the files on disk: each generation records the
// stamps of the file it rendered (db/file_stamps.h), and a catch-up compares
// them with the files (stat only) when the workspace starts, whenever the
// monitor may have missed changes (RescanFolders), and every check_interval
// as the safety net; a file that changed is handled as a PathChanged.
//
// The catalogue requests live in catalogue.cpp, the reference states in
// reference_state.h, snapshot scheduling (GenerateSnapshot, SnapshotGenerated,
// PathChanged, LookForUnmanagedAssets) in scheduling.cpp, the catch-up (CatchUp, FilesChecked, RescanFolders,
// CheckFiles) in catch_up.cpp.
#pragma once

#include <chrono>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "actor/actor.h"
#include "proto/plaxen.h"
#include "proto/quorvel.h"
#include "proto/zq_data.h"
#include "quorvel/db/db_actor.h"
#include "quorvel/db/store_keeper.h"
#include "quorvel/model/asset.h"
#include "quorvel/model/snapshot_id.h"
#include "quorvel/model/transformation.h"
#include "quorvel/model/uuid.h"
#include "quorvel/generator/error.h"
#include "quorvel/generator/generator.h"
#include "quorvel/monitor/debouncer.h"
#include "quorvel/monitor/messages.h"
#include "quorvel/monitor/monitor_actor.h"
#include "quorvel/workspace/catch_up.h"
#include "quorvel/workspace/error.h"
#include "quorvel/workspace/generation_book.h"
#include "quorvel/workspace/recent_changes.h"
#include "quorvel/workspace/subscriptions.h"

namespace quorvel::workspace {

// ---- catalogue requests (sent by the connection, answered) ----

namespace request {

// A new reference `id` to the media file `location`, as the host wrote it.
struct Add {
  Add() = default;
  Add(model::Uuid id_, std::filesystem::path location_) : id(id_), location(std::move(location_)) {}
  model::Uuid id;
  std::filesystem::path location;
};

// Removes references; with purge_asset also their assets and everything of them.
struct Remove {
  Remove() = default;
  Remove(std::vector<model::Uuid> uuids_, bool purge_asset_)
      : uuids(std::move(uuids_)), purge_asset(purge_asset_) {}
  std::vector<model::Uuid> uuids;
  bool purge_asset = false;
};

// A new reference `dest` that shows what `source` shows.
struct Duplicate {
  model::Uuid source;
  model::Uuid dest;
};

struct ApplyTransformation {
  ApplyTransformation() = default;
  ApplyTransformation(model::Uuid uuid_, zq::data::Transformation transformation_)
      : uuid(uuid_), transformation(std::move(transformation_)) {}
  model::Uuid uuid;
  zq::data::Transformation transformation;
};

// Marks the references' assets as triggered now.
struct Trigger {
  Trigger() = default;
  explicit Trigger(std::vector<model::Uuid> uuids_) : uuids(std::move(uuids_)) {}
  std::vector<model::Uuid> uuids;
};

}  // namespace request

struct WorkspaceRequest {
  using Reply = Result<void>;
  using Variant = std::variant<request::Add, request::Remove, request::Duplicate, request::ApplyTransformation,
                               request::Trigger>;

  template <typename R>
    requires std::constructible_from<Variant, R&&>
  WorkspaceRequest(R&& r) : request(std::forward<R>(r)) {}  // NOLINT: implicit on purpose

  Variant request;
};

// ---- subscriptions (sent by the connection, answered at once) ----

// Answered with whether it changed anything: a Subscribe of a connection that
// was subscribed already, or an Unsubscribe of one that was not, does not.
struct Subscription {
  enum class Kind : std::uint8_t { Subscribe, Unsubscribe };
  using Reply = bool;

  static Subscription subscribe(actor::Recipient<Notification> recipient) {
    return Subscription(Kind::Subscribe, std::move(recipient));
  }
  static Subscription unsubscribe(actor::Recipient<Notification> recipient) {
    return Subscription(Kind::Unsubscribe, std::move(recipient));
  }
  Subscription(Kind kind_, actor::Recipient<Notification> recipient_)
      : kind(kind_), recipient(std::move(recipient_)) {}

  Kind kind = Kind::Subscribe;
  actor::Recipient<Notification> recipient;
};

// ---- the listing (answered) ----

// The states of every reference (one MediaReferenceState each, in key order),
// built and encoded on the database thread as the entries of a StartResponse
// (the same bytes make a ChangeShowDirectoryResponse). A listing whose entries
// would pass `max_bytes` is refused: `entries` is then absent and
// `entries_bytes` says how large it is; the catalogue knows that size before
// it builds anything.
using Listing = db::FetchListing::Value;

struct GetReferenceStates {
  using Reply = Result<Listing>;
  std::size_t max_bytes = SIZE_MAX;
};

// The single files the workspace's monitor has been asked to watch (media
// outside the assets folder); for diagnostics and tests.
struct GetWatchedFiles {
  using Reply = std::set<std::filesystem::path>;
};

// ---- snapshot scheduling (posted) ----

// A media file changed on disk (from the folder monitor).
using PathChanged = monitor::PathChanged;

// Render one snapshot of an asset, without or with a transformation.
struct GenerateSnapshot {
  GenerateSnapshot() = default;
  GenerateSnapshot(model::Asset asset_, std::optional<model::Transformation> transformation_,
                   bool asked_ = false)
      : asset(std::move(asset_)), transformation(std::move(transformation_)), asked(asked_) {}
  model::Asset asset;
  std::optional<model::Transformation> transformation;
  // A host asked for it (Add, ApplyTransformation, and their retries): it
  // goes before the background renders of the catch-up and of changed files.
  bool asked = false;
  // Given when it is requested: a later request of the snapshot has a larger one.
  generator::Sequence sequence = 0;
  // Requested again after a fault of the machine: it waits its back-off.
  bool held = false;
};

// The outcome of one generation, handed back by the generation task.
struct SnapshotGenerated {
  SnapshotGenerated() = default;
  SnapshotGenerated(model::Asset asset_, std::optional<model::Transformation> transformation_,
                    std::expected<plaxen::proto::MediaInfo, generator::GeneratorError> result_,
                    std::optional<db::FileStamps> stamps_ = std::nullopt)
      : asset(std::move(asset_)),
        transformation(std::move(transformation_)),
        result(std::move(result_)),
        stamps(std::move(stamps_)) {}
  model::Asset asset;
  std::optional<model::Transformation> transformation;
  std::expected<plaxen::proto::MediaInfo, generator::GeneratorError> result;
  // The media file as it was just before it was handed to the generator.
  std::optional<db::FileStamps> stamps;
  bool asked = false;  // as in the GenerateSnapshot
  // The GenerateSnapshot's sequence; 0 stands for the newest request.
  generator::Sequence sequence = 0;
  // A newer request of the snapshot took this one's place (or the snapshot
  // is gone): no outcome of its own.
  bool superseded = false;
  // Whether the thumbnail was written (a success of media with pictures
  // without one is a failure).
  bool thumbnail_written = true;
};

// Once started: watch the media files that lie outside the assets folder.
struct LookForUnmanagedAssets {};

// A generation task has prepared its request (folder, stamps) and handed it
// to the generator pool: the next one may prepare (scheduling.cpp).
struct GenerationPrepared {};

// ---- creation ----

// What a workspace takes from its surroundings. The defaults are the
// service's; tests pass their own folders and hooks.
struct WorkspaceOptions {
  // The roaming folder under which the meta folders live; the user's
  // (zq::base::roaming_app_data) when empty. Nothing means none can be found.
  std::function<std::optional<std::filesystem::path>()> roaming_folder;
  // How long the folder monitor waits for quiet before it reports changes.
  std::chrono::milliseconds monitor_quiet = monitor::Debouncer::kQuietTime;
  // When set, each GenerateSnapshot the workspace takes is handed here instead
  // of being generated (tests capture the generation requests); it counts as
  // pending until a SnapshotGenerated for its snapshot is handled.
  std::function<void(const GenerateSnapshot&)> capture_generation;
  // How often the catalogue's files are compared with the disk as the
  // safety net of the watching (stat only); zero: never.
  std::chrono::milliseconds check_interval = kCheckInterval;
  // How long a file must have been left alone before a catch-up renders it
  // again; nothing: the monitor's quiet time.
  std::optional<std::chrono::milliseconds> settle_time;
  // The monitor's watcher (tests meet the limit of watches with it).
  monitor::WatcherOptions watcher;
  // Keeps the catalogue stores of the workspaces that share it, few open at a
  // time; a workspace without one makes its own.
  std::shared_ptr<db::StoreKeeper> stores;
};

// Whether a workspace opens its catalogue store as it is created, so that a
// store that cannot be opened fails the creation (Database), or at its first
// message (the shows listed at start-up, which open in the background).
enum class StoreOpening : std::uint8_t { Now, OnDemand };

class Workspace : public actor::Actor<Workspace> {
 public:
  // Opens the show folder at `path` (the steps below, in order; each failure
  // ends the creation with the error named):
  //   1. canonicalise (realpath; a NUL byte is refused)     CanonicalizePath
  //   2. create root/Media with its parents                  MediaFolder
  //   3. take the last component of root                     InvalidPath
  //   4. find the roaming folder                             ConfigDir
  //   5. create the meta folder with its parents             MetaFolder
  //   6. (thumbnails, store and assets folders are named, not created)
  //   7. open the catalogue store (StoreOpening::Now)        Database
  //   8. (no subscribers yet)
  //   9. start the folder monitor on root/Media/Assets       Watcher
  // A failure keeps what the steps before it made; when the monitor cannot
  // start, the store is closed before the error is answered, so that a retry
  // once "Assets" exists can open it.
  static Result<Workspace> create(const asio::any_io_executor& executor, const std::filesystem::path& path,
                                  actor::Context<Workspace>& context,
                                  WorkspaceOptions options = {}, StoreOpening opening = StoreOpening::Now);

  // create() in two halves, for a caller that keeps file work off the event
  // loop: prepare() takes steps 1 to 7 and makes the monitor's watcher (any
  // thread; it blocks as long as the folder's file system does), assemble()
  // starts the monitor and makes the workspace (on the event loop).
  struct Prepared {
    std::filesystem::path root;
    std::filesystem::path thumbnails;
    std::filesystem::path database;
    db::StoreOptions store_options;
    std::unique_ptr<db::Store> store;  // StoreOpening::Now only
    monitor::MonitoredFolder watcher;
  };
  static Result<Prepared> prepare(const std::filesystem::path& path, const WorkspaceOptions& options,
                                  StoreOpening opening, actor::WeakAddress<monitor::MonitorActor> monitor,
                                  actor::WeakRecipient<RescanFolders> rescans);
  static Result<Workspace> assemble(const asio::any_io_executor& executor, Prepared prepared,
                                    actor::Context<monitor::MonitorActor> monitor,
                                    actor::WeakRecipient<PathChanged> self, WorkspaceOptions options);

  Workspace(Workspace&&) noexcept = default;
  Workspace& operator=(Workspace&&) noexcept = default;

  // Sends GetReferenceStates and awaits the listing; a closed mailbox gives
  // Communication.
  static asio::awaitable<GetReferenceStates::Reply> get_reference_states(actor::Address<Workspace> workspace,
                                                                         std::size_t max_bytes = SIZE_MAX);

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& thumbnails() const noexcept { return thumbnails_; }
  const db::OnDemandStore& store() const noexcept { return db_; }

  // Start hook: logs "Workspace started.", posts LookForUnmanagedAssets and
  // the catch-up with the files on disk, and starts the periodic check.
  void started();

  asio::awaitable<WorkspaceRequest::Reply> handle(WorkspaceRequest message);
  bool handle(Subscription message);
  asio::awaitable<GetReferenceStates::Reply> handle(GetReferenceStates message);
  asio::awaitable<GetWatchedFiles::Reply> handle(GetWatchedFiles message);

  // Snapshot scheduling (scheduling.cpp).
  void handle(GenerateSnapshot message);
  void handle(GenerationPrepared message);
  asio::awaitable<void> handle(SnapshotGenerated message);
  asio::awaitable<void> handle(PathChanged message);
  asio::awaitable<void> handle(LookForUnmanagedAssets message);

  // The catch-up with the files on disk (catch_up.cpp).
  void handle(CatchUp message);
  asio::awaitable<void> handle(FilesChecked message);
  void handle(RescanFolders message);
  void handle(CheckFiles message);
  // Stop hook: ends the periodic check.
  void stopped();

 private:
  Workspace(std::filesystem::path root, std::filesystem::path thumbnails, db::OnDemandStore db,
            actor::Address<monitor::MonitorActor> monitor, WorkspaceOptions options);

  // The states a catalogue request produced, to be pushed before its reply.
  using States = std::vector<proto::MediaReferenceState>;

  asio::awaitable<Result<States>> add(request::Add request);
  asio::awaitable<Result<States>> remove(request::Remove request);
  asio::awaitable<Result<States>> duplicate(request::Duplicate request);
  asio::awaitable<Result<States>> apply_transformation(request::ApplyTransformation request);
  asio::awaitable<Result<States>> trigger(request::Trigger request);

  // Posts a generation request to this workspace with the next sequence of
  // its snapshot, and counts it as pending until its outcome is handled.
  void request_generation(GenerateSnapshot message);
  // Starts the generation tasks whose turn to prepare has come.
  void start_preparing();
  // Tells the generator pool that these snapshots are gone: what waits for
  // them is never rendered.
  void drop_generations(const db::SnapshotIdSet& removed);
  // Requests a generation that a failure of the machine held up again, held:
  // the pool sends it after its snapshot's back-off. Not counted as a try.
  void hold_generation(GenerateSnapshot message);
  // Tells the generator pool that the machine takes writes again: the held
  // generations of this show go now.
  void release_held_generations();

  // Posts CheckFiles to this workspace every check_interval.
  void start_periodic_check();
  // Starts the check of a catch-up as a background task, unless one runs:
  // then it waits, merged with any other waiting, until that one is done.
  void start_catch_up(CatchUp scope);
  // Keeps the catalogue store open while generations are pending or a
  // catch-up runs.
  void keep_store_while_busy();
  // Whether a generation of any snapshot of the asset is pending.
  bool generation_pending(const model::Uuid& asset) const;
  // Posts `message` to this workspace once `delay` has passed, unless it has
  // stopped by then.
  template <typename M>
  void post_later(std::chrono::milliseconds delay, M message);

  // Whether a media file lies outside the recursively watched assets folder,
  // and so needs a watch of its own.
  bool needs_own_watch(const std::filesystem::path& file) const;
  std::filesystem::path assets_folder() const;

  std::filesystem::path root_;
  std::filesystem::path thumbnails_;
  db::OnDemandStore db_;
  Subscriptions subscribers_;
  actor::Address<monitor::MonitorActor> monitor_;
  WorkspaceOptions options_;
  // The generations requested and not yet handed back, and the newest
  // request of each snapshot (the store stays open while any is pending).
  GenerationBook generations_;
  // Generation tasks prepare (folder, stamps on the blocking pool) a few at a
  // time, host-asked first, so that a large import does not fill the blocking
  // pool ahead of the work of other shows; the order of the renders is the
  // generator pool's.
  std::deque<GenerateSnapshot> asked_to_prepare_;
  std::deque<GenerateSnapshot> background_to_prepare_;
  std::size_t preparing_ = 0;
  // The catch-up whose check runs, and the one that waits for it (catch_up.cpp).
  bool catching_up_ = false;
  std::optional<CatchUp> waiting_catch_up_;
  // The timer of the periodic check; cancelled when the workspace stops.
  std::shared_ptr<asio::steady_timer> check_timer_;
  // What catch-ups asked to render a moment ago (scheduling.cpp).
  RecentChanges recent_changes_;
};

// The path of a snapshot's JPEG file: `folder`/<asset>-<transformation>.jpg,
// the nil UUID standing for no transformation.
std::filesystem::path snapshot_path(const std::filesystem::path& folder, const model::Uuid& asset_key,
                                    const std::optional<model::Uuid>& transformation_key);

// The meta-folder name of a canonical show folder: its last component as text
// (ill-formed UTF-8 as U+FFFD), "-" and path_hash in decimal; nothing for a
// path without a last component.
std::optional<std::string> meta_folder_name(const std::filesystem::path& root);

// A workspace that has started, and the canonical root it reports (the key
// under which the factory keeps it).
struct StartedWorkspace {
  actor::Address<Workspace> address;
  std::filesystem::path root;
  db::OnDemandStore store;  // its catalogue store
};

// Creates the workspace for `path` (Workspace::create) and starts it on the
// executor's event loop; started() runs once the loop next runs it. Call it on
// the event-loop thread.
Result<StartedWorkspace> start_workspace(const asio::any_io_executor& executor, const std::filesystem::path& path,
                                         WorkspaceOptions options = {}, StoreOpening opening = StoreOpening::Now);
Result<actor::Address<Workspace>> start_workspace_actor(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& path,
                                                        WorkspaceOptions options = {});

}  // namespace quorvel::workspace
