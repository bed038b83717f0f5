// The set-up most end-to-end tests share: a fresh directory that the
// server's user owns, and one session of the built binary whose start
// directory it is.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/sftp_test_client.h"

namespace marntest {

// A suite takes this set-up under its own name:
//   using FileRead = ServerTest;
//   TEST_F(FileRead, ...) { createFile(dir() + "/f", ...); Session& session = startSession(); }
// The session starts when the test asks for it, so that the files it
// should find can be made first.
class ServerTest : public ::testing::Test {
 protected:
  // The directory under /tmp, removed with its contents after the test.
  const std::string& dir() const { return dir_.path(); }

  // Starts the server in dir(), with the file-creation mask given or this
  // process's own. Once per test.
  Session& startSession(std::optional<mode_t> umask = std::nullopt) {
    return startSession(startIn(dir(), umask));
  }
  // The same with options of the test's own, for an environment or a mask
  // other than startIn()'s.
  Session& startSession(const ServerOptions& options) {
    if (session_) ADD_FAILURE() << "the session was started twice";
    session_.emplace(options);
    return *session_;
  }

 private:
  TempDir dir_;
  std::optional<Session> session_;  // goes before the directory it runs in
};

}  // namespace marntest
