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

const char kClosedText[] = "sql: database is closed";

SteadyTime now() { return std::chrono::steady_clock::now(); }

}  // namespace

// One connection of the pool, as the book knows it (a PooledConn).
struct ConnectionPool::Member {
  Connection conn;
  // Where and how to ask the server to cancel a statement of this
  // connection; none when libpq gave no cancel data.
  std::optional<CancelTarget> cancel;
};

ConnectionPool::Member* ConnectionPool::memberOf(PooledConn conn) {
  return static_cast<Member*>(conn);
}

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

  void hold(ConnectionPool* pool, Member* member) {
    pool_ = pool;
    member_ = member;
  }
  Member* get() const { return member_; }
  // keep: the connection is clean and may serve the next operation.
  void giveBack(bool keep) {
    if (member_ != nullptr) {
      pool_->carryOut(pool_->book_.release(std::exchange(member_, nullptr), keep, now()));
    }
  }

 private:
  ConnectionPool* pool_ = nullptr;
  Member* member_ = nullptr;
};

// Awaitable: takes a connection or a slot from the book, waiting in its
// first-come queue within the limit when every slot is taken. Served means:
// the book handed it a free connection or a slot, or told it the pool is
// closed (on whichever thread freed the connection or slot, or closed it).
class ConnectionPool::Turn final : public QueuedWait, PoolBook::Waiter {
 public:
  Turn(ConnectionPool& pool, const WaitLimit& limit, bool wantNew)
      : QueuedWait(limit), pool_(pool), wantNew_(wantNew) {}
  ~Turn() { withdrawIfWaiting(); }

  // What the turn brought: kIdle with a connection, kSlot, kClosed, or
  // kQueued when the limit ended the wait.
  PoolBook::TakeKind kind() const {
    if (!queued_) return kind_;
    if (handed != nullptr) return PoolBook::TakeKind::kIdle;
    if (slot) return PoolBook::TakeKind::kSlot;
    if (closed) return PoolBook::TakeKind::kClosed;
    return PoolBook::TakeKind::kQueued;
  }
  Member* conn() const { return memberOf(queued_ ? handed : conn_); }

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
  PooledConn conn_ = nullptr;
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
  for (PooledConn conn : decision.close) delete memberOf(conn);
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
                            Member** made) {
  Error error = std::move(outcome.error);
  if (!error) {
    try {
      std::optional<CancelTarget> cancel = cancelTargetOf(outcome.conn.get(), settings);
      *made = new Member{std::move(outcome.conn), std::move(cancel)};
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
  Member* made = nullptr;
  if (!admit(std::move(outcome), settings, &made)) {
    carryOut(book_.release(made, true, now()));
  }
}

Task<ConnectionPool::Acquired> ConnectionPool::connectInSlot(
    const WaitLimit& limit, std::optional<SteadyTime> connectDeadline, Lease* out) {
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
  if (Error expired = limit.expired()) co_return Acquired{std::move(expired)};
  if (!connectDeadline) connectDeadline = now() + kAbandonedConnectTime;
  ConnectionSettings settings;
  Error unresolved;
  try {
    unresolved = resolveConnectionSettings(config_, sources_, &settings);
  } catch (const std::exception& fault) {
    // Nothing else can fail here than running out of memory.
    unresolved = Error(fault.what());
  }
  if (unresolved) co_return Acquired{std::move(unresolved)};
  // From here the slot goes with the connect: to this request with its
  // outcome, or, when the request gives up on it (its limit, or its frame
  // destroyed), to adopt() once the connect ends on the connector thread.
  ConnectOnConnector connect(settings, connectDeadline, limit,
                             [pool = shared_from_this(), settings](ConnectOutcome outcome) {
                               pool->adopt(std::move(outcome), settings);
                             });
  slot.handedOn = true;
  if (!co_await connect) co_return Acquired{limit.cause()};
  Member* made = nullptr;
  if (Error error = admit(connect.takeOutcome(), settings, &made)) {
    co_return Acquired{std::move(error)};
  }
  if (book_.isClosed()) {
    carryOut(book_.release(made, false, now()));
    co_return Acquired{Error(kClosedText), true};
  }
  out->hold(this, made);
  co_return Acquired{};
}

Task<ConnectionPool::Acquired> ConnectionPool::acquire(ConnectionSource source,
                                                       const WaitLimit& limit,
                                                       std::optional<SteadyTime> connectDeadline,
                                                       Lease* out) {
  Turn turn(*this, limit, source == ConnectionSource::kNew);
  co_await turn;
  switch (turn.kind()) {
    case PoolBook::TakeKind::kClosed:
      co_return Acquired{Error(kClosedText), true};
    case PoolBook::TakeKind::kQueued:
      co_return Acquired{limit.cause()};
    case PoolBook::TakeKind::kSlot:
      co_return co_await connectInSlot(limit, connectDeadline, out);
    case PoolBook::TakeKind::kIdle:
      break;
  }
  // (The book never hands a free connection to an attempt that wants a new
  // one: it closes it and gives the slot.)
  out->hold(this, turn.conn());
  co_return Acquired{};
}

Task<Error> ConnectionPool::ping(SteadyTime deadline) {
  auto attempt = [&](ConnectionSource source) -> Task<AttemptResult> {
    Lease lease;
    Acquired acquired = co_await acquire(source, kNoWaitLimit, deadline, &lease);
    if (acquired.error) co_return AttemptResult{std::move(acquired.error), false};
    StatementOutcome outcome = co_await pingConnection(lease.get()->conn.get(), deadline);
    lease.giveBack(outcome.keepConnection);
    co_return AttemptResult{std::move(outcome.error), outcome.brokenConnection};
  };
  co_return co_await runWithRetries(attempt);
}

Task<ConnectionPool::QueryOutcome> ConnectionPool::queryRow(const std::string& statement,
                                                            const WaitLimit& limit, size_t columns,
                                                            std::vector<std::string>* row) {
  bool closedBeforeStart = false;
  auto attempt = [&](ConnectionSource source) -> Task<AttemptResult> {
    // The clock alone here: a client that has gone shows below, or in the
    // first wait.
    if (Error passed = limit.deadlinePassed()) co_return AttemptResult{std::move(passed), false};
    Lease lease;
    Acquired acquired = co_await acquire(source, limit, std::nullopt, &lease);
    if (acquired.error) {
      closedBeforeStart = acquired.closed;
      co_return AttemptResult{std::move(acquired.error), false};
    }
    // The limit may have passed while a connection was found: then nothing
    // is sent, and the connection stays fit for the next user.
    if (Error expired = limit.expired()) {
      lease.giveBack(true);
      co_return AttemptResult{std::move(expired), false};
    }
    Member& member = *lease.get();
    // The cancel goes out on the request's loop and runs there on its own,
    // so the request answers once its statement has ended or the grace has
    // passed.
    auto requestCancel = [&member] {
      if (!member.cancel) return false;
      sendCancelRequest(*EventLoop::current(), *member.cancel);
      return true;
    };
    StatementOutcome outcome =
        co_await queryFirstRow(member.conn.get(), statement, limit, columns, row, requestCancel);
    lease.giveBack(outcome.keepConnection);
    co_return AttemptResult{std::move(outcome.error), outcome.brokenConnection};
  };
  Error error = co_await runWithRetries(attempt);
  co_return QueryOutcome{std::move(error), closedBeforeStart};
}

}  // namespace naj
