/*
 * Runs a table of scripted outcomes through runWithRetries without a database. For each case, a
 * fake attempt notes the connection source it was asked for and returns the next scripted result.
 * The test then compares the sequence of sources and the final error with the expected ones.
 */
#include "database/retry_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_task.h"

namespace {

using namespace naj;

struct Scripted {
  const char* error;  // nullptr: success
  ErrorKind kind;
};

constexpr ErrorKind kPlain = ErrorKind::kPlain;
constexpr ErrorKind kBroken = ErrorKind::kBrokenConnection;

struct Case {
  const char* name;
  std::vector<Scripted> script;
  // One letter per attempt, so the length also pins the number of attempts: "PPN" means three, the
  // last on a new connection.
  std::string expectedSources;  // P: pooled or new, N: new
  const char* expectedError;    // nullptr: success
};

TEST(RetryRule, RepeatsOnlyBrokenConnectionsTwicePooledThenOnceNew) {
  const Case cases[] = {
      {"success at once", {{nullptr, kPlain}}, "P", nullptr},
      {"ordinary failure is final", {{"server error", kPlain}}, "P", "server error"},
      {"failed connect is not repeated",
       {{"connection refused", kPlain}},
       "P",
       "connection refused"},
      {"a timed-out ping is not repeated",
       {{"timeout expired", ErrorKind::kTimedOut}},
       "P",
       "timeout expired"},
      {"a closed pool is not repeated",
       {{"sql: database is closed", ErrorKind::kClosed}},
       "P",
       "sql: database is closed"},
      {"one broken connection", {{"gone", kBroken}, {nullptr, kPlain}}, "PP", nullptr},
      {"two broken, then a new one",
       {{"gone", kBroken}, {"gone", kBroken}, {nullptr, kPlain}},
       "PPN",
       nullptr},
      {"broken, then connect fails", {{"gone", kBroken}, {"refused", kPlain}}, "PP", "refused"},
      {"broken, then the limit passes",
       {{"gone", kBroken}, {"context deadline exceeded", ErrorKind::kTimedOut}},
       "PP",
       "context deadline exceeded"},
      {"always broken",
       {{"gone 1", kBroken}, {"gone 2", kBroken}, {"gone 3", kBroken}},
       "PPN",
       "gone 3"},
  };
  for (const Case& c : cases) {
    std::string sources;
    size_t next = 0;
    // Captures live in the closure object, not in the coroutine frame, so the closure must outlive
    // the tasks it returns.
    auto attempt = [&](ConnectionSource source) -> Task<Error> {
      sources += source == ConnectionSource::kNew ? 'N' : 'P';
      // at() throws when an attempt goes beyond the script, instead of reading past its end.
      const Scripted& step = c.script.at(next++);
      co_return step.error ? Error(step.kind, step.error) : Error();
    };
    Error error = finished(runWithRetries(attempt));
    EXPECT_EQ(sources, c.expectedSources) << c.name;
    if (c.expectedError == nullptr) {
      EXPECT_FALSE(error) << c.name << ": " << error.message();
    } else {
      // The last attempt's error must come out: "always broken" expects "gone 3", not "gone 1".
      EXPECT_EQ(error.message(), c.expectedError) << c.name;
    }
  }
}

}  // namespace
