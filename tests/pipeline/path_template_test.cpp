#include "pipeline/path_template.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
  for (const char* bad : {"/a/{name", "/a/{}", "/{"}) {
    EXPECT_THROW(PathTemplate{bad}, std::invalid_argument) << bad;
  }
}
