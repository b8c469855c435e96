// The catalog rebuild at open: per-table chain folds, the catalog snapshot
// with both frame forms, and the timing lines.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/catalog/catalog_load.h"
#include "file/catalog/segment_registry.h"
#include "support/columnar_bytes.h"
#include "support/load_store_fixture.h"

namespace zorbet {
namespace {

using test::capture_stderr;
using test::LoadStore;
using test::ProfileSwitch;
using test::split_lines;

// Builds a minimal frame row whose fields all follow from its id, status and collection, so two
// calls with the same arguments give equal rows and a test can compare a loaded row with a freshly
// built one. A Deleted frame also gets the Tombstone role; any other status keeps the default
// role.
FrameDesc frame(uint64_t id, FrameStatus status = FrameStatus::Active, uint32_t collection = 1) {
  FrameDesc f;
  f.frame_id = id;
  f.collection_id = collection;
  // Offsetting the timestamps by the id makes rows of different ids differ in created_at and
  // updated_at as well as frame_id.
  f.created_at = 1700000000 + static_cast<int64_t>(id);
  f.updated_at = f.created_at;
  f.status = status;
  if (status == FrameStatus::Deleted) f.role = FrameRole::Tombstone;
  return f;
}

// A collection row with only id and name set; tests tell which row of a repeated id won by its
// name.
CollectionDesc collection(uint32_t id, std::string name) {
  CollectionDesc c;
  c.id = id;
  c.name = std::move(name);
  return c;
}

// A vector catalog row in which only id, status and ordinal vary, while frame, collection, space
// and segment are fixed. Two rows of one id are told apart by status and ordinal, e.g. vec(5,
// Active, 1) against vec(5, Deleted, 2).
VectorCatalogEntry vec(uint64_t id, VectorStatus status = VectorStatus::Active, uint32_t ordinal = 0) {
  VectorCatalogEntry v;
  v.vector_id = id;
  v.frame_id = 1;
  v.collection_id = 1;
  v.embedding_space_id = 1;
  v.segment_id = 9;
  v.ordinal = ordinal;
  v.status = status;
  return v;
}

// Maps each row to a uint64 through a plain function pointer. Callers pass captureless lambdas,
// which convert to that pointer, and must name Row explicitly: a lambda is not a function pointer
// type, so deduction on the second parameter would fail.
template <class Row>
std::vector<uint64_t> ids_of(const std::vector<Row>& rows, uint64_t (*id)(const Row&)) {
  std::vector<uint64_t> out;
  for (const Row& r : rows) out.push_back(id(r));
  return out;
}

// The frame ids of the snapshot's stubs, in the order the table holds them; the tests expect
// ascending ids.
std::vector<uint64_t> stub_ids(const CatalogSnapshot& s) {
  std::vector<uint64_t> out;
  for (const FrameStub& st : s.tables.frames.stubs()) out.push_back(st.frame_id);
  return out;
}

// ---------------------------------------------------------------- per table

TEST(LoadCatalogTable, ChainFoldKeepsNewestRowSortedByUnsignedKey) {
  LoadStore store;
  // Id 2^63 has its top bit set, so a signed order would put it first. The expected order {1, 3,
  // 5, big} shows that the fold sorts by unsigned value.
  const uint64_t big = uint64_t{1} << 63;
  auto root = store.put_chain<VectorCatalogEntry>(
      CatalogTableKind::Vector,
      {{vec(big), vec(5, VectorStatus::Active, 1), vec(1)}, {vec(3), vec(5, VectorStatus::Deleted, 2)}});
  auto rows = load_vector_catalog(store.fd(), root);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  // Five rows go in and four come back: ids 1, 3 and big appear once, and id 5 appears in both
  // segments, so the fold keeps one row for it.
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(ids_of<VectorCatalogEntry>(*rows, [](const VectorCatalogEntry& v) { return v.vector_id; }),
            (std::vector<uint64_t>{1, 3, 5, big}));
  // The newer segment's row for 5, tombstone and all: the load filters nothing.
  EXPECT_EQ((*rows)[2], vec(5, VectorStatus::Deleted, 2));
}

// With a single segment the rows come back sorted by id, but both rows of id 7 stay, in the order
// they were written. The snapshot tables instead keep only the later record (see
// RepeatedIdInOneSegmentKeepsTheLaterRecord).
TEST(LoadCatalogTable, SingleSegmentSortsAndKeepsRepeatedKeysInRecordOrder) {
  LoadStore store;
  auto root = store.put_chain<VectorCatalogEntry>(
      CatalogTableKind::Vector, {{vec(7, VectorStatus::Active, 1), vec(2), vec(7, VectorStatus::Deleted, 2)}});
  auto rows = load_vector_catalog(store.fd(), root);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].vector_id, 2u);
  EXPECT_EQ((*rows)[1], vec(7, VectorStatus::Active, 1));
  EXPECT_EQ((*rows)[2], vec(7, VectorStatus::Deleted, 2));
}

