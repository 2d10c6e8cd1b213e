#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/driver_download.h"
#include "support/recording_writer.h"
#include "support/run_task.h"

namespace {

using namespace naj;

namespace fs = std::filesystem;

void writeCatalogFile(const std::string& path, const std::string& filename) {
  std::ofstream(path) << "<brandedDriver><filename>" << filename << "</filename></brandedDriver>";
}

int statusOf(const std::string& name, const Published<DriverSet>& driverMap,
             const std::string& driverDir) {
  Request request;
  request.method = "GET";
  request.target = "/download/driver/" + name;
  request.url.path = request.target;
  request.vars = {{"driverFilename", name}};
  RecordingWriter writer;
  finished(answerDriverFile(writer, request, driverMap, driverDir));
  return writer.status;
}

// Scans run again and again while requests come in: a name that every
// catalog lists is always granted, and a name that a scan drops is refused
// from the moment that scan has returned.
TEST(CatalogConcurrency, ScansNeverShowAHalfBuiltSet) {
  std::string pattern = (fs::temp_directory_path() / "catalog-concurrency-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const std::string catalogDir = root + "/catalog/";
  const std::string driverDir = root + "/";
  fs::create_directory(catalogDir);
  std::ofstream(driverDir + "kept.exe") << "kept";
  std::ofstream(driverDir + "dropped.exe") << "dropped";
  // The kept name comes last in byte order, so that a set published before
  // it is complete would lack it for most of each scan.
  for (int i = 0; i < 10; ++i) {
    writeCatalogFile(catalogDir + "early" + std::to_string(i) + ".xml",
                     "early" + std::to_string(i) + ".exe");
  }
  writeCatalogFile(catalogDir + "kept.xml", "kept.exe");
  writeCatalogFile(catalogDir + "dropped.xml", "dropped.exe");

  // The scans' log lines stay on standard error, where a sanitizer's report
  // goes too.
  Published<DriverSet> driverMap;
  ASSERT_FALSE(loadDriverCatalog(catalogDir, driverMap));

  std::atomic<bool> scanning{true};
  std::atomic<int> keptRefusals{0};
  std::atomic<long> requests{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (scanning.load()) {
        if (statusOf("kept.exe", driverMap, driverDir) != 200) ++keptRefusals;
        ++requests;
      }
    });
  }
  const int scans = 50;
  for (int scan = 0; scan < scans; ++scan) ASSERT_FALSE(loadDriverCatalog(catalogDir, driverMap));
  EXPECT_EQ(statusOf("dropped.exe", driverMap, driverDir), 200);
  fs::remove(catalogDir + "dropped.xml");
  ASSERT_FALSE(loadDriverCatalog(catalogDir, driverMap));
  int droppedAfterScan = statusOf("dropped.exe", driverMap, driverDir);
  scanning = false;
  for (std::thread& reader : readers) reader.join();

  fs::remove_all(root);

  EXPECT_EQ(keptRefusals.load(), 0)
      << "of " << requests.load() << " requests during " << scans << " scans";
  EXPECT_GT(requests.load(), 0);
  EXPECT_EQ(droppedAfterScan, 404);
}

}  // namespace
