/*
 * Tests the time index segment: a 16-byte head (magic, version 2, partition flag and key, row
 * count, previous-root flag) followed by four length-prefixed column blobs for frame ids, creation
 * times, update offsets and collection runs. Commit rows are the active frames in frame-id order
 * passed through time_index_storage_order. TimeIndexSegment::decode keeps the stored order, while
 * load_time_index_rows sorts by creation time, then frame id. Tables pin every encode and decode
 * refusal with its message; seeded runs compare against a reference sort and against piecewise
 * encoding. The writer fixture checks how each written segment chains through the body's time
 * index roots.
 */
#include "format/time_index_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "file/engine/commit/index_writers.h"
#include "file/store/segment_io.h"
#include "support/columnar_bytes.h"
#include "support/scratch_fd.h"
#include "support/segment_writer_fixture.h"

namespace zorbet {
namespace {

using namespace test;

// kMax sits at the edge of the signed 64-bit deltas, so rows built around it reach each overflow
// check exactly.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A frame as the commit sees it: its index row plus an active flag. Inactive frames never reach
// the segment.
struct Frame {
  TimeIndexEntry entry;
  bool active;
};

Frame frame(uint64_t id, int64_t created, int64_t updated, uint32_t collection, bool active = true) {
  return Frame{TimeIndexEntry{id, created, updated, collection}, active};
}

// What the commit hands the ordering: the active frames in frame-id order.
std::vector<TimeIndexEntry> time_index_rows_for_commit(const std::vector<Frame>& frames) {
  // Dropping inactive frames first means a list with no active frames orders to an empty row set.
  std::vector<TimeIndexEntry> rows;
  for (const Frame& f : frames) {
    if (f.active) rows.push_back(f.entry);
  }
  return time_index_storage_order(rows);
}

// A head with partition flag 0, key 0 and no previous root: 4 + 2 + 1 + 4 + 4 + 1 = 16 bytes, with
// byte 15 as the previous-root flag.
Bytes head(uint32_t count) { return cat({text("ZBTI"), le16(2), u8(0), le32(0), le32(count), u8(0)}); }

TEST(TimeIndexGolden, ThreeActiveFrames) {
  std::vector<Frame> frames = {frame(4, 100, 100, 2), frame(5, 50, 50, 2, false), frame(7, 100, 130, 2),
                               frame(9, 160, 160, 2)};
  auto rows = time_index_rows_for_commit(frames);
  auto enc = TimeIndexSegment::encode(std::nullopt, rows);
  ASSERT_TRUE(enc.ok()) << error_text(enc);
  // Traced: ids start with le64 4, then deltas 3 and 2. Created starts at 100; deltas 0 and 60
  // give deltas-of-deltas 0 and 60, zigzagged to 0x00 and 0x78. Update offsets 0, 30 and 0 zigzag
  // to 0x00, 0x3C and 0x00. One run gives collection 2 to all 3 rows.
  Bytes expect = cat({head(3), blob(cat({le64(4), Bytes{0x03, 0x02}})), blob(cat({le64(100), Bytes{0x00, 0x78}})),
                      blob(Bytes{0x00, 0x3C, 0x00}), blob(cat({le32(1), le32(2), Bytes{0x03}}))});
  EXPECT_EQ(*enc, expect);
  auto dec = TimeIndexSegment::decode(*enc);
  ASSERT_TRUE(dec.ok()) << error_text(dec);
  // Frame 5 is inactive, so it adds no id, time or row.
  EXPECT_EQ(*dec, (std::vector<TimeIndexEntry>{{4, 100, 100, 2}, {7, 100, 130, 2}, {9, 160, 160, 2}}));
}

TEST(TimeIndexGolden, NoActiveFramesIs16Or72Bytes) {
  auto rows = time_index_rows_for_commit({frame(1, 5, 5, 1, false)});
  EXPECT_TRUE(rows.empty());
  auto plain = TimeIndexSegment::encode(std::nullopt, rows);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, head(0));
  EXPECT_EQ(plain->size(), 16u);
  SegmentRef prev = sample_ref(4);
  auto linked = TimeIndexSegment::encode(prev, rows);
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, cat({text("ZBTI"), le16(2), u8(0), le32(0), le32(0), u8(1), segment_ref_fixed(prev)}));
  // 16 bytes of head plus the 56-byte previous root.
  EXPECT_EQ(linked->size(), 72u);
  for (const Bytes& p : {*plain, *linked}) {
    auto dec = TimeIndexSegment::decode(p);
    ASSERT_TRUE(dec.ok()) << error_text(dec);
    EXPECT_TRUE(dec->empty());
  }
}

