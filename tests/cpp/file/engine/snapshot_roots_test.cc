// Loading everything a footer names: counters, caches and their seams,
// collection filters, the time index, the live-vector map, the registry, and
// the open-phase lines.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/qam_lloyd_max.h"
#include "file/catalog/segment_registry.h"
#include "file/engine/snapshot_roots.h"
#include "format/collection_filter_segment.h"
#include "format/time_index_segment.h"
#include "support/load_store_fixture.h"
#include "support/test_codec.h"

namespace zorbet {
namespace {

using test::capture_stderr;
using test::LoadStore;
using test::ProfileSwitch;
using test::split_lines;

// The body of an initial footer with a default create contract. Loading it yields empty tables and
// caches, so each test adds only the roots it needs.
TocFooterBody fresh_body() { return TocFooter::initial(1, CreateContractV1{}).body; }

// A nullopt clears the root for that table kind.
void set_root(TocFooterBody& body, CatalogTableKind kind, std::optional<SegmentRef> root) {
  body.catalog_root(kind) = root;
}

// The name is derived from the id, so distinct ids never collide on a name.
CollectionDesc collection(uint32_t id) {
  CollectionDesc c;
  c.id = id;
  c.name = "c" + std::to_string(id);
  return c;
}

// Every frame belongs to collection 1; only the id varies.
FrameDesc frame(uint64_t id) {
  FrameDesc f;
  f.frame_id = id;
  f.collection_id = 1;
  return f;
}

// Every vector belongs to frame 1; the status defaults to Active.
VectorCatalogEntry vec(uint64_t id, VectorStatus status = VectorStatus::Active) {
  VectorCatalogEntry v;
  v.vector_id = id;
  v.frame_id = 1;
  v.status = status;
  return v;
}

TextSpaceDesc text_space(uint32_t id, uint32_t analyzer_id) {
  TextSpaceDesc t;
  t.id = id;
  t.name = "t" + std::to_string(id);
  t.analyzer_id = analyzer_id;
  return t;
}

// Encodes a collection's frame and vector id lists as a CollectionFilter payload and writes it;
// the reference returned goes into a CollectionFilterRoot.
SegmentRef put_filter(LoadStore& store, uint32_t collection_id, std::vector<uint64_t> frames,
                      std::vector<uint64_t> vectors) {
  auto payload = CollectionFilterSegment::encode(std::nullopt, collection_id, frames, vectors);
  EXPECT_TRUE(payload.ok());
  return store.put(SegmentType::CollectionFilter, payload.value());
}

SegmentRef put_time_index(LoadStore& store, const std::vector<TimeIndexEntry>& rows) {
  auto payload = TimeIndexSegment::encode(std::nullopt, rows);
  EXPECT_TRUE(payload.ok());
  return store.put(SegmentType::TimeIndex, payload.value());
}

// A registry segment that lists `ref` (any written segment).
SegmentRef put_registry(LoadStore& store, const SegmentRef& ref, SegmentType type) {
  SegmentCatalogEntry row;
  row.segment_id = ref.segment_id;
  row.segment_type = type;
  row.root = ref;
  row.payload_length = row.uncompressed_length = ref.length - kSegmentHeaderLen;
  // The registry payload holds just the one row.
  auto payload = encode_segment_registry_segment(std::nullopt, std::span<const SegmentCatalogEntry>(&row, 1));
  EXPECT_TRUE(payload.ok());
  return store.put(SegmentType::SegmentRegistry, payload.value());
}

// ---------------------------------------------------------------- whole load

TEST(SnapshotRootsLoad, FreshFooterLoadsNothingAndKeepsCounters) {
  LoadStore store;
  TocFooterBody body = fresh_body();
  auto snap = load_snapshot_roots(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  // With no roots, every counter stays at its initial value and every table and cache stays empty.
  EXPECT_EQ(snap->catalog.ids, IdAllocator::initial());
  EXPECT_TRUE(snap->catalog.tables.collections.empty());
  EXPECT_TRUE(snap->catalog.tables.frames.stubs().empty());
  EXPECT_TRUE(snap->catalog.frame_locators.empty());
  EXPECT_TRUE(snap->caches.codec_cache.empty());
  EXPECT_TRUE(snap->caches.analyzer_cache.empty());
  EXPECT_TRUE(snap->caches.text_space_states.empty());
  EXPECT_TRUE(snap->caches.collection_filters.empty());
  EXPECT_TRUE(snap->caches.time_index.empty());
  EXPECT_TRUE(snap->caches.vector_by_id.empty());
  // Even with no registry root, the registry counts as loaded, with no entries.
  EXPECT_TRUE(snap->segment_registry.loaded());
  EXPECT_TRUE(snap->segment_registry.entries().empty());
}

// Each counter becomes max(footer value, largest loaded id + 1). With loaded collections 7 and 2,
// a footer value of 3 rises to 8, 12 stays 12, and 8 stays 8.
TEST(SnapshotRootsLoad, CountersRisePastLoadedIdsOnly) {
  struct Case {
    uint32_t footer_collection;
    uint32_t want_collection;
  };
  for (const Case c : {Case{3, 8}, Case{12, 12}, Case{8, 8}}) {
    SCOPED_TRACE(c.footer_collection);
    LoadStore store;
    TocFooterBody body = fresh_body();
    body.id_allocator.collection = c.footer_collection;
    // The segment counter is left at 1 to show that segment ids named in the registry do not raise
    // it.
    body.id_allocator.segment = 1;
    set_root(body, CatalogTableKind::Collection,
             store.put_chain<CollectionDesc>(CatalogTableKind::Collection, {{collection(7), collection(2)}}));
    SegmentRef frames = store.put_frames_v2({frame(4), frame(20)});
    set_root(body, CatalogTableKind::Frame, frames);
    set_root(body, CatalogTableKind::Vector,
             store.put_chain<VectorCatalogEntry>(CatalogTableKind::Vector, {{vec(30, VectorStatus::Deleted), vec(6)}}));
    // The registry names segments far past the footer's segment counter.
    set_root(body, CatalogTableKind::Segment, put_registry(store, frames, SegmentType::FrameCatalog));

    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_TRUE(snap.ok()) << snap.error().to_string();
    IdAllocator want = body.id_allocator;
    want.collection = c.want_collection;
    want.frame = 21;
    // Frame ids 4 and 20 give 21. The vectors 30 (deleted) and 6 give 31.
    want.vector = 31;  // deleted rows count too
    EXPECT_EQ(snap->catalog.ids, want);
    EXPECT_EQ(snap->catalog.ids.segment, 1u);
    ASSERT_EQ(snap->segment_registry.entries().size(), 1u);
    EXPECT_EQ(snap->segment_registry.find(frames.segment_id), frames);
    // The frame segment's id really is above 1, so the unchanged counter means something.
    EXPECT_GT(frames.segment_id, 1u);
  }
}

// A stored id of 0, or the all-ones value of its width, is refused as a Format error when the
// catalog is decoded.
TEST(SnapshotRootsLoad, InvalidStoredIdIsAFormatErrorThatStopsTheOpen) {
  struct Case {
    const char* name;
    std::function<void(LoadStore&, TocFooterBody&)> write;
    std::string message;
  };
  const Case cases[] = {
      {"collection 0",
       [](LoadStore& s, TocFooterBody& b) {
         set_root(b, CatalogTableKind::Collection,
                  s.put_chain<CollectionDesc>(CatalogTableKind::Collection, {{collection(0)}}));
       },
       "invalid collection id in decoded catalog: collection id must be non-zero"},
      {"frame 0",
       [](LoadStore& s, TocFooterBody& b) { set_root(b, CatalogTableKind::Frame, s.put_frames_v2({frame(0)})); },
       "invalid frame id in decoded catalog: frame id must be non-zero"},
      {"vector all ones",
       [](LoadStore& s, TocFooterBody& b) {
         set_root(b, CatalogTableKind::Vector,
                  s.put_chain<VectorCatalogEntry>(CatalogTableKind::Vector, {{vec(UINT64_MAX)}}));
       },
       "invalid vector id in decoded catalog: vector id space exhausted"},
      {"fusion profile all ones",
       [](LoadStore& s, TocFooterBody& b) {
         FusionProfileDesc f;
         f.id = UINT32_MAX;
         set_root(b, CatalogTableKind::FusionProfile,
                  s.put_chain<FusionProfileDesc>(CatalogTableKind::FusionProfile, {{f}}));
       },
       "invalid fusion profile id in decoded catalog: fusion profile id space exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    TocFooterBody body = fresh_body();
    c.write(store, body);
    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_FALSE(snap.ok());
    EXPECT_FALSE(snap.error().is_bug());
    EXPECT_EQ(snap.error().kind(), ErrorKind::Format);
    EXPECT_EQ(snap.error().message(), c.message);
    // Not damage: recovery may not pass over it to an older footer.
    EXPECT_EQ(snap.error().cause(), ErrorCause::InvalidStoredId);
    EXPECT_FALSE(snap.error().is_damage());
  }
}

// The catalog state records which frame catalog form was read: none when there is no root,
// columnar for the v2 encoding, legacy for the old one.
TEST(SnapshotRootsLoad, CatalogStateKeepsTheFrameForm) {
  struct Case {
    const char* name;
    std::function<std::optional<SegmentRef>(LoadStore&)> root;
    FrameCatalogForm form;
  };
  const Case cases[] = {
      {"none", [](LoadStore&) { return std::nullopt; }, FrameCatalogForm::None},
      {"columnar", [](LoadStore& s) { return s.put_frames_v2({frame(2)}); }, FrameCatalogForm::Columnar},
      {"legacy", [](LoadStore& s) { return s.put_legacy_frames({frame(2)}); }, FrameCatalogForm::Legacy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    TocFooterBody body = fresh_body();
    set_root(body, CatalogTableKind::Frame, c.root(store));
    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_TRUE(snap.ok()) << snap.error().to_string();
    EXPECT_EQ(snap->catalog.frame_form, c.form);
  }
}

TEST(SnapshotRootsLoad, CatalogErrorPassesThroughUnchanged) {
  LoadStore store;
  TocFooterBody body = fresh_body();
  // A legacy frame body whose status byte is 2 decodes to an error that reaches the caller equal
  // in full, with no prefix added.
  set_root(body, CatalogTableKind::Frame, store.put_legacy_bodies({Bytes{2}}));
  auto snap = load_snapshot_roots(store.fd(), body);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error(), Error::format("frame catalog: unknown FrameStatus discriminant 2"));
}

// XORs one byte of the store file.
void poke(int fd, uint64_t offset, uint8_t mask) {
  uint8_t b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(offset)), 1);
  b ^= mask;
  ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(offset)), 1);
}

