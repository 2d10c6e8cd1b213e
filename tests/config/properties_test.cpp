/*
 * Checks how the configuration reader turns properties text into a table of expanded values, and
 * the exact wording of its errors. The parsing tests pass a string to parseProperties, either
 * through parseError, which keeps just the message, or into a PropertyTable that is then queried
 * with lookup. The tests that depend on environment variables share a fixture that sets them
 * first, because a name missing from the table is looked up there. Two generators build chains and
 * doubling references that push expansion to its limits of depth and size. The last two tests go
 * through loadProperties with real files in a temporary directory.
 */
#include "config/properties.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/watched_child.h"

namespace {

using namespace naj;

// Parses `input` and returns the error text, empty on success.
std::string parseError(const std::string& input) {
  PropertyTable table;
  return parseProperties(input, &table).message();
}

// Used for syntax errors and for cycles. The expected text is compared whole, so a change of
// wording, escaping or line number fails the case; behaviour is printed to tell which one.
struct ErrorCase {
  const char* behaviour;
  std::string input;
  std::string expected;
};

// Lines are counted by line feeds up to the start of the statement. In the continued case the bad
// escape stands on the fourth physical line, yet the error says 2, where k began. An empty key has
// no name to report, so its value is quoted instead, cut to ten characters.
TEST(Properties, SyntaxErrorsNameTheLineWhereTheKeyOrValueBegan) {
  // Tells a cut by characters from a cut by bytes: e5 alone fills 10 bytes and must stay whole,
  // while e5 twice plus x is 11 characters in 21 bytes and loses only the x.
  const std::string e5 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 5 characters, 10 bytes
  const ErrorCase cases[] = {
      {"backslash last in a value", "a=1\nk=\\", "properties: Line 2: premature EOF"},
      {"backslash last in a key", "a=1\n\nk\\", "properties: Line 3: premature EOF"},
      {"three hex digits then a line end", "a=1\nk=\\u004\nb=2",
       "properties: Line 2: invalid unicode literal"},
      {"input ends inside \\u", "k=\\u00", "properties: Line 1: invalid unicode literal"},
      {"non-hex digit in a key", "k\\u00g1=v", "properties: Line 1: invalid unicode literal"},
      {"continued value counts from its first line", "a=1\nk=x\\\n y\\\n \\uZZZZ",
       "properties: Line 2: invalid unicode literal"},
      {"CR is not counted", "a=1\rb=2\r\nk=\\u1", "properties: Line 2: invalid unicode literal"},
      {"empty key with its value", "=value", "properties: Line 1: \"value\""},
      {"empty key after a colon and blanks", "a=1\n\n: 0123456789",
       "properties: Line 3: \"0123456789\""},
      {"empty key with the empty value", "=", "properties: Line 1: \"\""},
      {"empty key, value cut after 10 characters", "=0123456789AB",
       "properties: Line 1: \"0123456789\"..."},
      {"empty key, 10 bytes are not cut", "=" + e5, "properties: Line 1: \"" + e5 + "\""},
      {"empty key, cut counts characters not bytes", "=" + e5 + e5 + "x",
       "properties: Line 1: \"" + e5 + e5 + "\"..."},
      {"empty key, quotes and unprintables escaped", "=a\"b\\\\c\\td\\u0001\\u0085",
       "properties: Line 1: \"a\\\"b\\\\c\\td\\x01\\u0085\""},
      {"empty key with a continued value", "a=1\n=\\\n  x", "properties: Line 2: \"x\""},
      {"empty key, the value escaped by the log's rule", "=\\u0007\\u007f\\u2028",
       "properties: Line 1: \"\\a\\u007f\\u2028\""},
      {"malformed reference in a key nobody reads", "OTHER=${x\nPTBASE=db", "malformed expression"},
      {"malformed after a good reference", "a=${b}${c\nb=1", "malformed expression"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(parseError(c.input), c.expected) << c.behaviour;
  }
}

// Both bad inputs start with a valid k=new and fail later, one on an empty key and one on an
// unclosed reference. A parser that filled the caller's table as it went would leave "new" behind.
TEST(Properties, FailedParseLeavesTheTableUntouched) {
  PropertyTable table;
  ASSERT_FALSE(parseProperties("k=old", &table));
  EXPECT_TRUE(parseProperties("k=new\n=bad", &table));
  EXPECT_TRUE(parseProperties("k=new\nj=${", &table));
  ASSERT_NE(table.lookup("k"), nullptr);
  EXPECT_EQ(*table.lookup("k"), "old");
}

// The environment belongs to the whole process, so SetUp overwrites these variables before each
// test and removes the one that must be absent. NAJ_TEST_BACK and NAJ_TEST_LOOP hold references
// themselves: they lead back to the keys b and k of the input, and the second closes a cycle.
class PropertyReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NAJ_TEST_PLAIN", "from-env", 1);
    ::setenv("NAJ_TEST_BACK", "<${b}>", 1);
    ::setenv("NAJ_TEST_SHADOWED", "env", 1);
    ::setenv("NAJ_TEST_LOOP", "${k}", 1);
    ::unsetenv("NAJ_TEST_UNSET");
  }
};

