// The payload cache: its budget and recency order, an insert whole or nothing
// when memory runs out, and read_payload_ref with
// it: a hit reads nothing from the file and gives the bytes a decode would;
// a damaged segment gives the same error with the cache as without.
#include "file/store/payload_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "file/store/segment_io.h"
#include "support/allocation_hooks.h"
#include "support/fault_layer.h"
#include "support/sanitizer.h"
#include "support/segment_test_util.h"

namespace zorbet {
namespace {

using namespace test;

SegmentHeader header_of(uint64_t id, uint8_t checksum_byte, uint64_t length) {
  SegmentHeader h;
  h.segment_id = id;
  h.compression = SegmentCompression::Zstd;
  h.uncompressed_length = length;
  h.checksum[0] = checksum_byte;
  return h;
}

bool holds(const PayloadCache& cache, uint64_t id, uint8_t checksum_byte) {
  return cache
      .with_entry(id, header_of(id, checksum_byte, 0).checksum, [](const SegmentHeader&, ByteSpan) { return 0; })
      .has_value();
}

TEST(PayloadCache, KeepsWithinTheBudgetAndEvictsTheLeastRecentlyUsed) {
  PayloadCache cache(300);
  cache.insert(header_of(1, 1, 100), Bytes(100, 1));
  cache.insert(header_of(2, 2, 100), Bytes(100, 2));
  cache.insert(header_of(3, 3, 100), Bytes(100, 3));
  EXPECT_EQ(cache.kept_bytes(), 300u);
  // A hit makes 1 the most recent: 2 goes when 4 comes.
  auto payload = cache.with_entry(1, header_of(1, 1, 0).checksum, [](const SegmentHeader& h, ByteSpan b) {
    return std::make_pair(h.segment_id, b[0]);
  });
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, std::make_pair(uint64_t{1}, uint8_t{1}));
  cache.insert(header_of(4, 4, 100), Bytes(100, 4));
  EXPECT_TRUE(holds(cache, 1, 1));
  EXPECT_FALSE(holds(cache, 2, 2));
  EXPECT_TRUE(holds(cache, 3, 3));
  EXPECT_TRUE(holds(cache, 4, 4));
  // Another checksum under a kept id is not that entry.
  EXPECT_FALSE(holds(cache, 1, 9));

  // Two entries' room evicts two.
  cache.insert(header_of(5, 5, 200), Bytes(200, 5));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(holds(cache, 5, 5));
  EXPECT_TRUE(holds(cache, 1, 1));

  // Longer than the whole budget: not kept, and nothing evicted for it.
  cache.insert(header_of(6, 6, 301), Bytes(301, 6));
  EXPECT_FALSE(holds(cache, 6, 6));
  EXPECT_EQ(cache.kept_bytes(), 300u);

  // The same id and checksum again changes nothing; a new checksum replaces.
  cache.insert(header_of(5, 5, 10), Bytes(10, 7));
  EXPECT_EQ(cache.kept_bytes(), 300u);
  cache.insert(header_of(5, 8, 10), Bytes(10, 8));
  EXPECT_FALSE(holds(cache, 5, 5));
  EXPECT_TRUE(holds(cache, 5, 8));
  EXPECT_EQ(cache.kept_bytes(), 110u);

  // A smaller budget evicts down to it; budget 0 keeps nothing.
  cache.set_budget(50);
  EXPECT_EQ(cache.kept_bytes(), 10u);
  cache.set_budget(0);
  EXPECT_EQ(cache.size(), 0u);
  cache.insert(header_of(9, 9, 1), Bytes(1, 9));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.decodes(), 0u);
}

