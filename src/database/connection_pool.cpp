#include "database/connection_pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <system_error>
#include <utility>

#include "database/new_connection.h"
#include "database/statement.h"
#include "database/wake_signal.h"

namespace naj {

namespace {

const char kClosedText[] = "sql: database is closed";

}  // namespace

// Owns a connection taken from the pool and gives it back when the operation
// is done with it, also when an exception unwinds through the operation
// (then the connection's state is unknown, so it is closed).
class ConnectionPool::Lease {
 public:
  Lease() = default;
  ~Lease() { giveBack(false); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  void hold(ConnectionPool* pool, pg_conn* conn) {
    pool_ = pool;
    conn_ = conn;
  }
  pg_conn* get() const { return conn_; }
  // keep: the connection is clean and may serve the next operation.
  void giveBack(bool keep) {
    if (conn_ != nullptr) pool_->release(std::exchange(conn_, nullptr), keep);
  }

 private:
  ConnectionPool* pool_ = nullptr;
  pg_conn* conn_ = nullptr;
};

// An operation queued for a connection. It lives on the waiting thread's
// stack; whoever takes it off the queue fills in one outcome under the
// pool's mutex (the waiter sees it once it holds the mutex again), takes a
// share of its signal and signals it after letting the mutex go, so that
// the woken thread does not find the mutex still held.
struct ConnectionPool::Waiter {
  std::shared_ptr<WakeSignal> signal;
  pg_conn* handed = nullptr;  // a free connection, now the waiter's
  bool slot = false;          // the waiter may open a new connection
  bool closed = false;        // the pool was closed
};

ConnectionPool::ConnectionPool(DatabaseConfig config, size_t maxOpen,
                               std::chrono::milliseconds surplusIdleLinger, SettingsSources sources)
    : config_(std::move(config)),
      maxOpen_(maxOpen),
      surplusIdleLinger_(surplusIdleLinger),
      sources_(std::move(sources)) {}

ConnectionPool::~ConnectionPool() {
  close();
  // Nobody else uses the pool any more, so nobody starts the thread now.
  std::thread maintainer;
  {
    MutexLock lock(mutex_);
    maintainer.swap(maintainer_);
  }
  if (maintainer.joinable()) maintainer.join();
}

void ConnectionPool::close() {
  std::deque<IdleConnection> idle;
  std::vector<std::shared_ptr<WakeSignal>> wake;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    if (maintainerWake_ != nullptr) maintainerWake_->signal();
    for (Waiter* waiter : waiters_) {
      waiter->closed = true;
      wake.push_back(waiter->signal);
    }
    waiters_.clear();
  }
  for (const auto& signal : wake) signal->signal();
  // Connections are in non-blocking mode, so closing them never waits.
  for (const IdleConnection& entry : idle) PQfinish(entry.conn);
}

size_t ConnectionPool::openCount() {
  MutexLock lock(mutex_);
  return open_;
}

size_t ConnectionPool::waitingCount() {
  MutexLock lock(mutex_);
  return waiters_.size();
}

std::shared_ptr<WakeSignal> ConnectionPool::freeSlotLocked() {
  if (!closed_ && !waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->slot = true;
    return next->signal;
  }
  --open_;
  return nullptr;
}

void ConnectionPool::freeSlot() {
  std::shared_ptr<WakeSignal> wake;
  {
    MutexLock lock(mutex_);
    wake = freeSlotLocked();
  }
  if (wake != nullptr) wake->signal();
}

pg_conn* ConnectionPool::keepIdleLocked(pg_conn* conn) {
  idle_.push_back({conn, std::chrono::steady_clock::now()});
  if (idle_.size() <= kMaxIdle) return nullptr;
  // Without a thread to close it later, the surplus is closed at once.
  if (!startMaintainerLocked()) return takeLongestIdleLocked();
  // A thread that waits for the time of an earlier surplus finds this one on
  // its own; waking it on every release would cost each a context switch.
  if (maintainerWaitsForSurplus_) maintainerWake_->signal();
  return nullptr;
}

pg_conn* ConnectionPool::takeLongestIdleLocked() {
  pg_conn* conn = idle_.front().conn;
  idle_.pop_front();
  --open_;  // nobody waits while connections are idle
  return conn;
}

bool ConnectionPool::startMaintainerLocked() {
  if (maintainer_.joinable()) return true;
  int error = 0;
  maintainerWake_ = WakeSignal::create(error);
  if (maintainerWake_ == nullptr) return false;
  try {
    maintainer_ = std::thread([this] { maintain(); });
  } catch (const std::system_error&) {
    maintainerWake_.reset();
    return false;
  }
  return true;
}

void ConnectionPool::maintain() {
  std::vector<ConnectInProgress> connects;  // this thread's own
  MutexLock lock(mutex_);
  // Made before this thread was started, and kept while it runs.
  const std::shared_ptr<WakeSignal> wake = maintainerWake_;
  while (!closed_) {
    for (ConnectInProgress& connect : abandoned_) connects.push_back(std::move(connect));
    abandoned_.clear();
    const SteadyTime now = std::chrono::steady_clock::now();
    std::optional<SteadyTime> wakeAt;
    if (idle_.size() > kMaxIdle) {
      if (idle_.front().since + surplusIdleLinger_ <= now) {
        pg_conn* surplus = takeLongestIdleLocked();
        lock.unlock();
        PQfinish(surplus);
        lock.lock();
        continue;
      }
      wakeAt = idle_.front().since + surplusIdleLinger_;
    }
    maintainerWaitsForSurplus_ = !wakeAt;
    lock.unlock();

    std::vector<pollfd> entries{{wake->fd(), POLLIN, 0}};
    for (const ConnectInProgress& connect : connects) {
      entries.push_back({connect.fd(), connect.events(), 0});
      if (connect.timeout && (!wakeAt || *connect.timeout < *wakeAt)) wakeAt = connect.timeout;
    }
    if (::poll(entries.data(), entries.size(), millisecondsUntil(wakeAt)) > 0 &&
        entries[0].revents != 0) {
      wake->clear();
    }
    std::vector<short> ready;
    for (size_t i = 1; i < entries.size(); ++i) ready.push_back(entries[i].revents);
    advanceConnects(connects, ready);
    lock.lock();
  }
  // Closed: what is still being made is given up, and its slot with it
  // (nobody waits any more).
  for (ConnectInProgress& connect : abandoned_) connects.push_back(std::move(connect));
  abandoned_.clear();
  open_ -= connects.size();
  lock.unlock();
  connects.clear();  // closes them
}

void ConnectionPool::advanceConnects(std::vector<ConnectInProgress>& connects,
                                     const std::vector<short>& ready) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::vector<pg_conn*> made;
  size_t failed = 0;
  for (size_t i = connects.size(); i-- > 0;) {
    ConnectInProgress::Step step = ConnectInProgress::Step::kWaiting;
    if (connects[i].fd() < 0) {
      step = ConnectInProgress::Step::kFailed;  // poll(2) would never report it
    } else if (ready[i] != 0) {
      Error error;  // nobody is left to report it to
      step = connects[i].advance(error);
    } else if (connects[i].timeout && now >= *connects[i].timeout) {
      step = ConnectInProgress::Step::kFailed;
    }
    if (step == ConnectInProgress::Step::kWaiting) continue;
    if (step == ConnectInProgress::Step::kDone) {
      made.push_back(connects[i].conn.release());
    } else {
      ++failed;
    }
    connects.erase(connects.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // A made connection goes to the longest waiting operation, or stays idle;
  // a failed one's slot lets a waiting operation open another.
  for (pg_conn* conn : made) release(conn, true);
  for (size_t i = 0; i < failed; ++i) freeSlot();
}

void ConnectionPool::release(pg_conn* conn, bool keep) {
  pg_conn* finish = conn;
  std::shared_ptr<WakeSignal> wake;
  {
    MutexLock lock(mutex_);
    if (keep && !closed_ && !waiters_.empty()) {
      Waiter* next = waiters_.front();
      waiters_.pop_front();
      next->handed = conn;
      wake = next->signal;
      finish = nullptr;
    } else if (keep && !closed_) {
      finish = keepIdleLocked(conn);
    } else {
      wake = freeSlotLocked();
    }
  }
  if (wake != nullptr) wake->signal();
  if (finish != nullptr) PQfinish(finish);
}

// The caller's MutexLock stays in place meanwhile: mutex_ is let go and
// taken again here, and held on every return and throw, as that lock expects.
Error ConnectionPool::waitForTurn(const WaitLimit& limit, pg_conn** handed) {
  int signalError = 0;
  Waiter waiter;
  waiter.signal = WakeSignal::forThisThread(signalError);
  if (waiter.signal == nullptr) return Error("eventfd: " + systemErrorText(signalError));
  waiters_.push_back(&waiter);
  mutex_.unlock();
  std::exception_ptr thrown;
  while (true) {
    SocketWait wait = SocketWait::kLimit;
    try {
      wait = waitForSocket(waiter.signal->fd(), POLLIN, limit);
    } catch (...) {
      thrown = std::current_exception();
    }
    // Taken back before the outcome is read: a signal given after this
    // point is one for this wait, or for none.
    if (wait == SocketWait::kReady) waiter.signal->clear();
    mutex_.lock();
    const bool decided = waiter.handed != nullptr || waiter.slot || waiter.closed;
    if (decided || thrown || wait != SocketWait::kReady) break;
    mutex_.unlock();  // a signal left over from an earlier wait of this thread
  }
  if (waiter.handed != nullptr || waiter.slot) {
    // Served, possibly just as the limit ended the wait: the caller checks
    // the limit again before it sends anything.
    if (!thrown) {
      *handed = waiter.handed;
      return Error();
    }
    mutex_.unlock();
    if (waiter.handed != nullptr) {
      release(waiter.handed, true);
    } else {
      freeSlot();
    }
    mutex_.lock();
    std::rethrow_exception(thrown);
  }
  if (waiter.closed) return Error(kClosedText);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  if (thrown) std::rethrow_exception(thrown);
  return limit.cause();
}

Error ConnectionPool::openInSlot(const WaitLimit& limit, std::optional<SteadyTime> connectDeadline,
                                 pg_conn** out) {
  // A request whose client has gone starts no connect (one given up on
  // later is finished for the next request).
  if (Error expired = limit.expired()) {
    freeSlot();
    return expired;
  }
  Connection conn;
  ConnectInProgress unfinished;
  Error error;
  try {
    ConnectionSettings settings;
    error = resolveConnectionSettings(config_, sources_, &settings);
    if (!error) error = openConnection(settings, limit, connectDeadline, &conn, &unfinished);
  } catch (...) {
    freeSlot();
    throw;
  }
  {
    MutexLock lock(mutex_);
    if (!error && closed_) error = Error(kClosedText);
    if (!error) {
      *out = conn.release();
      return Error();
    }
    // The limit ended the wait, not the connect: the pool finishes it, and
    // the slot stays taken until then.
    if (unfinished.conn && !closed_ && startMaintainerLocked()) {
      if (!unfinished.timeout) {
        unfinished.timeout = std::chrono::steady_clock::now() + kAbandonedConnectTime;
      }
      abandoned_.push_back(std::move(unfinished));
      maintainerWake_->signal();
      return error;
    }
  }
  freeSlot();
  return error;  // conn, if any, closes on the way out
}

Error ConnectionPool::acquire(ConnectionSource source, const WaitLimit& limit,
                              std::optional<SteadyTime> connectDeadline, Lease* out) {
  pg_conn* conn = nullptr;
  pg_conn* replaced = nullptr;  // a connection given up so that a new one can take its slot
  {
    MutexLock lock(mutex_);
    if (closed_) return Error(kClosedText);
    // Idle connections exist only while nobody waits, so taking one never
    // passes a waiting operation.
    if (!idle_.empty()) {
      conn = idle_.back().conn;
      idle_.pop_back();
    } else if (open_ < maxOpen_) {
      ++open_;
    } else if (Error error = waitForTurn(limit, &conn)) {
      return error;
    }
    if (conn != nullptr && source == ConnectionSource::kNew)
      replaced = std::exchange(conn, nullptr);
  }
  if (replaced != nullptr) PQfinish(replaced);
  if (conn == nullptr) {
    if (Error error = openInSlot(limit, connectDeadline, &conn)) return error;
  }
  out->hold(this, conn);
  return Error();
}

Error ConnectionPool::ping(SteadyTime deadline) {
  return runWithRetries([&](ConnectionSource source) -> AttemptResult {
    Lease lease;
    if (Error error = acquire(source, WaitLimit{}, deadline, &lease)) {
      return {std::move(error), false};
    }
    StatementOutcome outcome = pingConnection(lease.get(), deadline);
    lease.giveBack(outcome.keepConnection);
    return {std::move(outcome.error), outcome.brokenConnection};
  });
}

Error ConnectionPool::queryRow(const std::string& statement, const WaitLimit& limit, size_t columns,
                               std::vector<std::string>* row, bool* closedBeforeStart) {
  return runWithRetries([&](ConnectionSource source) -> AttemptResult {
    // The clock alone here: a client that has gone shows below, or in the
    // first wait of a connect.
    if (Error passed = limit.deadlinePassed()) return {std::move(passed), false};
    Lease lease;
    if (Error error = acquire(source, limit, std::nullopt, &lease)) {
      if (closedBeforeStart != nullptr && error.message() == kClosedText) {
        *closedBeforeStart = true;
      }
      return {std::move(error), false};
    }
    // The limit may have passed while a connection was found: then nothing
    // is sent, and the connection stays fit for the next user.
    if (Error expired = limit.expired()) {
      lease.giveBack(true);
      return {std::move(expired), false};
    }
    StatementOutcome outcome = queryFirstRow(lease.get(), statement, limit, columns, row);
    lease.giveBack(outcome.keepConnection);
    return {std::move(outcome.error), outcome.brokenConnection};
  });
}

}  // namespace naj
