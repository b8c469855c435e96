/*
 * Tests the collection filter payload. It has a 21-byte head: magic, u16 version 2, an encodings
 * byte with the frame list's form in its low nibble and the vector list's in its high one, a
 * reserved byte, a u32 collection id, u32 frame and vector counts, and a previous-root flag. An
 * optional 56-byte fixed previous reference and both id lists follow. Each list is stored as
 * varint deltas (code 0) or as a u32 run count with varint gap and length pairs (code 1),
 * whichever is shorter, with ties keeping deltas. The commit writer is checked against a direct
 * scan of catalog tables.
 */
#include "format/collection_filter_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "file/engine/commit/index_writers.h"
#include "file/store/segment_io.h"
#include "format/columnar_cursor.h"
#include "support/columnar_bytes.h"
#include "support/scratch_fd.h"
#include "support/segment_writer_fixture.h"

namespace zorbet {
namespace {

using namespace test;

// Both ends are included, so range(1, 10) holds ten ids.
std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> v;
  for (uint64_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

Bytes deltas(const std::vector<uint64_t>& ids) {
  Bytes out;
  CollectionFilterSegment::encode_deltas(ids, out);
  return out;
}
// encode_runs can fail, unlike encode_deltas, so its status is checked here.
Bytes runs(const std::vector<uint64_t>& ids) {
  Bytes out;
  EXPECT_TRUE(CollectionFilterSegment::encode_runs(ids, out).ok());
  return out;
}

// Builds the fixed 21-byte head with the previous-root flag 0, so the lists follow it directly.
Bytes head(uint8_t encodings, uint32_t collection, uint32_t frames, uint32_t vectors) {
  return cat({text("ZBCF"), le16(2), u8(encodings), u8(0), le32(collection), le32(frames), le32(vectors), u8(0)});
}

// Lists given as pieces encode to the same bytes as whole lists, or the
// same refusal.
TEST(CollectionFilterEncode, PiecesEncodeAsWholeLists) {
  // A fixed seed keeps the 400 iterations repeatable.
  std::mt19937_64 rng(0xCF17);
  auto random_list = [&] {
    std::vector<uint64_t> ids;
    // One list in four starts just below the u64 maximum, so ids and run ends can overflow.
    uint64_t id = rng() % 4 == 0 ? std::numeric_limits<uint64_t>::max() - 3 : rng() % 50;
    for (size_t i = 0, n = rng() % 30; i < n; ++i) {
      ids.push_back(id);
      const uint64_t r = rng() % 10;
      // Six steps in ten add 1 and three jump by up to 500. The rest step back by 0 to 2, giving
      // repeats and descents that the encoder must refuse.
      id = r < 6 ? id + 1 : r < 9 ? id + 1 + rng() % 500 : id - std::min<uint64_t>(id, rng() % 3);
    }
    return ids;
  };
  auto split = [&](const std::vector<uint64_t>& ids) {
    std::vector<std::span<const uint64_t>> pieces;
    // The loop goes on past the end when rng() % 3 is 0, adding empty pieces after the last id.
    // Joined in order, the pieces always give the list back.
    for (size_t at = 0; at < ids.size() || rng() % 3 == 0;) {
      const size_t len = std::min(ids.size() - at, static_cast<size_t>(rng() % 6));  // empty pieces too
      pieces.push_back(std::span<const uint64_t>(ids).subspan(at, len));
      at += len;
      if (at == ids.size() && rng() % 2 == 0) break;
    }
    return pieces;
  };
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE(iter);
    const std::vector<uint64_t> frames = random_list();
    const std::vector<uint64_t> vectors = random_list();
    const auto frame_pieces = split(frames);
    const auto vector_pieces = split(vectors);
    auto whole = CollectionFilterSegment::encode(std::nullopt, 3, frames, vectors);
    auto pieces = CollectionFilterSegment::encode_pieces(std::nullopt, 3, frame_pieces, vector_pieces);
    // Pieces must give the same bytes on success and the same message on refusal.
    ASSERT_EQ(pieces.ok(), whole.ok());
    if (whole.ok()) {
      EXPECT_EQ(*pieces, *whole);
    } else {
      EXPECT_EQ(pieces.error().message(), whole.error().message());
    }
  }
}

TEST(CollectionFilterGolden, ListFormsAndTheShorterOneWins) {
  struct Case {
    std::vector<uint64_t> ids;
    Bytes deltas;
    Bytes runs;
    uint8_t code;
  };
  // As runs, {3,4,5,9} is count 2, then run (3,3), then run (3,1): the second start is stored as
  // the gap 9 - 6 from the first run's end. Ten consecutive ids take 10 delta bytes against 6 run
  // bytes, so runs win; six ids take 6 either way.
  Case cases[] = {
      {{3, 4, 5, 9}, {3, 1, 1, 4}, {2, 0, 0, 0, 3, 3, 3, 1}, 0},
      {range(1, 10), fill(10, 1), {1, 0, 0, 0, 1, 10}, 1},
      {range(1, 6), fill(6, 1), {1, 0, 0, 0, 1, 6}, 0},  // a tie keeps deltas
      {{}, {}, {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deltas(c.ids), c.deltas);
    EXPECT_EQ(runs(c.ids), c.runs);
    auto enc = CollectionFilterSegment::encode(std::nullopt, 1, c.ids, {});
    ASSERT_TRUE(enc.ok()) << error_text(enc);
    // Byte 6 is the encodings byte; with no vectors its high nibble stays 0.
    EXPECT_EQ((*enc)[6], c.code);
    EXPECT_EQ(*enc, cat({head(c.code, 1, static_cast<uint32_t>(c.ids.size()), 0), c.code ? c.runs : c.deltas}));
  }
}

TEST(CollectionFilterGolden, FullPayloadsAndEncodingsByte) {
  auto empty = CollectionFilterSegment::encode(std::nullopt, 4, {}, {});
  ASSERT_TRUE(empty.ok());
  // 21 bytes: the head only, since both lists are empty, written as deltas and take no bytes.
  EXPECT_EQ(empty->size(), 21u);
  EXPECT_EQ(*empty, head(0x00, 4, 0, 0));

  std::vector<uint64_t> consecutive = range(1, 10), scattered = {3, 4, 5, 9};
  auto a = CollectionFilterSegment::encode(std::nullopt, 7, consecutive, scattered);
  ASSERT_TRUE(a.ok());
  // Frames as runs set the low nibble to 0x01. Swapping the lists moves runs to the vector nibble,
  // giving 0x10.
  EXPECT_EQ(*a, cat({head(0x01, 7, 10, 4), Bytes{1, 0, 0, 0, 1, 10}, Bytes{3, 1, 1, 4}}));
  auto b = CollectionFilterSegment::encode(std::nullopt, 7, scattered, consecutive);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)[6], 0x10);

