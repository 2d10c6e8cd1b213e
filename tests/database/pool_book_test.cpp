// The pool's bookkeeping on fake connections: each scenario is a list of
// calls, each with what the book must answer and the counts it must show
// afterwards. Times are milliseconds from an arbitrary start.
#include "database/pool_book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace naj;

// One call, in a small language:
//   take wN @T       take for waiter N (an idle connection, a slot or the queue)
//   take-new wN @T   the same, wanting a new connection
//   withdraw wN      waiter N gives up
//   release cN @T    connection N (made in a slot, or taken) is given back fit
//   discard cN @T    connection N is given back unfit
//   free-slot        a slot's connect failed
//   check @T         the surplus timer fires
//   timer-lost       the surplus timer was dropped
//   close
// `answer` lists, separated by spaces: what take() returned ("idle cN",
// "slot", "queued", "closed") or withdraw() ("withdrawn", "decided"); each
// waiter woken with its outcome ("wake wN=cM", "wake wN=slot",
// "wake wN=closed"); each connection to close ("close cN"); the timer asked
// for ("timer @T"). "-" is an empty answer.
struct Step {
  const char* call;
  const char* answer;
  const char* counts;  // "open O idle I wait W", then " closed" once closed
};

struct Scenario {
  const char* name;
  size_t maxOpen;
  size_t maxIdle;
  int lingerMs;
  std::vector<Step> steps;
};

const SteadyTime kStart = SteadyTime{} + std::chrono::hours(1);

// The book never looks into a connection, so a number in the handle's place
// stands for one.
PooledConn* fake(int n) { return reinterpret_cast<PooledConn*>(static_cast<uintptr_t>(n)); }

std::string connName(PooledConn* conn) {
  return "c" + std::to_string(reinterpret_cast<uintptr_t>(conn));
}

long long msSinceStart(SteadyTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time - kStart).count();
}

// Plays one scenario against a fresh book; every step failure names the
// scenario and the step.
class Player {
 public:
  explicit Player(const Scenario& scenario)
      : scenario_(scenario),
        book_(scenario.maxOpen, scenario.maxIdle, std::chrono::milliseconds(scenario.lingerMs)) {}

  void play() {
    for (size_t i = 0; i < scenario_.steps.size(); ++i) {
      const Step& step = scenario_.steps[i];
      const std::string where = std::string(scenario_.name) + ", step " + std::to_string(i + 1) +
                                " \"" + step.call + "\"";
      std::vector<std::string> answer;
      perform(step.call, where, answer);
      EXPECT_EQ(joined(answer), step.answer) << where;
      EXPECT_EQ(counts(), step.counts) << where;
      checkNoOutcomeUnannounced(where);
    }
  }

 private:
  void perform(const std::string& call, const std::string& where,
               std::vector<std::string>& answer) {
    std::istringstream in(call);
    std::string op;
    std::string target;
    in >> op;
    if (op != "free-slot" && op != "timer-lost" && op != "close" && op != "check") in >> target;
    const int number = target.empty() ? 0 : std::stoi(target.substr(1));
    SteadyTime now = kStart;
    std::string at;
    if (in >> at) now = kStart + std::chrono::milliseconds(std::stoi(at.substr(1)));

    if (op == "take" || op == "take-new") {
      PoolBook::Taken taken = book_.take(waiter(number), op == "take-new", now);
      switch (taken.kind) {
        case PoolBook::TakeKind::kIdle:
          answer.push_back("idle " + connName(taken.conn));
          break;
        case PoolBook::TakeKind::kSlot:
          answer.push_back("slot");
          break;
        case PoolBook::TakeKind::kQueued:
          answer.push_back("queued");
          break;
        case PoolBook::TakeKind::kClosed:
          answer.push_back("closed");
          break;
      }
      describe(taken.decision, where, answer);
    } else if (op == "withdraw") {
      answer.push_back(book_.withdraw(waiter(number)) ? "withdrawn" : "decided");
    } else if (op == "release" || op == "discard") {
      describe(book_.release(fake(number), op == "release", now), where, answer);
    } else if (op == "free-slot") {
      describe(book_.freeSlot(), where, answer);
    } else if (op == "check") {
      describe(book_.checkSurplus(now), where, answer);
    } else if (op == "timer-lost") {
      book_.timerLost();
    } else if (op == "close") {
      describe(book_.close(), where, answer);
    } else {
      ADD_FAILURE() << where << ": no such call";
    }
  }

