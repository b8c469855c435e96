#include "file/store/payload_cache.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace zorbet {

size_t PayloadCache::find(uint64_t segment_id) const {
  if (slots_.empty()) return kAbsent;
  const size_t mask = slots_.size() - 1;
  for (size_t at = home(segment_id);; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (!slot.entry) return kAbsent;
    if (slot.segment_id == segment_id) return at;
  }
}

void PayloadCache::reserve_one() {
  if (2 * (count_ + 1) <= slots_.size()) return;
  const size_t places = std::max<size_t>(16, 2 * slots_.size());
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(places));
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(places));
  for (Slot& slot : old) {
    if (slot.entry) place(std::move(slot.entry));
  }
}

void PayloadCache::place(std::unique_ptr<Entry> entry) noexcept {
  const size_t mask = slots_.size() - 1;
  size_t at = home(entry->header.segment_id);
  while (slots_[at].entry) at = (at + 1) & mask;
  slots_[at].segment_id = entry->header.segment_id;
  slots_[at].entry = std::move(entry);
}

void PayloadCache::erase(size_t at) noexcept {
  kept_ -= slots_[at].entry->payload.size();
  slots_[at].entry.reset();
  --count_;
  const size_t mask = slots_.size() - 1;
  for (size_t next = (at + 1) & mask; slots_[next].entry; next = (next + 1) & mask) {
    // An entry stays where it is unless the emptied place lies on its probe,
    // between its home and its place.
    const size_t from_home = (next - home(slots_[next].segment_id)) & mask;
    if (from_home < ((next - at) & mask)) continue;
    slots_[at] = std::move(slots_[next]);
    at = next;
  }
}

void PayloadCache::insert(const SegmentHeader& header, Bytes payload) {
  WriterLock lock(mu_);
  const size_t found = find(header.segment_id);
  if (found != kAbsent) {
    const Entry& entry = *slots_[found].entry;
    if (entry.header.checksum == header.checksum && entry.payload.size() >= payload.size()) return;
    erase(found);
  }
  const uint64_t size = payload.size();
  if (size > budget_) return;
  evict_for(size);
  // What allocates comes before anything changes but the evictions.
  reserve_one();
  order_.reserve(order_.size() + 1);
  const uint64_t stamp = inserts_.load(std::memory_order_relaxed) + 1;
  place(std::make_unique<Entry>(header, std::move(payload), stamp));
  inserts_.store(stamp, std::memory_order_relaxed);
  ++count_;
  order_.push_back(Queued{header.segment_id, stamp, stamp});
  std::push_heap(order_.begin(), order_.end());
  kept_ += size;
  // Items of entries replaced otherwise than by eviction stay in the heap
  // until they come first; a heap much larger than the entries is made
  // again from them.
  if (order_.size() > 2 * count_ + 64) {
    order_.clear();
    for (const Slot& slot : slots_) {
      if (slot.entry) {
        order_.push_back(Queued{slot.segment_id, slot.entry->used.load(std::memory_order_relaxed), slot.entry->born});
      }
    }
    std::make_heap(order_.begin(), order_.end());
  }
}

void PayloadCache::insert_decoded(const SegmentHeader& header, Bytes payload) {
  decodes_.fetch_add(1, std::memory_order_relaxed);
  insert(header, std::move(payload));
}

void PayloadCache::evict_for(uint64_t room) {
  while (count_ > 0 && kept_ + room > budget_) {
    std::pop_heap(order_.begin(), order_.end());
    Queued& first = order_.back();
    const size_t at = find(first.segment_id);
    if (at == kAbsent || slots_[at].entry->born != first.born) {
      order_.pop_back();
      continue;
    }
    const uint64_t used = slots_[at].entry->used.load(std::memory_order_relaxed);
    if (used != first.used) {
      first.used = used;
      std::push_heap(order_.begin(), order_.end());
      continue;
    }
    order_.pop_back();
    erase(at);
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
  return count_;
}

}  // namespace zorbet
