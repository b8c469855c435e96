// A flush's payloads in Payload segments of a bounded size: how it cuts
// them, that each read decodes its own segment only, a long segment of an
// earlier version decoded no further than the payload read, then whole,
// damage in one of several segments named as such, and a flush that fails
// between its segments leaving the file as its last commit left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"
#include "support/segment_test_util.h"
#include "support/store_fixture.h"
#include "testkit/text_payload.h"

namespace zorbet {
namespace {

using test::Call;
using test::CommitStore;
using test::expect_error;
using test::Fault;
using test::FaultLayer;
using test::kU64Max;

Result<Bytes> read_payload(SharedEngine& shared, uint64_t id) {
  EngineReadGuard guard = shared.read().value();
  return frame_payload(*guard, id);
}

void set_segment_bound(CommitStore& store, uint64_t bound) {
  EngineWriteGuard guard = store.shared().write().value();
  guard->staging.payload_segment_bytes = bound;
}

// How many Payload segments the frames' payloads lie in.
size_t segments_of(CommitStore& store, const std::vector<uint64_t>& ids) {
  std::set<uint64_t> segments;
  for (uint64_t id : ids) segments.insert(store.e().catalog.tables.frames.get(id)->payload_ref->segment_id);
  return segments.size();
}

// Puts one frame per size (its bytes say which frame) and commits; the ids.
std::vector<uint64_t> put_and_commit(CommitStore& store, uint32_t collection, const std::vector<size_t>& sizes,
                                     std::vector<Bytes>& payloads) {
  std::vector<uint64_t> ids;
  for (size_t size : sizes) {
    payloads.push_back(test::text_like_payload(payloads.size() + 1, size));
    ids.push_back(store.put(collection, payloads.back()));
  }
  Result<CommitResult> committed = store.commit();
  EXPECT_TRUE(committed.ok()) << committed.error().to_string();
  return ids;
}

TEST(PayloadSegments, AFlushCutsWholePayloadsIntoBoundedSegments) {
  struct Case {
    const char* name;
    uint64_t bound;
    std::vector<size_t> sizes;
    size_t segments;
  };
  std::vector<size_t> many(300, 0);
  for (size_t i = 0; i < many.size(); ++i) many[i] = 100 + (i * 37) % 1900;
  const std::vector<Case> cases = {
      {"many small", 8192, many, 0},
      {"each at the bound", 1000, {1000, 1000, 1000}, 3},
      {"two fit the bound exactly", 1000, {400, 600, 400, 600}, 2},
      {"empty payloads join the segment before", 1000, {0, 0, 900, 0, 100, 0, 1, 0}, 2},
      {"only empty payloads", 1000, {0, 0, 0}, 1},
      {"longer than the bound, alone", 1000, {300, 5000, 0, 300, 2500}, 4},
      {"one segment, as earlier versions", kU64Max, many, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitStore store;
    const uint32_t coll = store.collection("c");
    set_segment_bound(store, c.bound);
    std::vector<Bytes> payloads;
    const std::vector<uint64_t> ids = put_and_commit(store, coll, c.sizes, payloads);
    store.reopen();
    FileEngine& e = store.e();

    // Segment by segment: the payloads it holds, in put order, back to back.
    std::map<uint64_t, std::vector<size_t>> held;
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::optional<PayloadRef> ref = e.catalog.tables.frames.get(ids[i])->payload_ref;
      ASSERT_TRUE(ref.has_value());
      held[ref->segment_id].push_back(i);
    }
    if (c.segments != 0) {
      EXPECT_EQ(held.size(), c.segments);
    }
    size_t next = 0;
    uint64_t last_length = 0;
    for (const auto& [segment, members] : held) {
      const std::optional<SegmentCatalogEntry> entry = e.segment_registry.find_entry(segment);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->compression, SegmentCompression::Zstd);
      EXPECT_EQ(entry->item_count, members.size());
      uint64_t offset = 0, nonempty = 0;
      for (size_t i : members) {
        EXPECT_EQ(i, next++);  // put order, no frame left out
        EXPECT_EQ(*e.catalog.tables.frames.get(ids[i])->payload_ref, (PayloadRef{segment, offset, c.sizes[i]}));
        offset += c.sizes[i];
        nonempty += c.sizes[i] > 0;
      }
      EXPECT_EQ(entry->uncompressed_length, offset);
      // Within the bound, unless it holds one payload longer than that.
      if (offset > c.bound) {
        EXPECT_EQ(nonempty, 1u) << segment;
      }
      // And no longer than it must be: its first payload would not have fit
      // in the segment before.
      if (segment != held.begin()->first) {
        const size_t first_nonempty =
            *std::find_if(members.begin(), members.end(), [&](size_t i) { return c.sizes[i] > 0; });
        EXPECT_GT(last_length + c.sizes[first_nonempty], c.bound) << segment;
      }
      last_length = offset;
    }
    EXPECT_EQ(next, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      Result<Bytes> got = read_payload(store.shared(), ids[i]);
      ASSERT_TRUE(got.ok()) << i << ": " << got.error().to_string();
      EXPECT_EQ(*got, payloads[i]) << i;
    }
  }
}

// A read decodes the segment of its payload only: as many decodes as
// segments read, each no longer than the bound.
TEST(PayloadSegments, AReadDecodesItsOwnSegmentOnly) {
  CommitStore store;
  const uint32_t coll = store.collection("c");
  std::vector<size_t> sizes(2000, 0);
  for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = 500 + (i * 131) % 2000;
  std::vector<Bytes> payloads;
  const std::vector<uint64_t> ids = put_and_commit(store, coll, sizes, payloads);
  store.reopen();
  ASSERT_GT(segments_of(store, ids), 50u);
  for (size_t i : {size_t{7}, size_t{1000}, size_t{1999}}) {
    const uint64_t kept_before = store.e().payload_cache->kept_bytes();
    Result<Bytes> got = read_payload(store.shared(), ids[i]);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, payloads[i]);
    const uint64_t decoded = store.e().payload_cache->kept_bytes() - kept_before;
    EXPECT_GT(decoded, 0u);
    EXPECT_LE(decoded, kPayloadSegmentBytes);
  }
  EXPECT_EQ(store.e().payload_cache->decodes(), 3u);
}

