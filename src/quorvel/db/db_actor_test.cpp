/*
 * Drives DbActor on a real event loop against a store in a temporary folder. Each test starts the
 * actor with start_db_actor(), then sends messages and awaits their replies inside a coroutine run
 * by run_loop(). The replies are checked only after the loop has finished. reply_value() unwraps
 * the three layers of a reply (stored, delivered, succeeded) and fails the test if any layer is
 * missing. A global holdable clock lets one test stall the actor's thread in the middle of a
 * request, so that a second request can be dropped while it is still queued.
 */
#include "quorvel/db/db_actor.h"

#include <condition_variable>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quorvel/model/clock.h"
#include "zqlog/test_folder.h"
#include "zqlog/capture.h"

namespace quorvel::db {
namespace {

using model::Uuid;
using Db = actor::Address<DbActor>;

// Runs `body` as a coroutine on a fresh event loop until everything on it is done.
template <typename Body>
void run_loop(Body body) {
  // A fresh context for each call, so nothing queued by one test outlives that test's run.
  asio::io_context io;
  asio::co_spawn(io, body(io.get_executor()), asio::detached);
  // run() returns only when the coroutine and all the work it posted have finished, so the replies
  // are set before the test reads them.
  io.run();
}

// A clock that the test can hold: while held, every reading waits.
std::mutex g_clock_mutex;
// g_clock_held is read and written only under g_clock_mutex; this condition variable wakes the
// readers waiting in holdable_clock().
std::condition_variable g_clock_cv;
bool g_clock_held = false;

// Blocks its caller for as long as the clock is held, then always returns the same fixed time
// point, so readings never depend on the wall clock.
std::chrono::system_clock::time_point holdable_clock() noexcept {
  std::unique_lock lock(g_clock_mutex);
  g_clock_cv.wait(lock, [] { return !g_clock_held; });
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

// Sets the flag under the lock and notifies after the lock is released; releasing the hold wakes
// every reader blocked in holdable_clock().
void hold_clock(bool held) {
  {
    std::lock_guard lock(g_clock_mutex);
    g_clock_held = held;
  }
  g_clock_cv.notify_all();
}

TEST(DbActorTest, StartCreatesTheFolderAndASecondStartFails) {
  zqlog::Capture log;
  zqlog::testing::TestFolder temp;
  // Three levels below the temporary folder, none of which exist yet, so the first start has to
  // create the parents as well.
  const auto folder = temp.path() / "Workspaces" / "show-1" / "Database";
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto first = start_db_actor(executor, folder);
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The first actor still holds the store open, so opening the same folder a second time must
    // fail.
    auto second = start_db_actor(executor, folder);
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_NE(second.error().as<errors::RocksDB>(), nullptr);
      EXPECT_TRUE(second.error().to_string().starts_with("Database error Error { message: \"IO error: "))
          << second.error().to_string();
    }
    co_return;
  });
  // Both debug lines are written while opening: one by the actor's open_store() and one by the
  // store itself.
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::db::actor", "Starting database actor for DB at path."));
  EXPECT_TRUE(log.contains(zqlog::Level::Debug, "quorvel::db::gateway", "Opening db at path."));
}

// The value of a reply that arrived and succeeded; a missing or failed reply
// fails the test and gives an empty value.
template <typename T>
T reply_value(const std::optional<actor::Result<Result<T>>>& reply) {
  // The outer layers: the optional is empty if the coroutine ended before storing the reply, and
  // the actor result is an error if no reply was delivered.
  if (!reply || !reply->has_value()) {
    ADD_FAILURE() << "no reply";
    return T{};
  }
  // The inner layer: the catalogue operation itself failed, and its display text goes into the
  // failure message.
  if (!(*reply)->has_value()) {
    ADD_FAILURE() << (*reply)->error().to_string();
    return T{};
  }
  // Unwraps the optional, the actor result and the db result, in that order.
  return ***reply;
}

// What a coroutine stores for a message M; it stays empty until the reply arrives.
template <typename M>
using Reply = std::optional<actor::Result<typename M::Reply>>;

TEST(DbActorTest, MessagesRunInTheOrderSent) {
  zqlog::testing::TestFolder temp;
  const Uuid first = Uuid::new_v4();
  const Uuid copy = Uuid::new_v4();
  Reply<AddReference> added;
  Reply<DuplicateReference> duplicated;
  Reply<FetchAll> fetched;
  Reply<DuplicateReference> failed;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto db = start_db_actor(executor, temp.path());
    if (!db) co_return;
    // All three are queued before any is awaited.
    auto add = db->send(AddReference{first, "/show/Media/Assets/a.mov"});
    // The duplicate names `first` as its source, so it succeeds only if the add queued ahead of it
    // has already run.
    auto duplicate = db->send(DuplicateReference{first, copy});
    auto fetch = db->send(FetchAll{});
    added = co_await std::move(add);
    duplicated = co_await std::move(duplicate);
    fetched = co_await std::move(fetch);
    // Duplicating a source that was never added: the actor still delivers a reply, but the db
    // result inside it carries an error.
    failed = co_await db->send(DuplicateReference{Uuid::new_v4(), Uuid::new_v4()});
  });
  EXPECT_TRUE(reply_value(added).asset_created);
  reply_value(duplicated);
  const FetchedAll all = reply_value(fetched);
  // The original and its copy are two references that share one asset and one snapshot.
  EXPECT_EQ(all.references.size(), 2u);
  EXPECT_EQ(all.assets.size(), 1u);
  EXPECT_EQ(all.snapshots.size(), 1u);
  ASSERT_TRUE(failed && failed->has_value());
  // Delivered, since the outer value is present, yet failed, since the inner result is an error.
  EXPECT_FALSE((*failed)->has_value());
}