// Many entries, against a model of least recently used order: inserts and
// longer prefixes of kept segments, which replace them, each followed by a
// hit (one between two inserts, so that no two uses tie).
TEST(PayloadCache, ManyEntriesLeaveLeastRecentlyUsedFirst) {
  constexpr uint64_t kBudget = 1000;
  PayloadCache cache(kBudget);
  std::vector<uint64_t> order;        // the model: least recently used first
  std::map<uint64_t, uint64_t> size;  // kept id -> its payload's length
  std::mt19937_64 rng(3);
  uint64_t next_id = 1;
  auto use = [&](uint64_t id) {
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
    order.push_back(id);
  };
  for (int step = 0; step < 20000; ++step) {
    const uint64_t replaced = order.empty() ? 0 : order[rng() % order.size()];
    if (rng() % 2 == 0 || replaced == 0 || size[replaced] >= 60) {
      const uint64_t id = next_id++;
      size[id] = 5 + rng() % 20;
      cache.insert(header_of(id, 1, 100), Bytes(size[id], 1));
      use(id);
    } else {
      size[replaced] += 1 + rng() % 5;
      cache.insert(header_of(replaced, 1, 100), Bytes(size[replaced], 1));
      use(replaced);
    }
    uint64_t kept = 0;
    for (uint64_t id : order) kept += size[id];
    while (kept > kBudget) {
      kept -= size[order.front()];
      size.erase(order.front());
      order.erase(order.begin());
    }
    ASSERT_EQ(cache.size(), order.size()) << step;
    ASSERT_EQ(cache.kept_bytes(), kept) << step;
    const uint64_t hit = order[rng() % order.size()];
    ASSERT_TRUE(holds(cache, hit, 1)) << step;
    use(hit);
  }
  EXPECT_EQ(cache.decodes(), 0u);
}

// An insert is whole or nothing, and so is the rebuild of the eviction heap
// it may make: each allocation of an insert failed in turn leaves the
// entries and their count of kept bytes as they were, and every entry still
// leaves at eviction. Inserts of new ids, of longer prefixes and of other
// checksums under a kept id, with room for all (the replaced entries' items
// pile up until the heap is made again) and past the budget, reach every
// shape of insert.
TEST(PayloadCache, AnInsertWhoseAllocationFailsChangesNothing) {
  if (!kAllocationHooks) GTEST_SKIP() << "the sanitizer's allocator is not replaced";
  constexpr uint64_t kIds = 12;
  constexpr uint8_t kChecksums = 2;
  PayloadCache cache(1000);
  // Every entry the cache holds, found by the ids and checksums in use:
  // id -> (checksum, length).
  using Entries = std::map<uint64_t, std::pair<uint8_t, size_t>>;
  const auto entries = [&] {
    Entries out;
    for (uint64_t id = 1; id <= kIds; ++id) {
      for (uint8_t checksum = 1; checksum <= kChecksums; ++checksum) {
        std::optional<size_t> length = cache.with_entry(id, header_of(id, checksum, 0).checksum,
                                                        [](const SegmentHeader&, ByteSpan b) { return b.size(); });
        if (length) out[id] = {checksum, *length};
      }
    }
    return out;
  };
  const auto check_count = [&](const Entries& held) {
    uint64_t kept = 0;
    for (const auto& [id, entry] : held) kept += entry.second;
    EXPECT_EQ(cache.kept_bytes(), kept);
    EXPECT_EQ(cache.size(), held.size());
  };
  std::mt19937_64 rng(11);
  uint64_t failures = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    // Room for all first, so that replaced entries' items pile up in the
    // heap until it is made again; then evictions.
    if (step == 0) cache.set_budget(uint64_t{1} << 20);
    if (step == 200) cache.set_budget(1000);
    const uint64_t id = 1 + rng() % kIds;
    const uint8_t checksum = static_cast<uint8_t>(1 + rng() % kChecksums);
    const size_t length = 10 + rng() % 300;
    const Entries before = entries();
    bool inserted = false;
    for (uint64_t nth = 0; !inserted; ++nth) {
      ASSERT_LT(nth, 64u);
      Bytes payload(length, checksum);
      bool threw = false;
      {
        FailNthAllocation fail(nth);
        try {
          cache.insert(header_of(id, checksum, 400), std::move(payload));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        inserted = !fail.failed();
      }
      ASSERT_EQ(threw, !inserted) << "allocation " << nth;
      const Entries after = entries();
      check_count(after);
      if (!inserted) {
        ++failures;
        ASSERT_EQ(after, before) << "allocation " << nth;
      } else {
        // Kept, unless as long a prefix of the same bytes was.
        ASSERT_EQ(after.count(id), 1u);
        EXPECT_EQ(after.at(id).first, checksum);
        EXPECT_GE(after.at(id).second, length);
      }
      if (HasFailure()) return;
    }
  }
  // Inserts of new entries allocate: their failures were tried.
  EXPECT_GT(failures, 50u);
  // No entry was left out of the eviction order.
  cache.set_budget(0);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.kept_bytes(), 0u);
}

