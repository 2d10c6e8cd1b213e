#include "pipeline/clean_path.h"

#include <gtest/gtest.h>

namespace {
using namespace naj;
}  // namespace

TEST(CleanPath, GivesTheCanonicalFormOfADecodedPath) {
  struct Case {
    const char* path;
    const char* canonical;
  };
  const Case cases[] = {
      // Already canonical: unchanged.
      {"/", "/"},
      {"/download/mgrcert", "/download/mgrcert"},
      {"/download/mgrcert/", "/download/mgrcert/"},
      {"/a b/..c/.d", "/a b/..c/.d"},
      // Missing or empty leading part.
      {"", "/"},
      {"download/mgrcert", "/download/mgrcert"},
      // Runs of slashes.
      {"//", "/"},
      {"/download//mgrcert", "/download/mgrcert"},
      {"/download//mgrcert//", "/download/mgrcert/"},
      // "." segments.
      {"/./download/./mgrcert", "/download/mgrcert"},
      {"/download/mgrcert/.", "/download/mgrcert"},
      {"/download/.", "/download"},
      {"/.", "/"},
      // ".." removes itself and the segment before it.
      {"/download/driver/../mgrcert", "/download/mgrcert"},
      {"/a/b/../../c", "/c"},
      {"/a/b/..", "/a"},
      {"/a/../", "/"},
      // ".." at the root is dropped alone.
      {"/..", "/"},
      {"/../download/mgrcert", "/download/mgrcert"},
      {"/../../a/", "/a/"},
      {"..", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.canonical) << "path \"" << c.path << "\"";
  }
}