  // The waiters the call served (in the order the book told them), then
  // what the decision asks for.
  void describe(const PoolBook::Decision& decision, const std::string& where,
                std::vector<std::string>& answer) {
    for (const PoolBook::Waiter* waiter : servedInCall_) {
      const std::string name = waiterName(waiter);
      if (!woken_.insert(waiter).second) ADD_FAILURE() << where << ": " << name << " woken twice";
      answer.push_back("wake " + name + "=" + outcome(*waiter));
    }
    servedInCall_.clear();
    for (PooledConn* conn : decision.close) answer.push_back("close " + connName(conn));
    if (decision.surplusCheckAt) {
      answer.push_back("timer @" + std::to_string(msSinceStart(*decision.surplusCheckAt)));
    }
  }

  // Every outcome filled in, "+"-joined: exactly one is expected.
  static std::string outcome(const PoolBook::Waiter& waiter) {
    std::vector<std::string> parts;
    if (waiter.handed != nullptr) parts.push_back(connName(waiter.handed));
    if (waiter.slot) parts.push_back("slot");
    if (waiter.closed) parts.push_back("closed");
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "+") + part;
    return text.empty() ? "nothing" : text;
  }

  // A waiter's outcome is filled in only together with its being told.
  void checkNoOutcomeUnannounced(const std::string& where) {
    if (!servedInCall_.empty()) ADD_FAILURE() << where << ": a waiter told outside a decision";
    for (auto& [number, waiter] : waiters_) {
      if (woken_.count(&waiter) == 0 && outcome(waiter) != "nothing") {
        ADD_FAILURE() << where << ": w" << number << " got " << outcome(waiter) << " unannounced";
      }
    }
  }

  std::string waiterName(const PoolBook::Waiter* waiter) const {
    for (const auto& [number, candidate] : waiters_) {
      if (&candidate == waiter) return "w" + std::to_string(number);
    }
    return "unknown waiter";
  }

  std::string counts() const {
    std::string text = "open " + std::to_string(book_.openCount()) + " idle " +
                       std::to_string(book_.idleCount()) + " wait " +
                       std::to_string(book_.waitingCount());
    return book_.isClosed() ? text + " closed" : text;
  }

  static std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
    return text.empty() ? "-" : text;
  }

  // A waiter that tells the player when the book serves it.
  class FakeWaiter final : public PoolBook::Waiter {
   public:
    explicit FakeWaiter(std::vector<const PoolBook::Waiter*>* served) : served_(served) {}
    void onServed() override { served_->push_back(this); }

   private:
    std::vector<const PoolBook::Waiter*>* served_;
  };

  FakeWaiter* waiter(int number) {
    return &waiters_.try_emplace(number, &servedInCall_).first->second;
  }

  const Scenario& scenario_;
  PoolBook book_;
  std::vector<const PoolBook::Waiter*> servedInCall_;
  std::map<int, FakeWaiter> waiters_;  // stable addresses, made on first use
  std::set<const PoolBook::Waiter*> woken_;
};

void playAll(const std::vector<Scenario>& scenarios) {
  for (const Scenario& scenario : scenarios) Player(scenario).play();
}

TEST(PoolBook, SlotsUpToTheCapThenAFirstComeQueueServedByReleases) {
  playAll({
      {"released connections go to the longest waiters in turn",
       2,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"take w3", "queued", "open 2 idle 0 wait 1"},
           {"take w4", "queued", "open 2 idle 0 wait 2"},
           {"take w5", "queued", "open 2 idle 0 wait 3"},
           {"release c2", "wake w3=c2", "open 2 idle 0 wait 2"},
           {"release c1", "wake w4=c1", "open 2 idle 0 wait 1"},
           {"release c2", "wake w5=c2", "open 2 idle 0 wait 0"},
           {"release c1", "-", "open 2 idle 1 wait 0"},
           {"release c2", "-", "open 2 idle 2 wait 0"},
       }},
      {"an unfit connection is closed and its slot goes to the longest waiter",
       1,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "queued", "open 1 idle 0 wait 1"},
           {"take w3", "queued", "open 1 idle 0 wait 2"},
           {"discard c1", "wake w2=slot close c1", "open 1 idle 0 wait 1"},
           {"free-slot", "wake w3=slot", "open 1 idle 0 wait 0"},
           {"discard c2", "close c2", "open 0 idle 0 wait 0"},
           {"take w4", "slot", "open 1 idle 0 wait 0"},
       }},
      {"a freed slot with nobody waiting is no longer counted",
       2,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"free-slot", "-", "open 1 idle 0 wait 0"},
           {"take w3", "slot", "open 2 idle 0 wait 0"},
           {"take w4", "queued", "open 2 idle 0 wait 1"},
       }},
  });
}

