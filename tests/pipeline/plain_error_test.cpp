#include "pipeline/plain_error.h"

#include <gtest/gtest.h>

#include "support/recording_writer.h"

namespace {
using namespace naj;
}  // namespace

TEST(PlainError, ReplacesTheTypeHeadersKeepsOthersAndEndsTheMessageWithALineFeed) {
  RecordingWriter writer;
  writer.header().set("Content-Type", "text/html");
  writer.header().add("X-Content-Type-Options", "other");
  writer.header().set("Last-Modified", "Tue, 05 Mar 2024 13:07:09 GMT");

  plainError(writer, "404 page not found", 404);

  EXPECT_EQ(writer.status, 404);
  EXPECT_EQ(writer.body, "404 page not found\n");
  const Headers& sent = writer.sentHeaders;
  // The whole list of values is compared, so a leftover earlier value would fail here too.
  EXPECT_EQ(sent.values("Content-Type"),
            std::vector<std::string_view>{"text/plain; charset=utf-8"});
  EXPECT_EQ(sent.values("X-Content-Type-Options"), std::vector<std::string_view>{"nosniff"});
  EXPECT_EQ(sent.get("Last-Modified"), "Tue, 05 Mar 2024 13:07:09 GMT");
}

TEST(PlainError, WritesAnEmptyMessageAsALoneLineFeed) {
  RecordingWriter writer;
  plainError(writer, "", 500);
  EXPECT_EQ(writer.status, 500);
  EXPECT_EQ(writer.body, "\n");
}
