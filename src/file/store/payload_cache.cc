#include "file/store/payload_cache.h"

#include <algorithm>

namespace zorbet {

void PayloadCache::insert(const SegmentHeader& header, Bytes payload) {
  WriterLock lock(mu_);
  auto found = entries_.find(header.segment_id);
  if (found != entries_.end()) {
    if (found->second.header.checksum == header.checksum && found->second.payload.size() >= payload.size()) return;
    erase(found);
  }
  const uint64_t size = payload.size();
  if (size > budget_) return;
  evict_for(size);
  const uint64_t stamp = inserts_.fetch_add(1, std::memory_order_relaxed) + 1;
  entries_.try_emplace(header.segment_id, header, std::move(payload), stamp);
  order_.push_back(Queued{header.segment_id, stamp, stamp});
  std::push_heap(order_.begin(), order_.end());
  kept_ += size;
  // Items of entries replaced otherwise than by eviction stay in the heap
  // until they come first; a heap much larger than the entries is made
  // again from them.
  if (order_.size() > 2 * entries_.size() + 64) {
    order_.clear();
    for (const auto& [id, entry] : entries_)
      order_.push_back(Queued{id, entry.used.load(std::memory_order_relaxed), entry.born});
    std::make_heap(order_.begin(), order_.end());
  }
}

void PayloadCache::insert_decoded(const SegmentHeader& header, Bytes payload) {
  decodes_.fetch_add(1, std::memory_order_relaxed);
  insert(header, std::move(payload));
}

void PayloadCache::erase(std::unordered_map<uint64_t, Entry>::iterator it) {
  kept_ -= it->second.payload.size();
  entries_.erase(it);
}

void PayloadCache::evict_for(uint64_t room) {
  while (!entries_.empty() && kept_ + room > budget_) {
    std::pop_heap(order_.begin(), order_.end());
    Queued& first = order_.back();
    auto it = entries_.find(first.segment_id);
    if (it == entries_.end() || it->second.born != first.born) {
      order_.pop_back();
      continue;
    }
    const uint64_t used = it->second.used.load(std::memory_order_relaxed);
    if (used != first.used) {
      first.used = used;
      std::push_heap(order_.begin(), order_.end());
      continue;
    }
    order_.pop_back();
    erase(it);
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
