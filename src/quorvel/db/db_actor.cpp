/*
 * Runs one workspace's catalogue store behind an actor. Each handle() overload passes its message,
 * with the store, to the matching service function. after_message() and idle() settle the store
 * between requests, and idle() also flushes it and trims the heap. The free functions open the
 * store and start the actor's thread, and open_store() is the only step taken on the caller's
 * thread. The factory given to actor::start_sync carries the opened store and the `closed` token
 * to the actor's thread, where DbActor takes ownership of both.
 */
#include "quorvel/db/db_actor.h"

#include <malloc.h>

#include <utility>

#include "helper-common/try.h"
#include "quorvel/db/file_stamps.h"
#include "quorvel/db/service.h"
#include "zqlog/log.h"

namespace quorvel::db {

// Members are initialised and declared in the order closed_, then store_, so they are destroyed
// the other way round: the store closes before `closed` is released.
DbActor::DbActor(std::unique_ptr<Store> store, std::shared_ptr<void> closed) noexcept
    : closed_(std::move(closed)), store_(std::move(store)) {}

AddReference::Reply DbActor::handle(AddReference message) { return service::add_reference(*store_, message); }
DuplicateReference::Reply DbActor::handle(DuplicateReference message) {
  return service::duplicate_reference(*store_, message);
}
TransformReference::Reply DbActor::handle(TransformReference message) {
  return service::transform_reference(*store_, message);
}
RemoveReferences::Reply DbActor::handle(RemoveReferences message) {
  return service::remove_references(*store_, message);
}
TriggerReferences::Reply DbActor::handle(TriggerReferences message) {
  return service::trigger_references(*store_, message);
}
FetchAll::Reply DbActor::handle(FetchAll) { return service::fetch_all(*store_); }
FetchAssets::Reply DbActor::handle(FetchAssets) { return service::fetch_assets(*store_); }
FindAssetByPath::Reply DbActor::handle(FindAssetByPath message) {
  return service::find_asset_by_path(*store_, message);
}
ResetAssetSnapshots::Reply DbActor::handle(ResetAssetSnapshots message) {
  return service::reset_asset_snapshots(*store_, message);
}
SaveGenerationResult::Reply DbActor::handle(SaveGenerationResult message) {
  return service::save_generation_result(*store_, message);
}
FetchScheduled::Reply DbActor::handle(FetchScheduled) { return service::fetch_scheduled(*store_); }
FetchListing::Reply DbActor::handle(FetchListing message) { return service::fetch_listing(*store_, message); }
// Only the `only` list of asset keys reaches the service; an empty optional asks for every asset.
FetchFileStamps::Reply DbActor::handle(FetchFileStamps message) {
  return service::fetch_file_stamps(*store_, message.only);
}
AdoptFileStamps::Reply DbActor::handle(AdoptFileStamps message) {
  return service::adopt_file_stamps(*store_, message.stamps);
}

// Runs once per handled message, so the store is settled after every reply and not only when the
// actor goes idle.
void DbActor::after_message() { store_->settle(); }

// Repeats after_message()'s settle() before flush(), then trims the heap for the whole process.
void DbActor::idle() {
  store_->settle();
  store_->flush();
  // Process-wide, and cheap when there is little to give back.
  ::malloc_trim(0);
}

Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& folder, StoreOptions options) {
  ZQ_DEBUG("quorvel::db::actor", "Starting database actor for DB at path.", {"path", folder.string()});
  // Any StoreError from opening, including the folder being open already, becomes an
  // errors::RocksDB cause; a store that did open is passed through as it is.
  return helper_common::transform_error(Store::open(folder, options),
                                       [](StoreError e) { return Error(errors::RocksDB{std::move(e)}); });
}

Result<actor::Address<DbActor>> start_db_actor(const asio::any_io_executor& executor, std::unique_ptr<Store> store,
                                               std::shared_ptr<void> closed) {
  // The store waits in the factory until the actor's thread builds the actor
  // with it; if the thread cannot be made, the factory and the store go, the
  // store first.
  struct Waiting {
    std::shared_ptr<void> closed;
    std::unique_ptr<Store> store;
  };
  // The lambda is mutable so that the captured store and token can be moved out of it when the
  // actor is built.
  auto address = actor::start_sync<DbActor>(
      executor, [waiting = Waiting{std::move(closed), std::move(store)}]() mutable {
        return DbActor(std::move(waiting.store), std::move(waiting.closed));
      });
  // A thread that cannot be started gives ThreadStart carrying the message of start_sync's error.
  if (!address) return std::unexpected(Error(errors::ThreadStart{address.error().message()}));
  return std::move(*address);
}

Result<actor::Address<DbActor>> start_db_actor(const asio::any_io_executor& executor,
                                               const std::filesystem::path& folder, StoreOptions options) {
  // A store that fails to open returns its RocksDB error here, before any thread is started.
  ZQ_TRY_ASSIGN(std::unique_ptr<Store> store, open_store(folder, options));
  // This path passes no `closed` token, so the default empty one is used.
  return start_db_actor(executor, std::move(store));
}

}  // namespace quorvel::db
