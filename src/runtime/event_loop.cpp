#include "runtime/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace naj {

namespace {

thread_local EventLoop* currentLoop = nullptr;

// Events taken from the set per turn; more wait for the next turn.
constexpr int kEventsPerTurn = 256;

void wake(int eventFd) {
  std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  [[maybe_unused]] ssize_t written = ::write(eventFd, &one, sizeof one);
}

}  // namespace

Error EventLoop::create(std::unique_ptr<EventLoop>* loop) {
  FileDescriptor epollFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epollFd.isOpen()) return Error("epoll_create1: " + systemErrorText(errno));
  FileDescriptor wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd.isOpen()) return Error("eventfd: " + systemErrorText(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor; every other one has a watch
  if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, wakeFd.get(), &event) != 0) {
    return Error("epoll_ctl: " + systemErrorText(errno));
  }
  loop->reset(new EventLoop(std::move(epollFd), std::move(wakeFd)));
  return Error();
}

EventLoop::EventLoop(FileDescriptor epollFd, FileDescriptor wakeFd)
    : epollFd_(std::move(epollFd)), wakeFd_(std::move(wakeFd)) {}

EventLoop::~EventLoop() {
  // A loop destroyed without having run to its end (one that ran turn by
  // turn) ends here: no other thread may resume a coroutine on a freed loop.
  // The descriptors close after it, with the members.
  stop();
  run();
}

EventLoop* EventLoop::current() { return currentLoop; }

EventLoop::Entered::Entered(EventLoop& loop) : outer_(std::exchange(currentLoop, &loop)) {}

EventLoop::Entered::~Entered() { currentLoop = outer_; }

Error EventLoop::watch(int fd, std::uint32_t events, IoWatch* watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watcher;
  if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return Error("epoll_ctl: " + systemErrorText(errno));
  }
  return Error();
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::resumeSoon(std::coroutine_handle<> coroutine) { ready_.push_back(coroutine); }

void EventLoop::resumeFromAnyThread(std::coroutine_handle<> coroutine) {
  bool first;
  {
    MutexLock hold(crossLock_);
    first = crossThread_.empty();
    crossThread_.push_back(coroutine);
  }
  // One wake-up per batch: the loop takes the whole list at once.
  if (first) wake(wakeFd_.get());
}

EventLoop::Timer EventLoop::addTimer(SteadyTime when, TimerTarget* target) {
  return timers_.emplace(when, target);
}

void EventLoop::cancelTimer(Timer timer) { timers_.erase(timer); }

void EventLoop::stop() {
  {
    MutexLock hold(crossLock_);
    stopping_ = true;
  }
  wake(wakeFd_.get());
}

void EventLoop::beginOutsideWork() {
  MutexLock hold(crossLock_);
  ++outsideWork_;
}

void EventLoop::endOutsideWork() {
  MutexLock hold(crossLock_);
  --outsideWork_;
}

void EventLoop::finishOutsideWork(std::coroutine_handle<> coroutine) {
  if (currentLoop == this) {
    // Served on the waiter's own thread: no wake-up needed.
    {
      MutexLock hold(crossLock_);
      --outsideWork_;
    }
    ready_.push_back(coroutine);
    return;
  }
  bool first;
  {
    MutexLock hold(crossLock_);
    --outsideWork_;
    first = crossThread_.empty();
    crossThread_.push_back(coroutine);
  }
  // Safe after the lock: the loop cannot take the resume, and so cannot end,
  // before this wake-up (when first) has come.
  if (first) wake(wakeFd_.get());
}

int EventLoop::outsideWorkCount() {
  MutexLock hold(crossLock_);
  return outsideWork_;
}

void EventLoop::cancelResume(std::coroutine_handle<> coroutine) {
  for (std::coroutine_handle<>& queued : ready_) {
    if (queued == coroutine) queued = std::noop_coroutine();
  }
  MutexLock hold(crossLock_);
  for (std::coroutine_handle<>& queued : crossThread_) {
    if (queued == coroutine) queued = std::noop_coroutine();
  }
}

void EventLoop::link(Spawned::promise_type* spawned) {
  spawned->next = spawned_;
  if (spawned_ != nullptr) spawned_->previous = spawned;
  spawned_ = spawned;
}

void EventLoop::unlink(Spawned::promise_type* spawned) {
  if (spawned->previous != nullptr) spawned->previous->next = spawned->next;
  if (spawned->next != nullptr) spawned->next->previous = spawned->previous;
  if (spawned_ == spawned) spawned_ = spawned->next;
  spawned->previous = spawned->next = nullptr;
}

void EventLoop::takeCrossThreadResumes() {
  std::vector<std::coroutine_handle<>> taken;
  {
    MutexLock hold(crossLock_);
    taken.swap(crossThread_);
  }
  for (std::coroutine_handle<> coroutine : taken) ready_.push_back(coroutine);
}

void EventLoop::fireDueTimers() {
  SteadyTime now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    TimerTarget* target = timers_.begin()->second;
    timers_.erase(timers_.begin());
    target->onTimer();
  }
}

void EventLoop::runReady() {
  // Only what is ready now: a coroutine that yields again waits for the next
  // turn, after the events that came meanwhile.
  for (size_t count = ready_.size(); count > 0; --count) {
    std::coroutine_handle<> coroutine = ready_.front();
    ready_.pop_front();
    coroutine.resume();
  }
}

void EventLoop::runOnce(std::chrono::milliseconds maxWait) {
  Entered entered(*this);
  int timeout = static_cast<int>(maxWait.count());
  if (!ready_.empty()) {
    timeout = 0;
  } else if (!timers_.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                             std::chrono::steady_clock::now());
    if (left.count() < timeout) timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
  }
  epoll_event events[kEventsPerTurn];
  int count = ::epoll_wait(epollFd_.get(), events, kEventsPerTurn, timeout);
  for (int i = 0; i < count; ++i) {
    if (events[i].data.ptr == nullptr) {
      std::uint64_t drained;
      [[maybe_unused]] ssize_t got = ::read(wakeFd_.get(), &drained, sizeof drained);
      takeCrossThreadResumes();
      continue;
    }
    static_cast<IoWatch*>(events[i].data.ptr)->onIoEvents(events[i].events);
  }
  fireDueTimers();
  runReady();
}

bool EventLoop::finished() {
  MutexLock hold(crossLock_);
  return stopping_ && outsideWork_ == 0 && crossThread_.empty();
}

void EventLoop::run() {
  constexpr std::chrono::milliseconds kLongestWait{60000};
  while (!finished()) runOnce(kLongestWait);
  destroySpawned();
}

void EventLoop::destroySpawned() {
  // Destroying a coroutine's frame unlinks it and destroys the tasks it was
  // awaiting, and with them their registrations with this loop. What they
  // had handed to the ready queue goes with the queue.
  while (spawned_ != nullptr) {
    std::coroutine_handle<Spawned::promise_type>::from_promise(*spawned_).destroy();
  }
  ready_.clear();
  timers_.clear();
}

}  // namespace naj
