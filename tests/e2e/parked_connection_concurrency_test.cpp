// Connections that wait between requests, or in the middle of a head, while
// a reload runs: the requests that then arrive are served during the reload
// with what is published, and after it with the new catalog.
#include <memory>
#include <string>
#include <vector>

#include "reload_support.h"

namespace e2e {
namespace {

TEST_F(ReloadTest, WaitingConnectionsAreServedWhileAReloadRuns) {
  constexpr int kEach = 40;
  writeFile(driverPath("gate.exe"), "driver gate\n");
  Service service;
  ASSERT_TRUE(service.start(60s));

  // Half of the connections wait after one answer, half in the middle of a head.
  const std::string request = requestText("GET", "/download/driver/a.exe");
  const size_t split = request.size() / 2;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 2 * kEach; ++i) {
    connections.push_back(std::make_unique<Connection>());
    if (i < kEach) {
      connections.back()->send(request);
      std::optional<Answer> answer = connections.back()->readAnswer();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, "driver a\n");
    } else {
      connections.back()->send(request.substr(0, split));
    }
  }

  CatalogGate gate("gate.xml");
  appendFile(kConfigPath, "# reload\n");
  ASSERT_TRUE(gate.waitForScan());
  // The reload waits in its catalog scan: the published catalog is the old one.
  for (int i = 0; i < 2 * kEach; ++i) {
    connections[i]->send(i < kEach ? request : request.substr(split));
  }
  for (int i = 0; i < 2 * kEach; ++i) {
    std::optional<Answer> answer = connections[i]->readAnswer();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, 200) << i;
    EXPECT_EQ(answer->body, "driver a\n") << i;
  }
  connections.front()->send(requestText("GET", "/download/driver/gate.exe"));
  std::optional<Answer> notYet = connections.front()->readAnswer();
  ASSERT_TRUE(notYet.has_value());
  EXPECT_EQ(notYet->status, 404);

  ASSERT_TRUE(gate.feed(catalogXml("gate.exe")));
  ASSERT_TRUE(waitForReloads(service, 1));
  for (auto& connection : connections) {
    connection->send(requestText("GET", "/download/driver/gate.exe"));
  }
  for (auto& connection : connections) {
    std::optional<Answer> answer = connection->readAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "driver gate\n");
  }
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace e2e