  SegmentRef prev = sample_ref(12);
  auto linked = CollectionFilterSegment::encode(prev, 7, {}, {});
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked,
            cat({text("ZBCF"), le16(2), u8(0), u8(0), le32(7), le32(0), le32(0), u8(1), segment_ref_fixed(prev)}));
  EXPECT_EQ(linked->size(), 77u);

  for (const Bytes& p : {*empty, *a, *b, *linked}) {
    auto d = CollectionFilterSegment::decode(p);
    ASSERT_TRUE(d.ok()) << error_text(d);
  }
  auto d = CollectionFilterSegment::decode(*a);
  EXPECT_EQ(d->collection_id, 7u);
  EXPECT_EQ(d->filter.frame_ids, consecutive);
  EXPECT_EQ(d->filter.vector_ids, scattered);
}

TEST(CollectionFilterEncode, Refusals) {
  struct Case {
    const char* name;
    std::vector<uint64_t> frames, vectors;
    const char* message;
  };
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Equal neighbours count as out of order. When both lists are unsorted, the frame fault is the
  // one reported.
  Case cases[] = {
      {"frame repeat", {1, 2, 2}, {}, "CollectionFilterSegment frame_ids must be strictly sorted ascending"},
      {"frame order", {5, 4}, {9, 8}, "CollectionFilterSegment frame_ids must be strictly sorted ascending"},
      {"vector order", {1}, {9, 8}, "CollectionFilterSegment vector_ids must be strictly sorted ascending"},
      // A run that would end past 2^64 - 1 cannot be expressed as runs.
      {"run end", {kMax - 1, kMax}, {}, "CollectionFilterSegment run end overflow"},
  };
  for (const Case& c : cases) {
    auto enc = CollectionFilterSegment::encode(std::nullopt, 1, c.frames, c.vectors);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error().kind(), ErrorKind::Format) << c.name;
    EXPECT_EQ(enc.error().message(), c.message) << c.name;
  }
}

