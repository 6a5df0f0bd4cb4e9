#include "api/node_name.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

TEST(NodeName, ProblemsOfNames) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"n1", std::nullopt},
      {"Alpha Team <2>", std::nullopt},
      {std::string(64, 'x'), std::nullopt},
      {"", "the name is empty"},
      {std::string(65, 'x'), "the name is longer than 64 bytes"},
      {"a\nb", "the name holds a control character"},
      {"a\x7f", "the name holds a control character"},
      {"a/b", "the name holds a path separator"},
      {"a\\b", "the name holds a path separator"},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeNameProblem(c.name), c.want) << c.name;
}

TEST(NodeName, RenameReplacesBothFilesAndTheNameInMemory) {
  testing::TempDir dir;
  NodeName name("n1", dir.path() / "node_name.txt", dir.path() / "system_name");
  EXPECT_EQ(name.get(), "n1");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "node_name.txt")) << "nothing is written before a rename";

  name.set(std::string(64, 'y'));
  name.set("z");
  EXPECT_EQ(name.get(), "z");
  EXPECT_EQ(readFile(dir.path() / "node_name.txt").value_or(""), "z");
  EXPECT_EQ(readFile(dir.path() / "system_name").value_or(""), "z");
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "system_name").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
}

TEST(NodeName, AFailedWriteStillRenames) {
  testing::TempDir dir;
  NodeName name("n1", dir.path() / "missing" / "node_name.txt", dir.path() / "system_name");
  name.set("n2");
  EXPECT_EQ(name.get(), "n2");
  EXPECT_EQ(readFile(dir.path() / "system_name").value_or(""), "n2");
}

}  // namespace
}  // namespace velorand
