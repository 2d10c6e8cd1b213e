/*
 * Checks which driver file requests the catalog grants and how refusals look from outside. The
 * fixture creates real files and publishes a set of listed names, then get() runs answerDriverFile
 * against both and returns the recorded answer. Refusals by the catalog carry a bare status, which
 * sets them apart from the static file answer's own 404 with its text.
 */
#include "catalog/driver_download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_writer.h"
#include "support/run_task.h"

namespace {

using namespace naj;

namespace fs = std::filesystem;

// No router runs here, so the route variable is filled in by hand; the grant is decided on that
// variable.
Request driverRequest(const std::string& name) {
  Request request;
  request.method = "GET";
  request.target = "/download/driver/" + name;
  request.url.path = request.target;
  request.vars = {{"driverFilename", name}};
  return request;
}

class GetDriverFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and pattern holds the
    // real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "driver-download-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    driverDir_ = pattern + "/";
    // Unlisted names get files too, so that their 404 can only come from the catalog. Only
    // nosig.exe and its signature, and x.signed.exe itself, are listed or derivable without a
    // file.
    for (const char* name : {"tool.exe", "tool.exe.sig", "x.signed.exe.sig", "a.sig",
                             "tool.exe.SIG", "tool.exe.sig.sig", "other.exe", "sig"}) {
      std::ofstream(driverDir_ + name) << "contents of " << name;
    }
    driverMap_.publish(std::make_shared<const DriverSet>(
        DriverSet{"tool.exe", "x.signed.exe", "a.sig", "nosig.exe"}));
  }
  void TearDown() override { fs::remove_all(driverDir_); }

  RecordingWriter get(const Request& request) {
    RecordingWriter writer;
    Request copy = request;
    finished(answerDriverFile(writer, copy, driverMap_, driverDir_));
    return writer;
  }

  std::string driverDir_;
  Published<DriverSet> driverMap_;
};

TEST_F(GetDriverFile, GrantsListedNamesAndTheirSignatures) {
  // Requested name, and whether the catalog grants it (the files all exist).
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tool.exe", true},
      {"tool.exe.sig", true},
      {"x.signed.exe.sig", true},   // only the last ".sig" comes off
      {"a.sig", false},             // looks up "a"
      {"tool.exe.SIG", false},      // the extension compares byte for byte
      {"tool.exe.sig.sig", false},  // looks up "tool.exe.sig"
      {"other.exe", false},
      {"sig", false},
  };
  for (const auto& [name, granted] : cases) {
    RecordingWriter writer = get(driverRequest(name));
    if (granted) {
      EXPECT_EQ(writer.status, 200) << name;
      EXPECT_EQ(writer.body, "contents of " + name) << name;
      EXPECT_EQ(writer.sentHeaders.get("Content-Length"), std::to_string(writer.body.size()))
          << name;
    } else {
      EXPECT_EQ(writer.status, 404) << name;
      // The empty body and the absent type prove that the catalog refused and the static file
      // answer was not asked.
      EXPECT_EQ(writer.body, "") << name;
      EXPECT_FALSE(writer.sentHeaders.has("Content-Type")) << name;
    }
  }
}

// A granted request is the static file answer's: a listed name whose file is
// missing gets its 404 with a body, unlike an unlisted name.
TEST_F(GetDriverFile, ListedButMissingFileGetsTheStaticFileAnswer) {
  // The ".sig" comes off, nosig.exe is listed, and so the request is granted; only then does the
  // file turn out to be missing.
  RecordingWriter writer = get(driverRequest("nosig.exe.sig"));
  EXPECT_EQ(writer.status, 404);
  EXPECT_EQ(writer.body, "404 page not found\n");
  EXPECT_EQ(writer.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(GetDriverFile, MissingOrEmptyRouteVariableGets400Alone) {
  Request missing = driverRequest("tool.exe");
  missing.vars.clear();
  Request empty = driverRequest("tool.exe");
  empty.vars = {{"driverFilename", ""}};
  for (const Request& request : {missing, empty}) {
    RecordingWriter writer = get(request);
    EXPECT_EQ(writer.status, 400);
    EXPECT_EQ(writer.body, "");
    EXPECT_FALSE(writer.sentHeaders.has("Content-Type"));
  }
}

TEST_F(GetDriverFile, NothingIsGrantedBeforeTheFirstScan) {
  // Puts back the state before any scan, a null set, since SetUp has already published one. It
  // must refuse like a set that lacks the name.
  driverMap_.publish(nullptr);
  EXPECT_EQ(get(driverRequest("tool.exe")).status, 404);
}

}  // namespace
