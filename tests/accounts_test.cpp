/*
 * Checks the search for one user's line in passwd text, and the test for decimal integers. Each
 * passwd case gives the whole file as text and a user id, also as text, and compares the record
 * found, flattened into a single string, with the one expected. No file or real account is
 * touched, so the cases can hold lines that a system would not have.
 */
#include "sftpserver/requests/accounts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace sftpserver {
namespace {

// "uid|gid|name|full name|home", or "none".
std::string describe(const std::optional<UserRecord>& record) {
  // A found record has four bars in its text, so it cannot be mistaken for "none".
  if (!record) return "none";
  return record->uid + "|" + record->gid + "|" + record->name + "|" + record->fullName + "|" +
         record->home;
}

// The views point at string literals, which outlive the table. The id is text because the search
// compares it as written, not as a number.
struct PasswdCase {
  const char* name;
  std::string_view contents;
  std::string_view uid;
  std::string_view want;
};

TEST(FindPasswdEntryTest, FindsTheFirstValidEntryForTheUserId) {
  // Where a line must be passed over, its home is mostly /nope or /commented, so a wrong pick
  // shows at once in the failure message. Many of these cases end with a valid line for the same
  // id, which proves that the search goes on after a bad line instead of giving up. Separators are
  // counted exactly: "alice:x:100:10::/home/alice" has five and is skipped, while the line for bob
  // ends in a sixth, leaving an empty shell field, and is taken.
  const PasswdCase cases[] = {
      {"plain entry",
       "root:x:0:0:root:/root:/bin/bash\n"
       "alice:x:100:10:Alice Liddell:/home/alice:/bin/sh\n",
       "100", "100|10|alice|Alice Liddell|/home/alice"},
      {"root", "root:x:0:0:root:/root:/bin/bash\n", "0", "0|0|root|root|/root"},
      {"no entry", "root:x:0:0:root:/root:/bin/bash\n", "100", "none"},
      {"empty file", "", "0", "none"},
      {"first match wins",
       "alice:x:100:10::/home/alice:/bin/sh\n"
       "bob:x:100:20::/home/bob:/bin/sh\n",
       "100", "100|10|alice||/home/alice"},
      {"last line without newline", "a:x:1:1::/a:/bin/sh\nb:x:2:2::/b:/bin/sh", "2", "2|2|b||/b"},
      {"surrounding white space stripped",
       " \t alice:x:100:10:Alice:/home/alice:/bin/sh \r\n", "100",
       "100|10|alice|Alice|/home/alice"},
      {"empty and comment lines skipped",
       "\n"
       "   \n"
       "# alice:x:100:10::/commented:/bin/sh\n"
       "  #bob:x:100:10::/commented:/bin/sh\n"
       "carol:x:100:30::/home/carol:/bin/sh\n",
       "100", "100|30|carol||/home/carol"},
      {"fewer than six separators skipped",
       "alice:x:100:10::/home/alice\n"
       "bob:x:100:20::/home/bob:\n",
       "100", "100|20|bob||/home/bob"},
      {"empty name passed over",
       ":x:100:10::/nope:/bin/sh\n"
       "alice:x:100:10::/home/alice:/bin/sh\n",
       "100", "100|10|alice||/home/alice"},
      {"name starting with + or - passed over",
       "+alice:x:100:10::/nope:/bin/sh\n"
       "-bob:x:100:10::/nope:/bin/sh\n"
       "+::::::\n"
       "carol:x:100:30::/home/carol:/bin/sh\n",
       "100", "100|30|carol||/home/carol"},
      {"group id not decimal passed over",
       "alice:x:100:users::/nope:/bin/sh\n"
       "bob:x:100:::/nope:/bin/sh\n"
       "carol:x:100:1x::/nope:/bin/sh\n"
       "dave:x:100:40::/home/dave:/bin/sh\n",
       "100", "100|40|dave||/home/dave"},
      {"user id must be equal exactly",
       "a:x:0100:1::/nope:/bin/sh\n"
       "b:x:+100:1::/nope:/bin/sh\n"
       "c:x:100 :1::/nope:/bin/sh\n"
       "d:x:1000:1::/nope:/bin/sh\n"
       "e:x:10:1::/nope:/bin/sh\n"
       "f:x:100:1::/home/f:/bin/sh\n",
       "100", "100|1|f||/home/f"},
      {"user id not decimal", "a:x:abc:1::/nope:/bin/sh\n", "abc", "none"},
      {"full name cut at the first comma",
       "alice:x:100:10:Alice Liddell,Room 1,555-1234,:/home/alice:/bin/sh\n", "100",
       "100|10|alice|Alice Liddell|/home/alice"},
      {"full name starting with a comma",
       "alice:x:100:10:,Room 1:/home/alice:/bin/sh\n", "100", "100|10|alice||/home/alice"},
      {"empty home", "alice:x:100:10:Alice::/bin/sh\n", "100", "100|10|alice|Alice|"},
      {"extra separators stay in the shell field",
       "alice:x:100:10:Alice:/home/alice:/bin/sh:extra:more\n", "100",
       "100|10|alice|Alice|/home/alice"},
      {"white space inside fields kept", "alice:x:100:10: A :/home/my dir :/bin/sh\n", "100",
       "100|10|alice| A |/home/my dir "},
  };
  for (const PasswdCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(findPasswdEntry(c.contents, c.uid)), c.want);
  }
}

// This accepts more than the search for a user id does: "007" and "+5" are decimal integers, yet a
// line with id "0100" is not the entry for "100". White space is refused at both ends, so a caller
// must strip it first if it may be there.
TEST(IsDecimalIntegerTest, OptionalSignThenDigits) {
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"0", true},    {"100", true},  {"007", true},  {"+5", true},   {"-5", true},
      {"", false},    {"+", false},   {"-", false},   {"+-5", false}, {"1a", false},
      {" 1", false},  {"1 ", false},  {"0x1", false}, {"1.0", false}, {"1,000", false},
  };
  for (const auto& c : cases) {
    // The quotes make the empty text and the leading or trailing spaces visible in a failure
    // message.
    SCOPED_TRACE("text \"" + std::string(c.text) + "\"");
    EXPECT_EQ(isDecimalInteger(c.text), c.want);
  }
}

}  // namespace
}  // namespace sftpserver
