#include "file/store/payload_cache.h"

#include <algorithm>

namespace zorbet {

void PayloadCache::insert(const SegmentHeader& header, Bytes payload) {
  WriterLock lock(mu_);
  auto found = entries_.find(header.segment_id);
  if (found != entries_.end() && found->second.header.checksum == header.checksum &&
      found->second.payload.size() >= payload.size()) {
    return;
  }
  const uint64_t size = payload.size();
  if (size > budget_) {
    // What it held is older or of other bytes.
    if (found != entries_.end()) erase(found);
    return;
  }
  // The room first, so that an allocation that fails changes nothing: the
  // heap's item, then the entry's node (an insert that throws leaves the
  // map as it was). From there on nothing allocates.
  if (order_.size() == order_.capacity()) order_.reserve(std::max<size_t>(16, 2 * order_.capacity()));
  const uint64_t stamp = inserts_.load(std::memory_order_relaxed) + 1;
  if (found == entries_.end()) {
    entries_.try_emplace(header.segment_id, header, std::move(payload), stamp);
  } else {
    // The entry's node is used again; its item in the heap names its old
    // birth and is dropped when it comes first.
    kept_ -= found->second.payload.size();
    found->second.header = header;
    found->second.payload = std::move(payload);
    found->second.born = stamp;
    found->second.used.store(stamp, std::memory_order_relaxed);
  }
  inserts_.store(stamp, std::memory_order_relaxed);
  kept_ += size;
  order_.push_back(Queued{header.segment_id, stamp, stamp});
  std::push_heap(order_.begin(), order_.end());
  // The new entry is the most recent, so it goes last, and it fits the
  // budget alone: this evicts others only.
  evict_for(0);
  // Items of entries replaced otherwise than by eviction stay in the heap
  // until they come first; a heap much larger than the entries is made
  // again from them, in place.
  if (order_.size() > 2 * entries_.size() + 64) rebuild_order();
}

void PayloadCache::rebuild_order() {
  // An entry's own item is the one of its birth; the others are of entries
  // gone or replaced since.
  size_t kept = 0;
  for (const Queued& item : order_) {
    auto it = entries_.find(item.segment_id);
    if (it == entries_.end() || it->second.born != item.born) continue;
    order_[kept] = item;
    order_[kept++].used = it->second.used.load(std::memory_order_relaxed);
  }
  order_.resize(kept);
  std::make_heap(order_.begin(), order_.end());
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
  while (!entries_.empty() && !order_.empty() && kept_ + room > budget_) {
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
