#include "pipeline/path_template.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/allocation_counter.h"

namespace {
using namespace naj;
}  // namespace

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(PathTemplate, MatchesTheWholePathWithAnOptionalTrailingSlash) {
  struct Case {
    const char* pathTemplate;
    const char* path;
    bool matched;
    bool slashDiffers;
    Vars vars;
  };
  const Case cases[] = {
      {"/download/mgrcert", "/download/mgrcert", true, false, {}},
      {"/download/mgrcert", "/download/mgrcert/", true, true, {}},
      {"/download/mgrcert", "/download/mgrcert//", false, false, {}},
      {"/download/mgrcert", "/download/mgrcertx", false, false, {}},
      {"/download/mgrcert", "/x/download/mgrcert", false, false, {}},
      {"/download/mgrcert", "/Download/mgrcert", false, false, {}},
      {"/download/mgrcert", "/download", false, false, {}},
      {"/download/driver/{driverFilename}",
       "/download/driver/tool.exe.sig",
       true,
       false,
       {{"driverFilename", "tool.exe.sig"}}},
      {"/download/driver/{driverFilename}",
       "/download/driver/a b.bin/",
       true,
       true,
       {{"driverFilename", "a b.bin"}}},
      {"/download/driver/{driverFilename}", "/download/driver/", false, false, {}},
      {"/download/driver/{driverFilename}", "/download/driver", false, false, {}},
      {"/download/driver/{driverFilename}", "/download/driver/a/b", false, false, {}},
      {"/download/driver/{driverFilename}", "/download/driver//", false, false, {}},
      // A literal after a variable: the segment is as long as the rest allows.
      {"/f/{name}.sig", "/f/a.b.sig", true, false, {{"name", "a.b"}}},
      {"/f/{name}.sig", "/f/.sig", false, false, {}},
      {"/f/{name}.sig", "/f/a.sig.sig", true, false, {{"name", "a.sig"}}},
      {"/f/{name}.sig", "/f/a.si", false, false, {}},
      {"/f/{name}.sig", "/f/a/b.sig", false, false, {}},
      // A literal that goes on past the variable's segment.
      {"/{name}.x/y", "/a.x.x/y", true, false, {{"name", "a.x"}}},
      {"/{name}.x/y", "/a.x/z", false, false, {}},
      {"/{name}.x/y", "/a/.x/y", false, false, {}},
      {"/p{name}/q", "/pa/q", true, false, {{"name", "a"}}},
      {"/p{name}/q", "/p/q", false, false, {}},
      {"/{a}/{b}", "/x/y/", true, true, {{"a", "x"}, {"b", "y"}}},
      // A template with its own trailing slash matches the path without one
      // as differing.
      {"/dir/", "/dir/", true, false, {}},
      {"/dir/", "/dir", true, true, {}},
      {"/", "/", true, false, {}},
  };
  for (const Case& c : cases) {
    PathTemplate::Match match = PathTemplate(c.pathTemplate).match(c.path);
    SCOPED_TRACE(std::string(c.pathTemplate) + " against " + c.path);
    EXPECT_EQ(match.matched, c.matched);
    EXPECT_EQ(match.slashDiffers, c.slashDiffers);
    EXPECT_EQ(match.vars, c.vars);
  }
}

TEST(PathTemplate, RejectsMalformedTemplates) {
  // Two variables in one segment could split it in more than one way.
  for (const char* bad : {"/a/{name", "/a/{}", "/{", "/{a}{b}", "/{a}.{b}", "/{a}-{b}/c"}) {
    EXPECT_THROW(PathTemplate{bad}, std::invalid_argument) << bad;
  }
}

TEST(PathTemplate, CopiesNothingButTheValueOfAMatch) {
  // Each candidate length of the segment used to be tried with a copy of its
  // own: a time and an amount of copying that grow with the square of the
  // segment's length.
  const std::string segment(64 * 1024, 'a');
  struct Case {
    const char* pathTemplate;
    std::string path;
    bool matched;
  };
  const Case cases[] = {
      {"/download/driver/{driverFilename}", "/download/driver/" + segment + "/x", false},
      {"/download/driver/{driverFilename}", "/download/driver/" + segment, true},
      {"/download/driver/{driverFilename}", "/download/driver/" + segment + "/", true},
      {"/f/{name}.sig", "/f/" + segment + ".sig", true},
      {"/f/{name}.sig", "/f/" + segment + ".sih", false},
      {"/f/{name}.sig", "/f/" + segment + "/.sig", false},
  };
  for (const Case& c : cases) {
    const PathTemplate pathTemplate(c.pathTemplate);
    SCOPED_TRACE(std::string(c.pathTemplate) + " against " + c.path.substr(0, 24) + "...");
    AllocationCounter counter;
    PathTemplate::Match match = pathTemplate.match(c.path);
    const size_t allocated = counter.allocatedBytes();
    ASSERT_EQ(match.matched, c.matched);
    if (!c.matched) {
      EXPECT_EQ(allocated, 0u);
      continue;
    }
    ASSERT_EQ(match.vars.size(), 1u);
    EXPECT_EQ(match.vars[0].second, segment);
    // The value, its name and the list that holds them.
    EXPECT_LE(allocated, segment.size() + 256);
  }
}
