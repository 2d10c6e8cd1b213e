/*
 * Takes one Headers object through add, set and remove and compares the whole field list after
 * each group of changes. The steps build on one another, so a call inserted or moved changes what
 * the later expectations see. Names match in any case, yet each field keeps the spelling it was
 * added with.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace naj;

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Copies names and values into strings of its own, so the result does not depend on later changes
// to the headers.
FieldList fieldsOf(const Headers& headers) {
  const Headers::FieldList fields = headers.fields();
  return FieldList(fields.begin(), fields.end());
}

TEST(Headers, KeepsFieldsInOrderThroughChanges) {
  Headers headers;
  headers.add("Host", "x");
  headers.add("Accept", "a");
  headers.add("accept", "");
  headers.add("Via", "one two");
  headers.add("ACCEPT", "c");
  EXPECT_EQ(
      fieldsOf(headers),
      (FieldList{
          {"Host", "x"}, {"Accept", "a"}, {"accept", ""}, {"Via", "one two"}, {"ACCEPT", "c"}}));
  EXPECT_EQ(headers.get("aCCept"), "a");
  EXPECT_EQ(headers.values("Accept"), (std::vector<std::string_view>{"a", "", "c"}));
  EXPECT_FALSE(headers.find("Acc").has_value());
  EXPECT_EQ(headers.get("Missing"), "");

  // Removing fields from the middle and the end keeps the others whole.
  headers.remove("accept");
  EXPECT_EQ(fieldsOf(headers), (FieldList{{"Host", "x"}, {"Via", "one two"}}));
  headers.set("Host", "y");
  headers.add("Empty", "");
  // Via moves behind Empty, which was added after it: setting this field does not keep its old
  // place.
  headers.set("Via", "three");
  EXPECT_EQ(fieldsOf(headers), (FieldList{{"Host", "y"}, {"Empty", ""}, {"Via", "three"}}));
  EXPECT_TRUE(headers.has("empty"));
  headers.remove("Via");
  headers.remove("Empty");
  headers.remove("Absent");
  EXPECT_EQ(fieldsOf(headers), (FieldList{{"Host", "y"}}));
  headers.remove("Host");
  EXPECT_TRUE(headers.fields().empty());
  headers.add("Late", "z");
  EXPECT_EQ(fieldsOf(headers), (FieldList{{"Late", "z"}}));
}

}  // namespace
