// A first-in first-out set of recently seen keys with a fixed capacity: the CoT bridge's memory
// of what it already bridged, so duplicates and loops die out without unbounded growth.
#pragma once

#include <deque>
#include <string>
#include <unordered_set>

namespace velorand {

class BoundedSeen {
 public:
  explicit BoundedSeen(size_t cap) : cap_(cap) {}

  // True when key was not held; it is then inserted, evicting the oldest key beyond cap.
  // Looking a key up never refreshes it.
  bool addNew(const std::string& key);

  size_t size() const { return order_.size(); }
  bool contains(const std::string& key) const { return set_.count(key) != 0; }

 private:
  size_t cap_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> set_;
};

}  // namespace velorand
