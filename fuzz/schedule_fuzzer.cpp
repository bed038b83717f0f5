// The connection's Schedule, inside the model of the threads around it that
// the every-order checker runs (tests/every_order_model.h), through one order
// of events that the input chooses. The checker tries every order, but for
// one set of small limits and scripts of a few requests; here the limits
// range up to the server's own, the requests are of the input's making and
// a script may be as long as the model allows, one order at a time.
//
// The input, a byte missing read as 0:
//   byte 0  transfer executors, 1 + b % 8
//   byte 1  dispatch queue, 1 + b % 8
//   byte 2  reader wake level, b % (dispatch queue + 1)
//   byte 3  transfer queue, 1 + b % 8
//   byte 4  hand-overs while writing, 1 + b % 8
//   byte 5  replies per write, 1 + b % 16
//   byte 6  reply window, 2^(b % 7): 1 to 64
//   byte 7  first arrival number: 1 when b is even, else 2^32 - 1 - b / 2 % 64,
//           so that numbers wrap within the script
//   byte 8  most requests the reader reads, b % (kMostRequests + 1)
//   byte 9  kinds of request the reader picks from, 1 + b % 8
//   then two bytes for each kind:
//           what: b % 4 is 0 for a request that is not a transfer, 1 for a
//           read, 2 or 3 for a write; b / 4 % 3 the file: A, B, or one not
//           known (a handle not open when the request was read, a path that
//           names no file); for one not a transfer, b / 12 % 8 which: STAT
//           of the file's path, SETSTAT of its size (which learns the file,
//           when the path names one), FSETSTAT of the size, FSTAT or CLOSE
//           of the file's handle, OPEN, OPEN with truncation, or READDIR
//           range: begin b % 16, length b / 16
// Each request's ticket is the server's, made from its footprint.
//   then a byte for each step: which of the steps that can be taken, modulo
//   their number. The reader ends the input once it has read the most
//   requests, at any point after that the input chooses.
// Once the input runs out, the first step that can be taken is taken until
// none can, so that every input runs to the end and the checks of the end
// run. Any rule broken is shown with the limits, the script read and the
// events that led to it, and stops the fuzzer.
#include <fcntl.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftpserver/base/protocol.h"
#include "sftpserver/connection/schedule.h"
#include "sftpserver/connection/ticket.h"
#include "sftpserver/requests/handlers.h"
#include "sftpserver/requests/open_file_table.h"
#include "tests/every_order_model.h"

namespace {

using sftpserver::FileIdentity;
using sftpserver::ScheduleLimits;
using sftpserver::SSH_FILEXFER_ATTR_SIZE;
using sftpserver::SSH_FXF_CREAT;
using sftpserver::SSH_FXF_TRUNC;
using sftpserver::SSH_FXF_WRITE;
using sftpserver::Ticket;
using sftpserver::TransferRange;
using sftpserver::every_order::Access;
using sftpserver::every_order::Action;
using sftpserver::every_order::Footprint;
using sftpserver::every_order::kMostRequests;
using sftpserver::every_order::Model;
using sftpserver::every_order::Request;
using sftpserver::every_order::Step;
using sftpserver::every_order::Steps;
using sftpserver::every_order::World;

constexpr FileIdentity kFileA{1, 10};
constexpr FileIdentity kFileB{1, 20};

// Steps after the input ran out before a run is taken to go on for ever:
// each request takes a few dozen at most.
constexpr size_t kMostStepsToEnd = 100000;

// The input, byte by byte; 0 once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

ScheduleLimits limitsFrom(Input& in) {
  ScheduleLimits limits;
  limits.transferExecutors = 1 + in.next() % 8;
  limits.dispatchQueue = 1 + in.next() % 8;
  limits.readerWakeLevel = in.next() % (limits.dispatchQueue + 1);
  limits.transferQueue = 1 + in.next() % 8;
  limits.handOversWhileWriting = 1 + in.next() % 8;
  limits.repliesPerWrite = 1 + in.next() % 16;
  limits.replyWindow = size_t(1) << (in.next() % 7);
  const uint8_t first = in.next();
  limits.firstArrival = first % 2 == 0 ? 1 : UINT32_MAX - uint32_t(first / 2 % 64);
  return limits;
}

// The table the wire handles are looked up in: "1" reaches file A, "2"
// file B (each /dev/null underneath); "3" is not open.
sftpserver::OpenFileTable& fuzzFiles() {
  static sftpserver::OpenFileTable files;
  static const bool filled = [] {
    for (const FileIdentity file : {kFileA, kFileB}) {
      files.registerHandle(std::make_unique<sftpserver::OpenFile>(
          sftpserver::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), "/dev/null", file));
    }
    return true;
  }();
  (void)filled;
  return files;
}

Ticket serverTicket(const sftpserver::Request& request) {
  return sftpserver::ticketFor(sftpserver::footprintOf(request, fuzzFiles()));
}