// 600 payloads of 1,000 to 2,000 bytes in one segment, as earlier versions
// wrote every flush; their sizes, bytes and ids.
std::vector<uint64_t> put_one_long_segment(CommitStore& store, std::vector<size_t>& sizes,
                                           std::vector<Bytes>& payloads) {
  const uint32_t coll = store.collection("c");
  set_segment_bound(store, kU64Max);
  sizes.assign(600, 0);
  for (size_t i = 0; i < sizes.size(); ++i) sizes[i] = 1000 + (i * 53) % 1000;
  return put_and_commit(store, coll, sizes, payloads);
}

// A store written with every flush in one segment, as earlier versions
// wrote it: a read decodes the segment up to the end of its payload, and the
// cache keeps that much; a read within it decodes nothing, one past it
// decodes the whole segment.
TEST(PayloadSegments, ALongSegmentOfAnEarlierVersionIsDecodedUpToThePayloadRead) {
  CommitStore store;
  std::vector<size_t> sizes;
  std::vector<Bytes> payloads;
  const std::vector<uint64_t> ids = put_one_long_segment(store, sizes, payloads);
  store.reopen();
  ASSERT_EQ(segments_of(store, ids), 1u);
  std::vector<uint64_t> end_of(sizes.size());
  uint64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) end_of[i] = total += sizes[i];
  ASSERT_GT(total, kPayloadDecodeWholeBytes);

  const PayloadCache& cache = *store.e().payload_cache;
  const struct {
    size_t frame;
    uint64_t decodes;
    uint64_t kept;
  } steps[] = {
      {100, 1, end_of[100]},  // decoded to its end
      {50, 1, end_of[100]},   // within what is kept
      {100, 1, end_of[100]},  //
      {101, 2, total},        // further: the whole segment replaces it
      {599, 2, total},        //
      {0, 2, total},          //
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.frame);
    Result<Bytes> got = read_payload(store.shared(), ids[step.frame]);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, payloads[step.frame]);
    EXPECT_EQ(cache.decodes(), step.decodes);
    EXPECT_EQ(cache.kept_bytes(), step.kept);
  }
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(read_payload(store.shared(), ids[i]).value(), payloads[i]) << i;
  EXPECT_EQ(cache.decodes(), 2u);
}

