/*
 * Covers reading with a size limit and replacing files in a real temporary directory, including
 * the paths that fail. Successful replacements are judged by content, mode and the number of
 * directory entries left, read failures by their errno and the wording of their text.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

// Compares only permission, set-id and sticky bits; a failed stat gives 0, which no case expects.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ReplaceFile, LeavesExactlyTheNewContentOrTheOldFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    mode_t beforeMode;
    std::string data;
    mode_t mode;
  } cases[] = {
      {"new file", std::nullopt, 0, "alpha", 0644},
      {"longer file shortened and narrowed", "a much longer old content", 0644, "pw", 0600},
      {"replaced by nothing", "old", 0600, "", 0644},
      {"bytes kept as they are", std::nullopt, 0, std::string("a\0b\nc", 5), 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "name.txt";
    if (c.before) {
      std::ofstream(path, std::ios::binary) << *c.before;
      ::chmod(path.c_str(), c.beforeMode);
    }
    ASSERT_TRUE(replaceFile(path, c.data, c.mode));
    // The fallback text matches no case, so a failed read cannot pass for the empty content of
    // "replaced by nothing".
    EXPECT_EQ(readFile(path).value_or("(unreadable)"), c.data);
    EXPECT_EQ(modeOf(path), c.mode);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  }
}

TEST(ReadFile, WholeOrCutAtTheLimit) {
  testing::TempDir dir;
  const std::string big(10000, 'x');
  // 10004 bytes, which readFile takes in chunks of at most 4096: the limit 4096 ends on a chunk
  // border, 5000 inside the second chunk, and 0 returns without reading at all.
  const auto path = dir.write("f", big + "tail");
  struct Case {
    size_t limit;
    size_t expect;
  } cases[] = {{kMaxSmallFileBytes, big.size() + 4}, {10004, 10004}, {4096, 4096}, {5000, 5000}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = readFile(path, c.limit);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (big + "tail").substr(0, c.expect));
  }
  auto empty = readFile(dir.write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ReadFile, FailuresCarryTheErrnoAndNeverBlockOnAFifo) {
  testing::TempDir dir;
  int err = 0;
  auto missing = readFile(dir.path() / "missing", kMaxSmallFileBytes, &err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(missing.error().text, "open " + (dir.path() / "missing").string() + ": no such file or directory");

  // Cleared so that the ENOENT from above cannot linger. A directory opens for reading without
  // error and fails only at the read, hence the other prefix.
  err = 0;
  auto directory = readFile(dir.path(), kMaxSmallFileBytes, &err);
  ASSERT_FALSE(directory);
  EXPECT_EQ(err, EISDIR);
  EXPECT_EQ(directory.error().text.rfind("read ", 0), 0u) << directory.error().text;

  // No writer: a blocking open would wait for one for ever.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = readFile(fifo);
  ASSERT_TRUE(r) << r.error().text;
  // With no writer on the FIFO the read reports end of file at once, so the result is empty
  // content and not an error.
  EXPECT_EQ(*r, "");
}

TEST(ReplaceFile, FailuresNameThePathAndLeaveNothingBehind) {
  testing::TempDir dir;
  // The temporary file would go in the missing directory, so its creation fails and the message
  // carries the target path.
  auto missing = replaceFile(dir.path() / "no-such-dir" / "f", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("no-such-dir/f"), std::string::npos) << missing.error().text;

  // A directory in the way: the rename fails and the directory and its content stay.
  const auto busy = dir.path() / "busy";
  std::filesystem::create_directories(busy / "inside");
  auto blocked = replaceFile(busy, "x", 0644);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text.find("rename"), std::string::npos) << blocked.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(busy / "inside"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only busy itself may remain; a leftover would be a second entry.
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

}  // namespace
}  // namespace velorand