// A frame created earlier than a frame with a smaller id used to make every
// later commit fail. Such rows are stored in frame-id order and sorted when
// loaded.
TEST(TimeIndexOrder, CreationTimesAgainstIdOrderStillCommit) {
  std::vector<Frame> frames = {frame(5, 200, 200, 1), frame(6, 100, 100, 1)};
  auto rows = time_index_rows_for_commit(frames);
  EXPECT_EQ(rows, (std::vector<TimeIndexEntry>{{5, 200, 200, 1}, {6, 100, 100, 1}}));
  auto enc = TimeIndexSegment::encode(std::nullopt, rows);
  ASSERT_TRUE(enc.ok()) << error_text(enc);
  // Created 200 then 100 is a delta of -100 against a starting delta of 0, so the delta of deltas
  // is also -100.
  Bytes expect = cat({head(2), blob(cat({le64(5), varint(1)})), blob(cat({le64(200), zz(-100)})),
                      blob(cat({zz(0), zz(0)})), blob(cat({le32(1), le32(1), varint(2)}))});
  EXPECT_EQ(*enc, expect);
  auto stored = TimeIndexSegment::decode(*enc);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, rows);
  // Decode keeps the stored frame-id order; only loading re-sorts by creation time.
  auto loaded = load_time_index_rows(*enc);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (std::vector<TimeIndexEntry>{{6, 100, 100, 1}, {5, 200, 200, 1}}));
}

TEST(TimeIndexOrder, EqualCreationTimesComeOutByFrameId) {
  std::vector<TimeIndexEntry> rows = {{9, 50, 50, 1}, {3, 50, 50, 1}, {7, 10, 10, 2}, {4, 50, 50, 1}};
  sort_time_index_rows(rows);
  // Three rows tie on created_at 50 and come out by frame id (3, 4, 9), after frame 7 at time 10.
  EXPECT_EQ(rows, (std::vector<TimeIndexEntry>{{7, 10, 10, 2}, {3, 50, 50, 1}, {4, 50, 50, 1}, {9, 50, 50, 1}}));
}

TEST(TimeIndexRoundTrip, RandomFramesLoadSortedByCreationTime) {
  std::mt19937_64 rng(0x71DE0106);
  for (int iter = 0; iter < 200; ++iter) {
    std::vector<Frame> frames;
    uint64_t id = 1 + rng() % 100;
    size_t n = rng() % 60;
    bool monotone = rng() % 2 == 0;
    // Half the runs keep times non-decreasing, and the rest draw them from [-500, 499]. This
    // covers both the time-ordered and the frame-id storage order. About one frame in five is
    // inactive.
    int64_t t = static_cast<int64_t>(rng() % 1000000) - 500000;
    for (size_t i = 0; i < n; ++i) {
      id += 1 + (rng() % 4 == 0 ? rng() % 1000 : 0);
      t = monotone ? t + static_cast<int64_t>(rng() % 5) : static_cast<int64_t>(rng() % 1000) - 500;
      int64_t updated = t + static_cast<int64_t>(rng() % 100) - 20;
      frames.push_back(frame(id, t, updated, static_cast<uint32_t>(rng() % 3), rng() % 5 != 0));
    }
    std::vector<TimeIndexEntry> expect;
    for (const Frame& f : frames) {
      if (f.active) expect.push_back(f.entry);
    }
    // The reference order is creation time, then frame id, which is what loading must return.
    std::stable_sort(expect.begin(), expect.end(), [](const TimeIndexEntry& a, const TimeIndexEntry& b) {
      return a.created_at != b.created_at ? a.created_at < b.created_at : a.frame_id < b.frame_id;
    });
    std::optional<SegmentRef> prev;
    if (rng() % 2) prev = sample_ref(rng() % 100);
    auto enc = TimeIndexSegment::encode(prev, time_index_rows_for_commit(frames));
    ASSERT_TRUE(enc.ok()) << "iter " << iter << ": " << error_text(enc);
    auto loaded = load_time_index_rows(*enc);
    ASSERT_TRUE(loaded.ok()) << "iter " << iter << ": " << error_text(loaded);
    ASSERT_EQ(*loaded, expect) << "iter " << iter;
  }
}