TEST(PoolBook, WithdrawLeavesTheQueueOnlyWhileNoOutcomeIsFilledIn) {
  playAll({
      {"a withdrawn waiter is passed over",
       1,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "queued", "open 1 idle 0 wait 1"},
           {"take w3", "queued", "open 1 idle 0 wait 2"},
           {"withdraw w2", "withdrawn", "open 1 idle 0 wait 1"},
           {"release c1", "wake w3=c1", "open 1 idle 0 wait 0"},
       }},
      {"a waiter handed a connection as it gives up gives the connection back",
       1,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "queued", "open 1 idle 0 wait 1"},
           {"release c1", "wake w2=c1", "open 1 idle 0 wait 0"},
           {"withdraw w2", "decided", "open 1 idle 0 wait 0"},
           {"release c1", "-", "open 1 idle 1 wait 0"},
       }},
      {"a waiter handed a slot as it gives up frees the slot",
       1,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "queued", "open 1 idle 0 wait 1"},
           {"free-slot", "wake w2=slot", "open 1 idle 0 wait 0"},
           {"withdraw w2", "decided", "open 1 idle 0 wait 0"},
           {"free-slot", "-", "open 0 idle 0 wait 0"},
       }},
  });
}

TEST(PoolBook, IdleConnectionsAreReusedMostRecentlyFreedFirst) {
  playAll({
      {"the last freed is taken first",
       3,
       3,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"take w3", "slot", "open 3 idle 0 wait 0"},
           {"release c1 @10", "-", "open 3 idle 1 wait 0"},
           {"release c2 @20", "-", "open 3 idle 2 wait 0"},
           {"release c3 @30", "-", "open 3 idle 3 wait 0"},
           {"take w4 @40", "idle c3", "open 3 idle 2 wait 0"},
           {"take w5 @50", "idle c2", "open 3 idle 1 wait 0"},
           {"release c3 @60", "-", "open 3 idle 2 wait 0"},
           {"take w6 @70", "idle c3", "open 3 idle 1 wait 0"},
           {"take w7 @80", "idle c1", "open 3 idle 0 wait 0"},
           {"take w8 @90", "queued", "open 3 idle 0 wait 1"},
       }},
  });
}

TEST(PoolBook, SurplusBeyondMaxIdleIsClosedLongestUnusedFirstAfterTheLinger) {
  playAll({
      {"one timer at a time, each for the longest unused",
       4,
       2,
       100,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"take w3", "slot", "open 3 idle 0 wait 0"},
           {"take w4", "slot", "open 4 idle 0 wait 0"},
           {"release c1 @10", "-", "open 4 idle 1 wait 0"},
           {"release c2 @20", "-", "open 4 idle 2 wait 0"},
           {"release c3 @30", "timer @110", "open 4 idle 3 wait 0"},
           {"release c4 @40", "-", "open 4 idle 4 wait 0"},
           {"check @109", "timer @110", "open 4 idle 4 wait 0"},
           {"check @110", "close c1 timer @120", "open 3 idle 3 wait 0"},
           {"check @125", "close c2", "open 2 idle 2 wait 0"},
           {"check @5000", "-", "open 2 idle 2 wait 0"},
           {"take w5 @5000", "idle c4", "open 2 idle 1 wait 0"},
           {"take w6 @5000", "idle c3", "open 2 idle 0 wait 0"},
       }},
      {"a surplus taken again is not closed; the longest unused is, once it is surplus",
       3,
       1,
       100,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"release c1 @0", "-", "open 2 idle 1 wait 0"},
           {"release c2 @50", "timer @100", "open 2 idle 2 wait 0"},
           {"take w3 @60", "idle c2", "open 2 idle 1 wait 0"},
           {"check @100", "-", "open 2 idle 1 wait 0"},
           {"release c2 @120", "close c1", "open 1 idle 1 wait 0"},
       }},
      {"a take or release closes what is due even when the timer was lost",
       4,
       1,
       100,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"take w3", "slot", "open 3 idle 0 wait 0"},
           {"take w4", "slot", "open 4 idle 0 wait 0"},
           {"release c1 @0", "-", "open 4 idle 1 wait 0"},
           {"release c2 @10", "timer @100", "open 4 idle 2 wait 0"},
           {"timer-lost", "-", "open 4 idle 2 wait 0"},
           {"release c3 @20", "timer @100", "open 4 idle 3 wait 0"},
           {"timer-lost", "-", "open 4 idle 3 wait 0"},
           {"take w5 @115", "idle c3 close c1 close c2", "open 2 idle 0 wait 0"},
           {"release c3 @130", "-", "open 2 idle 1 wait 0"},
           {"take-new w6 @135", "slot", "open 3 idle 1 wait 0"},
           {"release c4 @140", "timer @230", "open 3 idle 2 wait 0"},
           {"timer-lost", "-", "open 3 idle 2 wait 0"},
           {"discard c5 @300", "close c5 close c3", "open 1 idle 1 wait 0"},
       }},
      {"a time earlier than one already seen counts as that one",
       3,
       1,
       100,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"take w3", "slot", "open 3 idle 0 wait 0"},
           {"release c1 @50", "-", "open 3 idle 1 wait 0"},
           {"release c2 @40", "timer @150", "open 3 idle 2 wait 0"},
           {"take-new w4 @60", "slot close c1", "open 3 idle 1 wait 0"},
           {"release c4 @70", "-", "open 3 idle 2 wait 0"},
           {"check @140", "timer @150", "open 3 idle 2 wait 0"},
           {"check @150", "close c2", "open 2 idle 1 wait 0"},
       }},
      {"with no linger the surplus is closed as it is freed",
       3,
       1,
       0,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"release c1 @10", "-", "open 2 idle 1 wait 0"},
           {"release c2 @20", "close c1", "open 1 idle 1 wait 0"},
       }},
  });
}