// Every error of a load names the segment it was reading and says whether
// its bytes were damaged (a header, a failed checksum, a file that ends too
// soon) or decoded from a payload whose checksum held.
TEST(SnapshotRootsLoad, ErrorsNameTheirSegmentAndCause) {
  // Offset of the first payload byte within a segment.
  constexpr uint64_t kPayload = kSegmentHeaderLen;
  struct Case {
    const char* name;
    // Writes the roots into the body and damages the store; returns the
    // segment the error must name.
    std::function<SegmentRef(LoadStore&, TocFooterBody&)> make;
    ErrorKind kind;
    ErrorCause cause;
  };
  const Case cases[] = {
      {"payload byte of an older collection segment",
       [](LoadStore& st, TocFooterBody& b) {
         // The newer segment chains to `older`. Only the older one is damaged, so the error must
         // name the segment being read, not the root.
         const SegmentRef older = st.put_catalog<CollectionDesc>(CatalogTableKind::Collection, {collection(1)});
         set_root(b, CatalogTableKind::Collection,
                  st.put_catalog<CollectionDesc>(CatalogTableKind::Collection, {collection(2)}, older));
         // Changing a payload byte breaks its checksum: Integrity, and the bytes are unverified.
         poke(st.fd(), older.offset + kPayload + 5, 0x01);
         return older;
       },
       ErrorKind::Integrity, ErrorCause::UnverifiedBytes},
      {"magic of an older registry segment",
       [](LoadStore& st, TocFooterBody& b) {
         const SegmentRef frames = st.put_frames_v2({frame(4)});
         const SegmentRef older = put_registry(st, frames, SegmentType::FrameCatalog);
         SegmentCatalogEntry row;
         row.segment_id = older.segment_id;
         row.segment_type = SegmentType::SegmentRegistry;
         row.root = older;
         row.payload_length = row.uncompressed_length = older.length - kSegmentHeaderLen;
         // The newer registry lists the older one as its own row and links to it, so the load
         // reaches the older segment and hits the flipped magic.
         auto payload = encode_segment_registry_segment(older, std::span<const SegmentCatalogEntry>(&row, 1));
         set_root(b, CatalogTableKind::Segment, st.put(SegmentType::SegmentRegistry, payload.value()));
         poke(st.fd(), older.offset, 0x20);
         return older;
       },
       ErrorKind::Format, ErrorCause::UnverifiedBytes},
      {"compression code 2 (never written) on a frame segment",
       [](LoadStore& st, TocFooterBody& b) {
         const SegmentRef frames = st.put_frames_v2({frame(4)});
         set_root(b, CatalogTableKind::Frame, frames);
         // Byte 24 of the header is the compression code here; XOR with 2 gives a code the reader
         // does not support.
         poke(st.fd(), frames.offset + 24, 0x02);
         return frames;
       },
       ErrorKind::Unsupported, ErrorCause::UnverifiedBytes},
      {"time index header cut by the end of the file",
       [](LoadStore& st, TocFooterBody& b) {
         const SegmentRef t = put_time_index(st, {TimeIndexEntry{1, 5, 5, 1}});
         b.time_index_roots.push_back(TimeIndexRoot{std::nullopt, t});
         // The file is cut 40 bytes into the time index segment, so its read ends early: an Io
         // error caused by a short read.
         EXPECT_EQ(::ftruncate(st.fd(), static_cast<off_t>(t.offset + 40)), 0);
         return t;
       },
       ErrorKind::Io, ErrorCause::ShortRead},
      {"a frame catalog chain that mixes the two forms",
       [](LoadStore& st, TocFooterBody& b) {
         const SegmentRef legacy = st.put_legacy_frames({frame(1)});
         // A columnar segment chained to a legacy one. Both checksums hold, so the mismatch is a
         // Format error in a verified payload, and it names the legacy segment.
         set_root(b, CatalogTableKind::Frame, st.put_frames_v2({frame(2)}, legacy));
         return legacy;
       },
       ErrorKind::Format, ErrorCause::VerifiedPayload},
      {"a collection filter payload its writer got wrong",
       [](LoadStore& st, TocFooterBody& b) {
         // These bytes pass the segment checksum but do not decode as a filter payload.
         const SegmentRef f = st.put(SegmentType::CollectionFilter, Bytes{'Z', 'B', 'C', 'F', 9, 9});
         b.collection_filter_roots.push_back(CollectionFilterRoot{1, f, f});
         return f;
       },
       ErrorKind::Format, ErrorCause::VerifiedPayload},
      {"catalog trailing bytes",
       [](LoadStore& st, TocFooterBody& b) {
         auto payload = CatalogSegment::encode<CollectionDesc>(std::nullopt, CatalogTableKind::Collection,
                                                               std::vector<CollectionDesc>{collection(1)});
         Bytes bytes = payload.value();
         // One extra byte after a valid catalog payload. The checksum covers it, so it is rejected
         // as trailing data in a verified payload.
         bytes.push_back(0);
         const SegmentRef c = st.put(SegmentType::CollectionCatalog, bytes);
         set_root(b, CatalogTableKind::Collection, c);
         return c;
       },
       ErrorKind::Format, ErrorCause::VerifiedPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    TocFooterBody body = fresh_body();
    const SegmentRef named = c.make(store, body);
    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().kind(), c.kind) << snap.error().to_string();
    EXPECT_EQ(snap.error().cause(), c.cause) << error_cause_name(snap.error().cause());
    ASSERT_TRUE(snap.error().segment()) << snap.error().to_string();
    // The location is the segment's id and file offset.
    EXPECT_EQ(*snap.error().segment(), (SegmentLocation{named.segment_id, named.offset}));
  }
}

