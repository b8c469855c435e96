/*
 * Tests the segment registry from its wire row up to loading from a file. Single rows are pinned
 * byte for byte and by type index, then built and checked through `for_plain`, `for_compressed`
 * and `check_root`, each refusal with its error kind and text. The in-memory registry is checked
 * for sorted insertion, in-place replacement and dirty marking. The file fixture shares one
 * scratch file, id allocator, registry, dirty set and footer body across `append_segment`,
 * registry segment writes, chain loading and the locked lazy load. `commit()` writes a registry
 * segment and then empties the dirty set.
 */
#include "file/catalog/segment_registry.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "base/blake3/blake3.h"
#include "file/store/segment_io.h"
#include "format/catalog_segment.h"
#include "support/columnar_bytes.h"
#include "support/scratch_fd.h"

namespace zorbet {
namespace {

using namespace test;

// Root length is the payload plus 76, the smallest length the row checks accept; for id 5 and a
// 10-byte payload the root sits at 9096 with length 86. Filling the checksum with the id byte
// gives each row a different checksum.
SegmentCatalogEntry plain_row(uint64_t id, SegmentType type, uint64_t payload_len, uint32_t items = 0) {
  SegmentCatalogEntry e;
  e.segment_id = id;
  e.segment_type = type;
  e.root = SegmentRef{id, 4096 + id * 1000, payload_len + 76, {}};
  e.root.checksum.fill(static_cast<uint8_t>(id));
  e.item_count = items;
  e.uncompressed_length = payload_len;
  e.payload_length = payload_len;
  return e;
}

// --- wire form ---------------------------------------------------------------

TEST(SegmentRegistryWire, RowBytesAndMetadataIndex) {
  SegmentCatalogEntry e = plain_row(5, SegmentType::Metadata, 10, 3);
  // The encoding must equal these bytes exactly and decode back to an equal row, so the wire form
  // is held in both directions.
  Bytes expect = cat({Bytes{5, 26}, Bytes{5, 251, 0x88, 0x23, 86}, fill(32, 5), Bytes{1, 0, 3, 0, 10, 10, 0}});
  EXPECT_EQ(rc::encode(e), expect);
  auto back = rc::decode<SegmentCatalogEntry>(expect);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
}

TEST(SegmentRegistryWire, TypeIndexFollowsDeclarationOrderNotCodes) {
  // The types in the order of their wire index; a type's position here, not its enum code, is the
  // byte the row carries.
  const SegmentType by_index[] = {
      SegmentType::Payload,
      SegmentType::FrameCatalog,
      SegmentType::CollectionCatalog,
      SegmentType::TextSpaceCatalog,
      SegmentType::AnalyzerCatalog,
      SegmentType::FieldSchemaCatalog,
      SegmentType::RetrievalProfileCatalog,
      SegmentType::EmbeddingSpaceCatalog,
      SegmentType::CodecCatalog,
      SegmentType::VectorCatalog,
      SegmentType::FusionProfileCatalog,
      SegmentType::TermDictionary,
      SegmentType::Postings,
      SegmentType::Positions,
      SegmentType::DocStats,
      SegmentType::TokenSet,
      SegmentType::MinHashSignature,
      SegmentType::ForwardIndex,
      SegmentType::RawText,
      SegmentType::RawTextDictionary,
      SegmentType::VectorData,
      SegmentType::CollectionFilter,
      SegmentType::CodecParams,
      SegmentType::TimeIndex,
      SegmentType::SegmentRegistry,
      SegmentType::Extension,
      SegmentType::Metadata,
  };
  // Every one of the 27 indices must sit at byte 1 of the encoding and decode back to the same
  // type.
  for (uint8_t i = 0; i < 27; ++i) {
    SegmentCatalogEntry e = plain_row(1, by_index[i], 0);
    Bytes b = rc::encode(e);
    EXPECT_EQ(b[1], i) << segment_type_name(by_index[i]);
    auto back = rc::decode<SegmentCatalogEntry>(b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->segment_type, by_index[i]);
  }
  // Index 25 is Extension, never Metadata's code.
  Bytes b = rc::encode(plain_row(1, SegmentType::Metadata, 0));
  // Writing 25 over the Metadata row's index decodes as Extension, which shows decoding looks the
  // index up by position.
  b[1] = 25;
  EXPECT_EQ(rc::decode<SegmentCatalogEntry>(b)->segment_type, SegmentType::Extension);
}

TEST(SegmentRegistryWire, OutOfRangeIndicesAreSerdeErrors) {
  Bytes b = rc::encode(plain_row(1, SegmentType::Payload, 0));
  Bytes bad_type = b;
  // 27 is one past the last of the 27 types, so decoding must fail with a Serde error naming the
  // allowed range.
  bad_type[1] = 27;
  auto r = rc::decode<SegmentCatalogEntry>(bad_type);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
  EXPECT_NE(r.error().message().find("variant index 0 <= i < 27"), std::string::npos) << r.error().message();

  Bytes bad_comp = b;
  // Any value from 3 up is outside the three compression variants the message allows.
  bad_comp[bad_comp.size() - 4] = 3;  // compression sits before the two lengths and the reserved byte
  r = rc::decode<SegmentCatalogEntry>(bad_comp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
  EXPECT_NE(r.error().message().find("variant index 0 <= i < 3"), std::string::npos) << r.error().message();
}

// --- row building and checks ---------------------------------------------

TEST(SegmentRegistryRows, ForPlainAndForCompressed) {
  Bytes payload = {1, 2, 3, 4, 5};
  // Length 81 is the 5-byte payload plus the 76 that header-only roots carry, and the checksum is
  // the payload's BLAKE3 hash, so `for_plain` accepts it.
  SegmentRef ref{9, 100, 81, blake3(payload)};
  auto row = SegmentCatalogEntry::for_plain(9, SegmentType::TimeIndex, 2, payload, ref);
  ASSERT_TRUE(row.ok()) << error_text(row);
  EXPECT_EQ(row->segment_type, SegmentType::TimeIndex);
  EXPECT_EQ(row->compression, SegmentCompression::None);
  EXPECT_EQ(row->payload_length, 5u);
  EXPECT_EQ(row->uncompressed_length, 5u);
  EXPECT_EQ(row->item_count, 2u);
  EXPECT_EQ(row->version, 1);
  EXPECT_EQ(row->root, ref);

  // The compressed builder takes no type and always yields a Zstd Payload row; `payload_length`
  // counts the 5 stored bytes, `uncompressed_length` the 4000 passed in.
  auto z = SegmentCatalogEntry::for_compressed(9, 1, payload, 4000, ref);
  ASSERT_TRUE(z.ok()) << error_text(z);
  EXPECT_EQ(z->segment_type, SegmentType::Payload);
  EXPECT_EQ(z->compression, SegmentCompression::Zstd);
  EXPECT_EQ(z->uncompressed_length, 4000u);
  EXPECT_EQ(z->payload_length, 5u);

  // An empty payload is not hashed: whatever checksum the reference has stands.
  SegmentRef empty_ref{3, 0, 76, {}};
  // This checksum is not the hash of anything, so the empty payload's acceptance shows no hash
  // check took place.
  empty_ref.checksum.fill(0x77);
  auto e = SegmentCatalogEntry::for_plain(3, SegmentType::Metadata, 0, {}, empty_ref);
  ASSERT_TRUE(e.ok()) << error_text(e);
  EXPECT_EQ(e->payload_length, 0u);
  EXPECT_EQ(e->root.length, 76u);
}

TEST(SegmentRegistryRows, RefusalsWithKindAndText) {
  Bytes payload = {1, 2, 3};
  // 79 is the 3-byte payload plus 76.
  SegmentRef good{9, 100, 79, blake3(payload)};
  struct Case {
    const char* name;
    Result<SegmentCatalogEntry> got;
    ErrorKind kind;
    const char* message;
  };
  SegmentRef short_ref = good;
  // One byte below the 76 that even an empty payload needs.
  short_ref.length = 75;
  SegmentRef wrong_sum = good;
  wrong_sum.checksum[0] ^= 1;
  SegmentRef wrong_id = good;
  wrong_id.segment_id = 8;
  // Each builder runs while the array is built; every case breaks one condition and keeps the rest
  // from `good`, so the message tells which check refused it.
  Case cases[] = {
      {"short root", SegmentCatalogEntry::for_plain(9, SegmentType::Payload, 0, payload, short_ref), ErrorKind::Format,
       "segment root length is smaller than header"},
      {"plain checksum", SegmentCatalogEntry::for_plain(9, SegmentType::Payload, 0, payload, wrong_sum),
       ErrorKind::Integrity, "segment catalog checksum mismatch"},
      {"compressed checksum", SegmentCatalogEntry::for_compressed(9, 0, payload, 10, wrong_sum), ErrorKind::Integrity,
       "compressed segment catalog checksum mismatch"},
      {"compressed short", SegmentCatalogEntry::for_compressed(9, 0, payload, 10, short_ref), ErrorKind::Format,
       "segment root length is smaller than header"},
      {"zero id", SegmentCatalogEntry::for_plain(0, SegmentType::Payload, 0, payload, good), ErrorKind::Format,
       "segment id must be non-zero"},
      {"id mismatch", SegmentCatalogEntry::for_plain(9, SegmentType::Payload, 0, payload, wrong_id),
       ErrorKind::Integrity, "segment catalog root id mismatch"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error().kind(), c.kind) << c.name;
    EXPECT_EQ(c.got.error().message(), c.message) << c.name;
  }

  struct RootCase {
    const char* name;
    SegmentCatalogEntry row;
    ErrorKind kind;
    const char* message;
  };
  // Near the top of `uint64_t`, adding the 76 to the payload length overflows, which `check_root`
  // reports as Format, not as a length mismatch.
  SegmentCatalogEntry overflow = plain_row(4, SegmentType::Payload, 10);
  overflow.payload_length = std::numeric_limits<uint64_t>::max() - 10;
  overflow.uncompressed_length = overflow.payload_length;
  SegmentCatalogEntry length = plain_row(4, SegmentType::Payload, 10);
  // plain_row gave this row 86, so 87 no longer matches payload plus 76.
  length.root.length = 87;
  SegmentCatalogEntry lengths = plain_row(4, SegmentType::Payload, 10);
  lengths.uncompressed_length = 12;
  // The same 12 != 10 lengths pass once compression is Zstd, so the equality rule holds only for
  // uncompressed rows.
  SegmentCatalogEntry zstd = lengths;
  zstd.compression = SegmentCompression::Zstd;
  RootCase roots[] = {
      {"overflow", overflow, ErrorKind::Format, "segment catalog length overflow"},
      {"root length", length, ErrorKind::Integrity, "segment catalog root length mismatch"},
      {"lengths", lengths, ErrorKind::Format,
       "uncompressed length must equal payload length when compression is None: 12 != 10"},
  };
  for (const RootCase& c : roots) {
    Status s = SegmentCatalogEntry::check_root(c.row);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().kind(), c.kind) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(SegmentCatalogEntry::check_root(zstd).ok());
}

// --- in-memory registry ------------------------------------------------------

TEST(SegmentRegistryMemory, InsertKeepsOrderReplacesInPlaceAndMarksDirty) {
  SegmentRegistry reg;
  SegmentIdSet dirty;
  // Inserted out of order, the rows come back sorted by id.
  for (uint64_t id : {5, 1, 3}) reg.insert(plain_row(id, SegmentType::Payload, id), dirty);
  ASSERT_EQ(reg.entries().size(), 3u);
  EXPECT_EQ(reg.entries()[0].segment_id, 1u);
  EXPECT_EQ(reg.entries()[2].segment_id, 5u);
  SegmentCatalogEntry again = plain_row(3, SegmentType::VectorData, 40);
  reg.insert(again, dirty);
  ASSERT_EQ(reg.entries().size(), 3u);
  EXPECT_EQ(reg.entries()[1], again);
  EXPECT_EQ(reg.find(3), std::optional<SegmentRef>(again.root));
  EXPECT_EQ(reg.by_id().size(), 3u);
  // Replacing id 3 keeps the count at 3, and the dirty set, being a set, holds each inserted id
  // once.
  EXPECT_EQ(dirty, (SegmentIdSet{1, 3, 5}));
  EXPECT_EQ(reg.find_entry(4), nullptr);
  // A default registry counts as not loaded; only `empty_loaded` sets the flag.
  EXPECT_FALSE(reg.loaded());
  EXPECT_TRUE(SegmentRegistry::empty_loaded().loaded());
}

// --- file-backed: append, registry segments, load ------------------------------

class SegmentRegistryFile : public ::testing::Test {
 protected:
  ScratchFd file_;
  IdAllocator ids_;
  // Starts empty and marked loaded, unlike a default registry.
  SegmentRegistry registry_ = SegmentRegistry::empty_loaded();
  SegmentIdSet dirty_;
  TocFooterBody body_;

  SegmentAppendContext ctx() {
    // The context holds the fixture's allocator, registry and dirty set, so appends through it
    // advance `ids_` and fill `registry_` and `dirty_`, as the checks below read.
    return SegmentAppendContext{file_.fd(), OwnerProcess::current(), ids_, registry_, dirty_};
  }

  // The commit's registry step followed by the refresh that empties the set.
  void commit() {
    // Writes a registry segment only for what the dirty set holds and links it into `body_`.
    auto wrote = write_segment_registry_segment(file_.fd(), OwnerProcess::current(), ids_, registry_, dirty_, body_);
    ASSERT_TRUE(wrote.ok()) << error_text(wrote);
    // The write leaves the dirty set as it was, so without this a later commit would register the
    // same ids again.
    dirty_.clear();
  }
};

TEST_F(SegmentRegistryFile, AppendWritesRegistersAndMarksDirty) {
  auto c = ctx();
  Bytes payload = {9, 8, 7};
  // The id comes from `ids_.segment`, 1 here, and the allocator moves on to 2.
  auto ref = append_segment(c, SegmentType::TimeIndex, 1, payload);
  ASSERT_TRUE(ref.ok()) << error_text(ref);
  EXPECT_EQ(ref->segment_id, 1u);
  EXPECT_EQ(ids_.segment, 2u);
  ASSERT_NE(registry_.find_entry(1), nullptr);
  EXPECT_EQ(registry_.find_entry(1)->segment_type, SegmentType::TimeIndex);
  EXPECT_EQ(registry_.find_entry(1)->item_count, 1u);
  EXPECT_EQ(dirty_, SegmentIdSet{1});
  auto read = read_segment_at(file_.fd(), *ref, SegmentType::TimeIndex);
  ASSERT_TRUE(read.ok()) << error_text(read);
  EXPECT_EQ(read->payload, payload);
}

TEST_F(SegmentRegistryFile, FailedAppendsLeaveRegistryAndDirtySetAlone) {
  // Zero is never handed out as a segment id.
  ids_.segment = 0;
  auto c = ctx();
  auto r = append_segment(c, SegmentType::Payload, 0, Bytes{1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Format);
  EXPECT_EQ(r.error().message(), "next segment id must be non-zero");

  // At the maximum the allocator has no id left to give.
  ids_.segment = std::numeric_limits<uint64_t>::max();
  r = append_segment(c, SegmentType::Payload, 0, Bytes{1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "segment id space exhausted");

  // A write that fails spends the id all the same.
  ids_.segment = 7;
  // Descriptor -1 makes the write fail with Io after id 7 is taken, so the allocator stands at 8
  // while the registry and dirty set stay empty.
  SegmentAppendContext closed{-1, OwnerProcess::current(), ids_, registry_, dirty_};
  r = append_segment(closed, SegmentType::Payload, 0, Bytes{1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(ids_.segment, 8u);
  EXPECT_TRUE(registry_.entries().empty());
  EXPECT_TRUE(dirty_.empty());
}

TEST_F(SegmentRegistryFile, RegistrySegmentOnlyWhenSomethingWasAppended) {
  // Nothing appended means nothing dirty: the call returns false and sets no root.
  auto wrote = write_segment_registry_segment(file_.fd(), OwnerProcess::current(), ids_, registry_, dirty_, body_);
  ASSERT_TRUE(wrote.ok());
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(body_.catalog_root(CatalogTableKind::Segment).has_value());

  auto c = ctx();
  ASSERT_TRUE(append_segment(c, SegmentType::Payload, 0, Bytes{1}).ok());
  wrote = write_segment_registry_segment(file_.fd(), OwnerProcess::current(), ids_, registry_, dirty_, body_);
  ASSERT_TRUE(wrote.ok());
  EXPECT_TRUE(*wrote);
  ASSERT_TRUE(body_.catalog_root(CatalogTableKind::Segment).has_value());
  const uint64_t registry_id = body_.catalog_root(CatalogTableKind::Segment)->segment_id;
  // Payload took id 1, so the registry segment takes 2 from the same allocator.
  EXPECT_EQ(registry_id, 2u);
  // The registry segment itself is neither registered nor dirty.
  EXPECT_EQ(registry_.find_entry(registry_id), nullptr);
  EXPECT_EQ(dirty_, SegmentIdSet{1});
  auto read = read_segment_at(file_.fd(), *body_.catalog_root(CatalogTableKind::Segment), SegmentType::SegmentRegistry);
  ASSERT_TRUE(read.ok()) << error_text(read);
  // One row, the payload's, since the registry segment does not list itself.
  EXPECT_EQ(read->header.item_count, 1u);
  auto rows = CatalogSegment::decode<SegmentCatalogEntry>(CatalogTableKind::Segment, read->payload);
  ASSERT_TRUE(rows.ok()) << error_text(rows);
  EXPECT_EQ(rows->rows, registry_.entries());
}

TEST_F(SegmentRegistryFile, LoadFoldsTheChainNewestRowWinning) {
  auto empty = load_segment_registry(file_.fd(), body_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto c = ctx();
  // Ids 1 and 2, then the registry segment 3; after the replacement, id 4 and registry segment 5,
  // each registry segment linked to the one before.
  ASSERT_TRUE(append_segment(c, SegmentType::Payload, 1, Bytes{1}).ok());      // id 1
  ASSERT_TRUE(append_segment(c, SegmentType::Metadata, 2, Bytes{2, 2}).ok());  // id 2
  commit();                                                                    // registry id 3
  // A later commit re-registers id 1 with a different row.
  SegmentCatalogEntry newer = *registry_.find_entry(1);
  newer.item_count = 99;
  registry_.insert(newer, dirty_);
  ASSERT_TRUE(append_segment(c, SegmentType::TimeIndex, 0, Bytes{}).ok());  // id 4
  commit();                                                                 // registry id 5

  // Loading walks the chain from the footer root and keeps the newest row per id, so id 1 carries
  // 99 and segments 3 and 5 do not appear.
  auto loaded = load_segment_registry(file_.fd(), body_);
  ASSERT_TRUE(loaded.ok()) << error_text(loaded);
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].segment_id, 1u);
  EXPECT_EQ((*loaded)[0].item_count, 99u);
  EXPECT_EQ((*loaded)[1].segment_type, SegmentType::Metadata);
  EXPECT_EQ((*loaded)[2].segment_id, 4u);
  // An empty payload gives a root of the header's 76 bytes alone.
  EXPECT_EQ((*loaded)[2].root.length, 76u);
  EXPECT_EQ(*loaded, registry_.entries());
}

TEST_F(SegmentRegistryFile, ChainLinkOfAnotherTypeIsRefusedBeforeDecoding) {
  // A kind-0 catalog payload stored under the wrong segment type.
  auto payload = encode_segment_registry_segment(std::nullopt, {});
  ASSERT_TRUE(payload.ok());
  auto ref = write_segment_bytes(file_.fd(), 1, SegmentType::CollectionCatalog, 0, *payload);
  ASSERT_TRUE(ref.ok());
  body_.catalog_root(CatalogTableKind::Segment) = *ref;
  // The segment type is checked before the payload is decoded, so the valid payload is still
  // refused.
  auto loaded = load_segment_registry(file_.fd(), body_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(loaded.error().message(), "segment type mismatch: expected SegmentRegistry, got CollectionCatalog");
}

TEST_F(SegmentRegistryFile, LazyLoadRetriesAfterFailureAndLoadsOnce) {
  auto c = ctx();
  ASSERT_TRUE(append_segment(c, SegmentType::Payload, 0, Bytes{1}).ok());
  commit();
  const TocFooterBody good = body_;
  TocFooterBody broken = body_;
  // Flipping one checksum byte of the root makes reading it fail an integrity check.
  broken.catalog_root(CatalogTableKind::Segment)->checksum[0] ^= 1;

  LockedSegmentRegistry locked;
  // A failed load leaves the registry unloaded, so a later call will try again.
  Status s = ensure_segment_catalog_loaded(locked, file_.fd(), broken);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Integrity);
  EXPECT_FALSE(locked.registry().loaded());

  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  // Eight threads load at once; each must succeed, and the result must equal the fixture's
  // registry.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { ok[t] = ensure_segment_catalog_loaded(locked, file_.fd(), good).ok(); });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  EXPECT_TRUE(locked.registry().loaded());
  EXPECT_EQ(locked.registry().entries(), registry_.entries());
  EXPECT_EQ(locked.find(1), registry_.find(1));

  // Once loaded, the flag stays set: a broken footer is no longer read.
  EXPECT_TRUE(ensure_segment_catalog_loaded(locked, file_.fd(), broken).ok());
  ASSERT_NE(locked.find_entry_loaded(1), nullptr);
  EXPECT_EQ(*locked.find_entry_loaded(1), *registry_.find_entry(1));
  // Id 2 was the registry segment, which is never registered.
  EXPECT_EQ(locked.find_entry_loaded(2), nullptr);

  // A registry taken for change and replaced by an unloaded one is read
  // again by the next call, which no longer returns at once.
  locked.registry() = SegmentRegistry{};
  EXPECT_EQ(ensure_segment_catalog_loaded(locked, file_.fd(), broken).error().kind(), ErrorKind::Integrity);
  ASSERT_TRUE(ensure_segment_catalog_loaded(locked, file_.fd(), good).ok());
  EXPECT_EQ(locked.registry().entries(), registry_.entries());
}

}  // namespace
}  // namespace zorbet
