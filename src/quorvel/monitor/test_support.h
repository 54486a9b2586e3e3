// Helpers for the monitor's tests: a temporary folder that removes itself, and
// a thread-safe record of what a watcher delivered, with waits that give up
// after a generous time instead of sleeping for a fixed one.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "quorvel/monitor/inotify_watcher.h"
#include "quorvel/monitor/watch_event.h"
#include "zqlog/test_folder.h"

namespace quorvel::monitor::testutil {

inline constexpr std::chrono::seconds kWaitLimit{20};

// The shared temporary test folder, with `dir / "name"` for paths in it.
class TempDir : public zqlog::testing::TestFolder {
 public:
  std::filesystem::path operator/(std::string_view name) const { return path() / name; }
};

inline void write_file(const std::filesystem::path& path, std::string_view text = "x") {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// "create a/b", "modify-data a", "modify-name a -> b", "remove a".
inline std::string describe(const WatchEvent& event) {
  std::string text;
  switch (event.kind) {
    case EventKind::Any: text = "any"; break;
    case EventKind::Access: text = "access"; break;
    case EventKind::Create: text = "create"; break;
    case EventKind::Remove: text = "remove"; break;
    case EventKind::Other: text = "other"; break;
    case EventKind::Modify:
      switch (event.modify) {
        case ModifyKind::Data: text = "modify-data"; break;
        case ModifyKind::Metadata: text = "modify-meta"; break;
        case ModifyKind::Name: text = "modify-name"; break;
        case ModifyKind::None: text = "modify"; break;
      }
      break;
  }
  for (std::size_t i = 0; i < event.paths.size(); ++i)
    text += (i == 0 ? " " : " -> ") + event.paths[i].string();
  return text;
}

// Items of type T pushed by one thread and awaited by another.
template <typename T>
class Recorder {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // Waits until pred holds for the items seen so far; false after kWaitLimit.
  bool wait_until(const std::function<bool(const std::vector<T>&)>& pred) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return pred(items_); });
  }

  // Waits until an item satisfies pred.
  bool wait_for(const std::function<bool(const T&)>& pred) const {
    return wait_until([&](const std::vector<T>& items) {
      for (const T& item : items)
        if (pred(item)) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

// Waits until cond() holds, checking it every few milliseconds; for state that
// has no notification of its own. False after kWaitLimit.
inline bool eventually(const std::function<bool()>& cond) {
  auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    ::usleep(2000);
  }
  return true;
}

// "watch set again a, b" or "queue overflow: everything".
inline std::string describe(const Rescan& rescan) {
  std::string text(reason_text(rescan.reason));
  if (rescan.everything) return text + ": everything";
  for (std::size_t i = 0; i < rescan.folders.size(); ++i) text += (i == 0 ? " " : ", ") + rescan.folders[i].string();
  return text;
}

// An InotifyWatcher in a temporary folder whose events and rescans are
// recorded as text (see describe()).
class RecordedWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    auto created = InotifyWatcher::create(
        [this](std::expected<WatchEvent, WatchError> item) {
          log.push(item ? describe(*item) : "error " + item.error().to_string());
        },
        [this](Rescan rescan) { rescans.push(describe(rescan)); }, options());
    ASSERT_TRUE(created) << created.error().to_string();
    watcher = std::move(*created);
  }
  virtual InotifyWatcher::Options options() const { return {}; }

  std::string p(std::string_view name) const { return (dir / name).string(); }

  bool saw(const std::string& text) {
    return log.wait_for([&](const std::string& item) { return item == text; });
  }
  bool saw_times(const std::string& text, std::size_t times) {
    return log.wait_until([&](const std::vector<std::string>& items) {
      return static_cast<std::size_t>(std::count(items.begin(), items.end(), text)) >= times;
    });
  }
  bool rescanned(const std::string& text) {
    return rescans.wait_for([&](const std::string& item) { return item == text; });
  }
  // A rescan of `folder`, whatever its reason: any watcher of the machine
  // that mounts or unmounts makes every watch be checked, and that check may
  // be the one that finds what the test did.
  bool rescanned_folder(const std::string& folder) {
    return rescans.wait_for([&](const std::string& item) {
      const std::string named = " " + folder;
      return item.ends_with(named) || item.find(named + ",") != std::string::npos;
    });
  }
  // Nothing was recorded that mentions `fragment`.
  bool never_mentioned(const std::string& fragment) {
    auto items = log.items();
    return std::none_of(items.begin(), items.end(),
                        [&](const std::string& item) { return item.find(fragment) != std::string::npos; });
  }
  // Writes a file in a folder that is watched and waits for its event: every
  // event before it has been recorded by then.
  void sync_on(const std::filesystem::path& sentinel) {
    write_file(sentinel);
    ASSERT_TRUE(saw("create " + sentinel.string())) << sentinel;
  }

  TempDir dir;
  Recorder<std::string> log;
  Recorder<std::string> rescans;
  std::unique_ptr<InotifyWatcher> watcher;
};

}  // namespace quorvel::monitor::testutil
