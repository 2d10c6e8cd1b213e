/*
 * Drives a Watcher with real inotify events on temporary directories and checks which items next()
 * hands over, with their names, masks and order. A test first registers paths with add(), then
 * changes files, and then collects a known number of items with take(). Where an event must not
 * appear, a later write to a marker file shows it: the marker would otherwise not be next in line.
 * A Watchdog thread closes the watcher after 20 seconds, which ends a blocked next().
 */
#include "config/watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/temp_dir.h"

namespace {

using namespace naj;

// The mask the service watches with.
constexpr unsigned int kMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                               IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// Neither creates nor truncates, so a write to an existing file gives a single IN_MODIFY and no
// event for a creation or truncation.
constexpr int kAppend = O_WRONLY | O_APPEND;

// Closes the watcher when a test has waited too long, so that a missing event
// fails the test (next() returns false) instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(Watcher& watcher)
      : thread_([this, &watcher] {
          std::unique_lock lock(mutex_);
          // The predicate also covers a destructor that ran before this wait began; false means
          // that the time ran out with done_ still unset.
          if (!finished_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) {
            watcher.close();
          }
        }) {}
  ~Watchdog() {
    {
      // Setting done_ under the lock keeps the notification from falling between the predicate
      // check and the wait, where it would be lost and join() would last until the timeout.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  // Declared last because members are initialised in this order and the thread uses the other
  // three as soon as it starts.
  std::thread thread_;
};

using Event = std::pair<std::string, unsigned int>;  // name and mask

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error = Watcher::create(&watcher_);
    ASSERT_FALSE(error) << error.message();
    watchdog_ = std::make_unique<Watchdog>(*watcher_);
  }
  // Joins the watchdog thread while the watcher it refers to still exists.
  void TearDown() override { watchdog_.reset(); }

  // The next `count` items, each an event.
  std::vector<Event> take(size_t count) {
    std::vector<Event> events;
    for (size_t i = 0; i < count; ++i) {
      WatchItem item;
      if (!watcher_->next(&item)) {
        ADD_FAILURE() << "no item within the time limit after " << i << " of " << count;
        // The shorter list then fails the caller's comparison too.
        break;
      }
      EXPECT_FALSE(item.isError) << item.error.message();
      events.emplace_back(item.name, item.mask);
    }
    return events;
  }

  void add(const std::string& path) {
    Error error = watcher_->add(path, kMask);
    ASSERT_FALSE(error) << path << ": " << error.message();
  }

  TempDir dir_;
  std::string d_ = dir_.path();
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Watchdog> watchdog_;
};

TEST_F(WatcherTest, NamesEntriesTheDirectoryAndAWatchedFile) {
  TempDir other;
  writeFile(d_ + "/a.xml", "");
  writeFile(other.path() + "/najdb.conf", "");
  add(d_ + "/");  // registered without the trailing slash
  add(other.path() + "/najdb.conf");

  writeFile(d_ + "/a.xml", "x", kAppend);
  ASSERT_EQ(::chmod(d_.c_str(), 0750), 0);
  writeFile(other.path() + "/najdb.conf", "x", kAppend);

  EXPECT_EQ(take(3), (std::vector<Event>{{d_ + "/a.xml", IN_MODIFY},
                                         {d_, IN_ATTRIB | IN_ISDIR},
                                         {other.path() + "/najdb.conf", IN_MODIFY}}));
}

