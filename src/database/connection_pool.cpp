#include "database/connection_pool.h"

#include <libpq-fe.h>

#include <utility>

#include "database/cancel_request.h"
#include "database/connector.h"
#include "database/statement.h"
#include "runtime/limit_watch.h"
#include "runtime/queued_wait.h"

namespace naj {

namespace {

Error poolClosed() { return Error(ErrorKind::kClosed, "sql: database is closed"); }

SteadyTime now() { return std::chrono::steady_clock::now(); }

}  // namespace

// One connection of the pool, as the book hands it on.
struct PooledConn {
  Connection conn;
  // Where and how to ask the server to cancel a statement of this
  // connection; none when libpq gave no cancel data.
  std::optional<CancelTarget> cancel;
};

// Owns a connection taken from the pool and gives it back when the operation
// is done with it, also when a fault unwinds through the operation or its
// coroutine is destroyed (then the connection's state is unknown, so it is
// closed).
class ConnectionPool::Lease {
 public:
  Lease() = default;
  ~Lease() { giveBack(false); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  void hold(ConnectionPool* pool, PooledConn* conn) {
    pool_ = pool;
    conn_ = conn;
  }
  PooledConn* get() const { return conn_; }
  // keep: the connection is clean and may serve the next operation.
  void giveBack(bool keep) {
    if (conn_ != nullptr) {
      pool_->carryOut(pool_->book_.release(std::exchange(conn_, nullptr), keep, now()));
    }
  }

 private:
  ConnectionPool* pool_ = nullptr;
  PooledConn* conn_ = nullptr;
};

// Awaitable: takes a connection or a slot from the book, or else a place in
// its first-come queue and waits there within the limit. Served means: the
// book handed it a free connection or a slot, or told it the pool is closed
// (on whichever thread freed the connection or slot, or closed it).
class ConnectionPool::QueuePlace final : public QueuedWait, PoolBook::Waiter {
 public:
  QueuePlace(ConnectionPool& pool, const WaitLimit& limit, bool wantNew)
      : QueuedWait(limit), pool_(pool), wantNew_(wantNew) {}
  ~QueuePlace() { withdrawIfWaiting(); }

  // What the place brought: kIdle with a connection, kSlot, kClosed, or
  // kQueued when the limit ended the wait.
  PoolBook::TakeKind kind() const {
    if (!queued_) return kind_;
    if (handed != nullptr) return PoolBook::TakeKind::kIdle;
    if (slot) return PoolBook::TakeKind::kSlot;
    if (closed) return PoolBook::TakeKind::kClosed;
    return PoolBook::TakeKind::kQueued;
  }
  PooledConn* conn() const { return queued_ ? handed : conn_; }

 private:
  bool join() override {
    PoolBook::Taken taken = pool_.book_.take(this, wantNew_, now());
    queued_ = taken.kind == PoolBook::TakeKind::kQueued;
    kind_ = taken.kind;
    conn_ = taken.conn;
    pool_.carryOut(std::move(taken.decision));
    return queued_;
  }
  bool leave() override { return pool_.book_.withdraw(this); }
  void onServed() override { served(); }
  void giveBack() override {
    if (handed != nullptr) {
      pool_.carryOut(pool_.book_.release(std::exchange(handed, nullptr), true, now()));
    } else if (slot) {
      pool_.carryOut(pool_.book_.freeSlot());
    }
  }

