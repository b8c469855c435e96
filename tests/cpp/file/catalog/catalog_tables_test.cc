#include "file/catalog/catalog_tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/catalog_row_gen.h"
#include "support/walk_column.h"

namespace zorbet {
namespace {

template <class Table>
std::vector<uint64_t> ids_of(const Table& t) {
  std::vector<uint64_t> ids;
  for (const auto& r : t.rows()) ids.push_back(Table::id_of(r));
  return ids;
}

CollectionDesc collection(uint32_t id, std::string name) {
  return CollectionDesc{id, std::move(name), 0, std::nullopt, std::nullopt, 0, std::nullopt};
}

FrameDesc frame(uint64_t id, FrameStatus status) {
  FrameDesc f;
  f.frame_id = id;
  f.collection_id = 1;
  f.status = status;
  return f;
}

TEST(CatalogTables, UpsertSortsAndReplacesInPlace) {
  CatalogTables t;
  t.upsert_collection(collection(5, "e"));
  t.upsert_collection(collection(1, "a"));
  t.upsert_collection(collection(3, "c"));
  EXPECT_EQ(ids_of(t.collections), (std::vector<uint64_t>{1, 3, 5}));
  t.upsert_collection(collection(3, "c2"));
  EXPECT_EQ(ids_of(t.collections), (std::vector<uint64_t>{1, 3, 5}));
  ASSERT_NE(t.collections.find(3), nullptr);
  EXPECT_EQ(t.collections.find(3)->name, "c2");
  EXPECT_EQ(t.collections.find(4), nullptr);
  EXPECT_EQ(t.collections.find(6), nullptr);
}

// Ids with the top bit set must sort after small ones: a signed comparison
// would put them first.
TEST(CatalogTables, IdsCompareUnsigned) {
  CatalogTables t;
  for (uint32_t id : {0x80000000u, 1u, 0xFFFFFFFEu, 0x7FFFFFFFu, 0x80000001u})
    t.upsert_codec(CodecDesc{id, CodecFamily::Upq, 1, SegmentRef{}, Digest32{}});
  EXPECT_EQ(ids_of(t.codecs), (std::vector<uint64_t>{1, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE}));

  for (uint64_t id : {0x8000000000000000ull, 2ull, 0xFFFFFFFFFFFFFFFEull, 0x7FFFFFFFFFFFFFFFull, 0x100000000ull})
    t.upsert_vector(VectorCatalogEntry{id, 1, 1, 1, 1, 0, VectorStatus::Active});
  EXPECT_EQ(ids_of(t.vectors), (std::vector<uint64_t>{2, 0x100000000ull, 0x7FFFFFFFFFFFFFFFull,
                                                      0x8000000000000000ull, 0xFFFFFFFFFFFFFFFEull}));

  for (uint64_t id : {0x8000000000000000ull, 3ull, 0xFFFFFFFFFFFFFFFEull})
    t.upsert_frame(frame(id, FrameStatus::Active));
  std::vector<uint64_t> frame_ids, stub_ids;
  for (const FrameRow& r : t.frames.rows()) frame_ids.push_back(r.frame_id);
  for (const FrameStub& s : t.frames.stubs()) stub_ids.push_back(s.frame_id);
  const std::vector<uint64_t> want = {3, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFEull};
  EXPECT_EQ(frame_ids, want);
  EXPECT_EQ(stub_ids, want);
  EXPECT_NE(t.frames.find(0x8000000000000000ull), nullptr);
}

// A random sequence of upserts against an ordered map as the model: after
// every step the list is strictly ascending and holds the model's rows.
TEST(CatalogTables, RandomUpsertsMatchAnOrderedModel) {
  test::RowGen gen(7);
  CatalogTables t;
  std::map<uint64_t, VectorCatalogEntry> model;
  for (int step = 0; step < 2000; ++step) {
    VectorCatalogEntry v = gen.vector();
    // Draw from a small pool half the time so that replacements happen.
    if (gen.coin()) v.vector_id = gen.below(64) | (gen.coin() ? 0x8000000000000000ull : 0);
    bool replaced = t.vectors.upsert(v);
    EXPECT_EQ(replaced, model.count(v.vector_id) == 1);
    model[v.vector_id] = v;
    const auto& rows = t.vectors.rows();
    ASSERT_EQ(rows.size(), model.size());
    for (size_t i = 1; i < rows.size(); ++i) ASSERT_LT(rows[i - 1].vector_id, rows[i].vector_id);
  }
  size_t i = 0;
  for (const auto& [id, v] : model) EXPECT_EQ(t.vectors.rows()[i++], v);
}

TEST(CatalogTables, AssignSortedRefusesDisorder) {
  CatalogTables t;
  t.upsert_text_space(TextSpaceDesc{9, "kept", 1, 1, 1, 0, 0});
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
  } cases[] = {{"descending", {2, 1}}, {"repeated", {1, 1}}, {"unsigned order broken", {0x80000000u, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextSpaceDesc> rows;
    for (uint32_t id : c.ids) rows.push_back(TextSpaceDesc{id, "x", 0, 0, 0, 0, 0});
    Status s = t.text_spaces.assign_sorted(rows);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is_bug());
    EXPECT_EQ(s.error().message(), "BUG: catalog rows not strictly ascending by id");
    EXPECT_EQ(ids_of(t.text_spaces), std::vector<uint64_t>{9});
  }
  ASSERT_TRUE(t.text_spaces.assign_sorted({TextSpaceDesc{1, "a", 0, 0, 0, 0, 0},
                                           TextSpaceDesc{0x80000000u, "b", 0, 0, 0, 0, 0}})
                  .ok());
  EXPECT_EQ(ids_of(t.text_spaces), (std::vector<uint64_t>{1, 0x80000000u}));
}

TEST(CatalogTables, LiveCollectionLookupSkipsRetiredRows) {
  CatalogTables t;
  CollectionDesc retired = collection(1, "docs");
  retired.flags = CollectionDesc::kRetiredFlag;
  t.upsert_collection(retired);
  EXPECT_EQ(t.find_live_collection("docs"), nullptr);
  t.upsert_collection(collection(2, "docs"));
  ASSERT_NE(t.find_live_collection("docs"), nullptr);
  EXPECT_EQ(t.find_live_collection("docs")->id, 2u);
}

// ----------------------------------------------------------------- frames

TEST(FrameTable, RowIsCompact) {
  // Frames number in the millions; a row must not grow unnoticed.
  EXPECT_EQ(sizeof(FrameRow), 72u);
  EXPECT_EQ(sizeof(FrameStub), 16u);
}

TEST(FrameTable, UpsertOfNewStatusKeepsOneRowAndOneStub) {
  CatalogTables t;
  t.upsert_frame(frame(4, FrameStatus::Active));
  t.upsert_frame(frame(4, FrameStatus::Deleted));
  ASSERT_EQ(t.frames.size(), 1u);
  ASSERT_EQ(t.frames.stubs().size(), 1u);
  EXPECT_EQ(t.frames.rows()[0].status, FrameStatus::Deleted);
  EXPECT_EQ(t.frames.stubs()[0], (FrameStub{4, FrameStatus::Deleted}));
}

TEST(FrameTable, MarkDeleted) {
  FrameTable f;
  FrameDesc d = frame(8, FrameStatus::Active);
  d.role = FrameRole::Child;
  d.parent_frame_id = 2;
  d.updated_at = 100;
  f.upsert(d);
  EXPECT_FALSE(f.mark_deleted(9, 500));
  ASSERT_TRUE(f.mark_deleted(8, 500));
  FrameDesc got = f.get(8).value();
  EXPECT_EQ(got.status, FrameStatus::Deleted);
  EXPECT_EQ(got.role, FrameRole::Tombstone);
  EXPECT_EQ(got.updated_at, 500);
  EXPECT_EQ(got.parent_frame_id, std::optional<uint64_t>(2));
  EXPECT_EQ(f.find_stub(8)->status, FrameStatus::Deleted);
  // A deleted frame is not deleted again and keeps its time.
  EXPECT_FALSE(f.mark_deleted(8, 900));
  EXPECT_EQ(f.get(8)->updated_at, 500);
}

TEST(FrameTable, ReferencesSetAfterThePayloadIsWritten) {
  FrameTable f;
  f.upsert(frame(1, FrameStatus::Active));
  f.upsert(frame(2, FrameStatus::Active));
  MetadataRef m{5, 10, 20, Digest32{}};
  m.checksum[0] = 9;
  ASSERT_TRUE(f.set_payload_ref(2, PayloadRef{4, 0, 77}));
  ASSERT_TRUE(f.set_metadata_ref(2, m));
  EXPECT_FALSE(f.set_payload_ref(3, PayloadRef{4, 0, 1}));
  EXPECT_FALSE(f.set_metadata_ref(3, m));
  FrameDesc two = f.get(2).value();
  EXPECT_EQ(two.payload_ref, (PayloadRef{4, 0, 77}));
  EXPECT_EQ(two.metadata_ref, m);
  FrameDesc one = f.get(1).value();
  EXPECT_FALSE(one.payload_ref.has_value());
  EXPECT_FALSE(one.metadata_ref.has_value());
}

// Random frame rows with every optional field, replaced, deleted and given
// references at random, against a map of full FrameDesc rows: the compact
// rows and their side storage must give back exactly the rows put in, also
// after slots are freed and reused.
TEST(FrameTable, RandomChangesMatchFullRows) {
  test::RowGen gen(11);
  FrameTable f;
  std::map<uint64_t, FrameDesc> model;
  for (int step = 0; step < 3000; ++step) {
    uint64_t id = gen.below(200) + (gen.below(3) == 0 ? 0xFFFFFFFFFFFFFF00ull : 1);
    switch (gen.below(5)) {
      case 0: {
        bool was_active = model.count(id) && model[id].status == FrameStatus::Active;
        EXPECT_EQ(f.mark_deleted(id, step), was_active);
        if (was_active) {
          model[id].status = FrameStatus::Deleted;
          model[id].role = FrameRole::Tombstone;
          model[id].updated_at = step;
        }
        break;
      }
      case 1: {
        MetadataRef m = gen.metadata_ref();
        EXPECT_EQ(f.set_metadata_ref(id, m), model.count(id) == 1);
        if (model.count(id)) model[id].metadata_ref = m;
        break;
      }
      case 2: {
        PayloadRef p = gen.payload_ref();
        EXPECT_EQ(f.set_payload_ref(id, p), model.count(id) == 1);
        if (model.count(id)) model[id].payload_ref = p;
        break;
      }
      default: {
        FrameDesc d = gen.frame(id);
        f.upsert(d);
        model[id] = d;
      }
    }
  }
  ASSERT_EQ(f.size(), model.size());
  ASSERT_EQ(f.stubs().size(), model.size());
  size_t i = 0;
  for (const auto& [id, d] : model) {
    EXPECT_EQ(f.to_desc(f.rows()[i]), d) << "frame " << id;
    EXPECT_EQ(f.stubs()[i], (FrameStub{id, d.status}));
    // The range the walks read agrees with the reference, slot reuse and all.
    const MetadataRange* range = f.metadata_range(f.rows()[i]);
    ASSERT_EQ(range != nullptr, d.metadata_ref.has_value()) << "frame " << id;
    if (range != nullptr) {
      EXPECT_EQ(range->segment_id, d.metadata_ref->segment_id);
      EXPECT_EQ(range->offset, d.metadata_ref->offset);
      EXPECT_EQ(range->length, d.metadata_ref->length);
    }
    ++i;
  }
  // The walk column followed every change (the generator's offsets and
  // lengths beyond 32 bits keep theirs in the side slots).
  EXPECT_TRUE(test::walk_column_matches(f));
  // A copy (what a read snapshot holds) is independent of later changes.
  FrameTable copy = f;
  uint64_t first = model.begin()->first;
  f.upsert(frame(first, FrameStatus::Deleted));
  EXPECT_EQ(copy.get(first), model.begin()->second);
  EXPECT_TRUE(test::walk_column_matches(f));
  EXPECT_TRUE(test::walk_column_matches(copy));
  EXPECT_EQ(copy.walk_column()[0].status, model.begin()->second.status);
}

// Every way rows arrive or change keeps the walk column in step: upserts
// that append, replace and insert; references set after a flush, replaced
// and dropped; deletion; sorted assignment; the open's bulk load; clearing.
// Ranges that fit 32 bits are kept inline, others in the side slots.
TEST(FrameTable, WalkColumnFollowsEveryChangeOfTheRows) {
  auto with_metadata = [](uint64_t id, uint64_t segment, uint64_t offset, uint64_t length) {
    FrameDesc d = frame(id, FrameStatus::Active);
    d.collection_id = static_cast<uint32_t>(id % 3 + 1);
    d.metadata_ref = MetadataRef{segment, offset, length, Digest32{}};
    return d;
  };
  struct Case {
    const char* name;
    std::function<void(FrameTable&)> change;
    std::vector<uint8_t> forms;  // the entries' metadata forms after it
  };
  constexpr uint8_t N = FrameWalkEntry::kNoMetadata, I = FrameWalkEntry::kInline, S = FrameWalkEntry::kInSlot;
  constexpr uint64_t kBeyond32 = uint64_t{1} << 32;
  // Starts from frames 10 (inline), 20 (none) and 30 (inline).
  const std::vector<Case> cases = {
      {"append", [&](FrameTable& f) { f.upsert(with_metadata(40, 7, 0, 4)); }, {I, N, I, I}},
      {"insert between", [&](FrameTable& f) { f.upsert(with_metadata(15, 8, 4, 2)); }, {I, I, N, I}},
      {"insert first", [&](FrameTable& f) { f.upsert(frame(5, FrameStatus::Deleted)); }, {N, I, N, I}},
      {"replace in place", [&](FrameTable& f) { f.upsert(frame(10, FrameStatus::Deleted)); }, {N, N, I}},
      {"reference set",
       [&](FrameTable& f) {
         ASSERT_TRUE(f.set_metadata_ref(20, MetadataRef{9, 1, 1, Digest32{}}));
       },
       {I, I, I}},
      {"offset past 32 bits",
       [&](FrameTable& f) {
         ASSERT_TRUE(f.set_metadata_ref(20, MetadataRef{9, kBeyond32, 1, Digest32{}}));
       },
       {I, S, I}},
      {"length past 32 bits", [&](FrameTable& f) { f.upsert(with_metadata(30, 7, 0, kBeyond32)); }, {I, N, S}},
      {"slot freed and reused",
       [&](FrameTable& f) {
         f.upsert(frame(10, FrameStatus::Active));
         f.upsert(with_metadata(20, 3, kBeyond32, 5));
       },
       {N, S, I}},
      {"delete", [&](FrameTable& f) { ASSERT_TRUE(f.mark_deleted(30, 9)); }, {I, N, I}},
      {"assign sorted",
       [&](FrameTable& f) {
         ASSERT_TRUE(f.assign_sorted({with_metadata(2, 1, 0, 1), frame(3, FrameStatus::Deleted)}).ok());
       },
       {I, N}},
      {"bulk load",
       [&](FrameTable& f) {
         f.reserve_bulk(8, 8);
         ASSERT_TRUE(f.append_ascending(with_metadata(1, 4, 0, 3)).ok());
         ASSERT_TRUE(f.append_ascending(with_metadata(2, 4, 3, 3)).ok());
         ASSERT_TRUE(f.replace_last(with_metadata(2, 5, kBeyond32, 3)).ok());
         ASSERT_TRUE(f.append_ascending(frame(6, FrameStatus::Active)).ok());
         f.release_slack();
       },
       {I, S, N}},
      {"clear", [&](FrameTable& f) { f.clear(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameTable f;
    f.upsert(with_metadata(10, 7, 0, 4));
    f.upsert(frame(20, FrameStatus::Active));
    f.upsert(with_metadata(30, 8, 0, 4));
    c.change(f);
    EXPECT_TRUE(test::walk_column_matches(f));
    std::vector<uint8_t> forms;
    for (const FrameWalkEntry& e : f.walk_column()) forms.push_back(e.metadata);
    EXPECT_EQ(forms, c.forms);
  }
}

// Past 65536 distinct metadata segments, ranges stay correct in the side
// slots; the segments seen first keep their inline entries.
TEST(FrameTable, WalkColumnBeyondItsSegmentIdsUsesSlots) {
  FrameTable f;
  constexpr uint64_t kSegments = 65536 + 3;
  for (uint64_t i = 0; i < kSegments; ++i) {
    FrameDesc d = frame(i + 1, FrameStatus::Active);
    d.metadata_ref = MetadataRef{1000 + i, i, 2, Digest32{}};
    f.upsert(d);
  }
  EXPECT_TRUE(test::walk_column_matches(f));
  EXPECT_EQ(f.walk_column()[65535].metadata, FrameWalkEntry::kInline);
  EXPECT_EQ(f.walk_column()[65536].metadata, FrameWalkEntry::kInSlot);
  // A segment already known stays inline for later frames.
  FrameDesc again = frame(kSegments + 1, FrameStatus::Active);
  again.metadata_ref = MetadataRef{1000, 9, 1, Digest32{}};
  f.upsert(again);
  EXPECT_EQ(f.walk_column().back().metadata, FrameWalkEntry::kInline);
  EXPECT_TRUE(test::walk_column_matches(f));
}

TEST(FrameTable, AssignSortedBuildsStubs) {
  test::RowGen gen(3);
  std::vector<FrameDesc> rows = {gen.frame(2), gen.frame(9), gen.frame(0x8000000000000000ull)};
  FrameTable f;
  f.upsert(frame(1, FrameStatus::Active));
  ASSERT_TRUE(f.assign_sorted(rows).ok());
  ASSERT_EQ(f.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(f.to_desc(f.rows()[i]), rows[i]);
    EXPECT_EQ(f.stubs()[i], (FrameStub{rows[i].frame_id, rows[i].status}));
  }
  EXPECT_EQ(f.find(1), nullptr);

  std::vector<FrameDesc> bad = {gen.frame(9), gen.frame(2)};
  Status s = f.assign_sorted(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_bug());
  EXPECT_EQ(f.size(), 3u);
}

TEST(FrameTable, LegacyStubsAreSortedWithTheLastOfAnIdWinning) {
  FrameTable f;
  f.assign_stubs_only({{9, FrameStatus::Active},
                       {0x8000000000000000ull, FrameStatus::Active},
                       {3, FrameStatus::Active},
                       {9, FrameStatus::Deleted}});
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.stubs(), (std::vector<FrameStub>{{3, FrameStatus::Active},
                                               {9, FrameStatus::Deleted},
                                               {0x8000000000000000ull, FrameStatus::Active}}));
  // A frame put on a legacy store adds its row and keeps one stub per id.
  f.upsert(frame(9, FrameStatus::Active));
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(f.stubs().size(), 3u);
  EXPECT_EQ(f.find_stub(9)->status, FrameStatus::Active);
  // An id above the last row but below the last stub is sorted into the
  // stubs; one above both is appended to both.
  f.upsert(frame(50, FrameStatus::Deleted));
  f.upsert(frame(0x8000000000000001ull, FrameStatus::Active));
  EXPECT_EQ(ids_of(f), (std::vector<uint64_t>{9, 50, 0x8000000000000001ull}));
  EXPECT_EQ(f.stubs(), (std::vector<FrameStub>{{3, FrameStatus::Active},
                                               {9, FrameStatus::Active},
                                               {50, FrameStatus::Deleted},
                                               {0x8000000000000000ull, FrameStatus::Active},
                                               {0x8000000000000001ull, FrameStatus::Active}}));
}

}  // namespace
}  // namespace zorbet