TEST_F(WatcherTest, HandsOverRecordsInOrderWithTheirMasks) {
  for (const char* name : {"/a", "/b", "/c"}) writeFile(d_ + name, "");
  add(d_);

  // The two writes to a are kept apart by the one to b, since the kernel would merge identical
  // neighbours. Creating the empty file gives no IN_MODIFY, as no byte is written.
  writeFile(d_ + "/a", "1", kAppend);
  writeFile(d_ + "/b", "2", kAppend);
  writeFile(d_ + "/a", "3", kAppend);
  writeFile(d_ + "/new", "", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_EQ(::chmod((d_ + "/a").c_str(), 0600), 0);
  writeFile(d_ + "/c", "4", kAppend);

  EXPECT_EQ(take(6), (std::vector<Event>{{d_ + "/a", IN_MODIFY},
                                         {d_ + "/b", IN_MODIFY},
                                         {d_ + "/a", IN_MODIFY},
                                         {d_ + "/new", IN_CREATE},
                                         {d_ + "/a", IN_ATTRIB},
                                         {d_ + "/c", IN_MODIFY}}));
}

TEST_F(WatcherTest, WritesInASubdirectoryGiveNoEvent) {
  ASSERT_EQ(::mkdir((d_ + "/sub").c_str(), 0755), 0);
  writeFile(d_ + "/sub/a.xml", "");
  writeFile(d_ + "/marker", "");
  add(d_);

  writeFile(d_ + "/sub/a.xml", "x", kAppend);
  writeFile(d_ + "/marker", "x", kAppend);

  EXPECT_EQ(take(1), (std::vector<Event>{{d_ + "/marker", IN_MODIFY}}));
}

TEST_F(WatcherTest, DropsAWriteWhoseFileIsGoneWhenItsTurnComes) {
  writeFile(d_ + "/marker", "");
  add(d_);

  // The creation occupies the hand-over, so the reader takes up the write
  // records only once the first next() has run, after the removal below.
  writeFile(d_ + "/gone", "x", O_WRONLY | O_CREAT | O_EXCL);
  writeFile(d_ + "/kept", "x", O_WRONLY | O_CREAT | O_EXCL);
  writeFile(d_ + "/moved", "x", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_EQ(::unlink((d_ + "/gone").c_str()), 0);
  ASSERT_EQ(::rename((d_ + "/moved").c_str(), (d_ + "/moved-away").c_str()), 0);
  writeFile(d_ + "/marker", "x", kAppend);

  // The ten records are a creation and a write for each of three files, a deletion, two halves of
  // a rename and the marker's write. The writes to gone and moved drop out because those names no
  // longer exist, which leaves eight.
  EXPECT_EQ(take(8), (std::vector<Event>{{d_ + "/gone", IN_CREATE},
                                         {d_ + "/kept", IN_CREATE},
                                         {d_ + "/kept", IN_MODIFY},
                                         {d_ + "/moved", IN_CREATE},
                                         {d_ + "/gone", IN_DELETE},
                                         {d_ + "/moved", IN_MOVED_FROM},
                                         {d_ + "/moved-away", IN_MOVED_TO},
                                         {d_ + "/marker", IN_MODIFY}}));
}

TEST_F(WatcherTest, EndOfAWatchGivesNoEvent) {
  TempDir other;
  std::string file = other.path() + "/najdb.conf";
  writeFile(file, "");
  writeFile(d_ + "/marker", "");
  add(file);
  add(d_);

  // Removing the last link changes the link count (IN_ATTRIB) and deletes the inode
  // (IN_DELETE_SELF). The kernel then ends the watch with IN_IGNORED, which must not be handed
  // over.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  writeFile(d_ + "/marker", "x", kAppend);

  EXPECT_EQ(take(3), (std::vector<Event>{
                         {file, IN_ATTRIB}, {file, IN_DELETE_SELF}, {d_ + "/marker", IN_MODIFY}}));
}

TEST_F(WatcherTest, QueueOverflowIsHandedOverAsAnError) {
  int queueLimit = 16384;
  // If the file cannot be opened, the value above stays.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
  writeFile(d_ + "/a", "");
  writeFile(d_ + "/b", "");
  add(d_);

  // Alternate files: the kernel merges a record with an identical one queued
  // just before it. The reader holds at most a few thousand records besides
  // the kernel's queue.
  for (int i = 0; i < queueLimit + 10000; ++i) writeFile(d_ + (i % 2 ? "/b" : "/a"), "x", kAppend);

  WatchItem item;
  int events = 0;
  while (watcher_->next(&item) && !item.isError) ++events;
  EXPECT_TRUE(item.isError) << "no overflow after " << events << " events";
  EXPECT_EQ(item.error.message(), "inotify event queue overflowed");
  EXPECT_GE(events, queueLimit - 1);

  // Watching goes on.
  writeFile(d_ + "/b", "x", kAppend);
  EXPECT_EQ(take(1), (std::vector<Event>{{d_ + "/b", IN_MODIFY}}));
}

TEST_F(WatcherTest, AddFailsWithTheSystemTextAlone) {
  writeFile(d_ + "/file", "");
  EXPECT_EQ(watcher_->add(d_ + "/missing", kMask).message(), "no such file or directory");
  // The trailing slash must still reach the system call: without it the regular file would be
  // accepted.
  EXPECT_EQ(watcher_->add(d_ + "/file/", kMask).message(), "not a directory");
}

TEST_F(WatcherTest, CloseEndsAWaitingAndEveryLaterNext) {
  add(d_);
  bool waitingResult = true;
  std::thread waiting([&] {
    WatchItem item;
    waitingResult = watcher_->next(&item);
  });
  // Gives the thread time to block in next(). Should close() come first all the same, next() must
  // return false too, so the result does not depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watcher_->close();
  waiting.join();
  EXPECT_FALSE(waitingResult);

  writeFile(d_ + "/late", "");
  WatchItem item;
  EXPECT_FALSE(watcher_->next(&item));
}

}  // namespace
