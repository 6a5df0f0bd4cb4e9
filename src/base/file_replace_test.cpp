/*
 * Runs replaceFile in fresh temporary directories and inspects what is left: content, permissions
 * and the number of directory entries, which reveals a forgotten temporary file.
 */
#include "base/file_replace.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace velorand {
namespace {

// A file that cannot be opened reads as an empty string, so the case with empty data relies on the
// mode and entry checks to notice a missing file.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Masks away the file type and keeps the permission, set-id and sticky bits; 0 stands for a failed
// stat and matches none of the modes expected below.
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
      // The umask can narrow what ofstream creates, so chmod then sets the exact starting mode.
      std::ofstream(path, std::ios::binary) << *c.before;
      ::chmod(path.c_str(), c.beforeMode);
    }
    ASSERT_TRUE(replaceFile(path, c.data, c.mode));
    EXPECT_EQ(readFile(path), c.data);
    EXPECT_EQ(modeOf(path), c.mode);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  }
}

TEST(ReplaceFile, FailuresNameThePathAndLeaveNothingBehind) {
  testing::TempDir dir;
  auto missing = replaceFile(dir.path() / "no-such-dir" / "f", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("no-such-dir/f"), std::string::npos) << missing.error().text;

  // A directory in the way: the rename fails and the directory and its content stay.
  const auto busy = dir.path() / "busy";
  std::filesystem::create_directories(busy / "inside");
  // rename cannot put a regular file over a directory, so the failure comes after the temporary
  // file was written and exercises its removal.
  auto blocked = replaceFile(busy, "x", 0644);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text.find("rename"), std::string::npos) << blocked.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(busy / "inside"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

}  // namespace
}  // namespace velorand
