/*
 * Counts the bytes held in total and per client, and refuses growth past either cap. A charge
 * remembers its own size and passes only the difference on to its budget, whose mutex guards both
 * counts, so the entries in byClient_ add up to held_. The charge's own fields have no lock.
 */
#include "base/byte_budget.h"

namespace velorand {

ByteBudget::Charge::Charge(Charge&& o) noexcept
    : budget_(std::move(o.budget_)), client_(std::move(o.client_)), bytes_(o.bytes_) {
  // Moving empties the pointer but only copies a size_t, so the source is zeroed by hand.
  o.bytes_ = 0;
}

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
    // Must come first: giving the bytes back needs the old budget and client.
    release();
    budget_ = std::move(o.budget_);
    client_ = std::move(o.client_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

bool ByteBudget::Charge::resize(size_t bytes) {
  if (!budget_) {
    bytes_ = bytes;  // of no budget: counted, never refused
    return true;
  }
  if (bytes > bytes_) {
    if (!budget_->grow(client_, bytes - bytes_)) return false;
  } else if (bytes < bytes_) {
    budget_->shrink(client_, bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

void ByteBudget::Charge::release() {
  if (budget_ && bytes_ > 0) budget_->shrink(client_, bytes_);
  bytes_ = 0;
}

bool ByteBudget::grow(const std::string& client, size_t n) {
  std::lock_guard l(mu_);
  // held_ never exceeds total_, so this subtraction cannot wrap, whereas held_ + n could for a
  // huge n.
  if (n > total_ - held_) return false;
  size_t& mine = byClient_[client];
  if (n > perClient_ - mine) {
    // The lookup above may just have created this entry; erasing it keeps refused clients from
    // filling the map.
    if (mine == 0) byClient_.erase(client);
    return false;
  }
  mine += n;
  held_ += n;
  return true;
}

void ByteBudget::shrink(const std::string& client, size_t n) {
  std::lock_guard l(mu_);
  auto it = byClient_.find(client);
  if (it == byClient_.end()) return;
  it->second -= n;
  held_ -= n;
  if (it->second == 0) byClient_.erase(it);
}

bool ByteBudget::hasRoom(const std::string& client) const {
  std::lock_guard l(mu_);
  if (held_ >= total_) return false;
  auto it = byClient_.find(client);
  return it == byClient_.end() || it->second < perClient_;
}

size_t ByteBudget::held() const {
  std::lock_guard l(mu_);
  return held_;
}

size_t ByteBudget::heldBy(const std::string& client) const {
  std::lock_guard l(mu_);
  auto it = byClient_.find(client);
  return it == byClient_.end() ? 0 : it->second;
}

}  // namespace velorand