// An absent root is not an error: the loader returns an empty table.
TEST(LoadCatalogTable, AbsentRootIsAnEmptyTable) {
  LoadStore store;
  auto rows = load_codec_catalog(store.fd(), std::nullopt);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

// A bad row in the oldest of three segments fails the whole load, even though both newer segments
// hold a good row for id 6 that would replace it.
TEST(LoadCatalogTable, BadRowInOldestSegmentFailsTheWholeLoad) {
  LoadStore store;
  // A codec record whose body stops after the id: the chain walk accepts
  // the segment, the row decoder does not.
  Bytes payload = encode_catalog_segment_head(CatalogTableKind::Codec, 1);
  // The lone byte is the id the comment above mentions. Nothing follows it, so decoding a
  // CodecDesc from this body runs out of input.
  const Bytes truncated_body = {5};
  ASSERT_TRUE(append_catalog_record(payload, CatalogTableKind::Codec, truncated_body).ok());
  // A nullopt previous root ends the chain at this segment.
  ASSERT_TRUE(append_catalog_previous_root(payload, std::nullopt).ok());
  SegmentRef oldest = store.put(SegmentType::CodecCatalog, payload, 1);
  CodecDesc good;
  good.id = 6;
  good.params_ref.length = 80;
  // mid chains onto oldest, and root onto mid, so the bad row sits two links behind the root.
  SegmentRef mid = store.put_catalog<CodecDesc>(CatalogTableKind::Codec, {good}, oldest);
  SegmentRef root = store.put_catalog<CodecDesc>(CatalogTableKind::Codec, {good}, mid);

  auto rows = load_codec_catalog(store.fd(), root);
  ASSERT_FALSE(rows.ok());
  // Decoding the same body directly gives the expected error. The test thus pins that the load
  // passes the row decoder's Serde error through unchanged.
  auto expected = rc::decode<CodecDesc>(truncated_body);
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(rows.error().kind(), ErrorKind::Serde);
  EXPECT_EQ(rows.error(), expected.error());
}

// Every loader reads its own table kind and refuses another's chain.
TEST(LoadCatalogTable, EachLoaderReadsItsOwnKind) {
  struct Case {
    const char* name;
    CatalogTableKind kind;
    // Writes a two-segment chain of this kind holding ids {4, 2} then {4}
    // and returns its root.
    std::function<std::optional<SegmentRef>(LoadStore&)> write;
    // Loads through the named loader; returns the ids or the error.
    std::function<Result<std::vector<uint64_t>>(int, const std::optional<SegmentRef>&)> load;
  };
  // Generic, so each loader's Result of its own row type reduces to a list of ids; an error is
  // returned as is.
  auto ids = [](auto r, auto key) -> Result<std::vector<uint64_t>> {
    if (!r.ok()) return r.error();
    std::vector<uint64_t> out;
    for (const auto& row : r.value()) out.push_back(key(row));
    return out;
  };
  auto by_id = [](const auto& row) -> uint64_t { return row.id; };
  // Each case writes {4, 2} then {4}. The expected {2, 4} checks both the sort and that the
  // repeated 4 folds to one row.
  const Case cases[] = {
      {"retrieval profiles", CatalogTableKind::RetrievalProfile,
       [](LoadStore& s) {
         return s.put_chain<RetrievalProfileDesc>(
             CatalogTableKind::RetrievalProfile,
             {{RetrievalProfileDesc::default_bm25(4), RetrievalProfileDesc::default_bm25(2)},
              {RetrievalProfileDesc::default_bm25(4)}});
       },
       [&](int fd, const auto& root) { return ids(load_retrieval_profile_catalog(fd, root), by_id); }},
      {"embedding spaces", CatalogTableKind::EmbeddingSpace,
       [](LoadStore& s) {
         EmbeddingSpaceDesc a, b;
         a.id = 4;
         b.id = 2;
         return s.put_chain<EmbeddingSpaceDesc>(CatalogTableKind::EmbeddingSpace, {{a, b}, {a}});
       },
       [&](int fd, const auto& root) { return ids(load_embedding_space_catalog(fd, root), by_id); }},
      {"codecs", CatalogTableKind::Codec,
       [](LoadStore& s) {
         CodecDesc a, b;
         a.id = 4;
         b.id = 2;
         return s.put_chain<CodecDesc>(CatalogTableKind::Codec, {{a, b}, {a}});
       },
       [&](int fd, const auto& root) { return ids(load_codec_catalog(fd, root), by_id); }},
      {"vectors", CatalogTableKind::Vector,
       [](LoadStore& s) {
         return s.put_chain<VectorCatalogEntry>(CatalogTableKind::Vector, {{vec(4), vec(2)}, {vec(4)}});
       },
       [&](int fd, const auto& root) {
         return ids(load_vector_catalog(fd, root), [](const VectorCatalogEntry& v) { return v.vector_id; });
       }},
      {"fusion profiles", CatalogTableKind::FusionProfile,
       [](LoadStore& s) {
         FusionProfileDesc a, b;
         a.id = 4;
         b.id = 2;
         return s.put_chain<FusionProfileDesc>(CatalogTableKind::FusionProfile, {{a, b}, {a}});
       },
       [&](int fd, const auto& root) { return ids(load_fusion_profile_catalog(fd, root), by_id); }},
  };
  // Each case gets a fresh LoadStore, so one case's segments never share a file with another's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    auto root = c.write(store);
    auto got = c.load(store.fd(), root);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got.value(), (std::vector<uint64_t>{2, 4}));

    // A chain of another table handed to this loader.
    auto other = store.put_chain<CollectionDesc>(CatalogTableKind::Collection, {{collection(1, "a")}});
    // A collection chain handed to each loader must fail with a Format error whose message
    // contains the loader's own kind name, as catalog_table_kind_name gives it.
    auto wrong = c.load(store.fd(), other);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::Format);
    EXPECT_NE(wrong.error().message().find(std::string(catalog_table_kind_name(c.kind))), std::string::npos)
        << wrong.error().message();
  }
}

TEST(LoadCatalogTable, TimingLineNamesKindPathAndRecords) {
  // The whole line must match: six spaces of indent, table kind and path in brackets, the record
  // count, and seconds with exactly three decimals, then a newline.
  const std::regex line(R"(      \[catalog/Vector/multi\] records=6 total=\d+\.\d{3}s\n)");
  PhaseTimer timer;
  ::usleep(2000);  // past the one-millisecond floor for sure
  EXPECT_TRUE(std::regex_match(capture_stderr([&] {
                                 report_catalog_table_load(true, CatalogTableKind::Vector, "multi", 6, timer);
                               }),
                               line));
  // With the first argument false nothing is printed, even for the same kind, path, count and
  // timer that printed above.
  EXPECT_EQ(capture_stderr([&] { report_catalog_table_load(false, CatalogTableKind::Vector, "multi", 6, timer); }),
            "");
}

// ---------------------------------------------------------------- snapshot

TocFooterBody footer() { return TocFooterBody{}; }

// catalog_root(kind) is assigned through, so it yields the footer's slot for that kind; a nullopt
// root leaves the slot empty.
void set_root(TocFooterBody& body, CatalogTableKind kind, std::optional<SegmentRef> root) {
  body.catalog_root(kind) = root;
}

