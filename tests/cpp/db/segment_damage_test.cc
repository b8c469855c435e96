// One flipped byte in a segment of each kind, through the database layer:
// in a commit older than the newest, the call that first uses the segment
// fails with Integrity naming it (the open for what every open reads; a
// read, a search or a compaction for data read when used) and every other
// call gives the right data; in the newest commit the open finds the damage
// and opens the generation before, whose data every call then gives.
//
// The store: "docs" with a text field and a vector field, written in three
// commits of records, the second and third deleting a record of the one
// before. Records whose vectors, texts or keys lie in the damaged segment
// may fail their reads; no read may give other data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compact_fixture.h"
#include "file/store/segment_header.h"
#include "file/store/toc_footer.h"

namespace zorbet::db::test {
namespace {

// One segment of the pristine file and the generation whose commit wrote it.
struct Placed {
  SegmentType type = SegmentType::Payload;
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t payload_length = 0;
  uint64_t generation = 0;
};

// The segments of `bytes` in file order, each with its commit's generation
// (the first footer after it seals it; the new store's footer is 1).
std::vector<Placed> placed_segments(const Bytes& bytes) {
  std::vector<Placed> out, pending;
  uint64_t pos = kFileHeaderSize;
  uint64_t generation = 1;
  while (pos < bytes.size()) {
    if (std::memcmp(bytes.data() + pos, kSegmentMagic.data(), kSegmentMagic.size()) == 0) {
      auto h =
          SegmentHeader::decode(std::span<const uint8_t, kSegmentHeaderLen>(bytes.data() + pos, kSegmentHeaderLen));
      EXPECT_TRUE(h.ok());
      if (!h.ok()) return out;
      pending.push_back({h->segment_type, h->segment_id, pos, h->payload_length, 0});
      pos += kSegmentHeaderLen + h->payload_length;
      continue;
    }
    std::array<uint8_t, kTocPrologueLen> prologue{};
    std::memcpy(prologue.data(), bytes.data() + pos, kTocPrologueLen);
    auto total = TocFooter::decode_prologue(prologue);
    EXPECT_TRUE(total.ok());
    if (!total.ok()) return out;
    for (Placed& p : pending) p.generation = generation;
    out.insert(out.end(), pending.begin(), pending.end());
    pending.clear();
    ++generation;
    pos += *total;
  }
  return out;
}

// What every call shows of one generation.
struct Seen {
  std::map<uint64_t, Stored> records;  // by u64 key
  std::vector<Bytes> keys;             // encoded, sorted
  std::vector<SearchHit> text_hits;
  std::vector<SearchHit> vector_hits;
};

std::vector<Bytes> sorted_keys(const std::vector<Key>& keys) {
  std::vector<Bytes> out;
  for (const Key& k : keys) out.push_back(k.encode());
  std::sort(out.begin(), out.end());
  return out;
}

Search text_search() {
  Search s;
  s.text("body", "topic 3 record", TextScorer{});
  s.top_k = 20;
  return s;
}

Search vector_search_of(uint64_t seed) {
  Search s;
  const std::vector<float> query = vec_of(seed);
  s.vector("emb", query);
  s.top_k = 20;
  return s;
}

// The call a case expects to fail first, and which calls fail with it.
enum Calls : uint8_t {
  kNone = 0,
  kOpen = 1,          // open_store_file or Store::from_engine
  kGet = 2,           // the gets of some records
  kVectorSearch = 4,  // every vector search
  kCompact = 8,       // Store::compact
  kFallsBack = 16,    // the open takes the generation before
};

TEST(SegmentDamage, TheCallThatFirstUsesADamagedSegmentFailsNamingItOthersGiveTheRightData) {
  CompactFile file("s.zbs", Durability::Buffered, zorbet::test::buffered_create(), "/dev/shm");
  file.declare();
  std::map<uint64_t, Seen> expected;  // by generation
  auto look = [&](Store& store) {
    Seen seen;
    Reader reader = store.reader();
    auto keys = reader.keys("docs");
    EXPECT_TRUE(keys.ok());
    if (!keys.ok()) return seen;
    seen.keys = sorted_keys(*keys);
    for (const Key& k : *keys) {
      auto got = reader.get("docs", k);
      EXPECT_TRUE(got.ok() && got->has_value());
      if (got.ok() && got->has_value()) seen.records.emplace(k.u64_value(), **got);
    }
    seen.text_hits = reader.search("docs", text_search()).value();
    seen.vector_hits = reader.search("docs", vector_search_of(7)).value();
    return seen;
  };
  auto generation = [&] {
    EngineReadGuard g = file.engine().read().value();
    g->engine_lock.assert_held_shared();
    return g->generation();
  };
  for (uint64_t commit = 0; commit < 3; ++commit) {
    ASSERT_TRUE(file.write([&](OwnedWriter& w) -> Status {
                      for (uint64_t i = commit * 30; i < commit * 30 + 30; ++i) {
                        ZORBET_TRY(CompactFile::put(w, Key::u64(i), i));
                      }
                      if (commit > 0) {
                        auto removed = w.delete_key("docs", Key::u64((commit - 1) * 30 + 1));
                        if (!removed.ok()) return removed.error();
                      }
                      return ok_status();
                    })
                    .ok());
    expected[generation()] = look(file.store());
  }
  const uint64_t newest = generation();
  const Bytes pristine = zorbet::test::read_file(file.path());
  const std::vector<Placed> segments = placed_segments(pristine);
  ASSERT_FALSE(segments.empty());
  ASSERT_TRUE(expected.count(newest - 1));

  struct Case {
    SegmentType type;
    bool in_newest;  // else the newest older commit that wrote one
    uint8_t fails;
  };
  const Case cases[] = {
      // Read when used: the first use fails, naming the segment.
      {SegmentType::VectorData, false, kGet | kVectorSearch | kCompact},
      {SegmentType::Payload, false, kGet | kCompact},
      {SegmentType::Metadata, false, kOpen},  // the Store's key index reads every key
      // Read by every open of a later generation.
      {SegmentType::CodecParams, false, kOpen},
      {SegmentType::CollectionCatalog, false, kOpen},
      {SegmentType::FrameCatalog, false, kOpen},
      {SegmentType::VectorCatalog, false, kOpen},
      {SegmentType::EmbeddingSpaceCatalog, false, kOpen},
      {SegmentType::CodecCatalog, false, kOpen},
      {SegmentType::TextSpaceCatalog, false, kOpen},
      {SegmentType::TermDictionary, false, kOpen},
      {SegmentType::Postings, false, kOpen},
      {SegmentType::DocStats, false, kOpen},
      {SegmentType::SegmentRegistry, false, kOpen},
      // Replaced by the newest commit's: never read again.
      {SegmentType::CollectionFilter, false, kNone},
      {SegmentType::TimeIndex, false, kNone},
      // The newest commit's own: the open falls back to the one before.
      {SegmentType::VectorData, true, kFallsBack},
      {SegmentType::Payload, true, kFallsBack},
      {SegmentType::Metadata, true, kFallsBack},
      {SegmentType::FrameCatalog, true, kFallsBack},
      {SegmentType::VectorCatalog, true, kFallsBack},
      {SegmentType::TermDictionary, true, kFallsBack},
      {SegmentType::Postings, true, kFallsBack},
      {SegmentType::DocStats, true, kFallsBack},
      {SegmentType::CollectionFilter, true, kFallsBack},
      {SegmentType::TimeIndex, true, kFallsBack},
      {SegmentType::SegmentRegistry, true, kFallsBack},
  };
  for (const Case& c : cases) {
    const Placed* target = nullptr;
    for (const Placed& p : segments) {
      const bool wanted = c.in_newest ? p.generation == newest : p.generation < newest;
      if (p.type == c.type && wanted && p.payload_length > 0) target = &p;  // the last: the newest such commit
    }
    const std::string name =
        std::string(segment_type_name(c.type)) + (c.in_newest ? " of the newest" : " of an older") + " commit";
    SCOPED_TRACE(name);
    ASSERT_NE(target, nullptr);
    const std::string named = "segment " + std::to_string(target->segment_id) + " at offset " +
                              std::to_string(target->offset) + " is damaged";
    auto expect_named = [&](const Error& error, const char* call) {
      EXPECT_EQ(error.kind(), ErrorKind::Integrity) << call << ": " << error.to_string();
      EXPECT_NE(error.to_string().find(named), std::string::npos) << call << ": " << error.to_string();
    };

    Bytes bytes = pristine;
    bytes[target->offset + kSegmentHeaderLen + target->payload_length / 2] ^= 0x10;
    zorbet::test::ScratchDir dir("/dev/shm");
    const std::string path = dir.path("damaged.zbs");
    zorbet::test::write_file(path, bytes);

    OpenRegistry registry;
    auto engine = open_store_file(path, registry);
    Result<Store> store =
        engine.ok() ? Store::from_engine(*engine, Durability::Buffered, true) : Result<Store>(engine.error());
    if (c.fails & kOpen) {
      ASSERT_FALSE(store.ok());
      expect_named(store.error(), "open");
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    {
      EngineReadGuard g = (*engine)->read().value();
      g->engine_lock.assert_held_shared();
      EXPECT_EQ(g->generation(), (c.fails & kFallsBack) ? newest - 1 : newest);
    }
    const Seen& want = expected.at((c.fails & kFallsBack) ? newest - 1 : newest);
    Reader reader = store->reader();

    auto keys = reader.keys("docs");
    ASSERT_TRUE(keys.ok()) << keys.error().to_string();
    EXPECT_TRUE(sorted_keys(*keys) == want.keys);
    size_t failed_gets = 0;
    for (const auto& [k, record] : want.records) {
      auto got = reader.get("docs", Key::u64(k));
      if (!got.ok()) {
        ++failed_gets;
        expect_named(got.error(), "get");
        continue;
      }
      ASSERT_TRUE(got->has_value()) << k;
      EXPECT_EQ(**got, record) << "key " << k;
    }
    EXPECT_EQ(failed_gets > 0, (c.fails & kGet) != 0) << failed_gets << " gets failed";
    EXPECT_LT(failed_gets, want.records.size());  // records of other segments read back

    auto text_hits = reader.search("docs", text_search());
    ASSERT_TRUE(text_hits.ok()) << text_hits.error().to_string();
    EXPECT_EQ(*text_hits, want.text_hits);
    for (int round = 0; round < 2; ++round) {  // a failed first use is not remembered as a success
      auto vector_hits = reader.search("docs", vector_search_of(7));
      if (c.fails & kVectorSearch) {
        ASSERT_FALSE(vector_hits.ok());
        expect_named(vector_hits.error(), "vector search");
      } else {
        ASSERT_TRUE(vector_hits.ok()) << vector_hits.error().to_string();
        EXPECT_EQ(*vector_hits, want.vector_hits);
      }
    }

    auto compacted = store->compact(false);
    if (c.fails & kCompact) {
      ASSERT_FALSE(compacted.ok());
      expect_named(compacted.error(), "compact");
      continue;
    }
    ASSERT_TRUE(compacted.ok()) << compacted.error().to_string();
    Reader after = store->reader();
    for (const auto& [k, record] : want.records) {
      auto got = after.get("docs", Key::u64(k));
      ASSERT_TRUE(got.ok() && got->has_value()) << "key " << k << " after compaction";
      EXPECT_EQ(**got, record) << "key " << k << " after compaction";
    }
  }
}

}  // namespace
}  // namespace zorbet::db::test
