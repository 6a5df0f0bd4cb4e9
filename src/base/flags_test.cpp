/*
 * Runs FlagSet over tables of argument lists and compares the outcome, the bound variables and the
 * messages. Each table row gets a new Fixture, so values set by one row cannot reach the next.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace velorand {
namespace {

// Binds one flag of each supported type to its own members. The flags hold pointers into this
// object, so a copy's flags would still write to the original.
struct Fixture {
  std::string name;
  bool mock = false;
  int64_t port = 0;
  FlagSet fs{"prog"};
  Fixture() {
    fs.addString("name", &name, "", "Node name");
    fs.addBool("mock", &mock, false, "Enable mock mode");
    fs.addInt("port", &port, 80, "api port");
  }
};

// The port default of 80 shows whether -port was applied: in the row with "stop", port stays 80
// and three arguments are left over.
TEST(Flags, AcceptsEveryGoForm) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool mock;
    int64_t port;
    size_t rest;
  } cases[] = {
      {{}, "", false, 80, 0},
      {{"-name", "a", "-mock", "-port=8080"}, "a", true, 8080, 0},
      {{"--name=b", "--mock=false", "--port", "0x10"}, "b", false, 16, 0},
      {{"-mock=true", "-port", "-5"}, "", true, -5, 0},
      {{"-name", "-weird"}, "-weird", false, 80, 0},
      {{"-mock", "stop", "-port", "1"}, "", true, 80, 3},
      {{"--", "-port", "1"}, "", false, 80, 2},
      {{"-", "-port", "1"}, "", false, 80, 3},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    // Stops the test at the first row that fails to parse, since the later checks would mean
    // nothing.
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.error;
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.mock, c.mock);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(r.rest.size(), c.rest);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-bogus"}, FlagSet::Outcome::Error, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, FlagSet::Outcome::Error, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, FlagSet::Outcome::Error, "flag needs an argument: -port"},
      {{"-mock=maybe"}, FlagSet::Outcome::Error, "invalid boolean value \"maybe\" for -mock: parse error"},
      {{"---port=1"}, FlagSet::Outcome::Error, "bad flag syntax: ---port=1"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    // Help rows expect an empty error, as parse returns before writing any text.
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Flags, UsageListsFlagsSortedWithDefaults) {
  Fixture f;
  // The flags were added as name, mock, port but print in map order. Only port has a non-zero
  // default, so only it shows one.
  EXPECT_EQ(f.fs.usage(),
            "Usage of prog:\n"
            "  -mock\n    \tEnable mock mode\n"
            "  -name string\n    \tNode name\n"
            "  -port int\n    \tapi port (default 80)\n");
}

}  // namespace
}  // namespace velorand
