#include "file/store/payload_cache.h"

namespace zorbet {

void PayloadCache::insert(const SegmentHeader& header, Bytes payload) {
  WriterLock lock(mu_);
  auto found = entries_.find(header.segment_id);
  if (found != entries_.end()) {
    if (found->second.header.checksum == header.checksum) return;
    kept_ -= found->second.payload.size();
    entries_.erase(found);
  }
  const uint64_t size = payload.size();
  if (size > budget_) return;
  evict_for(size);
  const uint64_t stamp = inserts_.fetch_add(1, std::memory_order_relaxed) + 1;
  entries_.try_emplace(header.segment_id, header, std::move(payload), stamp);
  kept_ += size;
}

void PayloadCache::insert_decoded(const SegmentHeader& header, Bytes payload) {
  decodes_.fetch_add(1, std::memory_order_relaxed);
  insert(header, std::move(payload));
}

void PayloadCache::evict_for(uint64_t room) {
  while (!entries_.empty() && kept_ + room > budget_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used.load(std::memory_order_relaxed) < oldest->second.used.load(std::memory_order_relaxed)) {
        oldest = it;
      }
    }
    kept_ -= oldest->second.payload.size();
    entries_.erase(oldest);
  }
}

void PayloadCache::set_budget(uint64_t budget) {
  WriterLock lock(mu_);
  budget_ = budget;
  evict_for(0);
}

uint64_t PayloadCache::budget() const {
  ReaderLock lock(mu_);
  return budget_;
}

uint64_t PayloadCache::kept_bytes() const {
  ReaderLock lock(mu_);
  return kept_;
}

size_t PayloadCache::size() const {
  ReaderLock lock(mu_);
  return entries_.size();
}

}  // namespace zorbet
