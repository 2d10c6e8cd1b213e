// The threads that serve connections: a pool that grows so that no request
// waits for a thread, shrinks when it is quiet, and keeps track of
// connections that come and go at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/worker_pool.h"
#include "http_client.h"
#include "process_state.h"

namespace {

using namespace naj;

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr int kCrowd = 1000;  // each thread costs the sanitizer far more
#else
constexpr int kCrowd = 2000;
#endif

// Gives the client's reads more time than the default: the crowd's answers
// come only when the last of its requests has reached a handler.
void waitLongForAnswers(HttpClient& client) {
  timeval timeout{300, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

TEST(WorkerPool, GrowsSoThatNoRequestWaitsForAThreadAndShrinksWhenQuiet) {
  raiseDescriptorLimit();
  std::thread([] {}).join();  // ThreadSanitizer starts a thread of its own with the first one
  int before = processThreads();
  std::mutex lock;
  std::condition_variable arrived;
  int inside = 0;  // guarded by lock
  std::atomic<int> peakThreads{0};
  // Every handler waits until all requests of the crowd are inside one: only
  // a pool that gives each of them a thread at once can answer them.
  TestServer server(
      [&](ResponseWriter& w, Request&) {
        std::unique_lock hold(lock);
        if (++inside == kCrowd) peakThreads = processThreads();
        arrived.notify_all();
        bool together = arrived.wait_for(hold, 300s, [&] { return inside >= kCrowd; });
        w.write(together ? "together" : "alone");
      },
      50ms);

  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kCrowd; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.port()));
    waitLongForAnswers(*clients.back());
    clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int together = 0;
  for (auto& client : clients) {
    std::optional<Answer> answer = client->readAnswer();
    together += answer.has_value() && answer->body == "together";
  }
  EXPECT_EQ(together, kCrowd);
  EXPECT_GE(peakThreads.load(), before + kCrowd);

  clients.clear();
  // Quiet: the threads end, down to the serving thread and those kept
  // waiting for work, which still serve.
  EXPECT_TRUE(
      eventually([&] { return processThreads() <= before + 1 + kThreadsKeptWaiting; }, 120s))
      << processThreads() << " threads, " << before << " before the server";
  HttpClient later(server.port());
  later.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> answer = later.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "together");
}

TEST(WorkerPool, ConnectionsOpeningAndClosingAtOnceAreServedOrReleased) {
  constexpr int kClientThreads = 8;
  constexpr int kPerThread = kCrowd / kClientThreads;
  raiseDescriptorLimit();
  std::atomic<int> handled{0};
  // A short idle limit, so that threads end while others start.
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        w.write(r.target);
      },
      1ms);
  HttpClient first(server.port());
  first.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(first.readAnswer().has_value());
  int descriptors = openDescriptors();

  std::atomic<int> requests{0};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        HttpClient client(server.port());
        std::string target = "/" + std::to_string(t) + "/" + std::to_string(i);
        switch ((t + i) % 4) {
          case 0: {  // one request, then closed while waiting for the next
            ++requests;
            client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
            std::optional<Answer> answer = client.readAnswer();
            wrongAnswers += !answer.has_value() || answer->body != target;
            break;
          }
          case 1:  // closed before sending anything
            break;
          case 2:  // closed in the middle of a head
            client.send("GET " + target + " HTTP/1.1\r\nHo");
            break;
          case 3: {  // the server closes after the answer
            ++requests;
            client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            std::string all = client.readToClose();
            wrongAnswers += all.size() < target.size() ||
                            all.compare(all.size() - target.size(), target.size(), target) != 0;
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_EQ(handled.load(), requests.load() + 1);
  // Every connection but `first` has been closed and released by the server
  // (a server of an earlier test may give back descriptors meanwhile).
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
      << openDescriptors() << " descriptors, " << descriptors << " with only `first` open";
  first.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> answer = first.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "/still");
}

}  // namespace
