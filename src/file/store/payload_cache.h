// PayloadCache: the uncompressed payloads of zstd Payload segments, kept so
// that reading a frame does not read and decode its whole segment again.
//
// Entries are keyed by segment id and the stored bytes' checksum (the
// header's), and keep the header they were decoded under, so that a reader
// runs the header's checks against it without reading the file. Only bytes
// whose checksum held and that decoded as the header says go in: those a
// read decoded, and those a flush of pending payloads wrote. An entry may
// hold the first bytes of its payload only (a long segment decoded up to the
// end of the range read): a longer prefix of the same segment replaces it.
// The sum of the kept payload lengths stays within a byte budget (default
// 64 MiB, changed with set_budget; 0 keeps nothing); a payload longer than
// the budget is not kept, and inserting evicts the least recently used
// entries first. Recency is counted in inserts: a hit marks its entry with
// the count of inserts so far, so that hits write nothing shared unless an
// insert came between them (entries last used between the same two inserts
// go newest first). The entries wait in a heap ordered by the mark each had
// when it entered, so that an eviction costs the logarithm of the entries
// kept, not their number: the first goes unless a hit marked it since, in
// which case it enters again with its new mark.
//
// Locking: its own reader-writer lock, a read-mostly one (base/mutex.h), so
// that hits on many threads write no cache line in common. Hits run under it
// shared (the
// caller's function sees the entry there); inserts and budget changes take
// it exclusively. Decoding happens outside it, in the caller, so two readers
// that miss together both decode and the second insert finds the first's
// entry. Nothing else is locked while it is held; it comes last in the
// engine's lock order.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/mutex.h"
#include "file/store/segment_header.h"

namespace zorbet {

class PayloadCache {
 public:
  static constexpr uint64_t kDefaultBudget = uint64_t{64} << 20;

  explicit PayloadCache(uint64_t budget = kDefaultBudget) : budget_(budget) {}
  PayloadCache(const PayloadCache&) = delete;
  PayloadCache& operator=(const PayloadCache&) = delete;

  // Runs `use(header, payload)` under the shared lock on the entry of
  // `segment_id` whose stored checksum is `checksum`, and returns what it
  // returns; none (without calling it) when there is no such entry.
  template <class F, class R = std::invoke_result_t<F, const SegmentHeader&, ByteSpan>>
  std::optional<R> with_entry(uint64_t segment_id, const Digest32& checksum, F&& use) const EXCLUDES(mu_) {
    ReaderLock lock(mu_);
    auto it = entries_.find(segment_id);
    if (it == entries_.end() || it->second.header.checksum != checksum) return std::nullopt;
    const uint64_t now = inserts_.load(std::memory_order_relaxed);
    if (it->second.used.load(std::memory_order_relaxed) != now) it->second.used.store(now, std::memory_order_relaxed);
    return std::forward<F>(use)(it->second.header, ByteSpan(it->second.payload));
  }

  // Keeps `payload`, the uncompressed payload of the segment `header`
  // describes or its first bytes, if it fits the budget, evicting the least
  // recently used entries to make room. An entry of the same id and
  // checksum stays as it is unless `payload` is longer. Whole or nothing:
  // when an allocation throws std::bad_alloc, the cache is as it was.
  void insert(const SegmentHeader& header, Bytes payload) EXCLUDES(mu_);
  // The same for a payload a reader has just decoded; counted in decodes().
  void insert_decoded(const SegmentHeader& header, Bytes payload) EXCLUDES(mu_);

  // Changes the budget; entries beyond it go, least recently used first.
  void set_budget(uint64_t budget) EXCLUDES(mu_);
  uint64_t budget() const EXCLUDES(mu_);
  // The sum of the kept payload lengths, and the number of entries.
  uint64_t kept_bytes() const EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);
  // How many payloads readers decoded (for tests and statistics).
  uint64_t decodes() const { return decodes_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    Entry(const SegmentHeader& h, Bytes bytes, uint64_t stamp)
        : header(h), payload(std::move(bytes)), born(stamp), used(stamp) {}
    SegmentHeader header;
    Bytes payload;
    // The insert count when it was made, which no other entry has.
    uint64_t born;
    // The insert count at the entry's last use.
    mutable std::atomic<uint64_t> used;
  };
  // An entry's place in the eviction order: its id, the use it entered the
  // heap with, and its birth (an item whose entry has gone, or been replaced
  // since, is dropped when it comes first).
  struct Queued {
    uint64_t segment_id;
    uint64_t used;
    uint64_t born;
    // The heap's order, which puts the item to evict first on top.
    bool operator<(const Queued& o) const { return used != o.used ? used > o.used : born < o.born; }
  };

  // Evicts least recently used entries until `room` more bytes fit.
  void evict_for(uint64_t room) REQUIRES(mu_);
  // The heap again with one item an entry, its last use; allocates nothing.
  void rebuild_order() REQUIRES(mu_);
  void erase(std::unordered_map<uint64_t, Entry>::iterator it) REQUIRES(mu_);

  mutable ReadMostlyMutex mu_;
  uint64_t budget_ GUARDED_BY(mu_);
  uint64_t kept_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  // A heap (std::push_heap) of one item for each entry, and of those of
  // entries gone since.
  std::vector<Queued> order_ GUARDED_BY(mu_);
  // Read under the shared lock, advanced under the exclusive one.
  std::atomic<uint64_t> inserts_{0};
  std::atomic<uint64_t> decodes_{0};
};

}  // namespace zorbet