// Rows given as pieces encode to the same bytes as the whole list, or the
// same refusal; rows whose ids fall in time order come back as nullopt where
// the whole-list encoder refuses them.
TEST(TimeIndexEncode, PiecesEncodeAsTheWholeList) {
  std::mt19937_64 rng(0x9135);
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    std::vector<TimeIndexEntry> rows;
    uint64_t id = rng() % 5;
    int64_t t = 0;
    for (size_t i = 0, n = rng() % 40; i < n; ++i) {
      // Ids may repeat or, one time in 12, step back by up to 3, so the monotone refusal is
      // reached too.
      id += rng() % 6 == 0 ? 0 : 1 + rng() % 300;  // repeats included
      if (rng() % 12 == 0) id -= std::min<uint64_t>(id, rng() % 4);
      // Big jumps wrap (in unsigned arithmetic) to reach the overflow refusals.
      const int64_t step = rng() % 20 == 0 ? (rng() % 2 ? kMax / 2 : -kMax / 2) : static_cast<int64_t>(rng() % 7) - 1;
      t = static_cast<int64_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(step));
      const int64_t updated = static_cast<int64_t>(static_cast<uint64_t>(t) + rng() % 9 - 4);
      rows.push_back(TimeIndexEntry{id, t, updated, static_cast<uint32_t>(rng() % 3)});
    }
    std::vector<std::span<const TimeIndexEntry>> pieces;
    // Once every row is placed, the loop may still add empty pieces, since rows.size() - at is
    // then 0, and it stops at random. An empty row list may yield no pieces at all.
    for (size_t at = 0; at < rows.size() || rng() % 3 == 0;) {
      const size_t len = std::min(rows.size() - at, static_cast<size_t>(rng() % 5));  // empty pieces too
      pieces.push_back(std::span<const TimeIndexEntry>(rows).subspan(at, len));
      at += len;
      if (at == rows.size() && rng() % 2 == 0) break;
    }
    std::optional<SegmentRef> prev;
    if (rng() % 2) prev = sample_ref(3);
    auto whole = TimeIndexSegment::encode(prev, rows);
    // encode_time_ordered answers rows that can't be stored in time order with an empty optional
    // instead of an error.
    auto split = TimeIndexSegment::encode_time_ordered(prev, pieces);
    if (whole.ok()) {
      ASSERT_TRUE(split.ok()) << error_text(split);
      ASSERT_TRUE(split->has_value());
      EXPECT_EQ(**split, *whole);
    } else if (whole.error().message() == "TimeIndexSegment frame_ids must be monotone within the same created_at") {
      ASSERT_TRUE(split.ok()) << error_text(split);
      EXPECT_FALSE(split->has_value());
    } else {
      ASSERT_FALSE(split.ok());
      EXPECT_EQ(split.error().message(), whole.error().message());
    }
  }
}

