/*
 * Checks the authority splitter against a table of inputs and the digit test against a few
 * strings. A table row expects either a host and port pair or a fault, and the loop picks its
 * checks by whether a fault is set.
 */
#include "base/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velorand {
namespace {

TEST(SplitAuthority, HostsPortsAndBracketedLiterals) {
  struct Case {
    std::string_view in;
    std::optional<std::pair<std::string_view, std::string_view>> want;
    std::optional<AuthorityFault> fault;
  } cases[] = {
      {"example.org", {{"example.org", ""}}, {}},
      {"example.org:8080", {{"example.org", "8080"}}, {}},
      {"example.org:", {{"example.org", ""}}, {}},
      {"10.0.0.1:x", {{"10.0.0.1", "x"}}, {}},  // the port is the caller's to check
      {"[::1]", {{"::1", ""}}, {}},
      {"[fe80::1%25eth0]:443", {{"fe80::1%25eth0", "443"}}, {}},
      {":80", {{"", "80"}}, {}},
      {"", {{"", ""}}, {}},
      {"[::1", {}, AuthorityFault::UnclosedBracket},
      {"[::1]80", {}, AuthorityFault::JunkAfterBracket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = splitAuthority(c.in);
    if (c.fault) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.fault);
      // A fault row leaves want empty, so the loop must move on before the checks that dereference
      // it.
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, c.want->first);
    EXPECT_EQ(r->port, c.want->second);
  }
}

TEST(AllDigits, OnlyAsciiDigits) {
  EXPECT_TRUE(allDigits("0123456789"));
  EXPECT_TRUE(allDigits(""));
  EXPECT_FALSE(allDigits("12a"));
  EXPECT_FALSE(allDigits("-1"));
  // These are two UTF-8 bytes, both outside the range '0' to '9'.
  EXPECT_FALSE(allDigits("\xd9\xa1"));  // an Arabic-Indic one is not ours
}

}  // namespace
}  // namespace velorand
