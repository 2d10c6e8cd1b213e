#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "database/connection_pool.h"
#include "loop_threads.h"
#include "runtime/own_loop.h"

// A pool used from plain threads, as a test drives it: each call runs on
// one of two event loops of the pool's own (alternately) until it has ended, so
// that the calls of a test spread over loops as the service's requests do.
class BlockingPool {
 public:
  BlockingPool(naj::DatabaseConfig config, size_t maxOpen, std::chrono::milliseconds linger)
      : pool_(std::make_shared<naj::ConnectionPool>(std::move(config), maxOpen, linger)) {}

  naj::Error ping(naj::SteadyTime deadline) {
    return loops_.run([&] { return pool_->ping(deadline); });
  }
  naj::Error queryRow(const std::string& sql, const naj::WaitLimit& limit, size_t columns,
                      std::vector<std::string>* row) {
    return loops_.run([&] { return pool_->queryRow(sql, limit, columns, row); });
  }
  void close() { pool_->close(); }
  size_t openCount() const { return pool_->openCount(); }
  size_t waitingCount() const { return pool_->waitingCount(); }
  naj::ConnectionPool& pool() { return *pool_; }

  static naj::Error pingOnOwnLoop(naj::ConnectionPool& pool, naj::SteadyTime deadline) {
    return naj::runOnOwnLoop([&] { return pool.ping(deadline); });
  }

 private:
  // What the loops still run for the pool holds handles of its own.
  LoopThreads loops_{2};
  std::shared_ptr<naj::ConnectionPool> pool_;
};
