#include "registry/stream_registry.h"

#include <mutex>

#include "base/periodic.h"

namespace velorand {

void StreamRegistry::AddOrUpdate(Stream s) {
  std::unique_lock lock(mu_);
  const MonoTime mono = clock_.monotonic();
  auto it = streams_.find(s.ID);
  if (it != streams_.end()) {
    const Stream& e = *it->second;
    if (mono - e.SeenMono <= kFreshness) {
      if (e.isLocal() && !s.isLocal()) return;
      if (s.SourceNode != e.SourceNode && e.TQ >= s.TQ) return;
    }
  }
  s.LastSeen = clock_.now();
  s.SeenMono = mono;
  auto rec = std::make_shared<const Stream>(std::move(s));
  if (it != streams_.end()) {
    it->second = std::move(rec);
  } else {
    std::string id = rec->ID;
    streams_.emplace(std::move(id), std::move(rec));
  }
}

StreamPtr StreamRegistry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int StreamRegistry::PruneLocalNotIn(const std::unordered_set<std::string>& keep, const std::string& nodeName) {
  std::unique_lock lock(mu_);
  int removed = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    const Stream& s = *it->second;
    if ((s.SourceNode == kHolderSelf || s.SourceNode == nodeName) && !keep.contains(it->first)) {
      it = streams_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<Stream> StreamRegistry::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<Stream> out;
  out.reserve(streams_.size());
  for (const auto& [id, rec] : streams_) out.push_back(*rec);
  return out;
}

void StreamRegistry::ForEach(const std::function<void(const Stream&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, rec] : streams_) visit(*rec);
}

size_t StreamRegistry::Size() const {
  std::shared_lock lock(mu_);
  return streams_.size();
}

int StreamRegistry::Sweep(Duration ttl) {
  std::unique_lock lock(mu_);
  const MonoTime now = clock_.monotonic();
  int removed = 0;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (now - it->second->SeenMono > ttl) {
      it = streams_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void StreamRegistry::StartJanitor(std::stop_token st, Duration interval, Duration ttl) {
  if (interval <= Duration::zero()) interval = std::chrono::seconds(10);
  runPeriodic(st, interval, [&] { Sweep(ttl); });
}

}  // namespace velorand