// Messages that own memory, built as temporaries right inside co_await.
TEST(DbActorTest, MessagesBuiltInsideTheAwaitArriveWhole) {
  zqlog::testing::TestFolder temp;
  const Uuid uuid = Uuid::new_v4();
  // Both strings are longer than a short-string buffer, so they live on the heap and must survive
  // the message's trip to the actor's thread intact.
  const std::string path = "/show/Media/Assets/a clip with a name longer than the small buffer.mov";
  const std::string thumbnail = "/meta/Thumbnails/a thumbnail with a name longer than the small buffer.jpg";
  Reply<AddReference> added;
  Reply<FindAssetByPath> found;
  Reply<SaveGenerationResult> saved;
  Reply<ResetAssetSnapshots> reset;
  Reply<TransformReference> transformed;
  Reply<TriggerReferences> triggered;
  Reply<RemoveReferences> removed;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto db = start_db_actor(executor, temp.path());
    if (!db) co_return;
    added = co_await db->send(AddReference{uuid, path});
    found = co_await db->send(FindAssetByPath{path});
    // Stops early if the lookup was not stored, not delivered, failed, or found nothing; otherwise
    // ****found is the found value used by the next two messages.
    if (!found || !*found || !**found || !***found) co_return;
    saved = co_await db->send(
        SaveGenerationResult{****found, GenerationOutcome(std::optional<std::string>(thumbnail)), std::nullopt});
    reset = co_await db->send(ResetAssetSnapshots{****found});
    transformed = co_await db->send(TransformReference{zq::data::Transformation{}, uuid});
    // The same uuid twice: the trigger has to succeed with a repeated key.
    triggered = co_await db->send(TriggerReferences{std::vector<Uuid>(2, uuid)});
    removed = co_await db->send(RemoveReferences{std::vector<Uuid>(1, uuid), true});
  });
  EXPECT_EQ(reply_value(added).asset.url, path);
  EXPECT_EQ(reply_value(saved).snapshot.url, thumbnail);
  EXPECT_EQ(reply_value(reset).transformations.size(), 1u);
  EXPECT_TRUE(reply_value(reset).untransformed);
  EXPECT_TRUE(reply_value(transformed).removed_default_snapshot.has_value());
  reply_value(triggered);
  const RemovedEntities entities = reply_value(removed);
  // Removing the only reference also reports the URL of its asset.
  EXPECT_EQ(entities.references, UuidSet{uuid});
  ASSERT_EQ(entities.asset_urls.size(), 1u);
  EXPECT_EQ(*entities.asset_urls.begin(), path);
}

TEST(DbActorTest, AbandonedRequestIsNotCarriedOut) {
  zqlog::testing::TestFolder temp;
  // holdable_clock stays in place for the whole test; the comment on the first add below has it
  // read on the actor's thread.
  model::ScopedClock clock(&holdable_clock);
  const Uuid kept = Uuid::new_v4();
  const Uuid dropped = Uuid::new_v4();
  Reply<AddReference> added;
  Reply<FetchAll> fetched;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto db = start_db_actor(executor, temp.path());
    if (!db) co_return;
    // The clock is held before sending, so the actor blocks inside the first AddReference while
    // the second message is still queued.
    hold_clock(true);
    auto add = db->send(AddReference{kept, "/a.mov"});  // waits for the clock on the actor's thread
    { auto abandoned = db->send(AddReference{dropped, "/b.mov"}); }
    // Releasing the clock only after the drop lets the first add finish and the queue move on.
    hold_clock(false);
    added = co_await std::move(add);
    fetched = co_await db->send(FetchAll{});
  });
  reply_value(added);
  const FetchedAll all = reply_value(fetched);
  ASSERT_EQ(all.references.size(), 1u);
  // Only the kept reference exists; the dropped request never wrote its reference.
  EXPECT_EQ(all.references[0].key, kept);
}

TEST(DbActorTest, QueuedMessagesRunAfterTheLastAddressGoesThenTheStoreCloses) {
  zqlog::testing::TestFolder temp;
  const Uuid uuid = Uuid::new_v4();
  Reply<AddReference> added;
  Reply<FetchAll> fetched;
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto db = start_db_actor(executor, temp.path());
    if (!db) co_return;
    auto add = db->send(AddReference{uuid, "/a.mov"});
    // Overwriting the expected with an error releases the test's only address while the add is
    // still pending.
    db = std::unexpected(Error(errors::TimeWentBackwards{}));  // lets the only address go
    // The queued add still runs and sends its reply after the last address has gone.
    added = co_await std::move(add);
  });
  reply_value(added);
  // The store was closed: it opens again and holds the reference.
  run_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    // This second start succeeds only if the first actor closed the store, since the first test
    // shows that opening an already open folder fails.
    auto db = start_db_actor(executor, temp.path());
    if (!db) co_return;
    fetched = co_await db->send(FetchAll{});
  });
  const FetchedAll all = reply_value(fetched);
  ASSERT_EQ(all.references.size(), 1u);
  EXPECT_EQ(all.references[0].key, uuid);
}

}  // namespace
}  // namespace quorvel::db
