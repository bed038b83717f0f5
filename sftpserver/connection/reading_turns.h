// The rules of the reading role: which thread reads the connection's input,
// when the reader lends the role to carry out a request itself, when the
// watcher is summoned, and who holds the role once a lent request is done.
//
// A request other than a read or write may wait for storage as long as the
// storage likes, and the requests behind it must still be read meanwhile.
// Handing each such request to another thread costs a wake-up and a context
// switch per request, more than most requests cost to carry out. Instead,
// the reader lends its role while it carries one out, and a second thread,
// the watcher, waits for input on the side: it takes the role only if input
// arrives before the reader is done. Lending and taking back wake no one; a
// client that waits for each reply before it sends the next (a person at a
// prompt, a file system mount) never wakes the watcher.
//
// Two threads play: the one that began reading and, from the first lend,
// the watcher. Either may end up holding the role; the other then watches.
// Only the holder reads.
//
// Like the Schedule, which holds it and answers for it, this class has no
// thread, lock, clock or system call: the I/O (waiting for input without
// reading it, and the end signalled to the watcher) is the runner's
// InputWatch, which does what these decisions say.
//
// An event that cannot happen in the current state (a lender taking back a
// role that was never lent, the watcher waking while it reads) is passed to
// the Schedule's check, which names it and the state.
//
// Threads: not thread-safe; called under the runner's lock, with the
// Schedule.
#pragma once

#include <cstdint>

namespace sftpserver {

class ReadingTurns {
 public:
  enum class State : uint8_t {
    // One thread reads; the other, if summoned, watches.
    kHeld,
    // The reader carries out a request; the watcher takes the role when
    // input arrives.
    kLent,
    // The watcher took it and reads; the lender, still at its request,
    // watches once it is done.
    kTaken,
    // The new reader lent it in turn: both carry out a request, and the
    // first done takes it back.
    kTakenAndLent,
    // The input has ended: no one reads any more.
    kEnded,
  };
  // The watcher's next move.
  enum class Turn : uint8_t {
    kWait,  // wait for input (again)
    kTake,  // hold the role: read
    kEnd,   // the input has ended: return
  };

  State state() const { return state_; }
  bool watcherSummoned() const { return watcherSummoned_; }
  bool lendable() const { return lendable_; }
  // Whether the calling thread may read: it holds the role.
  bool held() const { return state_ == State::kHeld || state_ == State::kTaken; }

  // Whether the reader may keep a request other than a read or write and
  // carry it out itself, lending the role meanwhile: the input can be
  // watched, and no request already read waits behind this one
  // (`inputHeld`), which no watcher could see arrive.
  bool mayLend(bool inputHeld) const { return lendable_ && !inputHeld && held(); }
  // The reader lends the role (after mayLend()). Whether the watcher is to
  // be summoned: at the first lend.
  bool lend();
  // The input cannot be watched: the role is never lent from now on.
  void cannotWatch() { lendable_ = false; }
  // The lend just made failed, as the input could not be watched after
  // all: the lender holds the role again, and never lends it from now on.
  // A summons of the watcher decided with the lend is withdrawn.
  void lendFailed(bool& summonWatcher);
  // A lender is done: whether it holds the role again. If not, the watcher
  // took it, and the lender watches in its place.
  bool takeBack();

  // The watcher, about to wait for input: kWait, or kEnd.
  Turn watcherWaits() const { return state_ == State::kEnded ? Turn::kEnd : Turn::kWait; }
  // The watcher is awake: `inputReady` when input arrived while the role was
  // watched, false when it woke for another reason or none.
  Turn watcherWoke(bool inputReady);

  // The reader has read the end of the input. Whether the watcher is to be
  // woken to return.
  bool end();

  // For the Schedule's check of events that cannot happen now: a lender
  // taking back a role that is held, a lend failing that was not made, a
  // watcher waiting or waking that was never summoned or is reading.
  bool mayTakeBack() const { return state_ != State::kHeld; }
  bool lent() const { return state_ == State::kLent || state_ == State::kTakenAndLent; }
  bool mayWatch() const {
    return watcherSummoned_ &&
           (state_ == State::kHeld || state_ == State::kLent || state_ == State::kEnded);
  }

  static const char* nameOf(State state);
  bool operator==(const ReadingTurns&) const = default;

 private:
  State state_ = State::kHeld;
  bool watcherSummoned_ = false;
  bool lendable_ = true;
};

}  // namespace sftpserver