// An entry may hold the first bytes of a payload: a shorter or equal one of
// the same segment leaves it, a longer one replaces it.
TEST(PayloadCache, ALongerPrefixReplacesAShorterOne) {
  PayloadCache cache(1000);
  const auto kept_length = [&] {
    return cache.with_entry(7, header_of(7, 1, 0).checksum, [](const SegmentHeader&, ByteSpan b) { return b.size(); });
  };
  cache.insert(header_of(7, 1, 500), Bytes(100, 1));
  EXPECT_EQ(kept_length(), 100u);
  cache.insert(header_of(7, 1, 500), Bytes(60, 2));
  cache.insert(header_of(7, 1, 500), Bytes(100, 2));
  EXPECT_EQ(kept_length(), 100u);
  EXPECT_EQ(cache.kept_bytes(), 100u);
  cache.insert(header_of(7, 1, 500), Bytes(300, 3));
  EXPECT_EQ(kept_length(), 300u);
  EXPECT_EQ(cache.kept_bytes(), 300u);
  EXPECT_EQ(cache.size(), 1u);
}

struct ZstdPayloadFile {
  MemFile file;
  Bytes payload = random_bytes(1000, 5);
  SegmentRef ref;
  ZstdPayloadFile() {
    file.set_image(Bytes(33, 0x11));
    ref = write_zstd_segment_bytes(file.fd(), 4, SegmentType::Payload, 2, payload, 3).value().root;
  }
  Bytes slice(uint64_t off, uint64_t len) const {
    return Bytes(payload.begin() + static_cast<ptrdiff_t>(off), payload.begin() + static_cast<ptrdiff_t>(off + len));
  }
};

TEST(PayloadCacheReads, AHitReadsNothingAndDecodesNothing) {
  ZstdPayloadFile p;
  VerifiedSegmentSet set;
  PayloadCache cache;
  FaultLayer layer;
  const PayloadRef ranges[] = {{4, 0, 1000}, {4, 997, 3}, {4, 1000, 0}, {4, 100, 50}};
  for (int round = 0; round < 2; ++round) {
    for (const PayloadRef& pref : ranges) {
      layer.clear_log();
      auto r = read_payload_ref(p.file.fd(), p.ref, pref, set, &cache);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, p.slice(pref.offset, pref.length));
      const bool first = round == 0 && pref.offset == 0;
      EXPECT_EQ(layer.count(kReadCalls | Call::Fstat | Call::Lseek) > 0, first) << round << " " << pref.offset;
    }
  }
  EXPECT_EQ(cache.decodes(), 1u);
  // A reference without a recorded checksum reads the header, and so does
  // not look the cache up: it decodes.
  auto r = read_payload_ref(p.file.fd(), SegmentRef{4, p.ref.offset, 0, Digest32{}}, PayloadRef{4, 5, 6}, set, &cache);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, p.slice(5, 6));
  EXPECT_EQ(cache.decodes(), 2u);
}

// A segment inside the file's map is read from the map: a miss decodes it
// without a call on the descriptor, and gives what a read through it gives.
TEST(PayloadCacheReads, AMappedSegmentIsReadFromTheMap) {
  ZstdPayloadFile p;
  const Bytes map = p.file.image();
  VerifiedSegmentSet set;
  PayloadCache cache;
  FaultLayer layer;
  const PayloadRef pref{4, 100, 50};
  auto r = read_payload_ref(p.file.fd(), p.ref, pref, set, &cache, map);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, p.slice(100, 50));
  EXPECT_EQ(layer.count(kReadCalls | Call::Fstat | Call::Lseek), 0u);
  EXPECT_EQ(cache.decodes(), 1u);
  EXPECT_TRUE(set.contains(4));
  // A map that ends inside the segment (the file grew since it was made) is
  // not used.
  VerifiedSegmentSet fresh;
  r = read_payload_ref(p.file.fd(), p.ref, pref, fresh, nullptr, ByteSpan(map).first(map.size() - 1));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, p.slice(100, 50));
  EXPECT_GT(layer.count(kReadCalls), 0u);
}

