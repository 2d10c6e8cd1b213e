#include "database/retry_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_task.h"

namespace {

using namespace naj;

struct Scripted {
  const char* error;  // nullptr: success
  bool broken;
};

struct Case {
  const char* name;
  std::vector<Scripted> script;
  std::string expectedSources;  // P: pooled or new, N: new
  const char* expectedError;    // nullptr: success
};

TEST(RetryRule, RepeatsOnlyBrokenConnectionsTwicePooledThenOnceNew) {
  const Case cases[] = {
      {"success at once", {{nullptr, false}}, "P", nullptr},
      {"ordinary failure is final", {{"server error", false}}, "P", "server error"},
      {"failed connect is not repeated",
       {{"connection refused", false}},
       "P",
       "connection refused"},
      {"one broken connection", {{"gone", true}, {nullptr, false}}, "PP", nullptr},
      {"two broken, then a new one",
       {{"gone", true}, {"gone", true}, {nullptr, false}},
       "PPN",
       nullptr},
      {"broken, then connect fails", {{"gone", true}, {"refused", false}}, "PP", "refused"},
      {"always broken", {{"gone 1", true}, {"gone 2", true}, {"gone 3", true}}, "PPN", "gone 3"},
  };
  for (const Case& c : cases) {
    std::string sources;
    size_t next = 0;
    auto attempt = [&](ConnectionSource source) -> Task<AttemptResult> {
      sources += source == ConnectionSource::kNew ? 'N' : 'P';
      const Scripted& step = c.script.at(next++);
      co_return AttemptResult{step.error ? Error(step.error) : Error(), step.broken};
    };
    Error error = finished(runWithRetries(attempt));
    EXPECT_EQ(sources, c.expectedSources) << c.name;
    if (c.expectedError == nullptr) {
      EXPECT_FALSE(error) << c.name << ": " << error.message();
    } else {
      EXPECT_EQ(error.message(), c.expectedError) << c.name;
    }
  }
}

}  // namespace
