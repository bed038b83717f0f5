// Runs the real Schedule through every order of events that the engine's
// threads could give it, for every short script of requests, and checks the
// connection's rules at every state reached (see every_order_model.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection_cases.h"
#include "every_order_explorer.h"
#include "every_order_model.h"

namespace sftpserver::every_order {
namespace {

// Requests that give the Schedule the same ticket, and tell it the same
// file, drive it alike: one of each, named after all of them, which must
// keep the order each of them must keep.
std::vector<Request> distinctRequests() {
  std::vector<Request> distinct;
  for (const NamedRequest& named : namedRequests()) {
    auto same = std::find_if(distinct.begin(), distinct.end(), [&](const Request& r) {
      return r.ticket == named.ticket && r.learns == named.learns;
    });
    if (same == distinct.end()) {
      distinct.push_back(Request{named.name, named.ticket, {named.footprint}, named.learns});
    } else {
      same->names += " | " + std::string(named.name);
      same->footprints.push_back(named.footprint);
    }
  }
  return distinct;
}

// Sequences of up to `longest` requests drawn from `kinds`, the empty one
// among them: the reader may read any kind at each read, so every one is
// explored.
size_t scriptsUpTo(size_t kinds, size_t longest) {
  size_t scripts = 0;
  size_t ofLength = 1;
  for (size_t length = 0; length <= longest; ++length, ofLength *= kinds) scripts += ofLength;
  return scripts;
}

// A rule broken with `longest` requests, shown on the fewest requests that
// break one: a failing order is easier to follow the shorter it is.
std::string failureOnFewestRequests(const std::vector<Request>& requests, size_t longest) {
  for (size_t fewest = 0; fewest < longest; ++fewest) {
    const Model model(smallLimits(), requests, fewest);
    std::string failure = Explorer(model).run();
    if (!failure.empty()) return failure;
  }
  return {};
}

TEST(EveryOrder, EveryScriptKeepsEveryRule) {
  // Under a sanitizer the scripts are one request shorter, an eighth of the
  // states, which keeps the run well under a minute. Four requests reach
  // every bound but one: the window filling while the dispatch queue has
  // room.
  const size_t longest = kUnderSanitizer ? 4 : 5;
  const Model model(smallLimits(), distinctRequests(), longest);
  Explorer explorer(model);
  const auto began = std::chrono::steady_clock::now();
  std::string failure = explorer.run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const size_t scripts = scriptsUpTo(model.requests().size(), longest);
  std::printf(
      "%zu scripts of up to %zu requests (%zu kinds of ticket, from %zu named requests: %zu named "
      "scripts), %zu states, %.1f s\n%s",
      scripts, longest, model.requests().size(), namedRequests().size(),
      scriptsUpTo(namedRequests().size(), longest), explorer.states(), seconds,
      model.reached().describe().c_str());
  RecordProperty("scripts", int(scripts));
  RecordProperty("states", int(explorer.states()));
  if (!failure.empty()) {
    std::string shorter = failureOnFewestRequests(model.requests(), longest);
    if (!shorter.empty()) failure = std::move(shorter);
  }
  ASSERT_TRUE(failure.empty()) << failure;
  // A bound never reached is a rule never tested.
  if (!kUnderSanitizer) {
    EXPECT_TRUE(model.reached().all()) << model.reached().describe();
  }
}

}  // namespace
}  // namespace sftpserver::every_order