// Each fault gives one error whether the read has no cache, a cache that
// does not hold the segment, or (for faults of the references, which a hit
// still checks) one that holds it, and whether the segment is read through
// the descriptor or from a map of the file; a damaged segment never enters
// the cache.
TEST(PayloadCacheReads, DamageGivesTheSameErrorsWithAndWithoutTheCache) {
  struct Case {
    const char* name;
    std::function<void(ZstdPayloadFile&, SegmentRef&, PayloadRef&)> mutate;
    bool of_reference;  // checked against a cached header too
    ErrorKind kind;
    std::string message;
  };
  auto set64 = [](ZstdPayloadFile& p, uint64_t at, uint64_t v) {
    std::array<uint8_t, 8> b;
    store_le64(b.data(), v);
    p.file.patch(p.ref.offset + at, b);
  };
  const Case cases[] = {
      {"header magic", [](ZstdPayloadFile& p, auto&, auto&) { p.file.patch(p.ref.offset, as_bytes("XBSG")); }, false,
       ErrorKind::Format, "segment magic mismatch"},
      {"payload ref id", [](ZstdPayloadFile&, auto&, PayloadRef& r) { r.segment_id = 5; }, true, ErrorKind::Integrity,
       "payload segment id mismatch"},
      {"reference checksum", [](ZstdPayloadFile&, SegmentRef& s, auto&) { s.checksum[0] ^= 0x80; }, true,
       ErrorKind::Integrity, "payload segment checksum mismatch"},
      {"ref shorter than header", [](ZstdPayloadFile&, SegmentRef& s, auto&) { s.length = 75; }, true,
       ErrorKind::Integrity, "payload segment ref shorter than header"},
      {"length disagrees", [](ZstdPayloadFile&, SegmentRef& s, auto&) { s.length += 1; }, true, ErrorKind::Integrity,
       "payload segment length disagrees with registry"},
      {"file truncated", [](ZstdPayloadFile& p, auto&, auto&) { p.file.truncate(p.ref.offset + p.ref.length - 1); },
       false, ErrorKind::Integrity, "payload segment length exceeds file size"},
      {"range overflow", [](ZstdPayloadFile&, auto&, PayloadRef& r) { r.length = kU64Max; }, true, ErrorKind::Format,
       "payload ref range overflow"},
      {"range past the payload", [](ZstdPayloadFile&, auto&, PayloadRef& r) { r.length = 991; }, true,
       ErrorKind::Integrity, "payload ref exceeds segment uncompressed length"},
      {"stored bytes", [](ZstdPayloadFile& p, auto&, auto&) { p.file.patch(p.ref.offset + 76 + 20, as_bytes("\xff")); },
       false, ErrorKind::Integrity, "payload segment wire bytes checksum mismatch"},
      {"decoded length", [set64](ZstdPayloadFile& p, auto&, auto&) { set64(p, 28, 999); }, false, ErrorKind::Integrity,
       "zstd decompressed length 1000 does not match header.uncompressed_length 999"},
  };
  enum class With { NoCache, ColdCache, WarmCache };
  for (const Case& c : cases) {
    for (With with : {With::NoCache, With::ColdCache, With::WarmCache}) {
      if (with == With::WarmCache && !c.of_reference) continue;
      const std::string label = std::string(c.name) + (with == With::NoCache     ? " / no cache"
                                                       : with == With::ColdCache ? " / cold cache"
                                                                                 : " / warm cache");
      ZstdPayloadFile p;
      VerifiedSegmentSet set;
      PayloadCache cache;
      if (with == With::WarmCache) {
        ASSERT_TRUE(read_payload_ref(p.file.fd(), p.ref, {4, 0, 1}, set, &cache).ok());
      }
      SegmentRef seg = p.ref;
      PayloadRef pref{4, 10, 20};
      c.mutate(p, seg, pref);
      PayloadCache* used = with == With::NoCache ? nullptr : &cache;
      for (int attempt = 0; attempt < 2; ++attempt) {
        expect_error(read_payload_ref(p.file.fd(), seg, pref, set, used), c.kind, c.message, label);
      }
      const Bytes map = p.file.image();
      expect_error(read_payload_ref(p.file.fd(), seg, pref, set, used, map), c.kind, c.message, label + " / mapped");
      EXPECT_EQ(cache.size(), with == With::WarmCache ? 1u : 0u) << label;
    }
  }
}

}  // namespace
}  // namespace zorbet
