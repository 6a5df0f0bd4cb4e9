// The bytes of request bodies the API holds at once, per client and in total, shared by the
// listeners of one API. A body is charged as its bytes arrive (never for what its header
// declares), and the charge goes with the request that carries it, so a flood of half-sent
// bodies costs at most the total however many connections carry them, and one client (one
// address, one IPv6 /64) at most its share of it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velorand {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  BodyBudget(size_t total, size_t perClient) : total_(total), perClient_(perClient) {}

  // What one body holds of the budget; given back when it goes. Move-only.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& o) noexcept;
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }

    // Grows the charge to bytes; false (the charge unchanged) when the client's share or the
    // total would go past its cap. Shrinking always succeeds.
    bool resize(size_t bytes);
    size_t bytes() const { return bytes_; }
    void release();

   private:
    friend class BodyBudget;
    Charge(std::shared_ptr<BodyBudget> budget, std::string client)
        : budget_(std::move(budget)), client_(std::move(client)) {}
    std::shared_ptr<BodyBudget> budget_;
    std::string client_;
    size_t bytes_ = 0;
  };

  // An empty charge for a body from client (its budget key). The budget must be owned by a
  // shared_ptr.
  Charge open(std::string client) { return Charge(shared_from_this(), std::move(client)); }

  // Whether client could be charged one more byte now: a new body is refused at once when not.
  bool hasRoom(const std::string& client) const;
  size_t held() const;
  size_t heldBy(const std::string& client) const;
  size_t total() const { return total_; }
  size_t perClient() const { return perClient_; }

 private:
  bool grow(const std::string& client, size_t n);
  void shrink(const std::string& client, size_t n);

  const size_t total_;
  const size_t perClient_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  std::unordered_map<std::string, size_t> byClient_;
};

}  // namespace velorand
