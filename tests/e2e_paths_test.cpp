// The start directory and REALPATH, through the built binary.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "internal/sftphelper/serve.h"
#include "sftpserver/requests/paths.h"
#include "tests/realpath_cases.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

// The start directory can only be chosen through HOME for a user that has
// no line in /etc/passwd, which needs root to switch to.
#define REQUIRE_ROOT() \
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to run as a user without a passwd line"

ServerOptions withEnvironment(std::map<std::string, std::string> environment) {
  ServerOptions options;
  options.environment = std::move(environment);
  return options;
}

std::string startDirectoryOf(const ServerOptions& options) {
  ServerProcess server(options);
  std::string start = server.realpath("");
  server.closeInput();
  EXPECT_EQ(server.wait(), 0);
  return start;
}

TEST(StartDirectory, ComesFromHomeWhenTheUserHasNoPasswdLine) {
  REQUIRE_ROOT();
  struct Case {
    std::map<std::string, std::string> environment;
    const char* start;
  };
  const Case cases[] = {
      {{{"HOME", "/srv/x/"}}, "/srv/x"},
      {{{"HOME", "/home//u/./"}, {"USER", "someone"}}, "/home/u"},
      {{{"HOME", "relative/dir"}}, "/relative/dir"},
      {{{"HOME", "../x"}}, "/x"},
      {{{"HOME", "."}}, "/"},
      {{{"HOME", ""}, {"USER", "someone"}}, "/"},
      {{{"USER", "someone"}}, "/"},
      {{}, "/"},
      {{{"HOME", "/does/not/exist"}}, "/does/not/exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(startDirectoryOf(withEnvironment(c.environment)), c.start);
  }
}

TEST(StartDirectory, PasswdHomeWinsOverHome) {
  REQUIRE_ROOT();
  // "nobody" has a passwd line on every Debian system.
  ServerOptions options = withEnvironment({{"HOME", "/srv/x"}});
  options.user = TestUser{65534, 65534};
  EXPECT_EQ(startDirectoryOf(options), sftpserver::cleanRooted("/nonexistent"));
}

TEST(Realpath, AnswersTheCleanedPathWithoutLookingAtTheFileSystem) {
  REQUIRE_ROOT();
  ServerProcess server(withEnvironment({{"HOME", std::string(kRealpathStart)}}));
  uint32_t id = 100;
  for (const RealpathCase& c : kRealpathCases) {
    SCOPED_TRACE("path \"" + visible(c.path) + "\"");
    const std::vector<NameEntry> entries =
        parseNameWithEmptyAttrs(server.roundTrip(realpathPacket(++id, c.path)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].filename, c.answer);
    EXPECT_EQ(entries[0].longname, c.answer);
  }
  server.closeInput();
  EXPECT_EQ(server.wait(), 0);
}

// The real OpenSSH client, started on the binary, shows the start directory.
TEST(Realpath, OpenSshClientShowsTheStartDirectory) {
  if (access("/usr/bin/sftp", X_OK) != 0)
    GTEST_SKIP() << "the OpenSSH sftp client is not installed";
  TempDir dir;
  const std::string batch = dir.path() + "/batch";
  FILE* file = fopen(batch.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("pwd\n", file);
  fclose(file);
  // The client runs the server as this process's user, with this
  // environment, so the start directory is the one chosen here.
  const std::string expected = sftpserver::cleanRooted(sftphelper::UserHome());
  const std::string command = "/usr/bin/sftp -b " + batch + " -D " + serverBinary() + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> client(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(client, nullptr);
  std::string output;
  char chunk[4096];
  while (size_t count = fread(chunk, 1, sizeof chunk, client.get())) output.append(chunk, count);
  EXPECT_EQ(pclose(client.release()), 0) << output;
  EXPECT_NE(output.find("Remote working directory: " + expected + "\n"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace marntest
