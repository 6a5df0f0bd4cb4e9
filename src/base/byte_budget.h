// Bytes that remotes make the agent hold, per client and in total: request bodies in the API,
// data buffered for streams of the peer-to-peer host, messages in the making. What holds bytes
// is charged as they arrive (never for what a remote declares it will send) and gives them
// back when it goes, so a flood of half-sent data costs at most the total however many
// connections carry it, and one client (an address, an IPv6 /64) at most its share of it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velorand {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  ByteBudget(size_t total, size_t perClient) : total_(total), perClient_(perClient) {}

  // What one body holds of the budget; given back when it goes. Move-only.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& o) noexcept;
    Charge& operator=(Charge&& o) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }

    // Sets the charge to bytes; false (the charge unchanged) when growing it would take the
    // client's share or the total past its cap. Shrinking always succeeds, and so does any
    // size for a charge of no budget (default-constructed: nothing is limited).
    bool resize(size_t bytes);
    size_t bytes() const { return bytes_; }
    void release();

   private:
    friend class ByteBudget;
    Charge(std::shared_ptr<ByteBudget> budget, std::string client)
        : budget_(std::move(budget)), client_(std::move(client)) {}
    std::shared_ptr<ByteBudget> budget_;
    std::string client_;
    size_t bytes_ = 0;
  };

  // An empty charge for client (its budget key). The budget must be owned by a shared_ptr.
  Charge open(std::string client) { return Charge(shared_from_this(), std::move(client)); }

  // Whether client could be charged one more byte now.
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