TEST(CollectionFilterRoundTrip, RandomListsSurviveAndTakeTheShorterForm) {
  std::mt19937_64 rng(0xC0FFEE0107);
  auto make = [&](size_t n) {
    std::vector<uint64_t> ids;
    uint64_t id = rng() % 50;
    for (size_t i = 0; i < n; ++i) {
      // Steps are 1 two times in three and otherwise a gap of up to 3 or up to 100000, so every
      // list is strictly ascending.
      id += (rng() % 3 == 0) ? 1 + rng() % (rng() % 2 ? 3 : 100000) : 1;
      ids.push_back(id);
    }
    return ids;
  };
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<uint64_t> frames = make(rng() % 200), vectors = make(rng() % 200);
    std::optional<SegmentRef> prev;
    // Half the iterations link a previous root, which adds 56 bytes.
    if (rng() % 2) prev = sample_ref(rng() % 1000);
    uint32_t collection = static_cast<uint32_t>(rng());
    auto enc = CollectionFilterSegment::encode(prev, collection, frames, vectors);
    ASSERT_TRUE(enc.ok()) << error_text(enc);
    // The expected size is the head plus the shorter form of each list, which shows the encoder
    // picks the shorter one.
    size_t lists =
        std::min(deltas(frames).size(), runs(frames).size()) + std::min(deltas(vectors).size(), runs(vectors).size());
    EXPECT_EQ(enc->size(), (prev ? 77u : 21u) + lists) << "iter " << iter;
    auto dec = CollectionFilterSegment::decode(*enc);
    ASSERT_TRUE(dec.ok()) << "iter " << iter << ": " << error_text(dec);
    EXPECT_EQ(dec->collection_id, collection);
    ASSERT_EQ(dec->filter.frame_ids, frames) << "iter " << iter;
    ASSERT_EQ(dec->filter.vector_ids, vectors) << "iter " << iter;
  }
}

