#include "sftpserver/requests/account_names.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "sftpserver/requests/accounts.h"

namespace sftpserver {
namespace {

// The names found, as "id=name id=name" in the order of the id texts.
std::string describe(const NamesById& names) {
  // Ids sort as text here, so "10" would come before "9" and "-3" before "2".
  const std::map<std::string, std::string> sorted(names.begin(), names.end());
  std::string text;
  for (const auto& [id, name] : sorted) text += (text.empty() ? "" : " ") + id + "=" + name;
  return text;
}

TEST(AccountFileParsingTest, UserAndGroupLinesFollowTheirRules) {
  struct Case {
    const char* name;
    std::string contents;
    std::string users;   // userNamesById
    std::string groups;  // groupNamesById
  };
  // Both parsers read the same contents. In the last case "b" has user id 2 but group id "y": the
  // user parser drops the line, while the group parser looks no further than the third field and
  // keeps 2=b.
  const Case cases[] = {
      {"plain lines", "root:x:0:0:root:/root:/bin/sh\nstaff:x:50:\n", "0=root", "0=root 50=staff"},
      {"first line wins", "a:x:7:7::/:/bin/sh\nb:x:7:7::/:/bin/sh\n", "7=a", "7=a"},
      {"blank, comment and padded lines", "\n  # c:x:1:1::/:/bin/sh\n\t d:x:2:2::/:/bin/sh \r\n",
       "2=d", "2=d"},
      {"names starting with + or -", "+a:x:1:1::/:\n-b:x:2:2::/:\n", "", ""},
      {"empty name", ":x:1:1::/:\n", "", ""},
      {"group needs three separators, user six", "g:x:3\nh:x:4:\nu:x:5:5::/\n", "", "4=h 5=u"},
      {"ids must be decimal", "a:x:1x:1::/:\nb:x:2:y::/:\nc:x:-3:3::/:\n", "-3=c", "-3=c 2=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(userNamesById(c.contents)), c.users);
    EXPECT_EQ(describe(groupNamesById(c.contents)), c.groups);
  }
}

class AccountNamesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/account-names-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The files go first, since a directory is removed only when empty. A test may have written
    // neither; the failed removals are ignored.
    std::remove(passwd().c_str());
    std::remove(group().c_str());
    std::remove(dir_.c_str());
  }

  std::string passwd() const { return dir_ + "/passwd"; }
  std::string group() const { return dir_ + "/group"; }

  // Truncates in place, so the path keeps the same file. The temporary stream closes at the end of
  // the statement, which puts the contents on disk before the next lookup.
  static void write(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::trunc) << contents;
  }

  std::string dir_;
};

TEST_F(AccountNamesTest, NamesFollowTheFilesAsTheyChange) {
  AccountNames names(std::nullopt, passwd(), group());
  // No files: the ids themselves.
  EXPECT_EQ(names.userName(1000), "1000");
  EXPECT_EQ(names.groupName(100), "100");

  write(passwd(), "alice:x:1000:100::/home/alice:/bin/sh\n");
  write(group(), "users:x:100:\n");
  EXPECT_EQ(names.userName(1000), "alice");
  EXPECT_EQ(names.groupName(100), "users");
  EXPECT_EQ(names.userName(1001), "1001");

  // Rewritten at once, same size: the times may not have moved, the names
  // must still change.
  write(passwd(), "carol:x:1000:100::/home/alice:/bin/sh\n");
  write(group(), "admin:x:100:\n");
  EXPECT_EQ(names.userName(1000), "carol");
  EXPECT_EQ(names.groupName(100), "admin");

  // Replaced by another file.
  write(passwd() + ".new", "dave:x:1000:100::/:/bin/sh\n");
  ASSERT_EQ(std::rename((passwd() + ".new").c_str(), passwd().c_str()), 0);
  EXPECT_EQ(names.userName(1000), "dave");

  // Signed and zero-led ids are decimal, but no id is written that way.
  write(passwd(), "a:x:+9:9::/:/bin/sh\nb:x:09:9::/:/bin/sh\n");
  // The lookup goes by the text "9", which neither "+9" nor "09" equals.
  EXPECT_EQ(names.userName(9), "9");

  std::remove(passwd().c_str());
  EXPECT_EQ(names.userName(1000), "1000");
}

// Within one moment each file is checked once, at its first use; the next
// moment sees what changed meanwhile.
TEST_F(AccountNamesTest, AMomentChecksEachFileAtItsFirstUse) {
  write(passwd(), "alice:x:1000:100::/home/alice:/bin/sh\n");
  write(group(), "users:x:100:\n");
  AccountNames names(std::nullopt, passwd(), group());
  AccountNames::Moment first;
  EXPECT_EQ(names.groupName(100, first), "users");
  write(passwd(), "carol:x:1000:100::/home/alice:/bin/sh\n");
  write(group(), "admin:x:100:\n");
  EXPECT_EQ(names.userName(1000, first), "carol");  // its first use in the moment
  EXPECT_EQ(names.groupName(100, first), "users");
  AccountNames::Moment second;
  EXPECT_EQ(names.groupName(100, second), "admin");
}

TEST_F(AccountNamesTest, TheProcessUserKeepsTheNameFoundAtStart) {
  write(passwd(), "other:x:1000:100::/:/bin/sh\nbob:x:1001:100::/:/bin/sh\n");
  // The file calls user 1000 "other", and the name given here wins over it; 1001 is still looked
  // up in the file.
  AccountNames names(AccountNames::KnownUser{1000, "me"}, passwd(), group());
  EXPECT_EQ(names.userName(1000), "me");
  EXPECT_EQ(names.userName(1001), "bob");
  // Group names are never taken from the user.
  EXPECT_EQ(names.groupName(1000), "1000");
}

}  // namespace
}  // namespace sftpserver
