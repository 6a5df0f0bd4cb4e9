/*
 * Checks which member a full set pushes out, first step by step on a set of three and then under a
 * long run of new names.
 */
#include "base/recent_set.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

using V = std::vector<std::string>;

TEST(RecentSet, TheLeastRecentlyAddedGoesWhenFull) {
  struct Step {
    const char* op;  // "+" insert, "-" erase
    std::string key;
    std::optional<std::string> pushedOut;
    V after;
  } steps[] = {
      {"+", "b", std::nullopt, {"b"}},
      {"+", "a", std::nullopt, {"a", "b"}},
      {"+", "c", std::nullopt, {"a", "b", "c"}},
      {"+", "d", "b", {"a", "c", "d"}},          // b was added first
      {"+", "a", std::nullopt, {"a", "c", "d"}},  // a again: now the newest
      {"+", "e", "c", {"a", "d", "e"}},
      {"-", "d", std::nullopt, {"a", "e"}},
      {"-", "zz", std::nullopt, {"a", "e"}},
      {"+", "f", std::nullopt, {"a", "e", "f"}},  // the erased place is free again
      {"+", "g", "a", {"e", "f", "g"}},
  };
  RecentSet s(3);
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.op) + st.key);
    if (std::string(st.op) == "+") {
      EXPECT_EQ(s.insert(st.key), st.pushedOut);
    } else {
      // "zz" is the one key erased without having been inserted, so it is the one erase that must
      // answer false.
      EXPECT_EQ(s.erase(st.key), st.key != "zz");
    }
    // The expected lists are in lexicographic order, so the age order shows only in which member
    // gets pushed out.
    EXPECT_EQ(s.sorted(), st.after);
    EXPECT_EQ(s.size(), st.after.size());
    for (const auto& k : st.after) EXPECT_TRUE(s.contains(k)) << k;
  }
}

TEST(RecentSet, AFloodOfNewNamesStaysAtTheCapAndKeepsTheNewest) {
  RecentSet s(4096);
  for (int i = 0; i < 100000; ++i) s.insert("id-" + std::to_string(i));
  EXPECT_EQ(s.size(), 4096u);
  EXPECT_TRUE(s.contains("id-99999"));
  // With 100000 inserts and 4096 places, the oldest survivor is number 100000 - 4096 = 95904.
  EXPECT_TRUE(s.contains("id-95904"));
  EXPECT_FALSE(s.contains("id-95903"));
}

}  // namespace
}  // namespace velorand