  ConnectionPool& pool_;
  const bool wantNew_;
  bool queued_ = false;
  PoolBook::TakeKind kind_ = PoolBook::TakeKind::kClosed;
  PooledConn* conn_ = nullptr;
};

ConnectionPool::ConnectionPool(DatabaseConfig config, size_t maxOpen,
                               std::chrono::milliseconds surplusIdleLinger, SettingsSources sources)
    : config_(std::move(config)),
      sources_(std::move(sources)),
      book_(maxOpen, kMaxIdle, surplusIdleLinger) {}

ConnectionPool::~ConnectionPool() { carryOut(book_.close()); }

void ConnectionPool::close() { carryOut(book_.close()); }

void ConnectionPool::carryOut(PoolBook::Decision decision) {
  // Connections are in non-blocking mode, so closing them never waits.
  for (PooledConn* conn : decision.close) delete conn;
  if (decision.surplusCheckAt) {
    EventLoop* loop = EventLoop::current();
    // Off the loops, or with the pool on its way out, no timer is set: the
    // next use of the pool closes what is due.
    std::shared_ptr<ConnectionPool> self = weak_from_this().lock();
    if (loop == nullptr || self == nullptr) {
      book_.timerLost();
    } else {
      closeSurplusAt(*loop, std::move(self), *decision.surplusCheckAt);
    }
  }
}

Spawned ConnectionPool::closeSurplusAt(EventLoop& loop, std::shared_ptr<ConnectionPool> pool,
                                       SteadyTime when) {
  // A loop that stops first drops the timer: the book is told, and the next
  // use of the pool closes what is due.
  struct LostUnlessFired {
    PoolBook& book;
    bool fired = false;
    ~LostUnlessFired() {
      if (!fired) book.timerLost();
    }
  } guard{pool->book_};
  co_await SleepUntil(loop, when);
  guard.fired = true;
  pool->carryOut(pool->book_.checkSurplus(now()));
}

Error ConnectionPool::admit(ConnectOutcome outcome, const ConnectionSettings& settings,
                            PooledConn** made) {
  Error error = std::move(outcome.error);
  if (!error) {
    try {
      std::optional<CancelTarget> cancel = cancelTargetOf(outcome.conn.get(), settings);
      *made = new PooledConn{std::move(outcome.conn), std::move(cancel)};
    } catch (const std::exception& fault) {
      // Nothing else can fail here than running out of memory.
      error = Error(fault.what());
    }
  }
  if (error) carryOut(book_.freeSlot());
  return error;
}

void ConnectionPool::adopt(ConnectOutcome outcome, const ConnectionSettings& settings) {
  // The connection serves the next operation (or is closed, if the pool was
  // closed meanwhile); a failure frees the slot.
  PooledConn* made = nullptr;
  if (!admit(std::move(outcome), settings, &made)) {
    carryOut(book_.release(made, true, now()));
  }
}

Task<Error> ConnectionPool::connectInSlot(const WaitLimit& limit,
                                          std::optional<SteadyTime> connectDeadline, Lease* out) {
  // The slot taken for the caller is freed on every way out until the
  // connect has it.
  struct SlotUntilHandedOn {
    ConnectionPool& pool;
    bool handedOn = false;
    ~SlotUntilHandedOn() {
      if (!handedOn) pool.carryOut(pool.book_.freeSlot());
    }
  } slot{*this};
  // A request whose client has gone starts no connect.
  if (Error expired = limit.expired()) co_return expired;
  if (!connectDeadline) connectDeadline = now() + kAbandonedConnectTime;
  ConnectionSettings settings;
  Error unresolved;
  try {
    unresolved = resolveConnectionSettings(config_, sources_, &settings);
  } catch (const std::exception& fault) {
    // Nothing else can fail here than running out of memory.
    unresolved = Error(fault.what());
  }
  if (unresolved) co_return unresolved;
  // From here the slot goes with the connect: to this request with its
  // outcome, or, when the request gives up on it (its limit, or its frame
  // destroyed), to adopt() once the connect ends on the connector thread.
  ConnectOnConnector connect(settings, connectDeadline, limit,
                             [pool = shared_from_this(), settings](ConnectOutcome outcome) {
                               pool->adopt(std::move(outcome), settings);
                             });
  slot.handedOn = true;
  if (!co_await connect) co_return limit.cause();
  PooledConn* made = nullptr;
  if (Error error = admit(connect.takeOutcome(), settings, &made)) co_return error;
  if (book_.isClosed()) {
    carryOut(book_.release(made, false, now()));
    co_return poolClosed();
  }
  out->hold(this, made);
  co_return Error();
}

Task<Error> ConnectionPool::acquire(ConnectionSource source, const WaitLimit& limit,
                                    std::optional<SteadyTime> connectDeadline, Lease* out) {
  QueuePlace place(*this, limit, source == ConnectionSource::kNew);
  co_await place;
  switch (place.kind()) {
    case PoolBook::TakeKind::kClosed:
      co_return poolClosed();
    case PoolBook::TakeKind::kQueued:
      co_return limit.cause();
    case PoolBook::TakeKind::kSlot:
      co_return co_await connectInSlot(limit, connectDeadline, out);
    case PoolBook::TakeKind::kIdle:
      break;
  }
  // (The book never hands a free connection to an attempt that wants a new
  // one: it closes it and gives the slot.)
  out->hold(this, place.conn());
  co_return Error();
}

Task<Error> ConnectionPool::ping(SteadyTime deadline) {
  auto attempt = [&](ConnectionSource source) -> Task<Error> {
    Lease lease;
    if (Error error = co_await acquire(source, kNoWaitLimit, deadline, &lease)) co_return error;
    StatementOutcome outcome = co_await pingConnection(lease.get()->conn.get(), deadline);
    lease.giveBack(outcome.keepConnection);
    co_return std::move(outcome.error);
  };
  co_return co_await runWithRetries(attempt);
}

Task<Error> ConnectionPool::queryRow(const std::string& statement, const WaitLimit& limit,
                                     size_t columns, std::vector<std::string>* row) {
  auto attempt = [&](ConnectionSource source) -> Task<Error> {
    // The clock alone here: a client that has gone shows below, or in the
    // first wait.
    if (Error passed = limit.deadlinePassed()) co_return passed;
    Lease lease;
    if (Error error = co_await acquire(source, limit, std::nullopt, &lease)) co_return error;
    // The limit may have passed while a connection was found: then nothing
    // is sent, and the connection stays fit for the next user.
    if (Error expired = limit.expired()) {
      lease.giveBack(true);
      co_return expired;
    }
    PooledConn& pooled = *lease.get();
    // The cancel goes out on the request's loop and runs there on its own,
    // so the request answers once its statement has ended or the grace has
    // passed.
    auto requestCancel = [&pooled] {
      if (!pooled.cancel) return false;
      sendCancelRequest(*EventLoop::current(), *pooled.cancel);
      return true;
    };
    StatementOutcome outcome =
        co_await queryFirstRow(pooled.conn.get(), statement, limit, columns, row, requestCancel);
    lease.giveBack(outcome.keepConnection);
    co_return std::move(outcome.error);
  };
  co_return co_await runWithRetries(attempt);
}

}  // namespace naj