TEST(TimeIndexEncode, RefusalsCarryTheirMessages) {
  struct Case {
    const char* name;
    std::vector<TimeIndexEntry> rows;
    const char* message;
  };
  // Traced: -kMax to kMax is a delta of 2 * kMax. Deltas kMax then -2 give a delta of deltas of
  // -(kMax + 2), below the int64 minimum. Updated kMax against created -kMax needs an offset of 2
  // * kMax.
  std::vector<Case> cases = {
      {"ids decrease",
       {{5, 0, 0, 1}, {4, 0, 0, 1}},
       "TimeIndexSegment frame_ids must be monotone within the same created_at"},
      {"created delta", {{1, -kMax, 0, 1}, {2, kMax, kMax, 1}}, "TimeIndexSegment created_at delta overflow"},
      {"created dod",
       {{1, 0, 0, 1}, {2, kMax, kMax, 1}, {3, kMax - 2, kMax, 1}},
       "TimeIndexSegment created_at delta-of-delta overflow"},
      {"updated", {{1, -kMax, kMax, 1}}, "TimeIndexSegment updated/created overflow"},
  };
  for (const Case& c : cases) {
    auto enc = TimeIndexSegment::encode(std::nullopt, c.rows);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error().kind(), ErrorKind::Format) << c.name;
    EXPECT_EQ(enc.error().message(), c.message) << c.name;
  }
}

// Times within the frame-time bound always encode, in either storage order;
// past the encoder's own limits the refusals keep their messages.
TEST(TimeIndexEncode, TimesAtTheFrameTimeBound) {
  constexpr int64_t kBound = kFrameTimeLimit;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The last case has deltas 2^62 then -2^62, so the delta of deltas is -2^63, the int64 minimum
  // exactly. The one before uses a delta of kMax and update offsets kMax and -kMax.
  const std::vector<std::vector<TimeIndexEntry>> accepted = {
      // By creation time: a delta of 2^61.
      {{1, -kBound, kBound, 1}, {2, kBound, -kBound, 2}},
      // By frame id (a frame created before one with a smaller id): deltas
      // of -2^61 then 2^61, a delta of deltas of 2^62.
      {{1, kBound, -kBound, 1}, {2, -kBound, kBound, 1}, {3, kBound, kBound, 1}},
      // The encoder's own limits, reached exactly.
      {{1, 0, kMax, 1}, {2, kMax, 0, 1}},
      {{1, 0, 0, 1}, {2, int64_t{1} << 62, 0, 1}, {3, 0, 0, 1}},
  };
  for (const auto& rows : accepted) {
    SCOPED_TRACE(rows[1].created_at);
    auto enc = TimeIndexSegment::encode(std::nullopt, rows);
    ASSERT_TRUE(enc.ok()) << error_text(enc);
    auto dec = TimeIndexSegment::decode(*enc);
    ASSERT_TRUE(dec.ok()) << error_text(dec);
    EXPECT_EQ(*dec, rows);
  }
  struct Case {
    const char* name;
    std::vector<TimeIndexEntry> rows;
    const char* message;
  };
  // Each case is one past an accepted one: a delta of kMax + 1; deltas 2^62 then -(2^62 + 1),
  // giving -2^63 - 1; update offsets kMax + 1 and kMin - 1.
  const Case refused[] = {
      {"delta one past", {{1, -1, 0, 1}, {2, kMax, 0, 1}}, "TimeIndexSegment created_at delta overflow"},
      {"delta of deltas one past",
       {{1, 0, 0, 1}, {2, int64_t{1} << 62, 0, 1}, {3, -1, 0, 1}},
       "TimeIndexSegment created_at delta-of-delta overflow"},
      {"update offset one past", {{1, -1, kMax, 1}}, "TimeIndexSegment updated/created overflow"},
      {"update offset one past below", {{1, 1, kMin, 1}}, "TimeIndexSegment updated/created overflow"},
  };
  for (const Case& c : refused) {
    auto enc = TimeIndexSegment::encode(std::nullopt, c.rows);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error().kind(), ErrorKind::Format) << c.name;
    EXPECT_EQ(enc.error().message(), c.message) << c.name;
  }
  // The bound is inclusive at both ends, and one beyond either end is refused.
  EXPECT_TRUE(frame_time_within_limit(kBound));
  EXPECT_TRUE(frame_time_within_limit(-kBound));
  EXPECT_FALSE(frame_time_within_limit(kBound + 1));
  EXPECT_FALSE(frame_time_within_limit(-kBound - 1));
}

