#include "sftpserver/connection/reading_turns.h"

namespace sftpserver {

bool ReadingTurns::lend() {
  state_ = state_ == State::kTaken ? State::kTakenAndLent : State::kLent;
  const bool summon = !watcherSummoned_;
  watcherSummoned_ = true;
  return summon;
}

void ReadingTurns::lendFailed(bool& summonWatcher) {
  state_ = state_ == State::kTakenAndLent ? State::kTaken : State::kHeld;
  lendable_ = false;
  if (summonWatcher) {
    summonWatcher = false;
    watcherSummoned_ = false;
  }
}

bool ReadingTurns::takeBack() {
  switch (state_) {
    case State::kLent: state_ = State::kHeld; return true;
    // The watcher reads: this thread watches in its place.
    case State::kTaken: state_ = State::kHeld; return false;
    // The other lender, done later, finds the role taken.
    case State::kTakenAndLent: state_ = State::kTaken; return true;
    case State::kHeld:
    case State::kEnded: return false;
  }
  return false;
}

ReadingTurns::Turn ReadingTurns::watcherWoke(bool inputReady) {
  if (state_ == State::kEnded) return Turn::kEnd;
  // Input that arrives once the lender has taken the role back is the
  // lender's to read: the watcher sleeps on.
  if (state_ != State::kLent || !inputReady) return Turn::kWait;
  state_ = State::kTaken;
  return Turn::kTake;
}

bool ReadingTurns::end() {
  state_ = State::kEnded;
  return watcherSummoned_;
}

const char* ReadingTurns::nameOf(State state) {
  switch (state) {
    case State::kHeld: return "held";
    case State::kLent: return "lent";
    case State::kTaken: return "taken by the watcher";
    case State::kTakenAndLent: return "taken by the watcher and lent";
    case State::kEnded: return "ended";
  }
  return "?";
}

}  // namespace sftpserver
