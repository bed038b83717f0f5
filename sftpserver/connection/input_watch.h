// Waits for the connection's input without reading it, for the watcher of
// the reading role (reading_turns.h): the I/O behind the role's decisions,
// which the Schedule makes.
//
// An epoll set holds the input, one shot and disarmed except while the role
// is lent, and an eventfd that becomes readable once the input has ended;
// both are made at the first arm, so that a connection that never lends
// never has them. Arming and disarming cost a system call each, and wake no
// one: an epoll_wait() returns only for input that arrives while armed, for
// the end, or for a stale event (input that arrived just before a disarm),
// which the Schedule tells apart.
//
// Threads: arm() under the runner's lock, which orders the first one, that
// makes the descriptors, before every other call; the watcher is summoned
// only after an arm that succeeded. The descriptors do not change after.
#pragma once

#include "sftpserver/base/unique_fd.h"

namespace sftpserver {

class InputWatch {
 public:
  // `input` is the descriptor requests are read from, or -1 when there is
  // none to wait on.
  explicit InputWatch(int input) : input_(input) {}
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  // Whether there is an input to watch; arm() may still find that it
  // cannot be waited on (a regular file or a terminal, not a pipe or
  // socket).
  bool usable() const { return input_ >= 0; }

  // The reading role is lent: input that arrives from now on ends await().
  // False when the input cannot be watched, now or ever.
  bool arm();
  // The role is taken back: input no longer ends await(), unless it
  // arrived already. REQUIRES: an arm succeeded.
  void disarm();
  // The watcher: waits until input arrives while armed (true), or the end
  // is signalled, or for no reason (false). REQUIRES: an arm succeeded.
  bool await();
  // The input has ended: await() returns at once from now on.
  void signalEnd();

 private:
  // Makes the epoll set and the eventfd; false when the input cannot be
  // waited on.
  bool prepare();
  // Watches the input once, and only while the role is lent.
  bool watchInput(bool armed);

  const int input_;
  UniqueFd poller_;
  UniqueFd ended_;
};

}  // namespace sftpserver