// A valid body of `count` rows (ids 1.., created 100, one collection run).
struct Body {
  uint32_t count;
  std::array<Bytes, 4> b;
  // Columns are kept without their length prefixes so a case can replace one; payload() adds the
  // blob prefixes. Ids are 1.. through varint(1) deltas, created stays at 100 through zero
  // deltas-of-deltas, update offsets are 0, and one run gives collection 7 to all n rows.
  explicit Body(uint32_t n = 2) : count(n) {
    b[0] = le64(1);
    b[1] = le64(100);
    b[2] = zz(0);
    for (uint32_t i = 1; i < n; ++i) {
      b[0] = cat({b[0], varint(1)});
      b[1] = cat({b[1], zz(0)});
      b[2] = cat({b[2], zz(0)});
    }
    b[3] = cat({le32(1), le32(7), varint(n)});
  }
  Bytes payload() const { return cat({head(count), blob(b[0]), blob(b[1]), blob(b[2]), blob(b[3])}); }
};

TEST(TimeIndexDecode, EveryMessageWithItsKind) {
  struct Case {
    const char* name;
    std::function<Bytes()> payload;
    std::string message;
  };
  // The payload is built lazily from a fresh Body of n rows after f edits it, so each case starts
  // from valid columns and breaks exactly one thing.
  auto with = [](std::function<void(Body&)> f, uint32_t n = 2) {
    return [f, n]() {
      Body body(n);
      f(body);
      return body.payload();
    };
  };
  auto hdr = [](std::initializer_list<Bytes> parts) { return [p = cat(parts)]() { return p; }; };
  // Header offsets in messages count from the payload start. Column offsets count from the start
  // of that column's contents, as in the 7-byte id column failing at offset 0.
  std::vector<Case> cases = {
      {"short magic", hdr({text("ZBT")}), "TimeIndexSegment truncated: need 4 bytes at offset 0"},
      {"magic", hdr({fill(16, 0)}), "TimeIndexSegment magic mismatch: expected ZBTI, got [0, 0, 0, 0]"},
      {"short version", hdr({text("ZBTI"), u8(2)}), "TimeIndexSegment truncated: need 2 bytes at offset 4"},
      {"version", hdr({text("ZBTI"), le16(1)}), "TimeIndexSegment version mismatch: expected 2, got 1"},
      {"no partition flag", hdr({text("ZBTI"), le16(2)}), "TimeIndexSegment truncated: need 1 bytes at offset 6"},
      {"partition flag", hdr({text("ZBTI"), le16(2), u8(2)}), "TimeIndexSegment partition flag must be 0 or 1, got 2"},
      {"partition key", hdr({text("ZBTI"), le16(2), u8(1), fill(3, 0)}),
       "TimeIndexSegment truncated: need 4 bytes at offset 7"},
      {"count", hdr({text("ZBTI"), le16(2), u8(0), le32(0), fill(2, 0)}),
       "TimeIndexSegment truncated: need 4 bytes at offset 11"},
      {"no root flag", hdr({text("ZBTI"), le16(2), u8(0), le32(0), le32(0)}),
       "TimeIndexSegment truncated: need 1 bytes at offset 15"},
      {"root flag", hdr({text("ZBTI"), le16(2), u8(0), le32(0), le32(0), u8(3)}),
       "TimeIndexSegment previous_root flag must be 0 or 1, got 3"},
      {"root id", hdr({text("ZBTI"), le16(2), u8(0), le32(0), le32(0), u8(1), fill(7, 0)}),
       "TimeIndexSegment truncated: need 8 bytes at offset 16"},
      {"root offset", hdr({text("ZBTI"), le16(2), u8(0), le32(0), le32(0), u8(1), fill(8, 0)}),
       "TimeIndexSegment truncated: need 8 bytes at offset 24"},
      {"root length", hdr({text("ZBTI"), le16(2), u8(0), le32(0), le32(0), u8(1), fill(16, 0)}),
       "TimeIndexSegment truncated: need 8 bytes at offset 32"},
      {"root digest", hdr({text("ZBTI"), le16(2), u8(0), le32(0), le32(0), u8(1), fill(55, 0)}),
       "TimeIndexSegment truncated: need 32 bytes at offset 40"},
      {"count 0 trailing", hdr({head(0), u8(0)}), "TimeIndexSegment: 1 trailing bytes (count=0)"},
      {"no blob", hdr({head(1), fill(3, 0)}), "TimeIndexSegment truncated: need 4 bytes at offset 16"},
      {"blob past end", hdr({head(1), le32(50), fill(2, 0)}),
       "TimeIndexSegment blob truncated: declared 50 but only 2 bytes left"},
      {"first id", with([](Body& b) { b.b[0] = fill(7, 0); }), "TimeIndexSegment truncated: need 8 bytes at offset 0"},
      {"varint too long", with([](Body& b) {
         // Ten bytes after the first id, each with its continuation bit still set.
         b.b[0] = cat({le64(1), fill(9, 0xFF), u8(0x80)});
       }),
       "TimeIndexSegment varint too long"},
      {"id overflow", with([](Body& b) {
         // A delta of 2 from 2^64 - 2 passes the u64 maximum.
         b.b[0] = cat({le64(~0ull - 1), varint(2)});
       }),
       "TimeIndexSegment frame_id delta overflow"},
      {"id trailing", with([](Body& b) {
         b.b[0] = cat({b.b[0], u8(0)});
       }),
       "TimeIndexSegment: 1 trailing bytes in frame_id column"},
      {"created delta",
       with(
           [](Body& b) {
             // With 3 rows, the first delta of deltas kMax makes both delta and value kMax. The
             // second adds 1 to the delta, which overflows before any value is formed.
             b.b[1] = cat({le64(0), zz(kMax), zz(1)});
           },
           3),
       "TimeIndexSegment created delta overflow"},
      {"created value", with([](Body& b) {
         // Here the delta of 1 is fine, but kMax plus 1 overflows the value itself.
         b.b[1] = cat({le64(static_cast<uint64_t>(kMax)), zz(1)});
       }),
       "TimeIndexSegment created value overflow"},
      {"created trailing", with([](Body& b) {
         b.b[1] = cat({b.b[1], u8(0), u8(0)});
       }),
       "TimeIndexSegment: 2 trailing bytes in created_at column"},
      {"updated", with([](Body& b) {
         b.b[1] = cat({le64(static_cast<uint64_t>(kMax)), zz(0)});
         // The second row's created is kMax, and an update offset of 1 pushes updated past int64.
         b.b[2] = cat({zz(0), zz(1)});
       }),
       "TimeIndexSegment updated overflow"},
      {"updated short", with([](Body& b) { b.b[2] = zz(0); }), "TimeIndexSegment truncated: need 1 bytes at offset 1"},
      {"updated trailing", with([](Body& b) {
         b.b[2] = cat({b.b[2], u8(0)});
       }),
       "TimeIndexSegment: 1 trailing bytes in updated_at column"},
      {"runs short", with([](Body& b) { b.b[3] = fill(2, 0); }),
       "TimeIndexSegment truncated: need 4 bytes at offset 0"},
      {"run id short", with([](Body& b) {
         b.b[3] = cat({le32(1), fill(2, 0)});
       }),
       "TimeIndexSegment truncated: need 4 bytes at offset 4"},
      {"total overflow", with([](Body& b) {
         // Run lengths 2^64 - 1 and 1 sum past u64.
         b.b[3] = cat({le32(2), le32(1), varint(~0ull), le32(2), varint(1)});
       }),
       "TimeIndexSegment collection RLE total overflow"},
      {"covers",
       with(
           [](Body& b) {
             // The runs cover 1 + 2 = 3 rows for a count of 4.
             b.b[3] = cat({le32(2), le32(1), varint(1), le32(2), varint(2)});
           },
           4),
       "TimeIndexSegment collection RLE covers 3 entries but count=4"},
      {"collection trailing", with([](Body& b) {
         b.b[3] = cat({b.b[3], u8(0)});
       }),
       "TimeIndexSegment: 1 trailing bytes in collection column"},
      {"payload trailing",
       [] {
         return cat({Body().payload(), u8(0)});
       },
       "TimeIndexSegment: 1 trailing bytes"},
      // Hostile counts: each fails as soon as the bytes run out.
      {"huge row count", hdr({head(0xFFFFFFFF), blob(le64(1))}),
       "TimeIndexSegment truncated: need 1 bytes at offset 8"},
      {"huge run", with([](Body& b) {
         // A run of 2^63 - 1 is checked against the count as a number, without stepping through
         // its rows.
         b.b[3] = cat({le32(1), le32(1), varint(~0ull >> 1)});
       }),
       "TimeIndexSegment collection RLE covers 9223372036854775807 entries but count=2"},
      {"huge run count", with([](Body& b) {
         // A run count of 2^32 - 1 with one run present: after 4 + 4 + 1 = 9 bytes, the next run's
         // collection id needs 4 bytes at offset 9.
         b.b[3] = cat({le32(0xFFFFFFFF), le32(1), varint(2)});
       }),
       "TimeIndexSegment truncated: need 4 bytes at offset 9"},
  };
  for (const Case& c : cases) {
    auto d = TimeIndexSegment::decode(c.payload());
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().kind(), ErrorKind::Format) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
  }
}