std::vector<Request> requestsFrom(Input& in) {
  using enum Access;
  const int kinds = 1 + in.next() % 8;
  std::vector<Request> requests;
  for (int i = 0; i < kinds; ++i) {
    const uint8_t what = in.next();
    const uint8_t range = in.next();
    const int file = what / 4 % 3;
    const std::optional<FileIdentity> identity = file == 0   ? std::optional(kFileA)
                                                 : file == 1 ? std::optional(kFileB)
                                                             : std::nullopt;
    const std::string handle = std::string("h") + "AB?"[file];
    static constexpr std::string_view kWireHandles[] = {"1", "2", "3"};
    static constexpr std::string_view kPaths[] = {"a", "b", "missing"};
    const std::string_view wire = kWireHandles[file];
    const std::string_view path = kPaths[file];
    if (what % 4 == 0) {
      // Each with what the request does, written apart from the server's
      // footprints.
      const auto add = [&](std::string name, const sftpserver::Request& request,
                           Footprint footprint, std::optional<FileIdentity> learns = {}) {
        requests.push_back({std::move(name), serverTicket(request), {footprint}, learns});
      };
      switch (what / 12 % 8) {
        case 0:
          add("STAT " + std::string(path), sftpserver::StatRequest{1, path},
              {.attributes = kReads, .names = kReads});
          break;
        case 1:
          add("SETSTAT " + std::string(path) + " size",
              sftpserver::SetstatRequest{1, path, SSH_FILEXFER_ATTR_SIZE, {}},
              {.content = kWrites, .names = kReads}, identity);
          break;
        case 2:
          add("FSETSTAT " + handle + " size",
              sftpserver::FsetstatRequest{1, wire, SSH_FILEXFER_ATTR_SIZE, {}},
              {.handle = handle, .file = identity, .content = kWrites});
          break;
        case 3:
          add("FSTAT " + handle, sftpserver::FstatRequest{1, wire},
              {.handle = handle, .file = identity, .attributes = kReads});
          break;
        case 4:
          add("CLOSE " + handle, sftpserver::CloseRequest{1, wire},
              {.handle = handle, .closesHandle = true});
          break;
        case 5:
          add("OPEN", sftpserver::OpenRequest{1, path, SSH_FXF_WRITE | SSH_FXF_CREAT, 0, {}},
              {.opensHandle = true, .names = kWrites});
          break;
        case 6:
          add("OPEN TRUNC",
              sftpserver::OpenRequest{
                  1, path, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC, 0, {}},
              {.opensHandle = true, .content = kWrites, .names = kWrites});
          break;
        default:
          add("READDIR", sftpserver::ReaddirRequest{1, "4"},
              {.attributes = kReads, .names = kReads});
          break;
      }
      continue;
    }
    const bool write = what % 4 >= 2;
    const uint64_t begin = range % 16;
    const uint64_t end = begin + range / 16;
    // A write through a handle not open yet may turn out to append: it may
    // reach any byte of its file.
    const bool anywhere = write && !identity;
    static const uint8_t data[32] = {};
    const sftpserver::Request request =
        write ? sftpserver::Request(sftpserver::WriteRequest{
                    1, wire, begin, sftpserver::Bytes(data, size_t(end - begin))})
              : sftpserver::Request(sftpserver::ReadRequest{1, wire, begin, uint32_t(end - begin)});
    requests.push_back(
        Request{std::string(write ? "WRITE " : "READ ") + handle + " " + std::to_string(begin) +
                    ".." + std::to_string(end),
                serverTicket(request),
                {Footprint{.transfer = TransferRange{identity, anywhere ? 0 : begin,
                                                     anywhere ? UINT64_MAX : end, write},
                           .handle = handle}}});
  }
  return requests;
}

// The steps that can be taken, but for the end of input before the reader
// has read the most requests: an input ends it early by asking for fewer, and
// a byte that would end it, changed by a mutation, does not cut the rest of
// the input off.
Steps stepsToChoose(const Model& model, const World& world, size_t longest) {
  const Steps all = model.steps(world);
  if (world.read >= longest) return all;
  Steps steps;
  for (size_t i = 0; i < all.size; ++i) {
    if (all.items[i].action != Action::kEndInput) steps.add(all.items[i]);
  }
  return steps;
}

std::string describe(const ScheduleLimits& limits) {
  char text[256];
  std::snprintf(text, sizeof text,
                "transferExecutors %d, dispatchQueue %zu, readerWakeLevel %zu, transferQueue %zu, "
                "handOversWhileWriting %zu, repliesPerWrite %zu, replyWindow %zu, "
                "firstArrival %" PRIu32,
                limits.transferExecutors, limits.dispatchQueue, limits.readerWakeLevel,
                limits.transferQueue, limits.handOversWhileWriting, limits.repliesPerWrite,
                limits.replyWindow, limits.firstArrival);
  return text;
}

// Takes the steps again, telling what each thread did (the last
// kMostEventsShown of them), and stops.
[[noreturn]] void fail(const Model& model, const ScheduleLimits& limits,
                       const std::vector<Step>& taken, const std::string& failure) {
  constexpr size_t kMostEventsShown = 2000;
  const size_t firstShown = taken.size() > kMostEventsShown ? taken.size() - kMostEventsShown : 0;
  std::fprintf(stderr, "schedule rule broken: %s\nlimits: %s\n%s", failure.c_str(),
               describe(limits).c_str(), model.replay(taken, firstShown).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const ScheduleLimits limits = limitsFrom(in);
  const size_t longest = in.next() % (kMostRequests + 1);
  const Model model(limits, requestsFrom(in), longest);

  World world = model.start();
  std::vector<Step> taken;
  size_t stepsToEnd = 0;
  for (;;) {
    const Steps steps = stepsToChoose(model, world, longest);
    if (steps.size == 0) break;
    size_t pick = 0;
    if (!in.empty()) {
      pick = in.next() % steps.size;
    } else if (++stepsToEnd > kMostStepsToEnd) {
      fail(model, limits, taken,
           "the first step that can be taken, taken again and again, never ends the run");
    }
    taken.push_back(steps.items[pick]);
    const std::string failure = model.take(world, steps.items[pick], nullptr);
    if (!failure.empty()) fail(model, limits, taken, failure);
  }
  const std::string failure = model.checkEnd(world);
  if (!failure.empty()) fail(model, limits, taken, failure);
  return 0;
}
