#include "api/static_files.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/recording_writer_test_util.h"
#include "testing/test_support.h"

namespace velorand {

void PrintTo(const ByteRange& r, std::ostream* os) { *os << r.start << "+" << r.length; }

namespace {

namespace fs = std::filesystem;

// "a-b,c-d,..." asking n one-byte ranges, every other byte from the start.
std::string oneByteRanges(int n) {
  std::string out = "bytes=";
  for (int i = 0; i < n; ++i) out += fmt::format("{}{}-{}", i ? "," : "", 2 * i, 2 * i);
  return out;
}

std::vector<ByteRange> everyOtherByte(int n) {
  std::vector<ByteRange> out;
  for (int i = 0; i < n; ++i) out.push_back({2 * i, 1});
  return out;
}

// "0-0,0-0,...": n times the first byte.
std::string sameRange(int n) {
  std::string out = "bytes=0-0";
  for (int i = 1; i < n; ++i) out += ",0-0";
  return out;
}

TEST(ByteRanges, ParsedCappedAndMerged) {
  const std::string kInvalid = "invalid range", kNoOverlap = "invalid range: failed to overlap";
  struct Case {
    std::string header;
    int64_t size;
    std::vector<ByteRange> want;
    std::string error;  // when not empty, the error expected instead
  } cases[] = {
      {"", 10, {}, ""},
      {"bytes=2-4", 10, {{2, 3}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-30", 10, {{0, 10}}, ""},
      {"bytes=5-", 10, {{5, 5}}, ""},
      {"bytes=5-100", 10, {{5, 5}}, ""},
      {"bytes= 2 - 4 , , 6-7", 10, {{2, 3}, {6, 2}}, ""},
      {"bytes=0-1,5-6", 10, {{0, 2}, {5, 2}}, ""},
      // Kept in the order asked when nothing merges.
      {"bytes=5-6,0-1", 10, {{5, 2}, {0, 2}}, ""},
      // Overlapping, touching and contained ranges merge; a gap keeps them apart.
      {"bytes=0-4,2-6", 10, {{0, 7}}, ""},
      {"bytes=0-1,2-3", 10, {{0, 4}}, ""},
      {"bytes=0-1,3-4", 10, {{0, 2}, {3, 2}}, ""},
      {"bytes=0-9,3-4", 10, {{0, 10}}, ""},
      {"bytes=0-0,0-0,0-0", 10, {{0, 1}}, ""},
      {"bytes=0-,-3", 10, {{0, 10}}, ""},
      {"bytes=6-8,0-1,1-6", 10, {{0, 9}}, ""},
      // A merged range stands where the first of its parts was asked.
      {"bytes=5-6,1-2,0-1", 10, {{5, 2}, {0, 3}}, ""},
      {"bytes=8-9,0-1,7-7", 10, {{7, 3}, {0, 2}}, ""},
      // Up to the cap the ranges are served; past it, the whole file.
      {oneByteRanges(16), 40, everyOtherByte(16), ""},
      {oneByteRanges(17), 40, {}, ""},
      {oneByteRanges(4300), 17000, {}, ""},
      {sameRange(16), 10, {{0, 1}}, ""},
      {sameRange(17), 10, {}, ""},  // counted as listed, before merging
      // Ranges outside the file.
      {"bytes=50-", 10, {}, kNoOverlap},
      {"bytes=10-10", 10, {}, kNoOverlap},
      {"bytes=-0", 10, {}, kNoOverlap},
      {"bytes=-0,2-3", 10, {{2, 2}}, ""},
      {"bytes=50-,2-3", 10, {{2, 2}}, ""},
      {"bytes=0-", 0, {}, kNoOverlap},
      {"bytes=-5", 0, {}, kNoOverlap},
      // Malformed.
      {"bytes=x", 10, {}, kInvalid},
      {"bytes=3-1", 10, {}, kInvalid},
      {"bytes=1", 10, {}, kInvalid},
      {"bytes=-", 10, {}, kInvalid},
      {"bytes=--1", 10, {}, kInvalid},
      {"bytes=-1-2", 10, {}, kInvalid},
      {"bytes=0-1,x", 10, {}, kInvalid},
      {"items=0-1", 10, {}, kInvalid},
      {"bytes=99999999999999999999-", 10, {}, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.size() > 80 ? c.header.substr(0, 80) + "..." : c.header);
    auto got = parseByteRanges(c.header, c.size);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << "ranges where an error was expected";
      EXPECT_EQ(got.error().text, c.error);
      // The file server adds "Content-Range: bytes */size" on this code alone.
      const ErrorCode want = c.error == kNoOverlap ? ErrorCode::RangeNotSatisfiable : ErrorCode::None;
      EXPECT_EQ(got.error().code, want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

class StaticFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path ui_ = dir_.path() / "ui";

  void SetUp() override {
    dir_.write("ui/docs/readme.txt", "0123456789");
    dir_.write("ui/js/app.js", "console.log(1)");
    dir_.write("outside/secret.txt", "leak");
    dir_.write("outside/index.html", "leak");
  }

  RecordingWriter get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                      const fs::path& root = {}) {
    RecordingWriter w;
    IncomingRequest r = makeRequest(http::verb::get, path);
    for (auto& [k, v] : headers) r.msg.set(k, v);
    serveStaticFile(w, r, root.empty() ? ui_ : root, path);
    return w;
  }
};

TEST_F(StaticFilesTest, RangeAnswersAreNeverLargerThanTheFile) {
  auto overlapping = get("/docs/readme.txt", {{"Range", "bytes=0-4,2-6"}});
  EXPECT_EQ(overlapping.status(), 206);
  EXPECT_EQ(overlapping.headerValue("Content-Range"), "bytes 0-6/10");
  EXPECT_EQ(overlapping.body(), "0123456") << "merged ranges are one part, not a multipart answer";

  auto twice = get("/docs/readme.txt", {{"Range", "bytes=0-,0-"}});
  EXPECT_EQ(twice.status(), 206);
  EXPECT_EQ(twice.body(), "0123456789");

  // What a 17 KB header of one-byte ranges asks: the whole file once, not 4,300 parts.
  const std::string big(17000, 'b');
  dir_.write("ui/big.bin", big);
  auto many = get("/big.bin", {{"Range", oneByteRanges(4300)}});
  EXPECT_EQ(many.status(), 200);
  EXPECT_EQ(many.headerValue("Content-Range"), "");
  EXPECT_EQ(many.body().size(), big.size());
  EXPECT_TRUE(many.body() == big);

  auto sixteen = get("/big.bin", {{"Range", oneByteRanges(16)}});
  EXPECT_EQ(sixteen.status(), 206);
  EXPECT_NE(sixteen.headerValue("Content-Type").find("multipart/byteranges"), std::string::npos);
  EXPECT_NE(sixteen.body().find("Content-Range: bytes 30-30/17000\r\n"), std::string::npos);

  auto nothing = get("/docs/readme.txt", {{"Range", "bytes=-0"}});
  EXPECT_EQ(nothing.status(), 416);
  EXPECT_EQ(nothing.headerValue("Content-Range"), "bytes */10");
  // A malformed header is refused the same way but says nothing about the file's size.
  auto malformed = get("/docs/readme.txt", {{"Range", "bytes=x"}});
  EXPECT_EQ(malformed.status(), 416);
  EXPECT_EQ(malformed.headerValue("Content-Range"), "");
}

TEST_F(StaticFilesTest, SymbolicLinksOutOfTheRootAreRefused) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_symlink(outside / "secret.txt", ui_ / "passwd");           // absolute, out
  fs::create_symlink("../outside/secret.txt", ui_ / "docs" / "rel.txt");  // relative, out
  fs::create_symlink(outside, ui_ / "ext");                               // a directory, out
  fs::create_symlink(outside / "index.html", ui_ / "docs" / "index.html");
  fs::create_symlink("js/app.js", ui_ / "inner.js");                      // stays inside
  fs::create_symlink(ui_ / "js", ui_ / "scripts");                        // a directory, inside
  fs::create_symlink("nowhere", ui_ / "dangling.txt");

  struct Case {
    const char* path;
    int status;
    const char* body;  // the body, or nullptr when only the status matters
  } cases[] = {
      {"/passwd", 404, nullptr},
      {"/docs/rel.txt", 404, nullptr},
      {"/ext/secret.txt", 404, nullptr},
      {"/ext/", 404, nullptr},
      {"/ext", 404, nullptr},
      {"/dangling.txt", 404, nullptr},
      {"/inner.js", 200, "console.log(1)"},
      {"/scripts/app.js", 200, "console.log(1)"},
      {"/docs/readme.txt", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.body().find("leak"), std::string::npos) << c.path;
    if (c.body) {
      EXPECT_EQ(w.body(), c.body) << c.path;
    }
  }

  // A directory whose index leads out is listed instead; lists name only what can be served.
  auto docs = get("/docs/");
  EXPECT_EQ(docs.status(), 200);
  EXPECT_EQ(docs.body().find("leak"), std::string::npos) << docs.body();
  EXPECT_NE(docs.body().find(">readme.txt<"), std::string::npos) << docs.body();
  EXPECT_EQ(docs.body().find(">index.html<"), std::string::npos) << docs.body();
  EXPECT_EQ(docs.body().find(">rel.txt<"), std::string::npos) << docs.body();
  auto top = get("/");
  EXPECT_EQ(top.status(), 200);
  for (const char* listed : {">inner.js<", ">scripts/<", ">js/<", ">docs/<"})
    EXPECT_NE(top.body().find(listed), std::string::npos) << listed << " in " << top.body();
  for (const char* hidden : {">passwd<", ">ext/<", ">ext<", ">dangling.txt<"})
    EXPECT_EQ(top.body().find(hidden), std::string::npos) << hidden << " in " << top.body();

  // The root itself may be reached through a link (an installed UI linked to its real place).
  const fs::path linkedRoot = dir_.path() / "ui-link";
  fs::create_symlink(ui_, linkedRoot);
  EXPECT_EQ(get("/docs/readme.txt", {}, linkedRoot).body(), "0123456789");
  EXPECT_EQ(get("/inner.js", {}, linkedRoot).body(), "console.log(1)");
  EXPECT_EQ(get("/passwd", {}, linkedRoot).status(), 404);
}

}  // namespace
}  // namespace velorand