TEST(TimeIndexDecode, AcceptsPartitionFlagAndUnsortedRows) {
  Body body(3);
  // The first delta is -200, giving 100. The delta of deltas 300 turns the delta into 100, giving
  // 200.
  body.b[1] = cat({le64(300), zz(-200), zz(300)});  // 300, 100, 200
  body.b[3] = cat({le32(2), le32(4), varint(1), le32(5), varint(2)});
  Bytes p = body.payload();
  // Byte 6 is the partition flag and bytes 7 to 10 hold its key.
  p[6] = 1;  // a partition; its key is ignored
  store_le32(p.data() + 7, 77);
  auto d = TimeIndexSegment::decode(p);
  ASSERT_TRUE(d.ok()) << error_text(d);
  // Rows come back as stored, not sorted. The runs give collection 4 to one row and collection 5
  // to two.
  EXPECT_EQ(*d, (std::vector<TimeIndexEntry>{{1, 300, 300, 4}, {2, 100, 100, 5}, {3, 200, 200, 5}}));
}

// --- writer ---------------------------------------------------------------------

class TimeIndexWriter : public SegmentWriterFixture {
 protected:
  // updated_at is set to created + 1 every time, which is where the +1 values in the expected rows
  // come from.
  void put(uint64_t id, int64_t created, uint32_t collection, FrameStatus status = FrameStatus::Active) {
    FrameDesc f;
    f.frame_id = id;
    f.created_at = created;
    f.updated_at = created + 1;
    f.collection_id = collection;
    f.status = status;
    frames_.upsert(f);
  }
  // Each call writes one segment and updates body_, so a later call sees the roots an earlier one
  // left.
  Status write() {
    auto context = ctx();
    return write_time_index_segment(context, body_, frames_);
  }
  Bytes read(const SegmentRef& ref) { return SegmentWriterFixture::read(ref, SegmentType::TimeIndex); }

