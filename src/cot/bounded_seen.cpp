/*
 * Pairs a hash set for lookups with a queue for eviction order, changed together.
 */
#include "cot/bounded_seen.h"

namespace velorand {

bool BoundedSeen::addNew(const std::string& key) {
  if (!set_.insert(key).second) return false;
  order_.push_back(key);
  if (order_.size() > cap_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace velorand
