#include "sftpserver/connection/reading_role.h"

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

#include <unistd.h>

#include <utility>

namespace sftpserver {

#if defined(__linux__)

namespace {

// Which descriptor an event is for.
constexpr uint32_t kInputToken = 0;
constexpr uint32_t kEndToken = 1;

}  // namespace

bool ReadingRole::arm(bool lent) {
  // One shot either way: a hang-up is reported even when nothing is asked
  // for, and must not wake the watcher over and over.
  epoll_event event{};
  event.events = (lent ? uint32_t(EPOLLIN) : 0u) | EPOLLONESHOT;
  event.data.u32 = kInputToken;
  return epoll_ctl(poller_.get(), EPOLL_CTL_MOD, input_, &event) == 0;
}

bool ReadingRole::lend() {
  MutexLock lock(mutex_);
  if (input_ < 0 || unusable_) return false;
  if (!poller_.valid()) {
    UniqueFd poller(epoll_create1(EPOLL_CLOEXEC));
    UniqueFd ended(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event input{};
    input.events = EPOLLONESHOT;
    input.data.u32 = kInputToken;
    epoll_event end{};
    end.events = EPOLLIN;
    end.data.u32 = kEndToken;
    // A regular file or a terminal cannot be waited on this way.
    if (!poller.valid() || !ended.valid() ||
        epoll_ctl(poller.get(), EPOLL_CTL_ADD, input_, &input) != 0 ||
        epoll_ctl(poller.get(), EPOLL_CTL_ADD, ended.get(), &end) != 0) {
      unusable_ = true;
      return false;
    }
    poller_ = std::move(poller);
    ended_ = std::move(ended);
  }
  if (!arm(true)) {
    unusable_ = true;
    return false;
  }
  state_ = State::kLent;
  return true;
}

bool ReadingRole::takeBack() {
  MutexLock lock(mutex_);
  if (state_ != State::kLent) return false;
  // Should this fail, the watcher wakes once for nothing.
  (void)arm(false);
  state_ = State::kHeld;
  return true;
}

bool ReadingRole::awaitTurn() {
  int poller;
  {
    MutexLock lock(mutex_);
    if (state_ == State::kEnded) return false;
    poller = poller_.get();
  }
  for (;;) {
    epoll_event events[2];
    const int count = epoll_wait(poller, events, 2, -1);
    MutexLock lock(mutex_);
    if (state_ == State::kEnded) return false;
    for (int i = 0; i < count; ++i) {
      // An event that comes after the lender took the role back is stale:
      // the holder reads that input.
      if (events[i].data.u32 == kInputToken && state_ == State::kLent) {
        state_ = State::kHeld;
        return true;
      }
    }
  }
}

void ReadingRole::end() {
  MutexLock lock(mutex_);
  state_ = State::kEnded;
  if (ended_.valid()) {
    const uint64_t one = 1;
    // The counter cannot overflow from one write.
    (void)!::write(ended_.get(), &one, sizeof one);
  }
}

#else  // no way to wait for input without reading it: the role stays put

bool ReadingRole::arm(bool) { return false; }
bool ReadingRole::lend() { return false; }
bool ReadingRole::takeBack() { return true; }
bool ReadingRole::awaitTurn() { return false; }
void ReadingRole::end() {}

#endif

}  // namespace sftpserver
