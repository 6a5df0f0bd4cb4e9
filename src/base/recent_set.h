// A set of strings that never holds more than a fixed number: adding one to a full set pushes
// out the one added (or refreshed) longest ago. For sets whose members come from the network,
// where every new name would otherwise stay for the life of the connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velorand {

class RecentSet {
 public:
  explicit RecentSet(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  // Adds key, or makes it the newest when present. Answers the member pushed out to make room.
  std::optional<std::string> insert(const std::string& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);
      return std::nullopt;
    }
    std::optional<std::string> out;
    if (order_.size() == capacity_) {
      out = std::move(order_.front());
      index_.erase(*out);
      order_.pop_front();
    }
    order_.push_back(key);
    index_.emplace(key, std::prev(order_.end()));
    return out;
  }

  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  bool contains(const std::string& key) const { return index_.contains(key); }
  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }
  // The members in lexicographic order.
  std::vector<std::string> sorted() const {
    std::vector<std::string> v(order_.begin(), order_.end());
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  const size_t capacity_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

}  // namespace velorand
