/*
 * Checks the path functions against tables of inputs and expected results, including that decoding
 * undoes escaping.
 */
#include "api/url_path.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

// A trailing slash survives only when the input itself ended in one: "/a/b/.." gives "/a", while
// "/a/./b/" keeps its slash.
TEST(CleanPath, RemovesDotsAndRepeatedSlashesKeepingTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"/", "/"},           {"//a//b", "/a/b"},      {"/a/./b/", "/a/b/"},
      {"/a/../../b", "/b"}, {"/../..", "/"},     {"a/b", "/a/b"},         {"/a/b/..", "/a"},
      {"/whep/cam1/", "/whep/cam1/"}, {"/app/../etc/passwd", "/etc/passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(CleanSlashPath, KeepsRelativePathsRelative) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"a/../..", ".."}, {"a/./b/", "a/b"}, {"/../x", "/x"}, {"index.html", "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanSlashPath(c.in), c.want) << c.in;
}

TEST(PercentDecodePath, DecodesEscapesAndRefusesBrokenOnes) {
  // Both hex cases decode, and a decoded %2F can no longer be told from a separator, hence the
  // double slash.
  EXPECT_EQ(percentDecodePath("/a%20b/%2Fc%2f"), "/a b//c/");
  EXPECT_EQ(percentDecodePath("/plus+stays"), "/plus+stays");
  EXPECT_EQ(percentDecodePath(""), "");
  for (const char* bad : {"/%", "/%2", "/%zz", "/%g0", "/a%2"}) EXPECT_EQ(percentDecodePath(bad), std::nullopt) << bad;
}

TEST(EscapePath, EscapesWhatAPathCannotHoldAndReadsBack) {
  EXPECT_EQ(escapePath("/cam 1/a?b#c%"), "/cam%201/a%3Fb%23c%25");
  EXPECT_EQ(escapePath("/keep-_.~$&+,:;=@!'()*/"), "/keep-_.~$&+,:;=@!'()*/");
  // A control byte, a byte that is not valid UTF-8 and a non-ASCII letter must come back
  // unchanged.
  const std::string raw = "/\x01\xff name/\u00e9";
  EXPECT_EQ(percentDecodePath(escapePath(raw)), raw);
}

}  // namespace
}  // namespace velorand