// A default footer has no roots: every table is empty, there are no locators, and the frame form
// is None.
TEST(CatalogSnapshotLoad, FreshFooterGivesEmptyTables) {
  LoadStore store;
  auto snap = load_catalog_snapshot(store.fd(), footer());
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  const CatalogTables& t = snap->tables;
  EXPECT_TRUE(t.collections.empty() && t.frames.empty() && t.frames.stubs().empty() && t.text_spaces.empty() &&
              t.analyzers.empty() && t.field_schemas.empty() && t.retrieval_profiles.empty() &&
              t.embedding_spaces.empty() && t.codecs.empty() && t.vectors.empty() && t.fusion_profiles.empty());
  EXPECT_TRUE(snap->frame_locators.empty());
  EXPECT_EQ(snap->frame_form, FrameCatalogForm::None);
}

TEST(CatalogSnapshotLoad, EveryTableFromItsSlotWithNewerRowsWinning) {
  LoadStore store;
  TocFooterBody body = footer();
  set_root(body, CatalogTableKind::Collection,
           store.put_chain<CollectionDesc>(CatalogTableKind::Collection,
                                           {{collection(2, "old"), collection(1, "one")},
                                            {collection(2, "first"), collection(2, "second")}}));
  TextSpaceDesc ts;
  ts.id = 3;
  ts.name = "body";
  set_root(body, CatalogTableKind::TextSpace, store.put_chain<TextSpaceDesc>(CatalogTableKind::TextSpace, {{ts}}));
  set_root(body, CatalogTableKind::Analyzer,
           store.put_chain<AnalyzerDesc>(CatalogTableKind::Analyzer, {{AnalyzerDesc::english(1)}}));
  set_root(body, CatalogTableKind::FieldSchema,
           store.put_chain<FieldSchemaDesc>(CatalogTableKind::FieldSchema, {{FieldSchemaDesc::single_body(1)}}));
  set_root(body, CatalogTableKind::RetrievalProfile,
           store.put_chain<RetrievalProfileDesc>(CatalogTableKind::RetrievalProfile,
                                                 {{RetrievalProfileDesc::default_bm25(1)}}));
  EmbeddingSpaceDesc es;
  es.id = 2;
  set_root(body, CatalogTableKind::EmbeddingSpace,
           store.put_chain<EmbeddingSpaceDesc>(CatalogTableKind::EmbeddingSpace, {{es}}));
  CodecDesc codec;
  codec.id = 8;
  set_root(body, CatalogTableKind::Codec, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
  set_root(body, CatalogTableKind::Vector,
           store.put_chain<VectorCatalogEntry>(CatalogTableKind::Vector,
                                               {{vec(10), vec(11)}, {vec(10, VectorStatus::Deleted)}}));
  FusionProfileDesc fp;
  fp.id = 12;
  set_root(body, CatalogTableKind::FusionProfile,
           store.put_chain<FusionProfileDesc>(CatalogTableKind::FusionProfile, {{fp}}));

  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  const CatalogTables& t = snap->tables;
  // Newer segment wins, and within one segment the later record.
  ASSERT_EQ(t.collections.size(), 2u);
  EXPECT_EQ(t.collections.find(1)->name, "one");
  EXPECT_EQ(t.collections.find(2)->name, "second");
  EXPECT_EQ(t.text_spaces.rows(), std::vector<TextSpaceDesc>{ts});
  EXPECT_EQ(t.analyzers.rows(), std::vector<AnalyzerDesc>{AnalyzerDesc::english(1)});
  EXPECT_EQ(t.field_schemas.rows(), std::vector<FieldSchemaDesc>{FieldSchemaDesc::single_body(1)});
  EXPECT_EQ(t.retrieval_profiles.rows(), std::vector<RetrievalProfileDesc>{RetrievalProfileDesc::default_bm25(1)});
  EXPECT_EQ(t.embedding_spaces.rows(), std::vector<EmbeddingSpaceDesc>{es});
  EXPECT_EQ(t.codecs.rows(), std::vector<CodecDesc>{codec});
  EXPECT_EQ(t.vectors.rows(), (std::vector<VectorCatalogEntry>{vec(10, VectorStatus::Deleted), vec(11)}));
  EXPECT_EQ(t.fusion_profiles.rows(), std::vector<FusionProfileDesc>{fp});
}

TEST(CatalogSnapshotLoad, RepeatedIdInOneSegmentKeepsTheLaterRecord) {
  // Writers never repeat an id in one segment; a file that does must still
  // give a strictly ascending table, not an assertion stop.
  LoadStore store;
  TocFooterBody body = footer();
  TextSpaceDesc a, b;
  // Same id, different names, so the surviving name shows which record won.
  a.id = b.id = 4;
  a.name = "earlier";
  b.name = "later";
  set_root(body, CatalogTableKind::TextSpace, store.put_chain<TextSpaceDesc>(CatalogTableKind::TextSpace, {{a, b}}));
  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  EXPECT_EQ(snap->tables.text_spaces.rows(), std::vector<TextSpaceDesc>{b});
}

// A codec chain in the fusion-profile slot is refused by that table's loader with Format, as in
// EachLoaderReadsItsOwnKind, and the snapshot as a whole fails with it.
TEST(CatalogSnapshotLoad, FailingTableFailsTheSnapshot) {
  LoadStore store;
  TocFooterBody body = footer();
  // A codec chain in the fusion-profile slot.
  CodecDesc codec;
  codec.id = 1;
  set_root(body, CatalogTableKind::FusionProfile, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().kind(), ErrorKind::Format);
}

// ---------------------------------------------------------------- frames, v2

TEST(CatalogSnapshotFrames, V2ChainKeepsNewestRowWhateverItsStatus) {
  LoadStore store;
  // Frame 2 is Active in s1, Deleted in s2, and Active again in the newest segment s3 with
  // collection 7.
  SegmentRef s1 = store.put_frames_v2({frame(1), frame(2), frame(5)});
  SegmentRef s2 = store.put_frames_v2({frame(2, FrameStatus::Deleted), frame(3)}, s1);
  FrameDesc revived = frame(2);
  revived.collection_id = 7;
  SegmentRef s3 = store.put_frames_v2({revived}, s2);
  TocFooterBody body = footer();
  set_root(body, CatalogTableKind::Frame, s3);

  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  const FrameTable& frames = snap->tables.frames;
  // Ids 1, 2, 3 and 5 across three segments give four rows; the deleted-then-revived 2 counts
  // once.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(stub_ids(*snap), (std::vector<uint64_t>{1, 2, 3, 5}));
  // The whole s3 row is kept, collection 7 included, and the stub's status follows it back to
  // Active.
  EXPECT_EQ(frames.get(2), revived);
  EXPECT_EQ(frames.find_stub(2)->status, FrameStatus::Active);
  EXPECT_EQ(frames.get(5), frame(5));
  // Columnar rows are held in the table itself, so no locators are made; the legacy tests below
  // get one locator per frame.
  EXPECT_TRUE(snap->frame_locators.empty());
}

// Chains of overlapping segments, each frame keeping the row of the newest
// segment that holds it and, within one segment, the later row; checked
// against a plain fold of the same segments.
TEST(CatalogSnapshotFrames, V2MergeMatchesAFoldOfTheChain) {
  // The fixed seed gives the same 60 chains on every run, so a failure repeats.
  std::mt19937_64 rng(0xF4A3E);
  for (int iter = 0; iter < 60; ++iter) {
    SCOPED_TRACE(iter);
    LoadStore store;
    // Each chain has 1 to 6 segments and each segment 0 to 29 rows.
    const size_t segments = 1 + rng() % 6;
    std::map<uint64_t, FrameDesc> want;  // oldest segment first, so newer rows overwrite
    std::optional<SegmentRef> root;
    for (size_t s = 0; s < segments; ++s) {
      std::vector<FrameDesc> rows;
      // Each segment starts at a random id from 1 to 20 and climbs, so segments overlap in their
      // id ranges and newer rows replace older ones.
      uint64_t id = 1 + rng() % 20;
      const size_t n = rng() % 30;
      for (size_t i = 0; i < n; ++i) {
        // Now and then the same id twice in one segment, which no writer
        // does but the format allows.
        id += rng() % 8 == 0 ? 0 : 1 + rng() % 5;
        // The collection id s*100+i records which segment and row a frame came from, so a wrong
        // winner shows up as a different collection_id.
        FrameDesc f =
            frame(id, rng() % 3 == 0 ? FrameStatus::Deleted : FrameStatus::Active, static_cast<uint32_t>(s * 100 + i));
        // Some rows also get a metadata_ref or a reserved field, so the comparison covers more
        // than id, status and collection.
        if (rng() % 2) f.metadata_ref = MetadataRef{s, i, 8, {}};
        if (rng() % 5 == 0) f.reserved_u32_1 = static_cast<uint32_t>(i);
        rows.push_back(f);
        // Segments are visited oldest first and rows in order, so the last write to want[id] is
        // the expected winner under both rules.
        want[id] = f;
      }
      // Each new segment links to the previous root and becomes the new root.
      root = store.put_frames_v2(rows, root);
    }
    TocFooterBody body = footer();
    set_root(body, CatalogTableKind::Frame, root);
    auto snap = load_catalog_snapshot(store.fd(), body);
    ASSERT_TRUE(snap.ok()) << snap.error().to_string();
    const FrameTable& frames = snap->tables.frames;
    ASSERT_EQ(frames.size(), want.size());
    size_t k = 0;
    for (const auto& [id, row] : want) {
      // std::map iterates ids in ascending order. Row k of the table, turned back into a
      // FrameDesc, and stub k must match the k-th expected id, so the table is sorted and its rows
      // and stubs line up index by index.
      EXPECT_EQ(frames.to_desc(frames.rows()[k]), row);
      EXPECT_EQ(frames.stubs()[k], (FrameStub{id, row.status}));
      ++k;
    }
  }
}

// The 23 column blobs of an encoded frame catalog and its head, to be
// changed and put back together.
struct FrameColumns {
  // The payload bytes before the first column blob; faults may edit them, as kBadFlag does.
  Bytes head;
  // Each column's bytes without their 4-byte little-endian length prefix.
  std::vector<Bytes> blobs;

  // The head runs to byte 68 when byte 10, the previous-root flag, is 1, and to byte 12 otherwise.
  // After it the payload is read as length-prefixed blobs until its end.
  explicit FrameColumns(const Bytes& payload) {
    size_t pos = payload[10] == 1 ? 68 : 12;
    head.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(pos));
    while (pos < payload.size()) {
      const uint32_t len = load_le32(payload.data() + pos);
      blobs.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                         payload.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
      pos += 4 + len;
    }
  }
  // Puts the head and then each blob, in order, back into one payload through test::blob, so edits
  // to either show up in the bytes written.
  Bytes payload() const {
    Bytes out = head;
    for (const Bytes& b : blobs) out = test::cat({out, test::blob(b)});
    return out;
  }
};

