#include "sftpserver/connection/input_watch.h"

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace sftpserver {

#if defined(__linux__)

namespace {

// Which descriptor an event is for.
constexpr uint32_t kInputToken = 0;
constexpr uint32_t kEndToken = 1;

}  // namespace

bool InputWatch::prepare() {
  UniqueFd poller(epoll_create1(EPOLL_CLOEXEC));
  UniqueFd ended(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event watched{};
  watched.events = EPOLLONESHOT;
  watched.data.u32 = kInputToken;
  epoll_event end{};
  end.events = EPOLLIN;
  end.data.u32 = kEndToken;
  // A regular file or a terminal cannot be waited on this way.
  if (!poller.valid() || !ended.valid() ||
      epoll_ctl(poller.get(), EPOLL_CTL_ADD, input_, &watched) != 0 ||
      epoll_ctl(poller.get(), EPOLL_CTL_ADD, ended.get(), &end) != 0) {
    return false;
  }
  poller_ = std::move(poller);
  ended_ = std::move(ended);
  return true;
}

bool InputWatch::watchInput(bool armed) {
  // One shot either way: a hang-up is reported even when nothing is asked
  // for, and must not wake the watcher over and over.
  epoll_event event{};
  event.events = (armed ? uint32_t(EPOLLIN) : 0u) | EPOLLONESHOT;
  event.data.u32 = kInputToken;
  return epoll_ctl(poller_.get(), EPOLL_CTL_MOD, input_, &event) == 0;
}

bool InputWatch::arm() {
  // Made once: after a failure the Schedule lends the role no more.
  if (!poller_.valid() && (!usable() || !prepare())) return false;
  return watchInput(true);
}

void InputWatch::disarm() {
  // Should this fail, the watcher wakes once for nothing.
  (void)watchInput(false);
}

bool InputWatch::await() {
  epoll_event events[2];
  const int count = epoll_wait(poller_.get(), events, 2, -1);
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u32 == kInputToken) return true;
  }
  return false;
}

void InputWatch::signalEnd() {
  if (!ended_.valid()) return;
  const uint64_t one = 1;
  // The counter cannot overflow from one write.
  (void)!::write(ended_.get(), &one, sizeof one);
}

#else  // no way to wait for input without reading it: the role is never lent

bool InputWatch::prepare() { return false; }
bool InputWatch::watchInput(bool) { return false; }
bool InputWatch::arm() { return false; }
void InputWatch::disarm() {}
bool InputWatch::await() { return false; }
void InputWatch::signalEnd() {}

#endif

}  // namespace sftpserver