// Lists just the keys worth checking; other keys of the input may be left out.
struct ExpansionCase {
  const char* behaviour;
  std::string input;
  std::vector<std::pair<std::string, std::string>> expected;
};

// The result of a replacement is read again together with the text around it. With a=$${b} and
// b={c}, replacing ${b} leaves ${c}, which then gives z. With b=x$ the trailing $ joins the {c}
// that follows. A backslash before $ is gone once the file is read, so it does not stop the
// expansion.
TEST_F(PropertyReferences, LookupGivesExpandedValues) {
  const ExpansionCase cases[] = {
      {"reference to a plain value", "a=x\nb=<${a}>", {{"b", "<x>"}, {"a", "x"}}},
      {"nested references, in any order", "a=${b}\nb=${c}!\nc=z", {{"a", "z!"}}},
      {"repeats side by side are no cycle", "a=${b}${b}-${b}\nb=x", {{"a", "xx-x"}}},
      {"a replacement can form a new reference", "a=$${b}\nb={c}\nc=z", {{"a", "z"}}},
      {"a replacement's last $ with the rest", "a=${b}{c}\nb=x$\nc=z", {{"a", "xz"}}},
      {"a name across a replacement and the rest", "a=$${b}c}\nb={x\nxc=q", {{"a", "q"}}},
      {"a name reused at several depths", "a=${b}${c}\nb=${c}\nc=${d}\nd=1", {{"a", "11"}}},
      {"a lone $ and stray braces stay", "a=$x $ {y} }{", {{"a", "$x $ {y} }{"}}},
      {"an escaped $ is a plain $", "a=\\${b}\nb=x", {{"a", "x"}}},
      {"the name may hold blanks", "a\\ b=x\nc=${a b}", {{"c", "x"}}},
      {"missing name reads the environment", "a=${NAJ_TEST_PLAIN}", {{"a", "from-env"}}},
      {"missing everywhere is empty", "a=[${NAJ_TEST_UNSET}][${}]", {{"a", "[][]"}}},
      {"an environment value refers back into the table",
       "a=${NAJ_TEST_BACK}\nb=x",
       {{"a", "<x>"}}},
      {"the table shadows the environment",
       "NAJ_TEST_SHADOWED=file\na=${NAJ_TEST_SHADOWED}",
       {{"a", "file"}}},
  };
  for (const ExpansionCase& c : cases) {
    // A fresh table for each case, so that a key left from an earlier input cannot satisfy a
    // lookup.
    PropertyTable table;
    Error error = parseProperties(c.input, &table);
    ASSERT_FALSE(error) << c.behaviour << ": " << error.message();
    for (const auto& [key, value] : c.expected) {
      const std::string* found = table.lookup(key);
      ASSERT_NE(found, nullptr) << c.behaviour << ": " << key;
      EXPECT_EQ(*found, value) << c.behaviour << ": " << key;
    }
  }
}

// A key with an empty value is present: lookup gives a pointer to an empty string, not null. Names
// are case-sensitive, and a variable used by a reference does not become a key.
TEST_F(PropertyReferences, EnvironmentDoesNotMakeAKeyPresent) {
  PropertyTable table;
  ASSERT_FALSE(parseProperties("a=${NAJ_TEST_PLAIN}\nPTBASE=", &table));
  EXPECT_EQ(table.lookup("NAJ_TEST_PLAIN"), nullptr);
  EXPECT_EQ(table.lookup("ptbase"), nullptr);
  ASSERT_NE(table.lookup("PTBASE"), nullptr);
  EXPECT_EQ(*table.lookup("PTBASE"), "");
}