// A reference whose offset no file can reach, inside a catalog whose
// checksum holds, is the writer's fault: Format, and not damage.
TEST(SnapshotRootsLoad, ReferenceAtOrPastTwoToTheSixtyThirdIsFormat) {
  // 2^63 and a value near the top of the range are both past any file offset. Each sits as a chain
  // link inside a catalog whose checksum holds.
  for (const uint64_t offset : {uint64_t{1} << 63, UINT64_MAX - 10}) {
    SCOPED_TRACE(offset);
    LoadStore store;
    TocFooterBody body = fresh_body();
    const SegmentRef real = store.put_catalog<CollectionDesc>(CatalogTableKind::Collection, {collection(1)});
    SegmentRef far = real;
    far.offset = offset;
    set_root(body, CatalogTableKind::Collection,
             store.put_catalog<CollectionDesc>(CatalogTableKind::Collection, {collection(2)}, far));
    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().kind(), ErrorKind::Format) << snap.error().to_string();
    EXPECT_EQ(snap.error().message(), "segment offset " + std::to_string(offset) + " is past the largest file offset");
    EXPECT_FALSE(snap.error().is_damage());
  }
}

TEST(SnapshotRootsLoad, VectorMapHoldsLiveVectorsOnly) {
  LoadStore store;
  TocFooterBody body = fresh_body();
  // Vector 2 is active in one chain segment and deleted in the other. After folding it is left
  // out, and the other two remain.
  set_root(body, CatalogTableKind::Vector,
           store.put_chain<VectorCatalogEntry>(CatalogTableKind::Vector,
                                               {{vec(1), vec(2), vec(3)}, {vec(2, VectorStatus::Deleted)}}));
  auto snap = load_snapshot_roots(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  ASSERT_EQ(snap->caches.vector_by_id.size(), 2u);
  EXPECT_EQ(snap->caches.vector_by_id.at(1), vec(1));
  EXPECT_EQ(snap->caches.vector_by_id.at(3), vec(3));
  EXPECT_EQ(snap->caches.vector_by_id.count(2), 0u);
}

TEST(SnapshotRootsLoad, DeletedFramesAreCountedAfterTheFold) {
  LoadStore store;
  TocFooterBody body = fresh_body();
  auto with_status = [](uint64_t id, FrameStatus status) {
    FrameDesc f = frame(id);
    f.status = status;
    return f;
  };
  // Older segment: frames 1 and 2 active, 3 deleted. The newer one deletes 2 and revives 3, so the
  // folded state has one deleted frame.
  const SegmentRef older = store.put_frames_v2(
      {with_status(1, FrameStatus::Active), with_status(2, FrameStatus::Active), with_status(3, FrameStatus::Deleted)});
  set_root(body, CatalogTableKind::Frame,
           store.put_frames_v2({with_status(2, FrameStatus::Deleted), with_status(3, FrameStatus::Active)}, older));
  auto snap = load_snapshot_roots(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  EXPECT_EQ(snap->catalog.deleted_frame_count, 1u);  // frame 2; frame 3 is live again
}

// ---------------------------------------------------------------- seams

TEST(SnapshotRootsSeams, CodecChecksThenRefusal) {
  // Without decoders a family is refused as not built, after the reference
  // checks and the read.
  const CodecParamsDecoders none{};
  // Installs an empty decoder table for the scope of this test, so no family can be decoded.
  ScopedCodecParamsDecoders no_decoders(none);
  struct Case {
    const char* name;
    CodecFamily family;
    bool zero_length;
    bool zero_checksum;
    bool wrong_type;
    ErrorKind kind;
    std::string message;
  };
  const std::string removed =
      "unsupported operation: CodecParams::decode: the Int4PcaZero family was removed in v2.2; rebuild the .zbs "
      "with a current codec";
  const Case cases[] = {
      {"zero length", CodecFamily::QamLloydMax, true, false, false, ErrorKind::Format,
       "CodecDesc.params_ref.length must be non-zero (CodecParamsSegment is mandatory)"},
      {"zero checksum", CodecFamily::Upq, false, true, false, ErrorKind::Format,
       "CodecDesc.params_ref.checksum must be set"},
      {"removed family", CodecFamily::Int4PcaZero, false, false, false, ErrorKind::Unsupported,
       "build_codec_cache: codec 5: " + removed},
      {"qam", CodecFamily::QamLloydMax, false, false, false, ErrorKind::Unsupported,
       "build_codec_cache: codec 5: vector codecs are not built in this version"},
      {"upq", CodecFamily::Upq, false, false, false, ErrorKind::Unsupported,
       "build_codec_cache: codec 5: vector codecs are not built in this version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    // These bytes are never decoded, since no decoder is installed; each case fails before or at
    // the decode step.
    const Bytes params = {'Z', 'B', 'Q', 'L', 1, 0};
    CodecDesc codec;
    codec.id = 5;
    codec.family = c.family;
    codec.params_ref = store.put(SegmentType::CodecParams, params, 1);
    // The reference is damaged after the segment is written, so only the reference checks can fail
    // on it.
    if (c.zero_length) codec.params_ref.length = 0;
    if (c.zero_checksum) codec.params_ref.checksum = Digest32{};
    TocFooterBody body = fresh_body();
    set_root(body, CatalogTableKind::Codec, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().kind(), c.kind);
    EXPECT_EQ(snap.error().message(), c.message);
  }
}

// A case with an empty message must build; ErrorKind::Other there is only filler.
TEST(SnapshotRootsSeams, CodecsBuildThroughTheFamilyDecoders) {
  // With decoders for both families (the test codec's), each row's parameters
  // are decoded and built; a decode or build failure keeps its kind under
  // the cache's prefix, and the removed family is still refused.
  test::TestCodecDecoders decoders;
  // Parameters that decode but whose build is refused.
  test::TestCodecParams failing(CodecFamily::Upq, 4);
  failing.build_fails = true;
  struct Case {
    const char* name;
    CodecFamily family;
    Bytes params;
    ErrorKind kind;
    std::string message;  // empty: built
  };
  const Case cases[] = {
      {"qam", CodecFamily::QamLloydMax, test::TestCodecParams(CodecFamily::QamLloydMax, 6).encode().value(),
       ErrorKind::Other, ""},
      {"upq", CodecFamily::Upq, test::TestCodecParams(CodecFamily::Upq, 6).encode().value(), ErrorKind::Other, ""},
      {"decode fails",
       CodecFamily::Upq,
       {'Z', 'B', 'U', 'P'},
       ErrorKind::Format,
       "build_codec_cache: codec 5: format error: TestCodecParams: not a test codec body"},
      {"build fails", CodecFamily::Upq, failing.encode().value(), ErrorKind::Format,
       "build_codec_cache: codec 5: format error: TestCodec: build refused"},
      {"removed family", CodecFamily::Int4PcaZero, test::TestCodecParams().encode().value(), ErrorKind::Unsupported,
       "build_codec_cache: codec 5: unsupported operation: CodecParams::decode: the Int4PcaZero family was removed "
       "in v2.2; rebuild the .zbs with a current codec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    CodecDesc codec;
    codec.id = 5;
    codec.family = c.family;
    codec.params_ref = store.put(SegmentType::CodecParams, c.params, 1);
    TocFooterBody body = fresh_body();
    set_root(body, CatalogTableKind::Codec, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
    auto snap = load_snapshot_roots(store.fd(), body);
    if (c.message.empty()) {
      ASSERT_TRUE(snap.ok()) << snap.error().to_string();
      ASSERT_EQ(snap->caches.codec_cache.size(), 1u);
      EXPECT_EQ(snap->caches.codec_cache.at(5)->family(), c.family);
      EXPECT_EQ(snap->caches.codec_cache.at(5)->dim(), 6u);
      continue;
    }
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().kind(), c.kind);
    EXPECT_EQ(snap.error().message(), c.message);
  }
}

TEST(SnapshotRootsSeams, StoredParametersGoThroughTheRealDecoders) {
  // With the table an open runs with, each family's stored parameters are
  // decoded as such: a bad body fails with the family's own message, a valid
  // one reaches the codec build.
  QamLloydMaxParams qam;
  // A QAM parameter set; its encoded body builds a real codec further down.
  qam.dimension = 8;
  qam.num_pairs = 4;
  qam.block_size = 8;
  qam.amp_bits = 5;
  qam.phase_bits = 6;
  qam.sigma_per_pair = {1.0f, 1.0f, 1.0f, 1.0f};
  UpqParams upq;
  upq.dimension = 4;
  upq.num_pairs = 2;
  upq.block_size = 4;
  upq.cells = 16;
  upq.ring_radii = {0.5f, 1.5f};
  upq.ring_phases = {4, 8};
  upq.sigma_per_pair = {1.0f, 2.0f};
  upq.calibration_id[0] = 1;
  // Valid parameters that no codec can pack: the build refuses them.
  UpqParams upq_wide = upq;
  // 4096 cells exceed the 2048 that the codec's packing allows, so the parameters decode but the
  // build is refused as Unsupported.
  upq_wide.cells = 4096;
  struct Case {
    const char* name;
    CodecFamily family;
    Bytes params;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"qam truncated", CodecFamily::QamLloydMax, Bytes{'Z', 'B', 'Q', 'L', 1, 0}, ErrorKind::Format,
       "build_codec_cache: codec 5: format error: QamLloydMaxParams: truncated, need 4 bytes at offset 6"},
      {"upq body for qam", CodecFamily::QamLloydMax, upq.encode().value(), ErrorKind::Format,
       "build_codec_cache: codec 5: format error: QamLloydMaxParams magic mismatch: expected ZBQL, got [90, 66, 85, "
       "80]"},
      {"upq past the wire packing", CodecFamily::Upq, upq_wide.encode().value(), ErrorKind::Unsupported,
       "build_codec_cache: codec 5: unsupported operation: UpqCodec: cells 4096 exceeds the 11-bit wire packing "
       "(max 2048)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    CodecDesc codec;
    codec.id = 5;
    codec.family = c.family;
    codec.params_ref = store.put(SegmentType::CodecParams, c.params, 1);
    TocFooterBody body = fresh_body();
    set_root(body, CatalogTableKind::Codec, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().kind(), c.kind);
    EXPECT_EQ(snap.error().message(), c.message);
  }
  // Valid UPQ parameters build their codec.
  {
    LoadStore store;
    CodecDesc codec;
    codec.id = 5;
    codec.family = CodecFamily::Upq;
    codec.params_ref = store.put(SegmentType::CodecParams, upq.encode().value(), 1);
    TocFooterBody body = fresh_body();
    set_root(body, CatalogTableKind::Codec, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_TRUE(snap.ok()) << snap.error().to_string();
    EXPECT_EQ(snap->caches.codec_cache.at(5)->family(), CodecFamily::Upq);
    EXPECT_EQ(snap->caches.codec_cache.at(5)->dim(), 4u);
  }
  // Valid QAM parameters build the real codec into the cache.
  {
    LoadStore store;
    CodecDesc codec;
    codec.id = 5;
    codec.family = CodecFamily::QamLloydMax;
    codec.params_ref = store.put(SegmentType::CodecParams, qam.encode().value(), 1);
    TocFooterBody body = fresh_body();
    set_root(body, CatalogTableKind::Codec, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
    auto snap = load_snapshot_roots(store.fd(), body);
    ASSERT_TRUE(snap.ok()) << snap.error().to_string();
    ASSERT_EQ(snap->caches.codec_cache.count(5), 1u);
    const VectorCodec& built = *snap->caches.codec_cache.at(5);
    ASSERT_NE(codec_as<QamLloydMaxCodec>(built), nullptr);
    EXPECT_EQ(built.dim(), 8u);
    // The cached codec encodes a vector exactly as a codec built directly from the same parameters
    // does.
    EXPECT_EQ(*codec_as<QamLloydMaxCodec>(built)->encode(std::vector<float>(8, 0.5f)),
              *(*QamLloydMaxCodec::from_params(qam))->encode(std::vector<float>(8, 0.5f)));
  }
}

TEST(SnapshotRootsSeams, CodecParamsReadErrorComesFirst) {
  // A params segment of the wrong type is damage, reported as the read's
  // own error rather than as a missing feature.
  LoadStore store;
  const Bytes params = {1, 2, 3};
  CodecDesc codec;
  codec.id = 5;
  // The segment is written as Payload, but the codec expects CodecParams. The direct read's error
  // is the one the whole load must return, ahead of any decoder step.
  codec.params_ref = store.put(SegmentType::Payload, params, 1);
  auto direct = read_segment_at(store.fd(), codec.params_ref, SegmentType::CodecParams);
  ASSERT_FALSE(direct.ok());
  TocFooterBody body = fresh_body();
  set_root(body, CatalogTableKind::Codec, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
  auto snap = load_snapshot_roots(store.fd(), body);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error(), direct.error());
}

TEST(SnapshotRootsSeams, AnalyzerLookupThenBuild) {
  AnalyzerDesc ngram = AnalyzerDesc::english(2);
  ngram.tokenizer = Tokenizer::CharNgram;
  AnalyzerDesc shingle = AnalyzerDesc::english(2);
  shingle.tokenizer = Tokenizer::TokenShingle;
  struct Case {
    const char* name;
    std::vector<AnalyzerDesc> analyzers;
    ErrorKind kind;
    std::string message;  // empty: the open builds the analyzer
  };
  // The text space 3 names analyzer 2. The missing case supplies only analyzer 1; the others
  // supply an analyzer 2 with a reserved or valid tokenizer.
  const Case cases[] = {
      {"missing analyzer",
       {AnalyzerDesc::english(1)},
       ErrorKind::Integrity,
       "text_space 3 references unknown analyzer_id 2"},
      {"reserved tokenizer",
       {AnalyzerDesc::english(1), ngram},
       ErrorKind::Unsupported,
       "Tokenizer::CharNgram is reserved for v2; v1 supports only UnicodeWords and Whitespace"},
      {"reserved shingles",
       {shingle},
       ErrorKind::Unsupported,
       "Tokenizer::TokenShingle is reserved for v2; v1 supports only UnicodeWords and Whitespace"},
      {"valid analyzer", {AnalyzerDesc::english(1), AnalyzerDesc::raw(2)}, ErrorKind::Other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStore store;
    TocFooterBody body = fresh_body();
    set_root(body, CatalogTableKind::TextSpace,
             store.put_chain<TextSpaceDesc>(CatalogTableKind::TextSpace, {{text_space(3, 2)}}));
    set_root(body, CatalogTableKind::Analyzer,
             store.put_chain<AnalyzerDesc>(CatalogTableKind::Analyzer, {c.analyzers}));
    auto snap = load_snapshot_roots(store.fd(), body);
    if (c.message.empty()) {
      // Keyed by the text space, built from the analyzer it names; a space
      // without indexed text gets an empty index.
      ASSERT_TRUE(snap.ok()) << snap.error().to_string();
      ASSERT_EQ(snap->caches.analyzer_cache.size(), 1u);
      // The cache is keyed by the text space id 3, and its entry is the stored analyzer row 2.
      EXPECT_EQ(snap->caches.analyzer_cache.at(3)->desc(), AnalyzerDesc::raw(2));
      EXPECT_EQ(snap->caches.text_space_states.size(), 1u);
      EXPECT_EQ(snap->caches.text_space_states.count(3), 1u);
      continue;
    }
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().kind(), c.kind);
    EXPECT_EQ(snap.error().message(), c.message);
  }
}

TEST(SnapshotRootsSeams, TextSpaceStatesFromRoots) {
  TextIndexRoot stray;
  // A root whose space is not among the given ones is skipped, and causes no error.
  stray.text_space_id = 99;  // no such text space: ignored
  // Both spaces get a state even though neither has a root of its own.
  auto states = build_text_space_states(-1, {text_space(3, 1), text_space(4, 1)}, {stray}, 1);
  ASSERT_TRUE(states.ok());
  EXPECT_EQ(states->size(), 2u);
  EXPECT_EQ(states->count(3) + states->count(4), 2u);

  // A root without heads reads nothing: the space's state is empty.
  TextIndexRoot indexed;
  indexed.text_space_id = 4;
  auto loaded = build_text_space_states(-1, {text_space(3, 1), text_space(4, 1)}, {stray, indexed}, 1);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_EQ(loaded->count(4), 1u);
  // A root with no heads loads nothing: no terms, an empty dictionary and no slots.
  EXPECT_EQ(loaded->at(4).next_term_id, 0u);
  EXPECT_TRUE(loaded->at(4).dictionary.empty());
  EXPECT_EQ(loaded->at(4).slot_count(), 0u);
}

// ---------------------------------------------------------------- filters and time

TEST(SnapshotRootsLoad, CollectionFiltersFromRootEntries) {
  LoadStore store;
  TocFooterBody body = fresh_body();
  SegmentRef first = put_filter(store, 1, {1, 2}, {10});
  SegmentRef second = put_filter(store, 1, {2, 5}, {});
  SegmentRef other = put_filter(store, 2, {7}, {70, 71});
  // Entries with no references are skipped. The collection is taken from the payload, so entry 9
  // fills collection 2. Collection 1 appears twice and ends with the second entry's lists, {2,5}
  // and {}.
  body.collection_filter_roots = {
      CollectionFilterRoot{1, first, first},
      CollectionFilterRoot{3, std::nullopt, std::nullopt},  // nothing written yet: skipped
      // The collection comes from the payload, not from the entry.
      CollectionFilterRoot{9, other, std::nullopt},
      CollectionFilterRoot{1, second, second},
  };
  auto snap = load_snapshot_roots(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  ASSERT_EQ(snap->caches.collection_filters.size(), 2u);
  EXPECT_EQ(snap->caches.collection_filters.at(1), (CollectionFilter{{2, 5}, {}}));
  EXPECT_EQ(snap->caches.collection_filters.at(2), (CollectionFilter{{7}, {70, 71}}));
}

TEST(SnapshotRootsLoad, TimeIndexFromFirstUnpartitionedRoot) {
  LoadStore store;
  const std::vector<TimeIndexEntry> rows = {{1, 100, 100, 1}, {2, 50, 60, 1}};
  SegmentRef partitioned = put_time_index(store, {{9, 1, 1, 2}});
  SegmentRef plain = put_time_index(store, rows);
  SegmentRef later = put_time_index(store, {{8, 1, 1, 3}});

  TocFooterBody only_partitions = fresh_body();
  // Only partitioned roots: the time index stays empty.
  only_partitions.time_index_roots = {TimeIndexRoot{7, partitioned}};
  auto none = load_snapshot_roots(store.fd(), only_partitions);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_TRUE(none->caches.time_index.empty());

  TocFooterBody body = fresh_body();
  // Partitioned roots are skipped, and only the first root without a partition is read; the later
  // root's row 8 never appears.
  body.time_index_roots = {TimeIndexRoot{7, partitioned}, TimeIndexRoot{std::nullopt, plain},
                           TimeIndexRoot{std::nullopt, later}};
  auto snap = load_snapshot_roots(store.fd(), body);
  ASSERT_TRUE(snap.ok()) << snap.error().to_string();
  // Kept ascending by creation time, then frame id.
  EXPECT_EQ(snap->caches.time_index, (std::vector<TimeIndexEntry>{{2, 50, 60, 1}, {1, 100, 100, 1}}));
}

// ---------------------------------------------------------------- profile

const std::vector<std::string> kPhases = {
    "    [open] catalog_snapshot:   ", "    [open] codec_cache:        ", "    [open] analyzer_cache:     ",
    "    [open] text_space_states:  ", "    [open] collection_filter:  ", "    [open] time_index:         ",
    "    [open] vector_by_id_cache: ",
};

// The phase lines of the load, without the catalog load's own lines.
std::vector<std::string> phase_lines(const std::function<void()>& fn) {
  // Keeps the seven phase lines and drops the catalog load's own lines: those starting "[open]
  // catalog." and the more deeply indented ones. rfind(x, 0) == 0 tests for a prefix.
  std::vector<std::string> out;
  for (std::string& l : split_lines(capture_stderr(fn))) {
    if (l.rfind("    [open] catalog.", 0) == 0 || l.rfind("      [", 0) == 0) continue;
    out.push_back(std::move(l));
  }
  return out;
}

void expect_phases(const std::vector<std::string>& got, size_t count) {
  ASSERT_EQ(got.size(), count) << ::testing::PrintToString(got);
  // Each phase line must end in seconds with exactly three decimals, such as "0.004s".
  const std::regex secs(R"(\d+\.\d{3}s)");
  for (size_t i = 0; i < count; ++i) {
    // The phases must appear in the kPhases order, each line starting with its padded label.
    ASSERT_EQ(got[i].rfind(kPhases[i], 0), 0u) << got[i];
    EXPECT_TRUE(std::regex_match(got[i].substr(kPhases[i].size()), secs)) << got[i];
  }
}

TEST(SnapshotRootsProfile, SevenPhaseLinesWhenSwitchIsSet) {
  LoadStore store;
  TocFooterBody body = fresh_body();
  {
    ProfileSwitch on(true);  // the empty value counts as set
    expect_phases(phase_lines([&] { ASSERT_TRUE(load_snapshot_roots(store.fd(), body).ok()); }), 7);
  }
  ProfileSwitch off(false);
  // With the switch off, the load writes nothing at all to stderr.
  EXPECT_EQ(capture_stderr([&] { ASSERT_TRUE(load_snapshot_roots(store.fd(), body).ok()); }), "");
}

TEST(SnapshotRootsProfile, FailingPhasePrintsNothing) {
  LoadStore store;
  CodecDesc codec;
  // The default params_ref has length 0, so the codec_cache phase fails.
  codec.id = 1;  // params_ref of length 0
  TocFooterBody body = fresh_body();
  set_root(body, CatalogTableKind::Codec, store.put_chain<CodecDesc>(CatalogTableKind::Codec, {{codec}}));
  ProfileSwitch on(true);
  // Only the catalog_snapshot line is printed. The failing codec phase prints no timing, and the
  // later phases never run.
  expect_phases(phase_lines([&] { ASSERT_FALSE(load_snapshot_roots(store.fd(), body).ok()); }), 1);
}

}  // namespace
}  // namespace zorbet