TEST(CollectionFilterDecode, EveryMessageWithItsKind) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    Bytes payload;
    ErrorKind kind;
    std::string message;
  };
  const Bytes full = head(0, 1, 0, 0);
  // fixed(n) keeps the first n head bytes, so each cut lands inside one field and the message
  // names that field's size and offset. For example, fixed(19) cuts the vector count, which needs
  // 4 bytes at offset 16.
  auto fixed = [&full](size_t n) { return Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto trunc = [](size_t need, size_t at) {
    return "CollectionFilterSegment truncated: need " + std::to_string(need) + " bytes at offset " + std::to_string(at);
  };
  // A head with flag 1 and no reference after it. The root cases cut the reference inside each
  // field: id at 21, offset at 29, length at 37, digest at 45.
  const Bytes rooted = cat({text("ZBCF"), le16(2), u8(0), u8(0), le32(1), le32(0), le32(0), u8(1)});
  // Nine 0x80 bytes plus one more continuation byte exceed 64 bits. kMax followed by delta 1
  // overflows the second id. In the run start case, the second start is the first end 2^63 + 1
  // plus the gap 2^63, which is past 2^64 - 1. Runs (1,2) and (1,2) hold 4 ids against the 5
  // declared. The huge delta count fails at offset 22, one byte past the single id present.
  std::vector<Case> cases = {
      {"short magic", text("ZBC"), ErrorKind::Format, trunc(4, 0)},
      {"magic", fill(21, 0), ErrorKind::Format,
       "CollectionFilterSegment magic mismatch: expected ZBCF, got [0, 0, 0, 0]"},
      {"short version", fixed(5), ErrorKind::Format, trunc(2, 4)},
      {"version", cat({text("ZBCF"), le16(1)}), ErrorKind::Format,
       "CollectionFilterSegment version mismatch: expected 2, got 1"},
      {"encodings", fixed(6), ErrorKind::Format, trunc(1, 6)},
      {"reserved", fixed(7), ErrorKind::Format, trunc(1, 7)},
      {"collection", fixed(11), ErrorKind::Format, trunc(4, 8)},
      {"frame count", fixed(12), ErrorKind::Format, trunc(4, 12)},
      {"vector count", fixed(19), ErrorKind::Format, trunc(4, 16)},
      {"flag", fixed(20), ErrorKind::Format, trunc(1, 20)},
      {"flag value", cat({fixed(20), u8(2)}), ErrorKind::Format,
       "CollectionFilterSegment previous_root flag must be 0 or 1, got 2"},
      {"root id", cat({rooted, fill(7, 0)}), ErrorKind::Format, trunc(8, 21)},
      {"root offset", cat({rooted, fill(8, 0)}), ErrorKind::Format, trunc(8, 29)},
      {"root length", cat({rooted, fill(16, 0)}), ErrorKind::Format, trunc(8, 37)},
      {"root digest", cat({rooted, fill(55, 0)}), ErrorKind::Format, trunc(32, 45)},
      {"deltas short", cat({head(0, 1, 3, 0), varint(1), varint(1)}), ErrorKind::Format, trunc(1, 23)},
      {"varint", cat({head(0, 1, 1, 0), fill(9, 0x80), u8(0x80)}), ErrorKind::Format,
       "CollectionFilterSegment varint exceeds 64 bits"},
      {"frame id overflow", cat({head(0, 1, 2, 0), varint(kMax), varint(1)}), ErrorKind::Format,
       "CollectionFilterSegment frame_id overflow"},
      {"vector id overflow", cat({head(0, 1, 0, 2), varint(kMax), varint(1)}), ErrorKind::Format,
       "CollectionFilterSegment vector_id overflow"},
      {"run count short", cat({head(1, 1, 1, 0), fill(3, 0)}), ErrorKind::Format, trunc(4, 21)},
      {"run length short", cat({head(1, 1, 1, 0), le32(1), varint(1)}), ErrorKind::Format, trunc(1, 26)},
      {"run start", cat({head(1, 1, 2, 0), le32(2), varint(1ull << 63), varint(1), varint(1ull << 63), varint(1)}),
       ErrorKind::Format, "CollectionFilterSegment frame run start overflow"},
      {"run id", cat({head(0x10, 1, 0, 2), le32(1), varint(kMax), varint(2)}), ErrorKind::Format,
       "CollectionFilterSegment vector run id overflow"},
      {"run end", cat({head(1, 1, 1, 0), le32(1), varint(kMax), varint(1)}), ErrorKind::Format,
       "CollectionFilterSegment frame run end overflow"},
      {"run total short", cat({head(1, 1, 5, 0), le32(2), varint(1), varint(2), varint(1), varint(2)}),
       ErrorKind::Format, "CollectionFilterSegment frame run total 4 != declared count 5"},
      {"run total long", cat({head(0x10, 1, 0, 5), le32(1), varint(1), varint(1ull << 40)}), ErrorKind::Format,
       "CollectionFilterSegment vector run total 1099511627776 != declared count 5"},
      {"vector code", cat({head(0x20, 1, 1, 0), varint(1)}), ErrorKind::Unsupported,
       "CollectionFilterSegment vector encoding 2 not supported"},
      {"frame code", head(0x0F, 1, 0, 0), ErrorKind::Unsupported,
       "CollectionFilterSegment frame encoding 15 not supported"},
      {"trailing", cat({head(0, 1, 1, 0), varint(4), u8(0)}), ErrorKind::Format,
       "CollectionFilterSegment: 1 trailing bytes"},
      // Hostile counts fail as soon as the bytes run out.
      {"huge delta count", cat({head(0, 1, 0xFFFFFFFF, 0), varint(1)}), ErrorKind::Format, trunc(1, 22)},
      {"huge run count", cat({head(1, 1, 1, 0), le32(0xFFFFFFFF), varint(0), varint(1)}), ErrorKind::Format,
       trunc(1, 27)},
  };
  // Encoding codes other than 0 and 1 give Unsupported; every other fault here is Format.
  for (const Case& c : cases) {
    auto d = CollectionFilterSegment::decode(c.payload);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().kind(), c.kind) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
  }
}