// The chain starts at the first key in the file that runs into the cycle, and keys outside it,
// such as x=1, are not listed. Values appear as stored, before expansion. The mask for DBPASS has
// 8 stars for a value of 15 characters, so it does not give away the length.
TEST_F(PropertyReferences, CyclesListTheChainWithStoredValues) {
  const ErrorCase cases[] = {
      {"a key refers to itself", "k=a${k}b", "circular reference in:\nk=a${k}b\n"},
      {"two keys, the first in the file checked first", "x=1\na=x${b}\nb=${a}y",
       "circular reference in:\na=x${b}\nb=${a}y\n"},
      {"through the environment, which shows as empty", "k=${NAJ_TEST_LOOP}",
       "circular reference in:\nk=${NAJ_TEST_LOOP}\nNAJ_TEST_LOOP=\n"},
      {"the stored value of DBPASS is masked", "DBPASS=${DBUSER}secret\nDBUSER=${DBPASS}",
       "circular reference in:\nDBPASS=********\nDBUSER=${DBPASS}\n"},
      // The message goes to the log: its lines are its own, whatever a value holds.
      {"names and values are escaped for the log",
       "x\\r\\u2028=a\\n2024/01/01 00:00:00 Listerning${k}\\u0007\\\\\nk=${x\\r\\u2028}",
       "circular reference in:\nx\\r\\u2028=a\\n2024/01/01 00:00:00 Listerning${k}\\a\\\\\n"
       "k=${x\\r\\u2028}\n"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(parseError(c.input), c.expected) << c.behaviour;
  }
}

// A file whose key k0 refers to k1, k1 to k2 and so on; the last key holds
// a plain text.
std::string chainOfKeys(int count) {
  // A count of 3 gives k0=${k1}, k1=${k2} and k2=end, so there is one reference fewer than there
  // are keys. The count must be at least 1.
  std::string file;
  for (int i = 0; i + 1 < count; ++i) {
    file += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  }
  file += "k" + std::to_string(count - 1) + "=end\n";
  return file;
}

// 64 keys make 63 references from k0 to the plain text, which is the deepest that loads; one more
// key makes 64 and fails.
TEST(Properties, ReferencesNestSixtyThreeDeep) {
  PropertyTable table;
  Error error = parseProperties(chainOfKeys(64), &table);
  ASSERT_FALSE(error) << error.message();
  ASSERT_NE(table.lookup("k0"), nullptr);
  EXPECT_EQ(*table.lookup("k0"), "end");

  EXPECT_EQ(parseError(chainOfKeys(65)), "expansion too deep");
}

// Whichever key reaches a name first, a reference to it gives the same result
// at every depth: the depth limit holds where the name is reached deeper.
TEST(Properties, DepthLimitHoldsForNamesReachedAgain) {
  // k0 refers 63 deep; d0 reaches k1 one level deeper than k0 does.
  const std::string deeper = "d0=${d1}\nd1=${k1}\n";
  // From k1 to the end is 62 references, and d0 adds two, which makes 64. Here k1 has already been
  // reached through k0, within the limit, so reusing its value without its depth would wrongly let
  // d0 pass. The next line has the order reversed.
  EXPECT_EQ(parseError(chainOfKeys(64) + deeper), "expansion too deep");
  EXPECT_EQ(parseError(deeper + chainOfKeys(64)), "expansion too deep");
  PropertyTable table;
  // One level less: d1 adds one reference to the 62 below k1, which is exactly 63.
  ASSERT_FALSE(parseProperties("d1=${k1}\n" + chainOfKeys(64), &table));
  EXPECT_EQ(*table.lookup("d1"), "end");
}

// Keys k1 to k<levels>, each referring twice to the next; the last holds
// `leaf`. Expanding every reference anew costs 2^levels expansions.
std::string doublingKeys(int levels, const std::string& leaf) {
  // With 3 levels and the leaf x this gives k1=${k2}${k2}, k2=${k3}${k3} and k3=x, so k1 expands
  // to 4 copies, or 2^(levels-1) in general.
  std::string file;
  for (int i = 1; i < levels; ++i) {
    std::string next = "${k" + std::to_string(i + 1) + "}";
    file += "k" + std::to_string(i) + "=" + next + next + "\n";
  }
  return file + "k" + std::to_string(levels) + "=" + leaf + "\n";
}

TEST(Properties, SharedReferencesAreExpandedOnce) {
  PropertyTable table;
  // The empty leaf keeps the output at zero bytes, so the size bound cannot end this early;
  // without sharing, the 2^63 paths to the leaf would never finish. 64 levels are also the most
  // that the depth limit allows.
  ASSERT_FALSE(parseProperties(doublingKeys(64, ""), &table));
  EXPECT_EQ(*table.lookup("k1"), "");
  ASSERT_FALSE(parseProperties(doublingKeys(16, "x"), &table));
  EXPECT_EQ(*table.lookup("k1"), std::string(1 << 15, 'x'));
  // k10 lies 6 levels above k16, hence 2^6 copies. It shows that keys reached through others hold
  // their full value too.
  EXPECT_EQ(*table.lookup("k10"), std::string(1 << 6, 'x'));
}

// The output is bounded by the stored text plus 1 MiB, whatever the
// references multiply.
TEST(Properties, ExpansionBeyondTheBoundFailsTheLoad) {
  // The full value would be 2^63 characters, so the bound has to stop the expansion while it
  // grows, not measure it afterwards.
  EXPECT_EQ(parseError(doublingKeys(64, "x")), "expansion too large");
  const std::string big(1 << 19, 'b');
  // The stored text is a little over 512 KiB, so the bound is about 1.5 MiB, while a and b
  // together would need 2 MiB.
  EXPECT_EQ(parseError("a=" + big + "\nb=${a}${a}${a}"), "expansion too large");
  PropertyTable table;
  // Here a and b expand to 768 KiB in total, under a bound of about 1.25 MiB.
  const std::string smaller(1 << 18, 's');
  ASSERT_FALSE(parseProperties("a=" + smaller + "\nb=${a}${a}", &table));
  EXPECT_EQ(*table.lookup("b"), smaller + smaller);
}

TEST(Properties, LoadReadsTheFileOrNamesThePathInItsError) {
  TempDir dir;
  std::string path = dir.path() + "/najdb.conf";
  // The blanks around = and the CR of each line end must not reach the values: a CR kept in PTBASE
  // would show up inside DBPASS.
  writeFile(path, "PTBASE = naj\r\nDBPASS=${PTBASE}-pw\r\n");
  std::shared_ptr<const PropertyTable> table;
  Error error = loadProperties(path, &table);
  ASSERT_FALSE(error) << error.message();
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->lookup("DBPASS"), nullptr);
  EXPECT_EQ(*table->lookup("DBPASS"), "naj-pw");

  // Stays null through all three failures below: a path that cannot be opened, one that opens but
  // cannot be read, and a file with a syntax error.
  std::shared_ptr<const PropertyTable> untouched;
  EXPECT_EQ(loadProperties(dir.path() + "/missing", &untouched).message(),
            "open " + dir.path() + "/missing: no such file or directory");
  EXPECT_EQ(loadProperties(dir.path(), &untouched).message(),
            "read " + dir.path() + ": is a directory");
  writeFile(path, "k=\\");
  EXPECT_EQ(loadProperties(path, &untouched).message(), "properties: Line 1: premature EOF");
  EXPECT_EQ(untouched, nullptr);
}

