#include "api/node_name.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/test_support.h"

namespace velorand {
namespace {

TEST(NodeName, ProblemsOfNames) {
  // The 64 and 65 byte names sit on either side of the limit, and 0x7f is tested apart because it
  // lies outside the range below 0x20.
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

  // The long name goes first so that a write which failed to shorten the file would leave y's
  // behind the "z".
  name.set(std::string(64, 'y'));
  name.set("z");
  EXPECT_EQ(name.get(), "z");
  EXPECT_EQ(readFile(dir.path() / "node_name.txt").value_or(""), "z");
  EXPECT_EQ(readFile(dir.path() / "system_name").value_or(""), "z");
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "system_name").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644);
}

// A full flash: the agent's own file cannot be written. The system's file is still written and
// the name in memory still changes, so the node answers to its new name until a restart.
TEST(NodeName, AFailedWriteStillRenames) {
  std::map<std::string, std::string> written;
  Files fullFlash;
  // Fails by file name and records the other writes, so the map holds just what would have reached
  // the disk.
  fullFlash.replace = [&](const std::filesystem::path& path, std::string_view data, mode_t) -> Result<> {
    if (path.filename() == "node_name.txt") return fail("write " + path.string() + ": No space left on device");
    written[path.string()] = std::string(data);
    return {};
  };
  NodeName name("n1", "/flash/node_name.txt", "/flash/system_name", fullFlash);
  name.set("n2");
  EXPECT_EQ(name.get(), "n2");
  // Comparing the whole map shows both that the second write was still tried after the first
  // failed and that nothing else was written.
  EXPECT_EQ(written, (std::map<std::string, std::string>{{"/flash/system_name", "n2"}}));
}

// Flash can take seconds to sync. The name is read by every request the reactor answers, so a
// read during a rename's writes gets the old name instead of waiting for them.
TEST(NodeName, ReadersDoNotWaitForARenamesWrites) {
  NodeName* self = nullptr;
  std::vector<std::future<std::string>>* reads = nullptr;
  std::vector<std::string> seenDuringWrites;
  Files slowFlash;
  slowFlash.replace = [&](const std::filesystem::path&, std::string_view, mode_t) -> Result<> {
    reads->push_back(std::async(std::launch::async, [&] { return self->get(); }));
    if (reads->back().wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      seenDuringWrites.push_back(reads->back().get());
    } else {
      ADD_FAILURE() << "a read waited for the rename's file write";
    }
    return {};
  };
  NodeName name("n1", "/flash/node_name.txt", "/flash/system_name", slowFlash);
  // After the name: a read still waiting ends once the rename is over, before the name goes.
  std::vector<std::future<std::string>> pending;
  self = &name;
  reads = &pending;
  name.set("n2");
  EXPECT_EQ(seenDuringWrites, (std::vector<std::string>{"n1", "n1"}));
  EXPECT_EQ(name.get(), "n2");
}

}  // namespace
}  // namespace velorand