// A fault placed in one segment of a chain: the change to its columns, or
// to its whole payload.
using FrameFault = std::function<void(FrameColumns&)>;

// Faults decode meets in a given column, and where a row-by-row reading
// meets them: at the first row, or only at the end.
const FrameFault kNoFault = [](FrameColumns&) {};
// Blob 7, row 0.
const FrameFault kUpdatedMissing = [](FrameColumns& c) { c.blobs[6].clear(); };
// Blob 2, when the second row asks for its collection.
const FrameFault kCollectionsShort = [](FrameColumns& c) {
  // The replacement column covers only one row, as the expected message in the column-order case
  // says, so the second of the two rows has no collection.
  c.blobs[1] = test::cat({test::le32(1), test::le32(1), test::varint(1)});
};
// Blob 4, only once every row has been read.
const FrameFault kStatusTrailing = [](FrameColumns& c) { c.blobs[3].push_back(0); };
// The head's previous-root flag.
const FrameFault kBadFlag = [](FrameColumns& c) { c.head[10] = 2; };

// The load's error is the one that reading the chain newest first, each
// segment decoded in full before the next is read, meets first, wherever the
// merge of the rows meets a fault first.
TEST(CatalogSnapshotFrames, V2ChainErrorsComeInChainOrder) {
  // Every segment holds the same two frames and only the faults differ, so the error message alone
  // tells which segment and column the load met first.
  const std::vector<FrameDesc> rows = {frame(1), frame(2)};
  // Encodes the rows as a columnar segment that links to `previous`, then splits it into head and
  // columns for a fault to edit.
  auto encoded = [&](const std::optional<SegmentRef>& previous) {
    return FrameColumns(encode_frame_catalog_v2(previous, rows).value());
  };
  // The message FrameCatalogSegment::decode itself gives for one segment carrying the fault. Cases
  // compare against it, so the expected text comes from decode rather than being written out
  // twice.
  auto decode_error = [&](const FrameFault& fault, const std::optional<SegmentRef>& previous) {
    FrameColumns c = encoded(previous);
    fault(c);
    auto d = FrameCatalogSegment::decode(c.payload());
    EXPECT_FALSE(d.ok());
    return d.ok() ? std::string("<decodes>") : d.error().message();
  };
  struct Case {
    const char* name;
    FrameFault oldest, middle, root;
    bool middle_unreadable;  // the root's link to the middle segment names a wrong checksum
    bool oldest_legacy;      // the oldest segment is in the legacy record form
    std::string message;
  };
  // Each segment is decoded in full, newest first, before the next is read. A root fault met only
  // after its last row therefore still beats an unreadable or legacy segment behind it, and any
  // fault in the middle segment beats the oldest.
  const Case cases[] = {
      {"root column fault before an unreadable segment", kNoFault, kNoFault, kStatusTrailing, true, false,
       "FrameCatalog RLE u8 trailing: 1 bytes"},
      {"unreadable segment behind a sound root", kNoFault, kNoFault, kNoFault, true, false,
       "segment root checksum mismatch"},
      {"middle column fault before a legacy segment", kNoFault, kUpdatedMissing, kNoFault, false, true,
       decode_error(kUpdatedMissing, std::nullopt)},
      {"legacy segment behind sound ones", kNoFault, kNoFault, kNoFault, false, true,
       "FrameCatalog chain mixes v2 and v1 wire formats; rebuild required"},
      {"middle head fault", kNoFault, kBadFlag, kNoFault, false, false,
       "FrameCatalog previous_root flag must be 0 or 1, got 2"},
      {"root column fault before a head fault", kNoFault, kBadFlag, kCollectionsShort, false, false,
       decode_error(kCollectionsShort, std::nullopt)},
      {"oldest column fault", kUpdatedMissing, kNoFault, kNoFault, false, false,
       decode_error(kUpdatedMissing, std::nullopt)},
      // Rows meet the oldest segment's fault at its first row, the root's
      // only at its end.
      {"newer fault met last by the rows", kUpdatedMissing, kNoFault, kStatusTrailing, false, false,
       "FrameCatalog RLE u8 trailing: 1 bytes"},
      // Within one segment, decode's column order: the second row's missing
      // collection, not the first row's missing update time.
      {"column order within a segment", kNoFault,
       [](FrameColumns& c) {
         kCollectionsShort(c);
         kUpdatedMissing(c);
       },
       kNoFault, false, false, "FrameCatalog RLE u32 covers 1 rows but count=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    SegmentRef oldest;
    if (c.oldest_legacy) {
      oldest = store.put_legacy_frames(rows);
    } else {
      FrameColumns cols = encoded(std::nullopt);
      c.oldest(cols);
      oldest = store.put(SegmentType::FrameCatalog, cols.payload());
    }
    // Each newer segment is encoded against the ref of the one before it, giving the chain oldest,
    // middle, root.
    FrameColumns middle_cols = encoded(oldest);
    c.middle(middle_cols);
    SegmentRef middle = store.put(SegmentType::FrameCatalog, middle_cols.payload());
    // The bit is flipped after the middle segment is written and before the root is encoded
    // against it. The root's link therefore names a wrong checksum, while the middle's stored
    // bytes stay intact.
    if (c.middle_unreadable) middle.checksum[0] ^= 1;
    FrameColumns root_cols = encoded(middle);
    c.root(root_cols);
    TocFooterBody body = footer();
    set_root(body, CatalogTableKind::Frame, store.put(SegmentType::FrameCatalog, root_cols.payload()));
    auto snap = load_catalog_snapshot(store.fd(), body);
    ASSERT_FALSE(snap.ok());
    // Only the message is compared, because it alone shows which fault was met first.
    EXPECT_EQ(snap.error().message(), c.message);
  }
}

TEST(CatalogSnapshotFrames, MixedChainsAreRefused) {
  struct Case {
    const char* name;
    std::function<SegmentRef(LoadStore&)> root;
    ErrorKind kind;
    const char* message;
  };
  // A columnar root over a legacy segment is refused as a mix. A legacy root over a columnar
  // segment fails the legacy reader's magic check. A root too short for a magic stops as
  // truncated.
  const Case cases[] = {
      {"v2 root over a legacy segment",
       [](LoadStore& s) { return s.put_frames_v2({frame(2)}, s.put_legacy_frames({frame(1)})); },
       ErrorKind::Format, "FrameCatalog chain mixes v2 and v1 wire formats; rebuild required"},
      {"legacy root over a v2 segment",
       [](LoadStore& s) { return s.put_legacy_frames({frame(2)}, s.put_frames_v2({frame(1)})); },
       ErrorKind::Format, "catalog magic mismatch"},
      {"root shorter than a magic",
       [](LoadStore& s) {
         // Two bytes only, shorter than a magic, so the load reports truncation rather than a
         // magic mismatch.
         const Bytes tiny = {'Z', 'B'};
         return s.put(SegmentType::FrameCatalog, tiny);
       },
       ErrorKind::Format, "catalog segment truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    TocFooterBody body = footer();
    set_root(body, CatalogTableKind::Frame, c.root(store));
    auto snap = load_catalog_snapshot(store.fd(), body);
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().kind(), c.kind);
    EXPECT_EQ(snap.error().message(), c.message);
  }
}

// The form is the root's, whatever its chain or row count: the commit needs
// it to know what it may chain the next frame segment onto.
TEST(CatalogSnapshotFrames, SnapshotNamesTheFormOfItsFrameRoot) {
  struct Case {
    const char* name;
    std::function<std::optional<SegmentRef>(LoadStore&)> root;
    FrameCatalogForm form;
    size_t stubs;
  };
  // Each case states the form and the number of stubs the snapshot must report for that root.
  const Case cases[] = {
      {"no frame root", [](LoadStore&) { return std::nullopt; }, FrameCatalogForm::None, 0},
      {"columnar chain",
       [](LoadStore& s) {
         return s.put_frames_v2({frame(3)}, s.put_frames_v2({frame(1), frame(2)}));
       },
       FrameCatalogForm::Columnar, 3},
      {"columnar root of no rows", [](LoadStore& s) { return s.put_frames_v2({}); }, FrameCatalogForm::Columnar, 0},
      {"legacy single segment",
       [](LoadStore& s) {
         return s.put_legacy_frames({frame(4), frame(5)});
       },
       FrameCatalogForm::Legacy, 2},
      {"legacy chain", [](LoadStore& s) { return s.put_legacy_frames({frame(6)}, s.put_legacy_frames({frame(4)})); },
       FrameCatalogForm::Legacy, 2},
      {"legacy root of no records", [](LoadStore& s) { return s.put_legacy_frames({}); }, FrameCatalogForm::Legacy, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    TocFooterBody body = footer();
    set_root(body, CatalogTableKind::Frame, c.root(store));
    auto snap = load_catalog_snapshot(store.fd(), body);
    ASSERT_TRUE(snap.ok()) << snap.error().to_string();
    EXPECT_EQ(snap->frame_form, c.form);
    EXPECT_EQ(snap->tables.frames.stubs().size(), c.stubs);
  }
}

// ---------------------------------------------------------------- frames, legacy

TEST(CatalogSnapshotFrames, LegacySingleSegmentSortsAndMergesRepeatedFrames) {
  LoadStore store;
  FrameDesc nine_old = frame(9);
  FrameDesc nine_new = frame(9, FrameStatus::Deleted);
  // Frame 9 is written twice, Active and then Deleted, and the ids are out of order.
  SegmentRef seg = store.put_legacy_frames({nine_old, frame(4), nine_new, frame(1, FrameStatus::Deleted)});
  TocFooterBody body = footer();
  set_root(body, CatalogTableKind::Frame, seg);

  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  EXPECT_TRUE(snap->tables.frames.empty());  // legacy rows stay on disk
  // Stubs come back in ascending id order whatever order the records were written in, and 9
  // carries the later record's Deleted status.
  EXPECT_EQ(snap->tables.frames.stubs(),
            (std::vector<FrameStub>{{1, FrameStatus::Deleted}, {4, FrameStatus::Active}, {9, FrameStatus::Deleted}}));
  ASSERT_EQ(snap->frame_locators.size(), 3u);

  // Each locator leads to the record that won.
  auto read = read_segment_at(store.fd(), seg, std::nullopt);
  ASSERT_TRUE(read.ok());
  // nine_new is expected, not nine_old, so the locator for 9 must lead to the later record.
  for (const FrameDesc& want : {frame(1, FrameStatus::Deleted), frame(4), nine_new}) {
    const FrameLocator& loc = snap->frame_locators.at(want.frame_id);
    EXPECT_EQ(loc.segment, seg);
    // The bounds are checked before subspan, so a bad locator fails the test instead of slicing
    // past the payload.
    ASSERT_LE(loc.offset + loc.length, read->payload.size());
    auto got = SlimFrameRecord::decode(ByteSpan(read->payload).subspan(loc.offset, loc.length));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got.value(), want);
  }
}

TEST(CatalogSnapshotFrames, LegacyChainNewerSegmentWins) {
  LoadStore store;
  SegmentRef older = store.put_legacy_frames({frame(9), frame(3)});
  SegmentRef newer = store.put_legacy_frames({frame(9, FrameStatus::Deleted)}, older);
  TocFooterBody body = footer();
  set_root(body, CatalogTableKind::Frame, newer);

  auto snap = load_catalog_snapshot(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  EXPECT_EQ(snap->tables.frames.stubs(),
            (std::vector<FrameStub>{{3, FrameStatus::Active}, {9, FrameStatus::Deleted}}));
  // Each locator names the segment that holds the winning record: 9's newer row and 3's only row,
  // which is in the older segment.
  EXPECT_EQ(snap->frame_locators.at(9).segment, newer);
  EXPECT_EQ(snap->frame_locators.at(3).segment, older);
  // The first record's body starts right after the 12-byte head and its own
  // 8-byte head.
  EXPECT_EQ(snap->frame_locators.at(9).offset, 20u);
  // The locator's length is the encoded body's size, so it covers the record body alone and none
  // of its head.
  EXPECT_EQ(snap->frame_locators.at(9).length, rc::encode(frame(9, FrameStatus::Deleted)).size());
}

TEST(CatalogSnapshotFrames, LegacyRecordEnds) {
  struct Case {
    const char* name;
    Bytes body;
    CatalogTableKind record_kind;
    std::optional<FrameStub> stub;  // else the error below
    ErrorKind kind;
    std::string message;
  };
  // Cases with a stub expect the load to succeed with exactly that one stub; the rest expect the
  // kind and, for Format, the exact message. The third case shows that the frame path reads a
  // record head naming another table as a frame instead of refusing it.
  const Case cases[] = {
      {"one byte is both ends", {1}, CatalogTableKind::Frame, FrameStub{1, FrameStatus::Deleted}, {}, ""},
      {"wide id", {252, 0x78, 0x56, 0x34, 0x12, 7, 7, 0}, CatalogTableKind::Frame,
       FrameStub{0x12345678, FrameStatus::Active}, {}, ""},
      {"record head of another table still reads as a frame", {6, 0}, CatalogTableKind::Collection,
       FrameStub{6, FrameStatus::Active}, {}, ""},
      {"empty body", {}, CatalogTableKind::Frame, std::nullopt, ErrorKind::Format, "frame catalog record empty"},
      {"status 2", {2}, CatalogTableKind::Frame, std::nullopt, ErrorKind::Format,
       "frame catalog: unknown FrameStatus discriminant 2"},
      {"status 255", {3, 255}, CatalogTableKind::Frame, std::nullopt, ErrorKind::Format,
       "frame catalog: unknown FrameStatus discriminant 255"},
      {"id marker 254", {254, 0}, CatalogTableKind::Frame, std::nullopt, ErrorKind::Serde, ""},
      {"id cut short", {253, 1, 0}, CatalogTableKind::Frame, std::nullopt, ErrorKind::Serde, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    TocFooterBody body = footer();
    // Each body becomes one record of record_kind in a single legacy frame segment with no
    // previous root.
    set_root(body, CatalogTableKind::Frame, store.put_legacy_bodies({c.body}, std::nullopt, c.record_kind));
    auto snap = load_catalog_snapshot(store.fd(), body);
    if (c.stub) {
      ASSERT_TRUE(snap.ok()) << snap.error().to_string();
      EXPECT_EQ(snap->tables.frames.stubs(), std::vector<FrameStub>{*c.stub});
      continue;
    }
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().kind(), c.kind);
    // For Serde the error must equal what decoding the body as a uint64 prefix gives, so the frame
    // path's id decoding fails with the record codec's own error.
    if (c.kind == ErrorKind::Serde) {
      // The record codec's own text, unchanged.
      size_t consumed = 0;
      auto direct = rc::decode_prefix<uint64_t>(c.body, consumed);
      ASSERT_FALSE(direct.ok());
      EXPECT_EQ(snap.error(), direct.error());
    } else {
      EXPECT_EQ(snap.error().message(), c.message);
    }
  }
}

// ---------------------------------------------------------------- error order

// A catalog segment of `kind` holding the given (record kind, body) records,
// with `version` in its head.
Bytes raw_catalog(CatalogTableKind kind, const std::vector<std::pair<CatalogTableKind, Bytes>>& records,
                  const std::optional<SegmentRef>& previous, uint16_t version = 1) {
  Bytes payload = encode_catalog_segment_head(kind, static_cast<uint32_t>(records.size()));
  store_le16(payload.data() + 6, version);
  // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function that
  // returns Bytes.
  for (const auto& [record_kind, body] : records) EXPECT_TRUE(append_catalog_record(payload, record_kind, body).ok());
  EXPECT_TRUE(append_catalog_previous_root(payload, previous).ok());
  return payload;
}

// Keeps only ok or the error of a Result, so loaders of different row types fit one
// Status-returning case.
template <class T>
Status status_of(const Result<T>& r) {
  return r.ok() ? ok_status() : Status(r.error());
}

// Each chain is read once, newest first, yet its errors come as a walk of the
// whole chain followed by a decode of each segment oldest first would give
// them: a read or framing error of any segment before any row error, and of
// the row errors the oldest segment's.
TEST(CatalogChainErrors, WalkErrorsFirstThenTheOldestRowError) {
  using K = CatalogTableKind;
  // An encoded vector row used as a record body; recorded under K::Codec it makes a record whose
  // kind does not match its Vector table.
  const Bytes vec_body = rc::encode(vec(1));
  struct Case {
    const char* name;
    std::function<Status(LoadStore&)> load;
    ErrorKind kind;
    std::string message;
  };
  // Three entry points share the same order of errors: the vector loader, the snapshot's frame
  // slot, and the segment registry.
  auto vectors = [](LoadStore& s, const std::optional<SegmentRef>& root) {
    return status_of(load_vector_catalog(s.fd(), root));
  };
  auto snapshot_frames = [](LoadStore& s, const std::optional<SegmentRef>& root) {
    TocFooterBody body = footer();
    set_root(body, K::Frame, root);
    return status_of(load_catalog_snapshot(s.fd(), body));
  };
  auto registry = [](LoadStore& s, const std::optional<SegmentRef>& root) {
    TocFooterBody body = footer();
    set_root(body, K::Segment, root);
    return status_of(load_segment_registry(s.fd(), body));
  };
  const Case cases[] = {
      {"a broken link beats a newer row error",
       [&](LoadStore& s) {
         // The older segment is sound, but the ref to it carries a flipped checksum bit, while the
         // newer root holds a mismatched record. The broken link's Integrity error is reported.
         SegmentRef older = s.put(SegmentType::VectorCatalog, raw_catalog(K::Vector, {{K::Vector, vec_body}}, {}));
         older.checksum[0] ^= 1;
         return vectors(s, s.put(SegmentType::VectorCatalog, raw_catalog(K::Vector, {{K::Codec, vec_body}}, older)));
       },
       ErrorKind::Integrity, "segment root checksum mismatch"},
      {"an older segment of another table beats a newer row error",
       [&](LoadStore& s) {
         SegmentRef older = s.put(SegmentType::VectorCatalog, raw_catalog(K::Codec, {}, {}));
         return vectors(s, s.put(SegmentType::VectorCatalog, raw_catalog(K::Vector, {}, older, 2)));
       },
       ErrorKind::Format, "catalog table mismatch: expected Vector, got Codec"},
      {"the oldest row error wins",
       [&](LoadStore& s) {
         // Only the oldest segment holds a bad record, and its error is reported through a sound
         // middle segment and an empty root.
         SegmentRef oldest = s.put(SegmentType::VectorCatalog, raw_catalog(K::Vector, {{K::Codec, vec_body}}, {}));
         SegmentRef middle = s.put(SegmentType::VectorCatalog, raw_catalog(K::Vector, {{K::Vector, vec_body}}, oldest));
         return vectors(s, s.put(SegmentType::VectorCatalog, raw_catalog(K::Vector, {}, middle, 2)));
       },
       ErrorKind::Format, "catalog record table mismatch: expected Vector, got Codec"},
      {"registry: a broken link beats a newer row error",
       [&](LoadStore& s) {
         SegmentRef older = s.put(SegmentType::SegmentRegistry, raw_catalog(K::Segment, {}, {}));
         older.checksum[0] ^= 1;
         return registry(s, s.put(SegmentType::SegmentRegistry, raw_catalog(K::Segment, {}, older, 2)));
       },
       ErrorKind::Integrity, "segment root checksum mismatch"},
      {"registry: the oldest row error wins",
       [&](LoadStore& s) {
         SegmentRef older = s.put(SegmentType::SegmentRegistry, raw_catalog(K::Segment, {{K::Codec, Bytes{1}}}, {}));
         return registry(s, s.put(SegmentType::SegmentRegistry, raw_catalog(K::Segment, {}, older, 2)));
       },
       ErrorKind::Format, "catalog record table mismatch: expected Segment, got Codec"},
      {"legacy frames: an older segment of another type beats a newer bad record",
       [&](LoadStore& s) {
         // The legacy root's record {2} is itself bad (see "status 2" above), but the older
         // segment is typed VectorCatalog, and that type mismatch wins.
         SegmentRef older = s.put(SegmentType::VectorCatalog, raw_catalog(K::Frame, {{K::Frame, Bytes{1}}}, {}));
         return snapshot_frames(s, s.put_legacy_bodies({Bytes{2}}, older));
       },
       ErrorKind::Integrity, "segment type mismatch: expected FrameCatalog, got VectorCatalog"},
      {"legacy frames: the oldest bad record wins",
       [&](LoadStore& s) {
         // The expected discriminant 3 comes from the oldest segment's second record, not from any
         // record of a newer segment.
         SegmentRef oldest = s.put_legacy_bodies({Bytes{1, 0}, Bytes{3}});
         SegmentRef middle = s.put_legacy_bodies({Bytes{4}}, oldest);
         return snapshot_frames(s, s.put_legacy_bodies({Bytes{5, 1}, Bytes{6, 9}}, middle));
       },
       ErrorKind::Format, "frame catalog: unknown FrameStatus discriminant 3"},
      {"legacy frames: a framing error beats a newer bad record",
       [&](LoadStore& s) {
         // A columnar segment under a legacy root fails the magic check, and that framing error
         // beats the root's bad record.
         SegmentRef older = s.put_frames_v2({frame(1)});
         return snapshot_frames(s, s.put_legacy_bodies({Bytes{2}}, older));
       },
       ErrorKind::Format, "catalog magic mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    // Every case must fail, and kind and message are both pinned, so a different first error shows
    // as a mismatch.
    const Status got = c.load(store);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// ---------------------------------------------------------------- profile lines

std::vector<std::string> profile_lines(const std::function<void()>& fn) {
  // The remaining lines do not depend on load time, so their count is fixed.
  std::vector<std::string> out;
  for (std::string& l : split_lines(capture_stderr(fn))) {
    // Per-table lines appear only for loads of a millisecond or more.
    if (l.rfind("      [catalog/", 0) == 0) continue;
    out.push_back(std::move(l));
  }
  return out;
}

void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& patterns) {
  // Counts are asserted first, so the loop below never indexes past either vector.
  ASSERT_EQ(got.size(), patterns.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << got[i] << " !~ " << patterns[i];
}

// Elapsed seconds with exactly three decimals.
const char* kSecs = R"(\d+\.\d{3}s)";

// Escapes only the characters [ ] ( ) . in the fixed head, then appends the seconds pattern and a
// raw regex tail. For example "[open] catalog.collections:" becomes "\[open\]
// catalog\.collections:" followed by kSecs. A head holding other regex characters would not be
// escaped.
std::string pat(const std::string& head, const std::string& tail = "") {
  std::string escaped;
  for (char ch : head) {
    if (std::string("[]().").find(ch) != std::string::npos) escaped += '\\';
    escaped += ch;
  }
  return escaped + kSecs + tail;
}

// Each load prints four lines, in order: collections, the frame path with its record count, frame
// stubs with the stub count, and misc tables. A legacy single segment with a repeated id reports
// records=2 but one stub. The columnar chain of four rows over ids 1 to 3 reports records=3 and
// three stubs.
TEST(CatalogSnapshotProfile, LinesOfEachFramePath) {
  struct Case {
    const char* name;
    std::function<std::optional<SegmentRef>(LoadStore&)> frames_root;
    std::string frame_line;
    std::string stubs_tail;
  };
  const Case cases[] = {
      {"fresh store", [](LoadStore&) { return std::nullopt; }, pat("      [slim_frame/multi] records=0 total="),
       R"( \(0\))"},
      {"v2 chain",
       [](LoadStore& s) -> std::optional<SegmentRef> {
         return s.put_frames_v2({frame(1), frame(2)}, s.put_frames_v2({frame(2), frame(3)}));
       },
       pat("      [slim_frame/v2] records=3 total="), R"( \(3\))"},
      {"legacy single with a repeat",
       [](LoadStore& s) -> std::optional<SegmentRef> { return s.put_legacy_frames({frame(1), frame(1)}); },
       pat("      [slim_frame/single] records=2 total="), R"( \(1\))"},
      {"legacy chain",
       [](LoadStore& s) -> std::optional<SegmentRef> {
         return s.put_legacy_frames({frame(1)}, s.put_legacy_frames({frame(1), frame(2)}));
       },
       pat("      [slim_frame/multi] records=2 total="), R"( \(2\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    TocFooterBody body = footer();
    set_root(body, CatalogTableKind::Frame, c.frames_root(store));
    {
      ProfileSwitch on(true);
      // The ASSERT inside the lambda returns from the lambda only; the captured lines are still
      // checked below.
      auto lines = profile_lines([&] { ASSERT_TRUE(load_catalog_snapshot(store.fd(), body).ok()); });
      expect_lines(lines, {pat("    [open] catalog.collections:    "), c.frame_line,
                           pat("    [open] catalog.frame_stubs:    ", c.stubs_tail),
                           pat("    [open] catalog.misc_tables:    ")});
    }
    // The braces above end `on` before `off` is made, and with profiling off the same load prints
    // nothing.
    ProfileSwitch off(false);
    EXPECT_EQ(capture_stderr([&] { ASSERT_TRUE(load_catalog_snapshot(store.fd(), body).ok()); }), "");
  }
}

TEST(CatalogSnapshotProfile, FailedLoadStopsPrintingAtTheFailingStep) {
  LoadStore store;
  TocFooterBody body = footer();
  // The frame root holds one bad legacy record, so the load fails at the frame step. Only the
  // collections line, printed before that step, appears.
  set_root(body, CatalogTableKind::Frame, store.put_legacy_bodies({Bytes{2}}));
  ProfileSwitch on(true);
  auto lines = profile_lines([&] { ASSERT_FALSE(load_catalog_snapshot(store.fd(), body).ok()); });
  expect_lines(lines, {pat("    [open] catalog.collections:    ")});
}

}  // namespace
}  // namespace zorbet
