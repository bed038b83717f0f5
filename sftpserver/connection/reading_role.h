// The role of reading requests from the connection's input, passed between
// two threads so that the one that read a request can carry it out itself.
//
// A request other than a read or write may wait for storage as long as the
// storage likes, and the requests behind it must still be read meanwhile.
// Handing each such request to another thread costs a wake-up and a context
// switch per request, more than most requests cost to carry out. Instead,
// the reader lends its role while it carries one out, and a second thread,
// the watcher, waits for input on the side: it takes the role only if input
// arrives before the reader is done. Lending and taking back cost a system
// call each and wake no one; a client that waits for each reply before it
// sends the next (a person at a prompt, a file system mount) never wakes the
// watcher.
//
// Either thread may end up holding the role; the other then watches. Only
// the holder reads.
#pragma once

#include <cstdint>

#include "sftpserver/base/mutex.h"
#include "sftpserver/base/unique_fd.h"

namespace sftpserver {

class ReadingRole {
 public:
  // `input` is the descriptor requests are read from, or -1 when there is
  // none to wait on (the role is then never lent). The calling thread holds
  // the role.
  explicit ReadingRole(int input) : input_(input) {}
  ReadingRole(const ReadingRole&) = delete;
  ReadingRole& operator=(const ReadingRole&) = delete;

  // Whether lend() may succeed: false once it has failed.
  bool mayLend() const { return input_ >= 0 && !unusable_; }

  // The holder's side, about to carry out a request: lets the role go until
  // input arrives. False, with the role kept, when the input cannot be
  // waited on (not a pipe or socket, say).
  bool lend() EXCLUDES(mutex_);
  // The lender, done: takes the role back, unless input arrived meanwhile
  // and the watcher took it, or the input ended.
  bool takeBack() EXCLUDES(mutex_);

  // A thread without the role: waits until input arrives while the role is
  // lent, and takes it (true), or until the input has ended (false).
  bool awaitTurn() EXCLUDES(mutex_);

  // The holder, at the end of input: awaitTurn() returns false from now on,
  // in every thread.
  void end() EXCLUDES(mutex_);

 private:
  enum class State : uint8_t { kHeld, kLent, kEnded };

  // Watches the input once, and only while the role is lent.
  bool arm(bool lent) REQUIRES(mutex_);

  const int input_;
  Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::kHeld;
  // The input cannot be watched. Used by the holder alone, and passed on
  // with the role under the lock.
  bool unusable_ = false;
  UniqueFd poller_ GUARDED_BY(mutex_);  // made at the first lend
  UniqueFd ended_ GUARDED_BY(mutex_);   // readable once the input ends
};

}  // namespace sftpserver