TEST(CollectionFilterDecode, ToleratesReservedByteAndUnsortedIds) {
  Bytes p = cat({head(0, 3, 2, 0), varint(9), varint(0)});  // ids 9, 9: order is not checked
  // Offset 7 is the reserved byte; 0xFF there is ignored.
  p[7] = 0xFF;
  auto d = CollectionFilterSegment::decode(p);
  ASSERT_TRUE(d.ok()) << error_text(d);
  EXPECT_EQ(d->filter.frame_ids, (std::vector<uint64_t>{9, 9}));
  // A run of length 0 adds nothing.
  auto e =
      CollectionFilterSegment::decode(cat({head(1, 3, 1, 0), le32(2), varint(5), varint(0), varint(2), varint(1)}));
  ASSERT_TRUE(e.ok()) << error_text(e);
  EXPECT_EQ(e->filter.frame_ids, std::vector<uint64_t>{7});
}

// --- writer --------------------------------------------------------------------

FrameDesc frame(uint64_t id, uint32_t collection, FrameStatus status = FrameStatus::Active) {
  FrameDesc f;
  f.frame_id = id;
  f.collection_id = collection;
  f.status = status;
  if (status == FrameStatus::Deleted) f.role = FrameRole::Tombstone;
  return f;
}

// The frame id is set equal to the vector id.
VectorCatalogEntry vec(uint64_t id, uint32_t collection, VectorStatus status = VectorStatus::Active) {
  VectorCatalogEntry v;
  v.vector_id = id;
  v.frame_id = id;
  v.collection_id = collection;
  v.status = status;
  return v;
}

class CollectionFilterWriter : public SegmentWriterFixture {
 protected:
  void SetUp() override {
    // Frames 1 to 30 and vectors 101 to 130 go to collection id % 3. Every seventh frame and every
    // fifth vector is deleted.
    for (uint64_t id = 1; id <= 30; ++id) {
      tables_.upsert_frame(
          frame(id, static_cast<uint32_t>(id % 3), id % 7 == 0 ? FrameStatus::Deleted : FrameStatus::Active));
      tables_.upsert_vector(
          vec(100 + id, static_cast<uint32_t>(id % 3), id % 5 == 0 ? VectorStatus::Deleted : VectorStatus::Active));
    }
  }
  // What the filter of a collection holds, by a scan of its own.
  CollectionFilter expected(uint32_t c) const {
    // Lists ids in table row order and leaves deleted rows out; the writer's lists must equal
    // this.
    CollectionFilter f;
    for (const FrameRow& r : tables_.frames.rows()) {
      if (r.collection_id == c && r.status != FrameStatus::Deleted) f.frame_ids.push_back(r.frame_id);
    }
    for (const VectorCatalogEntry& v : tables_.vectors.rows()) {
      if (v.collection_id == c && v.status != VectorStatus::Deleted) f.vector_ids.push_back(v.vector_id);
    }
    return f;
  }

  Bytes read(const SegmentRef& ref) { return SegmentWriterFixture::read(ref, SegmentType::CollectionFilter); }

  CatalogTables tables_;
};

TEST_F(CollectionFilterWriter, TouchedCollectionsAreDistinctAscendingAndSkipUnknownIds) {
  std::set<uint64_t> frames = {3, 4, 6, 999};
  std::vector<uint64_t> vectors = {105, 5000};
  // Frames 3 and 6 are in collection 0, frame 4 in 1 and vector 105 in 2. Ids 999 and 5000 have no
  // rows and are skipped.
  EXPECT_EQ(touched_collections(tables_, frames, vectors), (std::vector<uint32_t>{0, 1, 2}));
  // Frame 7 is deleted yet still marks collection 1 as touched, and collection 1 appears once.
  EXPECT_EQ(touched_collections(tables_, std::vector<uint64_t>{4, 7}, std::vector<uint64_t>{}),
            (std::vector<uint32_t>{1}));
}

