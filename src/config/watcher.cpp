#include "config/watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/file_descriptor.h"
#include "base/thread_annotations.h"

namespace naj {

namespace {

// Room for at least 256 records with names of the longest length.
constexpr size_t kReadBufferSize = 256 * (sizeof(inotify_event) + NAME_MAX + 1);

WatchItem errorItem(std::string text) {
  WatchItem item;
  item.error = Error(std::move(text));
  return item;
}

}  // namespace

struct Watcher::State {
  FileDescriptor inotifyFd;

  // The watched path of each watch descriptor. Written by add() and by
  // next() (IN_IGNORED); read by next().
  Mutex watchesLock;
  std::unordered_map<int, std::string> watchedPaths GUARDED_BY(watchesLock);

  // Records read from the kernel and not yet taken up: [at, filled) of
  // buffer. Touched by next() alone.
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadBufferSize);
  size_t at = 0;
  size_t filled = 0;
  // The last read failed: the next call waits for the descriptor first, so
  // that a read that keeps failing is reported once per wake-up, not in a
  // loop that never waits.
  bool readFailed = false;

  // Makes the item of one record, when it makes one.
  bool takeUp(const inotify_event& header, const char* name, WatchItem* item);
};

bool Watcher::State::takeUp(const inotify_event& header, const char* name, WatchItem* item) {
  if (header.mask & IN_Q_OVERFLOW) {
    *item = errorItem("inotify event queue overflowed");
    return true;
  }
  WatchItem taken;
  {
    MutexLock lock(watchesLock);
    auto watch = watchedPaths.find(header.wd);
    if (watch == watchedPaths.end()) return false;
    if (header.mask & IN_IGNORED) {
      watchedPaths.erase(watch);
      return false;
    }
    taken.name = watch->second;
  }
  // The kernel pads the name with NULs up to `len`.
  size_t nameLength = strnlen(name, header.len);
  if (nameLength > 0) taken.name.append("/").append(name, nameLength);
  taken.mask = header.mask;

  // Tested only now, when the owner asks for the record, so that the rule
  // sees the file system as it is when the write is handled.
  struct stat status;
  if ((header.mask & IN_MODIFY) && ::lstat(taken.name.c_str(), &status) != 0) return false;
  *item = std::move(taken);
  return true;
}

Error Watcher::create(std::unique_ptr<Watcher>* out) {
  auto state = std::make_unique<State>();
  state->inotifyFd = FileDescriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!state->inotifyFd.isOpen()) return Error(systemErrorText(errno));
  std::unique_ptr<Watcher> watcher(new Watcher());
  watcher->state_ = std::move(state);
  *out = std::move(watcher);
  return Error();
}

Watcher::~Watcher() = default;

Error Watcher::add(const std::string& path, unsigned int mask) {
  std::string watchedPath = path;
  while (watchedPath.size() > 1 && watchedPath.back() == '/') watchedPath.pop_back();
  // Held across the system call so that next() never meets a record of the
  // new watch before its path is known.
  MutexLock lock(state_->watchesLock);
  int descriptor = ::inotify_add_watch(state_->inotifyFd.get(), path.c_str(), mask);
  if (descriptor < 0) return Error(systemErrorText(errno));
  state_->watchedPaths[descriptor] = std::move(watchedPath);
  return Error();
}

int Watcher::descriptor() const { return state_->inotifyFd.get(); }

bool Watcher::next(WatchItem* item) {
  State& state = *state_;
  for (;;) {
    if (state.at == state.filled) {
      if (std::exchange(state.readFailed, false)) return false;
      ssize_t count = ::read(state.inotifyFd.get(), state.buffer.get(), kReadBufferSize);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && wouldBlock(errno)) return false;
      if (count < 0) {
        state.readFailed = true;
        *item = errorItem("inotify read: " + systemErrorText(errno));
        return true;
      }
      if (count == 0) return false;
      state.at = 0;
      state.filled = static_cast<size_t>(count);
    }
    // Records are not necessarily aligned for direct access.
    inotify_event header;
    std::memcpy(&header, state.buffer.get() + state.at, sizeof header);
    const char* name = state.buffer.get() + state.at + sizeof header;
    state.at += sizeof header + header.len;
    if (state.takeUp(header, name, item)) return true;
  }
}

}  // namespace naj
