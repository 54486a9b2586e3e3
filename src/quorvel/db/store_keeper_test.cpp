#include "quorvel/db/store_keeper.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zqlog/test_folder.h"

namespace quorvel::db {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using namespace std::chrono_literals;

// Runs `body` as a coroutine on a fresh event loop until everything on it is done.
template <typename Body>
void run_on_loop(Body body) {
  asio::io_context io;
  asio::co_spawn(io, body(io.get_executor()), asio::detached);
  io.run();
}

asio::awaitable<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (on the loop) until the store has closed; false after ten seconds.
asio::awaitable<bool> closed(const OnDemandStore& store) {
  for (int i = 0; i < 2'000 && store.is_open(); ++i) co_await pause(5ms);
  co_return !store.is_open();
}

// The paths of the references' assets, in key order.
asio::awaitable<std::vector<std::string>> urls(const OnDemandStore& store) {
  std::vector<std::string> found;
  auto all = co_await store.send(FetchAll{});
  EXPECT_TRUE(all && *all);
  if (all && *all)
    for (const model::Asset& asset : (*all)->assets) found.push_back(asset.url.string());
  co_return found;
}

// Settings that close a store as soon as it is left alone.
KeeperOptions quick(std::size_t limit = 16) {
  KeeperOptions options;
  options.open_limit = limit;
  options.quiet = 1ms;
  options.linger = 1ms;
  return options;
}

class StoreKeeperTest : public ::testing::Test {
 protected:
  fs::path folder(int n) const { return temp.path() / ("show-" + std::to_string(n)) / "Database"; }
  zqlog::testing::TestFolder temp;
};

// Each store written in turn, more of them than may be open: never more than
// the limit are, and a store closed to make room answers what it wrote.
TEST_F(StoreKeeperTest, NoMoreThanTheLimitAreOpenAndAClosedStoreAnswersWhatItWrote) {
  constexpr int kStores = 5;
  KeeperOptions options;
  options.open_limit = 2;
  run_on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto keeper = StoreKeeper::create(executor, options);
    std::vector<OnDemandStore> stores;
    for (int n = 0; n < kStores; ++n) stores.push_back(keeper->closed(folder(n), {}));
    EXPECT_EQ(keeper->open_count(), 0u);  // nothing opens before it is asked
    for (int round = 0; round < 2; ++round) {
      for (int n = 0; n < kStores; ++n) {
        const fs::path file = temp.path() / ("clip-" + std::to_string(round) + "-" + std::to_string(n) + ".mov");
        auto added = co_await stores[n].send(AddReference(Uuid::new_v4(), file));
        EXPECT_TRUE(added && *added) << n;
        EXPECT_LE(keeper->open_count(), 2u);
        EXPECT_LE(std::count_if(stores.begin(), stores.end(), [](const auto& s) { return s.is_open(); }), 2);
        EXPECT_TRUE(stores[n].is_open());
      }
    }
    // The two written last are open; the others have let go of their files.
    EXPECT_TRUE(stores[kStores - 1].is_open());
    EXPECT_TRUE(stores[kStores - 2].is_open());
    for (int n = 0; n < kStores - 2; ++n) {
      EXPECT_FALSE(stores[n].is_open()) << n;
      bool free = false;
      for (int i = 0; i < 2'000 && !free; ++i) {
        free = Store::open(folder(n)).has_value();
        if (!free) co_await pause(5ms);
      }
      EXPECT_TRUE(free) << n;
    }
    for (int n = 0; n < kStores; ++n) {
      std::vector<std::string> expected;
      for (int round = 0; round < 2; ++round)
        expected.push_back((temp.path() / ("clip-" + std::to_string(round) + "-" + std::to_string(n) + ".mov")).string());
      std::vector<std::string> found = co_await urls(stores[n]);
      std::sort(found.begin(), found.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(found, expected) << n;
      EXPECT_LE(keeper->open_count(), 2u);
    }
  });
}

// A store left alone closes; the stamps of every asset are answered from
// memory until a message that may change them, and then from the store.
TEST_F(StoreKeeperTest, AQuietStoreClosesAndItsStampsNeedNoOpenUntilTheyMayChange) {
  run_on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto keeper = StoreKeeper::create(executor, quick());
    OnDemandStore store = keeper->closed(folder(0), {});
    const fs::path file = temp.path() / "still.png";
    std::ofstream(file) << "picture";
    auto added = co_await store.send(AddReference(Uuid::new_v4(), file));
    EXPECT_TRUE(added && *added);
    EXPECT_TRUE(co_await closed(store));

    auto first = co_await store.send(FetchFileStamps{});  // read from the store
    EXPECT_TRUE(first && *first);
    EXPECT_TRUE(co_await closed(store));
    auto again = co_await store.send(FetchFileStamps{});
    EXPECT_FALSE(store.is_open());  // answered from memory
    EXPECT_TRUE(again && *again);
    if (first && *first && again && *again && (*again)->size() == 1u && (*first)->size() == 1u) {
      EXPECT_EQ((*again)->front().url, (*first)->front().url);
      EXPECT_EQ((*again)->front().snapshots.size(), (*first)->front().snapshots.size());
    } else {
      ADD_FAILURE() << "one asset's stamps, twice";
      co_return;
    }

    // A write in between: the stamps are read again, and show it.
    const auto snapshot = (*first)->front().snapshots.front().id;
    std::vector<std::pair<model::SnapshotId, FileStamps>> stamps;
    stamps.emplace_back(snapshot, FileStamps::of_file(file));
    auto adopted = co_await store.send(AdoptFileStamps(std::move(stamps)));
    EXPECT_TRUE(adopted && *adopted);
    EXPECT_TRUE(co_await closed(store));
    auto after = co_await store.send(FetchFileStamps{});
    EXPECT_TRUE(store.is_open());
    EXPECT_TRUE(after && *after && (*after)->front().snapshots.front().stamps.has_value());
  });
}

// A store that cannot be opened answers each waiting message with the open's
// error; the next message tries again.
TEST_F(StoreKeeperTest, AnOpenThatFailsAnswersItsErrorAndTheNextMessageTriesAgain) {
  run_on_loop([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto keeper = StoreKeeper::create(executor, quick());
    fs::create_directories(folder(0).parent_path());
    std::ofstream(folder(0)) << "a file where the store's folder should be";
    OnDemandStore store = keeper->closed(folder(0), {});
    auto refused = co_await store.send(FetchAll{});
    EXPECT_TRUE(refused && !*refused && (*refused).error().as<errors::RocksDB>() != nullptr);
    EXPECT_FALSE(store.is_open());
    EXPECT_EQ(keeper->open_count(), 0u);
    fs::remove(folder(0));
    auto answered = co_await store.send(FetchAll{});
    EXPECT_TRUE(answered && *answered);
  });
}

}  // namespace
}  // namespace quorvel::db
