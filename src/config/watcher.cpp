#include "config/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace naj {

namespace {

// Room for at least 256 records with names of the longest length.
constexpr size_t kReadBufferSize = 256 * (sizeof(inotify_event) + NAME_MAX + 1);

}  // namespace

struct Watcher::State {
  int inotifyFd = -1;
  // Written by close() to wake the reader from poll().
  int wakeFd = -1;

  // The watched path of each watch descriptor. Written by add() and by the
  // reader (IN_IGNORED); read by the reader.
  Mutex watchesLock;
  std::unordered_map<int, std::string> watchedPaths GUARDED_BY(watchesLock);

  // The one-slot hand-over from the reader to next().
  Mutex slotLock;
  std::condition_variable slotChanged;
  std::optional<WatchItem> slot GUARDED_BY(slotLock);
  bool closed GUARDED_BY(slotLock) = false;

  std::thread reader;

  ~State() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void readRecords();
  // Waits until next() has taken the previous item; false once closed.
  bool waitForEmptySlot();
  void handOver(WatchItem item);
  void handOverError(std::string text);
  // Handles one record after the slot has emptied; false once closed.
  bool takeUpRecord(const inotify_event& header, const char* name);
};

bool Watcher::State::waitForEmptySlot() {
  MutexLock lock(slotLock);
  while (!closed && slot) lock.wait(slotChanged);
  return !closed;
}

void Watcher::State::handOver(WatchItem item) {
  {
    MutexLock lock(slotLock);
    slot = std::move(item);
  }
  slotChanged.notify_all();
}

void Watcher::State::handOverError(std::string text) {
  if (!waitForEmptySlot()) return;
  WatchItem item;
  item.isError = true;
  item.error = Error(std::move(text));
  handOver(std::move(item));
}

bool Watcher::State::takeUpRecord(const inotify_event& header, const char* name) {
  // The name is taken up only now, so that the drop rule below sees the
  // file system as it is when the loop is ready for the event.
  if (!waitForEmptySlot()) return false;
  if (header.mask & IN_Q_OVERFLOW) {
    handOverError("inotify event queue overflowed");
    return true;
  }
  WatchItem item;
  {
    MutexLock lock(watchesLock);
    auto watch = watchedPaths.find(header.wd);
    if (watch == watchedPaths.end()) return true;
    if (header.mask & IN_IGNORED) {
      watchedPaths.erase(watch);
      return true;
    }
    item.name = watch->second;
  }
  // The kernel pads the name with NULs up to `len`.
  size_t nameLength = strnlen(name, header.len);
  if (nameLength > 0) item.name.append("/").append(name, nameLength);
  item.mask = header.mask;

  struct stat status;
  if ((header.mask & IN_MODIFY) && ::lstat(item.name.c_str(), &status) != 0) return true;
  handOver(std::move(item));
  return true;
}

void Watcher::State::readRecords() {
  auto buffer = std::make_unique<char[]>(kReadBufferSize);
  for (;;) {
    pollfd ready[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handOverError("inotify wait: " + systemErrorText(errno));
      continue;
    }
    if (ready[1].revents != 0) return;

    ssize_t count = ::read(inotifyFd, buffer.get(), kReadBufferSize);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      handOverError("inotify read: " + systemErrorText(errno));
      continue;
    }
    for (ssize_t at = 0; at < count;) {
      // Records are not necessarily aligned for direct access.
      inotify_event header;
      std::memcpy(&header, buffer.get() + at, sizeof header);
      const char* name = buffer.get() + at + sizeof header;
      if (!takeUpRecord(header, name)) return;
      at += static_cast<ssize_t>(sizeof header + header.len);
    }
  }
}

Error Watcher::create(std::unique_ptr<Watcher>* out) {
  auto state = std::make_unique<State>();
  state->inotifyFd = ::inotify_init1(IN_CLOEXEC);
  if (state->inotifyFd < 0) return Error(systemErrorText(errno));
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (state->wakeFd < 0) return Error(systemErrorText(errno));

  std::unique_ptr<Watcher> watcher(new Watcher());
  watcher->state_ = std::move(state);
  State* shared = watcher->state_.get();
  shared->reader = std::thread([shared] { shared->readRecords(); });
  *out = std::move(watcher);
  return Error();
}

Watcher::~Watcher() {
  if (!state_) return;
  close();
  if (state_->reader.joinable()) state_->reader.join();
}

Error Watcher::add(const std::string& path, unsigned int mask) {
  std::string watchedPath = path;
  while (watchedPath.size() > 1 && watchedPath.back() == '/') watchedPath.pop_back();
  // Held across the system call so that the reader never meets a record of
  // the new watch before its path is known.
  MutexLock lock(state_->watchesLock);
  int descriptor = ::inotify_add_watch(state_->inotifyFd, path.c_str(), mask);
  if (descriptor < 0) return Error(systemErrorText(errno));
  state_->watchedPaths[descriptor] = std::move(watchedPath);
  return Error();
}

bool Watcher::next(WatchItem* item) {
  {
    MutexLock lock(state_->slotLock);
    while (!state_->closed && !state_->slot) lock.wait(state_->slotChanged);
    if (state_->closed) return false;
    *item = std::move(*state_->slot);
    state_->slot.reset();
  }
  state_->slotChanged.notify_all();
  return true;
}

void Watcher::close() {
  {
    MutexLock lock(state_->slotLock);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->slotChanged.notify_all();
  uint64_t one = 1;
  // Cannot fail short of a closed descriptor: the counter is far from full.
  [[maybe_unused]] ssize_t written = ::write(state_->wakeFd, &one, sizeof one);
}

}  // namespace naj