TEST_F(CollectionFilterWriter, OnePassWritesWhatAScanPerCollectionWould) {
  std::vector<uint32_t> touched = {2, 0, 9};  // 9 has no rows at all
  auto c = ctx();
  auto written = write_collection_filter_segments(c, body_, tables_, touched);
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  ASSERT_EQ(body_.collection_filter_roots.size(), 3u);
  // The lists it wrote come back, one entry per requested collection.
  ASSERT_EQ(written->size(), 3u);
  // Written in ascending collection order.
  EXPECT_EQ(body_.collection_filter_roots[0].collection_id, 0u);
  EXPECT_EQ(body_.collection_filter_roots[1].collection_id, 2u);
  EXPECT_EQ(body_.collection_filter_roots[2].collection_id, 9u);
  for (const CollectionFilterRoot& root : body_.collection_filter_roots) {
    ASSERT_TRUE(root.filter_root.has_value());
    EXPECT_EQ(root.filter_root, root.filter_root_copy);
    CollectionFilter want = expected(root.collection_id);
    // The returned lists are looked up by collection id, not by position.
    EXPECT_EQ(written->at(root.collection_id), want) << root.collection_id;
    auto bytes = CollectionFilterSegment::encode(std::nullopt, root.collection_id, want.frame_ids, want.vector_ids);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(read(*root.filter_root), *bytes) << root.collection_id;
    EXPECT_EQ(item_count_, want.frame_ids.size() + want.vector_ids.size());
    EXPECT_NE(registry_.find_entry(root.filter_root->segment_id), nullptr);
  }
  // Collection 9 has no rows, so its filter is the bare 21-byte head.
  EXPECT_EQ(read(*body_.collection_filter_roots[2].filter_root).size(), 21u);
}

TEST_F(CollectionFilterWriter, NextFilterLinksToThePreviousAndReplacesBothReferences) {
  auto c = ctx();
  auto first_lists = write_collection_filter_segment(c, body_, tables_, 1);
  ASSERT_TRUE(first_lists.ok()) << first_lists.error().to_string();
  EXPECT_EQ(*first_lists, expected(1));
  const SegmentRef first = *body_.collection_filter_roots[0].filter_root;
  EXPECT_EQ(read(first)[20], 0);  // the first filter has no previous root

  // Frame 31 joins collection 1, so the next filter differs from the first.
  tables_.upsert_frame(frame(31, 1));
  auto second_lists = write_collection_filter_segment(c, body_, tables_, 1);
  ASSERT_TRUE(second_lists.ok()) << second_lists.error().to_string();
  EXPECT_EQ(second_lists->frame_ids.back(), 31u);
  // The new filter replaces the collection's entry instead of adding a second one.
  ASSERT_EQ(body_.collection_filter_roots.size(), 1u);
  const CollectionFilterRoot& root = body_.collection_filter_roots[0];
  ASSERT_NE(root.filter_root, std::optional<SegmentRef>(first));
  EXPECT_EQ(root.filter_root, root.filter_root_copy);
  Bytes payload = read(*root.filter_root);
  EXPECT_EQ(payload[20], 1);
  // Bytes 21 to 76 hold the first filter's reference in fixed form.
  EXPECT_EQ(Bytes(payload.begin() + 21, payload.begin() + 77), segment_ref_fixed(first));
  auto d = CollectionFilterSegment::decode(payload);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->filter, expected(1));
  EXPECT_EQ(d->filter.frame_ids.back(), 31u);
}

TEST_F(CollectionFilterWriter, AFailedAppendLeavesTheFooterBodyAlone) {
  // A zero next segment id makes the append fail before the footer body is changed.
  ids_.segment = 0;
  auto c = ctx();
  auto s = write_collection_filter_segment(c, body_, tables_, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "next segment id must be non-zero");
  EXPECT_TRUE(body_.collection_filter_roots.empty());
}

}  // namespace
}  // namespace zorbet