// Only a regular file is read: a FIFO without a writer would block the load
// (and with it a start, a reload or the checker) for ever, a device such as
// /dev/zero would never end. Each load runs under a watchdog, so that a test
// of a load that blocks or swells fails rather than hangs.
TEST(Properties, LoadReadsOnlyARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.path("zero").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.path("null").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.path("sub").c_str(), dir.path("sub-link").c_str()), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.path("socket");
  // sun_path is a fixed array. The strict comparison leaves room for the closing zero, which copy
  // does not write but the zeroed address already holds.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // Binding is what creates the socket's entry in the directory; it needs no listen, since nobody
  // connects.
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string regular = dir.write("regular", "PTBASE=naj\n");
  ASSERT_EQ(::symlink(regular.c_str(), dir.path("regular-link").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string outcome;  // the error text, or "loaded"
  };
  // Links are followed, so the type of the target decides the outcome. A directory has its own
  // wording, and a line end in a path is escaped in the message.
  const Case cases[] = {
      {"a FIFO without a writer", dir.path("fifo"),
       "read " + dir.path("fifo") + ": not a regular file"},
      {"a link to /dev/zero", dir.path("zero"),
       "read " + dir.path("zero") + ": not a regular file"},
      {"a link to /dev/null", dir.path("null"),
       "read " + dir.path("null") + ": not a regular file"},
      {"a socket, which cannot even be opened", socketPath,
       "read " + socketPath + ": not a regular file"},
      {"a directory", dir.path("sub"), "read " + dir.path("sub") + ": is a directory"},
      {"a link to a directory", dir.path("sub-link"),
       "read " + dir.path("sub-link") + ": is a directory"},
      {"a link to a regular file", dir.path("regular-link"), "loaded"},
      {"a missing file whose name holds a line end", dir.path("a\nb"),
       "open " + dir.path("a\\nb") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // The load's outcome comes back as plain text, so an error and a success are compared the same
    // way.
    WatchedRun run = runWatched(
        [&c] {
          std::shared_ptr<const PropertyTable> table;
          Error error = loadProperties(c.path, &table);
          return error ? error.message() : std::string("loaded");
        },
        std::chrono::seconds(10), size_t{512} << 20);
    // A load that was stopped has no outcome to compare, so its fault is reported and the
    // remaining cases still run.
    if (!run.finished) {
      ADD_FAILURE() << c.name << ": " << run.fault;
      continue;
    }
    EXPECT_EQ(run.text, c.outcome) << c.name;
  }
  ::close(listening);
}

}  // namespace