  FrameTable frames_;
};

TEST_F(TimeIndexWriter, WritesActiveFramesAndChainsToThePreviousSegment) {
  put(1, 500, 1);
  put(2, 100, 2);  // created before frame 1: stored by id, loaded by time
  put(3, 50, 1, FrameStatus::Deleted);
  ASSERT_TRUE(write().ok());
  ASSERT_EQ(body_.time_index_roots.size(), 1u);
  const SegmentRef first = body_.time_index_roots[0].root;
  EXPECT_FALSE(body_.time_index_roots[0].partition.has_value());
  Bytes payload = read(first);
  EXPECT_EQ(item_count_, 2u);
  // Byte 15 is 0: the first segment has no previous root to link to.
  EXPECT_EQ(payload[15], 0);
  auto rows = load_time_index_rows(payload);
  ASSERT_TRUE(rows.ok()) << error_text(rows);
  EXPECT_EQ(*rows, (std::vector<TimeIndexEntry>{{2, 100, 101, 2}, {1, 500, 501, 1}}));
  EXPECT_NE(registry_.find_entry(first.segment_id), nullptr);

  // Deleting every frame leaves a header-only segment linked to the first.
  FrameDesc gone = *frames_.get(1);
  gone.status = FrameStatus::Deleted;
  frames_.upsert(gone);
  gone = *frames_.get(2);
  gone.status = FrameStatus::Deleted;
  frames_.upsert(gone);
  ASSERT_TRUE(write().ok());
  // The unpartitioned root is replaced rather than added to, and the new segment links back to the
  // first.
  ASSERT_EQ(body_.time_index_roots.size(), 1u);
  payload = read(body_.time_index_roots[0].root);
  EXPECT_EQ(payload, cat({text("ZBTI"), le16(2), u8(0), le32(0), le32(0), u8(1), segment_ref_fixed(first)}));
  EXPECT_EQ(item_count_, 0u);
}

