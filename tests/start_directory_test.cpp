/*
 * Checks how the directory a client starts in is picked and then normalised. resolveUserHome takes
 * two callables, one for the user lookup and one for reading a variable, so the tests feed it
 * fixed answers and depend on no real account or environment. Its result may still be relative or
 * untidy. ServerContext roots and cleans it, and the last test runs the two in that order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sftphelper/serve.h"
#include "sftpserver/requests/accounts.h"
#include "sftpserver/requests/server_context.h"

namespace sftphelper {
namespace {

using sftpserver::UserRecord;

std::optional<UserRecord> userWithHome(std::string home) {
  return UserRecord{"1000", "1000", "alice", "Alice", std::move(home)};
}

struct HomeCase {
  const char* name;
  std::optional<UserRecord> user;  // nothing: the lookup fails
  std::string homeVariable;        // empty: HOME is unset or empty
  std::string want;
};

// An empty home in the record counts as no home, just like a failed lookup, and "/" is the last
// resort. Any non-empty value is returned verbatim, even a single space.
TEST(ResolveUserHomeTest, ChoosesRecordHomeThenHomeVariableThenRoot) {
  const HomeCase cases[] = {
      {"record home wins", userWithHome("/home/alice"), "/env/home", "/home/alice"},
      {"record home without HOME", userWithHome("/home/alice"), "", "/home/alice"},
      {"record home used as is", userWithHome("/home//alice/./"), "/env/home", "/home//alice/./"},
      {"relative record home", userWithHome("alice"), "/env/home", "alice"},
      {"empty record home", userWithHome(""), "/env/home", "/env/home"},
      {"empty record home and no HOME", userWithHome(""), "", "/"},
      {"lookup failure", std::nullopt, "/env/home", "/env/home"},
      {"lookup failure and no HOME", std::nullopt, "", "/"},
      {"relative HOME", std::nullopt, "relative/dir", "relative/dir"},
      {"HOME of one space", std::nullopt, " ", " "},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    int userLookups = 0;
    std::vector<std::string> variablesAsked;
    const std::string home = resolveUserHome(
        [&] {
          ++userLookups;
          return c.user;
        },
        [&](std::string_view variable) {
          variablesAsked.emplace_back(variable);
          return variable == "HOME" ? c.homeVariable : std::string();
        });
    EXPECT_EQ(home, c.want);
    EXPECT_EQ(userLookups, 1);
    // The list may be empty, so asking for HOME is not required; asking for any other variable
    // fails.
    for (const std::string& variable : variablesAsked) EXPECT_EQ(variable, "HOME");
  }
}

// Relative input is taken from the root, and ".." cannot climb above it, so "../x" gives "/x".
TEST(ServerContextTest, StoresTheRootedCleanStartDirectory) {
  const struct {
    std::string_view directory;
    std::string_view want;
  } cases[] = {
      {"/home/u", "/home/u"},
      {"/home/u/", "/home/u"},
      {"/home//u/./", "/home/u"},
      {"relative/dir", "/relative/dir"},
      {".", "/"},
      {"../x", "/x"},
      {"", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("directory \"" + std::string(c.directory) + "\"");
    EXPECT_EQ(sftpserver::ServerContext(c.directory).startDirectory(), c.want);
  }
}

TEST(ServerContextTest, RelativeHomeVariableBecomesAbsolute) {
  const std::string home = resolveUserHome([] { return std::optional<UserRecord>(); },
                                           [](std::string_view) { return std::string("dir/"); });
  // The failed lookup yields "dir/" unchanged; only here does it gain the leading slash and lose
  // the trailing one.
  EXPECT_EQ(sftpserver::ServerContext(home).startDirectory(), "/dir");
}

}  // namespace
}  // namespace sftphelper