// Reading every payload of such a segment, in any order, decodes it at
// most twice: up to the first payload read, then whole at the first read
// past that, never once a payload.
TEST(PayloadSegments, EveryPayloadOfALongSegmentReadsWithAtMostTwoDecodesInAnyOrder) {
  CommitStore store;
  std::vector<size_t> sizes;
  std::vector<Bytes> payloads;
  const std::vector<uint64_t> ids = put_one_long_segment(store, sizes, payloads);
  uint64_t total = 0;
  for (size_t size : sizes) total += size;
  ASSERT_GT(total, kPayloadDecodeWholeBytes);

  std::vector<size_t> in_order(ids.size());
  for (size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  std::vector<size_t> reversed(in_order.rbegin(), in_order.rend());
  std::vector<size_t> shuffled = in_order;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const struct {
    const char* name;
    const std::vector<size_t>& order;
    uint64_t most_decodes;
  } orders[] = {{"in order", in_order, 2}, {"reversed", reversed, 1}, {"shuffled", shuffled, 2}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    store.reopen();
    ASSERT_EQ(segments_of(store, ids), 1u);
    const PayloadCache& cache = *store.e().payload_cache;
    for (size_t i : order.order) {
      Result<Bytes> got = read_payload(store.shared(), ids[i]);
      ASSERT_TRUE(got.ok()) << i << ": " << got.error().to_string();
      ASSERT_EQ(*got, payloads[i]) << i;
      ASSERT_LE(cache.kept_bytes(), total);
    }
    EXPECT_LE(cache.decodes(), order.most_decodes);
    EXPECT_EQ(cache.kept_bytes(), total);
    EXPECT_EQ(cache.size(), 1u);
  }
}

// Damage in one of the segments of a flush fails the reads of its own
// payloads only, naming it as a damaged segment always was named; the
// other segments read as written.
TEST(PayloadSegments, DamageInOneOfSeveralSegmentsIsNamedAndTheOthersRead) {
  for (const uint64_t budget : {PayloadCache::kDefaultBudget, uint64_t{0}}) {
    SCOPED_TRACE(budget);
    CommitStore store;
    const uint32_t coll = store.collection("c");
    std::vector<Bytes> payloads;
    const std::vector<uint64_t> ids = put_and_commit(store, coll, std::vector<size_t>(300, 1000), payloads);
    // A newer commit: the open hashes only the newest commit's data.
    std::vector<Bytes> later;
    put_and_commit(store, coll, {10}, later);
    ASSERT_GE(segments_of(store, ids), 5u);
    const uint64_t damaged = store.e().catalog.tables.frames.get(ids[150])->payload_ref->segment_id;
    const SegmentRef root = store.e().segment_registry.find_entry(damaged)->root;
    store.close();
    Bytes image = test::read_file(store.path());
    image[root.offset + kSegmentHeaderLen + 7] ^= 0x5a;
    test::write_file(store.path(), image);
    store.reopen();
    set_payload_cache_budget(store.e(), budget);

    size_t failed = 0;
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < ids.size(); ++i) {
        Result<Bytes> got = read_payload(store.shared(), ids[i]);
        if (store.e().catalog.tables.frames.get(ids[i])->payload_ref->segment_id != damaged) {
          ASSERT_TRUE(got.ok()) << i << ": " << got.error().to_string();
          EXPECT_EQ(*got, payloads[i]);
          continue;
        }
        ++failed;
        expect_error(got, ErrorKind::Integrity,
                     "frame_payload: Payload segment " + std::to_string(damaged) + " at offset " +
                         std::to_string(root.offset) + " is damaged: payload checksum mismatch",
                     std::to_string(i));
        EXPECT_EQ(got.error().segment(), (SegmentLocation{damaged, root.offset}));
      }
    }
    EXPECT_GT(failed, 0u);
  }
}

// A commit whose flush fails while writing its segments, after some are
// written: the commit fails, and the file shows what the commit before left
// (the segments written stay in it, unreferenced); the same frames
// committed again afterwards read back whole.
TEST(PayloadSegments, AFlushThatFailsBetweenItsSegmentsLeavesTheLastCommit) {
  for (const uint64_t nth_write : {uint64_t{0}, uint64_t{3}, uint64_t{4}, uint64_t{9}}) {
    SCOPED_TRACE(nth_write);
    CommitStore store(Durability::SyncAll);
    const uint32_t coll = store.collection("c");
    std::vector<Bytes> first;
    put_and_commit(store, coll, std::vector<size_t>(50, 900), first);
    const std::optional<test::SeenFrames> committed = store.reopened_frames();
    ASSERT_TRUE(committed.has_value());

    std::vector<Bytes> payloads;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < 200; ++i) {
      payloads.push_back(test::text_like_payload(1000 + i, 1200));
      ids.push_back(store.put(coll, payloads.back()));
    }
    Result<CommitResult> failed = Error::other("not run");
    {
      FaultLayer layer;
      layer.at(Call::Write, nth_write, Fault::fail(EIO));
      failed = store.commit();
    }
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io) << failed.error().to_string();
    for (uint64_t id : ids) EXPECT_FALSE(store.e().catalog.tables.frames.get(id)->payload_ref.has_value());
    EXPECT_EQ(store.reopened_frames(), committed);

    // The staged frames are whole still: committed now, they read back.
    Result<CommitResult> again = store.commit();
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    store.reopen();
    ASSERT_GT(segments_of(store, ids), 5u);
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(read_payload(store.shared(), ids[i]).value(), payloads[i]) << i;
  }
}

}  // namespace
}  // namespace zorbet