// Frames at both ends of the frame-time bound, in an order that stores them
// by frame id, are written and load back sorted.
TEST_F(TimeIndexWriter, FramesAtTheFrameTimeBoundAreWritten) {
  // Created is at limit - 1, so updated (created + 1) lands exactly on the bound.
  put(1, kFrameTimeLimit - 1, 1);  // updated one second later: at the bound
  put(2, -kFrameTimeLimit, 2);
  put(3, 1700000000, 1);
  ASSERT_TRUE(write().ok());
  ASSERT_EQ(body_.time_index_roots.size(), 1u);
  auto loaded = load_time_index_rows(read(body_.time_index_roots[0].root));
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  // Stored by id as 1, 2, 3, these rows load in creation order 2, 3, 1.
  EXPECT_EQ(*loaded, (std::vector<TimeIndexEntry>{{2, -kFrameTimeLimit, -kFrameTimeLimit + 1, 2},
                                                  {3, 1700000000, 1700000001, 1},
                                                  {1, kFrameTimeLimit - 1, kFrameTimeLimit, 1}}));
}

TEST_F(TimeIndexWriter, PartitionedRootsAreCarriedAndANewEntryAppended) {
  put(1, 10, 1);
  // A root under partition 7, added before the write; the writer must keep it as it is.
  TimeIndexRoot partitioned{7u, sample_ref(3)};
  body_.time_index_roots.push_back(partitioned);
  ASSERT_TRUE(write().ok());
  ASSERT_EQ(body_.time_index_roots.size(), 2u);
  EXPECT_EQ(body_.time_index_roots[0], partitioned);
  EXPECT_FALSE(body_.time_index_roots[1].partition.has_value());
  EXPECT_EQ(read(body_.time_index_roots[1].root)[15], 0);  // the partitioned root is not a previous root
}

TEST_F(TimeIndexWriter, AFailedAppendLeavesTheFooterBodyAlone) {
  put(1, 10, 1);
  // A zero next segment id makes the append fail before any root is recorded.
  ids_.segment = 0;
  Status s = write();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "next segment id must be non-zero");
  EXPECT_TRUE(body_.time_index_roots.empty());
}

}  // namespace
}  // namespace zorbet
