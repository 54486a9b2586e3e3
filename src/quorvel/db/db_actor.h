// DbActor: the catalogue store of one workspace and the thread that carries
// out its catalogue operations, one message at a time, in arrival order.
//
//   auto db = quorvel::db::start_db_actor(executor, meta / "Database");
//   if (!db) return Database error ...;
//   auto added = co_await db->send(db::AddReference{uuid, path});
//   // actor::Result<db::Result<db::AddedReference>>
//
// Store calls block, so they run on the actor's own thread; the event loop
// only queues messages and awaits replies. Opening the store in start_db_actor() is the
// one store call made on the caller's thread. The store closes when the last
// address is released and the queued messages have been taken.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "actor/address.h"
#include "actor/sync_actor.h"
#include "quorvel/db/error.h"
#include "quorvel/db/messages.h"
#include "quorvel/db/store.h"

namespace quorvel::db {

class DbActor : public actor::SyncActor<DbActor> {
 public:
  // `closed`, when given, is released (on the actor's thread) once the store
  // has closed: its deleter may wait for nothing else.
  explicit DbActor(std::unique_ptr<Store> store, std::shared_ptr<void> closed = {}) noexcept;

  AddReference::Reply handle(AddReference message);
  DuplicateReference::Reply handle(DuplicateReference message);
  TransformReference::Reply handle(TransformReference message);
  RemoveReferences::Reply handle(RemoveReferences message);
  TriggerReferences::Reply handle(TriggerReferences message);
  FetchAll::Reply handle(FetchAll message);
  FetchAssets::Reply handle(FetchAssets message);
  FindAssetByPath::Reply handle(FindAssetByPath message);
  ResetAssetSnapshots::Reply handle(ResetAssetSnapshots message);
  SaveGenerationResult::Reply handle(SaveGenerationResult message);
  FetchScheduled::Reply handle(FetchScheduled message);
  FetchListing::Reply handle(FetchListing message);
  FetchFileStamps::Reply handle(FetchFileStamps message);
  AdoptFileStamps::Reply handle(AdoptFileStamps message);

  // Once a reply is on its way: what the store was owed for it.
  void after_message();

  // Once the catalogue has been left alone for a while: what its requests
  // wrote leaves memory for the store's files, and freed memory goes back to
  // the system, so that a workspace's memory follows its work.
  static constexpr std::chrono::milliseconds kIdleAfter{3'000};
  void idle();

 private:
  std::shared_ptr<void> closed_;  // released after the store below has closed
  std::unique_ptr<Store> store_;
};

// Opens (creating when missing, with its parents) the catalogue store in
// `folder` and starts its DbActor on a thread of its own. Fails with RocksDB
// when the store cannot be opened (also when it is open already), or with
// ThreadStart when the thread cannot be made; the store is then closed again.
Result<actor::Address<DbActor>> start_db_actor(const asio::any_io_executor& executor,
                                               const std::filesystem::path& folder, StoreOptions options = {});

// The two halves of start_db_actor(), for a caller that has more to do
// between them: open_store() opens the store on the caller's thread
// (destroying the result closes it again at once), start_db_actor() hands an
// opened store to a new DbActor.
Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& folder, StoreOptions options = {});
// `closed` is released once the store has closed, also when the thread could
// not be made.
Result<actor::Address<DbActor>> start_db_actor(const asio::any_io_executor& executor, std::unique_ptr<Store> store,
                                               std::shared_ptr<void> closed = {});

}  // namespace quorvel::db