TEST(PoolBook, ANewConnectionIsNeverAnIdleOne) {
  playAll({
      {"with a slot free, the idle connections stay",
       3,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"release c1", "-", "open 1 idle 1 wait 0"},
           {"take-new w2", "slot", "open 2 idle 1 wait 0"},
       }},
      {"with every slot taken, the longest unused idle one makes room",
       2,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"release c1 @10", "-", "open 2 idle 1 wait 0"},
           {"release c2 @20", "-", "open 2 idle 2 wait 0"},
           {"take-new w3 @30", "slot close c1", "open 2 idle 1 wait 0"},
           {"take-new w4 @40", "slot close c2", "open 2 idle 0 wait 0"},
           {"take-new w5 @50", "queued", "open 2 idle 0 wait 1"},
       }},
      {"a waiter wanting a new connection gets the slot of one released to it",
       1,
       2,
       1000,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take-new w2", "queued", "open 1 idle 0 wait 1"},
           {"take w3", "queued", "open 1 idle 0 wait 2"},
           {"release c1", "wake w2=slot close c1", "open 1 idle 0 wait 1"},
           {"release c2", "wake w3=c2", "open 1 idle 0 wait 0"},
       }},
  });
}

TEST(PoolBook, CloseEndsWaitsAndClosesEveryConnectionAsItComesFree) {
  playAll({
      {"idle ones closed at once, ones in use when released",
       3,
       2,
       100,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"take w3", "slot", "open 3 idle 0 wait 0"},
           {"release c1", "-", "open 3 idle 1 wait 0"},
           {"release c2", "-", "open 3 idle 2 wait 0"},
           {"close", "close c1 close c2", "open 1 idle 0 wait 0 closed"},
           {"close", "-", "open 1 idle 0 wait 0 closed"},
           {"take w4", "closed", "open 1 idle 0 wait 0 closed"},
           {"take-new w5", "closed", "open 1 idle 0 wait 0 closed"},
           {"release c3", "close c3", "open 0 idle 0 wait 0 closed"},
           {"check @1000", "-", "open 0 idle 0 wait 0 closed"},
       }},
      {"waiters told closed, slots and connections in use given back after",
       2,
       2,
       100,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"take w3", "queued", "open 2 idle 0 wait 1"},
           {"take-new w4", "queued", "open 2 idle 0 wait 2"},
           {"close", "wake w3=closed wake w4=closed", "open 2 idle 0 wait 0 closed"},
           {"withdraw w3", "decided", "open 2 idle 0 wait 0 closed"},
           {"free-slot", "-", "open 1 idle 0 wait 0 closed"},
           {"discard c2", "close c2", "open 0 idle 0 wait 0 closed"},
       }},
      {"a surplus timer asked for before the close closes nothing",
       3,
       1,
       100,
       {
           {"take w1", "slot", "open 1 idle 0 wait 0"},
           {"take w2", "slot", "open 2 idle 0 wait 0"},
           {"release c1 @0", "-", "open 2 idle 1 wait 0"},
           {"release c2 @10", "timer @100", "open 2 idle 2 wait 0"},
           {"close", "close c1 close c2", "open 0 idle 0 wait 0 closed"},
           {"check @100", "-", "open 0 idle 0 wait 0 closed"},
       }},
  });
}

}  // namespace
