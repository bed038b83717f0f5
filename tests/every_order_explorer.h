// Explores every order of events of a Model, depth first, each world once,
// and shows the first order found that breaks a rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "every_order_model.h"

namespace sftpserver::every_order {

// The fingerprints of the worlds seen: open addressing over a flat table,
// since tens of millions of nodes of a node-based set cost more than the
// exploration itself.
class VisitedSet {
 public:
  VisitedSet() : slots_(size_t(1) << 20) {}

  // False when already there.
  bool insert(uint64_t fingerprint) {
    if (fingerprint == 0) fingerprint = 1;  // 0 marks an empty slot
    if (4 * (size_ + 1) > 3 * slots_.size()) grow();
    if (!place(slots_, fingerprint)) return false;
    ++size_;
    return true;
  }
  size_t size() const { return size_; }

 private:
  static bool place(std::vector<uint64_t>& slots, uint64_t fingerprint) {
    const size_t mask = slots.size() - 1;
    for (size_t at = (fingerprint * 0x9e3779b97f4a7c15ull) >> 20 & mask;; at = (at + 1) & mask) {
      if (slots[at] == fingerprint) return false;
      if (slots[at] == 0) {
        slots[at] = fingerprint;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> grown(2 * slots_.size());
    for (uint64_t fingerprint : slots_) {
      if (fingerprint != 0) place(grown, fingerprint);
    }
    slots_.swap(grown);
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

// Explores every order of events depth first, each world once. The reader
// picks each request it reads, so every script is explored, and scripts
// that begin alike share the worlds of their beginning.
class Explorer {
 public:
  explicit Explorer(const Model& model) : model_(model) {}

  // The broken rule with the order of events that led to it, or empty.
  std::string run() {
    if (explore(model_.start())) return {};
    shorten();
    return replay();
  }
  size_t states() const { return visited_.size(); }

 private:
  bool explore(const World& world) {
    if (!visited_.insert(world.fingerprint())) return true;
    const Steps steps = model_.steps(world);
    if (steps.size == 0) {
      failure_ = model_.checkEnd(world);
      return failure_.empty();
    }
    for (size_t i = 0; i < steps.size; ++i) {
      const Step& step = steps.items[i];
      World next = world;
      path_.push_back(step);
      failure_ = model_.take(next, step, nullptr);
      if (!failure_.empty() || !explore(next)) return false;
      path_.pop_back();
    }
    return true;
  }

  // The rule that `path` breaks, when every step of it can be taken in
  // turn; empty otherwise.
  std::string failureOf(const std::vector<Step>& path) const {
    World world = model_.start();
    for (const Step& step : path) {
      const Steps steps = model_.steps(world);
      if (std::find(steps.items.begin(), steps.items.begin() + steps.size, step) ==
          steps.items.begin() + steps.size) {
        return {};
      }
      std::string failure = model_.take(world, step, nullptr);
      if (!failure.empty()) return failure;
    }
    return model_.steps(world).size == 0 ? model_.checkEnd(world) : std::string();
  }

  // The search finds an order that breaks a rule with steps that play no
  // part in it: drops every step the order still fails without.
  void shorten() {
    for (bool dropped = true; dropped;) {
      dropped = false;
      for (size_t i = path_.size(); i-- > 0;) {
        std::vector<Step> shorter = path_;
        shorter.erase(shorter.begin() + long(i));
        std::string failure = failureOf(shorter);
        if (failure.empty()) continue;
        path_ = std::move(shorter);
        failure_ = std::move(failure);
        dropped = true;
      }
    }
  }

  // Takes the failing order again, telling what each thread did.
  std::string replay() const { return failure_ + "\n" + model_.replay(path_); }

  const Model& model_;
  VisitedSet visited_;
  std::vector<Step> path_;
  std::string failure_;
};

}  // namespace sftpserver::every_order
