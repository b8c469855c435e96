// Staging stored vector records as they are: a byte copy between stores
// whose codecs have equal parameters reads back and searches identically,
// records and floats put in turn keep their put order, and every refusal
// stages nothing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "file/engine/vector_ops.h"
#include "retrieval/vector/vector_search.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

// Width of every vector in the byte-copy test; both SearchStores are built with it, and the sample
// and the stored values are generated at this width.
constexpr uint32_t kDim = 32;

// With the flag false, read_vector returns the stored record itself, and this copies its bytes
// out. If the read fails or carries no bytes, the EXPECT logs the error and an empty Bytes comes
// back.
Bytes stored_bytes(FileEngine& e, uint64_t v) {
  auto got = read_vector(e, v, false);
  EXPECT_TRUE(got.ok()) << got.error().to_string();
  return got.ok() && got->bytes() != nullptr ? *got->bytes() : Bytes{};
}

// Runs once per codec kind. 'from' builds a codec over a sample, and 'to' registers a codec from
// the parameters codec_params reads back. Each record of 'from' is then copied byte for byte into
// 'to', and the two stores must agree on bytes, decoded values and search results.
TEST(PutVectorRecord, ByteCopyBetweenStoresReadsBackAndSearchesIdentically) {
  for (const bool upq : {false, true}) {
    SCOPED_TRACE(upq ? "UPQ" : "QAM");
    const auto sample = test::spread_length_vectors(3, 512, kDim);
    test::SearchStore from(kDim), to(kDim);
    const uint32_t from_codec = upq ? from.upq_codec(sample, false) : from.qam_codec(sample, false);
    const auto params = codec_params(from.engine(), from_codec);
    ASSERT_TRUE(params.ok()) << params.error().to_string();
    // Registering from 'from's own parameters is what gives the two stores equal codecs, the
    // condition the byte copy depends on; the double dereference unwraps the Result and then the
    // value it holds.
    const uint32_t to_codec = register_codec(to.engine(), **params).value();
    const uint32_t from_space = from.space("s", from_codec, Metric::L2);
    const uint32_t to_space = to.space("s", to_codec, Metric::L2);
    const uint32_t from_collection = from.collection("c");
    const uint32_t to_collection = to.collection("c");
    // 4500 values leave room for the queries below, which take values[q * 200] for q < 20, that is
    // indices 0 through 3800.
    const auto values = test::spread_length_vectors(5, 4500, kDim);
    std::vector<uint64_t> from_ids;
    for (const auto& v : values) from_ids.push_back(from.put(from_space, from_collection, v));
    from.commit();

    // Every copied record goes into the newest frame row in 'to's catalog; no frame is put in this
    // test, so the copies depend on one already being there.
    const uint64_t to_frame = to.engine().catalog.tables.frames.rows().back().frame_id;
    // put_vector_record hands out ids in 'to' that need not match the originals, so this maps each
    // 'from' id to its copy's id for the comparisons below.
    std::map<uint64_t, uint64_t> copy_of;
    for (uint64_t v : from_ids) {
      auto id = put_vector_record(to.engine(), stored_bytes(from.engine(), v), to_frame, to_space);
      ASSERT_TRUE(id.ok()) << id.error().to_string();
      copy_of[v] = *id;
    }
    // Both stores are read only after commit, so every comparison sees committed rows.
    to.commit();
    for (uint64_t v : from_ids) {
      // First the raw records must match byte for byte; then, with the flag true, the decoded
      // vectors must match.
      ASSERT_EQ(stored_bytes(to.engine(), copy_of[v]), stored_bytes(from.engine(), v)) << v;
      ASSERT_EQ(read_vector(to.engine(), copy_of[v], true).value(), read_vector(from.engine(), v, true).value());
    }
    for (size_t q = 0; q < 20; ++q) {
      for (Rerank rerank : {Rerank::Fast, Rerank::Accurate}) {
        auto a = from.search(from_space, values[q * 200], 25, rerank);
        auto b = to.search(to_space, values[q * 200], 25, rerank);
        ASSERT_TRUE(a.ok() && b.ok());
        ASSERT_EQ(a->size(), b->size());
        for (size_t i = 0; i < a->size(); ++i) {
          // Hits must match position by position. The i-th hit of 'from', mapped through copy_of,
          // is the i-th hit of 'to' with a bit-equal distance, under both rerank modes. Every hit
          // in 'to' lies in its one collection.
          EXPECT_EQ(copy_of[(*a)[i].vector_id], (*b)[i].vector_id) << q << " " << i;
          EXPECT_EQ((*a)[i].distance, (*b)[i].distance) << q << " " << i;
          EXPECT_EQ((*b)[i].collection_id, to_collection);
        }
      }
    }
  }
}

// A store over the raw test codec, whose records are the values
// themselves, so every read shows which put a row came from.
class RawStore {
 public:
  // Setup order follows the dependencies: the space names the codec, and the frame names the
  // collection. The single frame, with its one-byte payload, receives every put in these tests.
  RawStore() : store_(options()) {
    FileEngine& e = engine();
    collection_ = create_collection(e, "c").value();
    codec_ = register_codec(e, test::TestCodecParams::raw(4)).value();
    EmbeddingSpaceDesc desc;
    desc.name = "a";
    desc.dim = 4;
    desc.primary_codec_id = codec_;
    space_ = register_embedding_space(e, desc).value();
    const Bytes payload = {1};
    FrameSpec spec;
    spec.collection_id = collection_;
    spec.payload = payload;
    frame_ = put_frame(e, spec).value();
  }
  static CreateOptions options() {
    CreateOptions o;
    o.durability = Durability::Buffered;
    return o;
  }
  FileEngine& engine() { return store_.engine(); }

  // Only the first component varies, so a read identifies its put; integers this small are exact
  // in float, e.g. row(4110) is {4110, -1, 0.5, 2}.
  static std::vector<float> row(uint64_t i) { return {static_cast<float>(i), -1.0f, 0.5f, 2.0f}; }
  // Encodes row(i) with the 4-wide raw codec; the refusal cases show that this codec's records are
  // 16 bytes long.
  static Bytes record(uint64_t i) { return test::TestCodec::raw(4).encode(row(i)).value(); }

  // Declared before store_, so it is built before the store opens and destroyed after it.
  test::TestCodecDecoders decoders_;
  test::ReopenableStore store_;
  uint32_t collection_ = 0, codec_ = 0, space_ = 0;
  uint64_t frame_ = 0;
};

TEST(PutVectorRecord, RecordsAndFloatsKeepPutOrder) {
  RawStore s;
  // Floats past a full chunk (four wait), then records and floats in turn.
  std::vector<uint64_t> ids;
  auto put = [&](uint64_t i, bool as_record) {
    auto id = as_record ? put_vector_record(s.engine(), RawStore::record(i), s.frame_, s.space_)
                        : put_vector(s.engine(), RawStore::row(i), s.frame_, s.space_);
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    ids.push_back(*id);
  };
  for (uint64_t i = 0; i < 4100; ++i) put(i, false);
  // i % 3 != 0 picks records, so from 4100 to 4109 the puts run record, float, record, record,
  // float, record, record, float, record, record; 4110 then ends on a record.
  for (uint64_t i = 4100; i < 4110; ++i) put(i, i % 3 != 0);
  put(4110, true);
  // All 4111 puts target one frame and one space, and the size check below confirms this first
  // batch holds every one of them.
  const PendingVectorBatch& batch = s.engine().staging.pending_vector_batches.begin()->second;
  EXPECT_TRUE(batch.staged.empty());
  ASSERT_EQ(batch.builder.size(), 4111u);
  for (uint64_t i = 0; i < ids.size(); ++i) {
    // Each row's ordinal equals its put index, so switching between floats and records never
    // reorders or skips rows.
    ASSERT_EQ(batch.rows[i].vector_id, ids[i]);
    ASSERT_EQ(batch.rows[i].ordinal, i);
  }
  ASSERT_TRUE(commit_and_refresh(s.engine()).ok());
  for (uint64_t i = 0; i < ids.size(); ++i) {
    // After commit each id decodes to row(i), so rows put as records and rows put as floats both
    // come back in put order.
    ASSERT_EQ(read_vector(s.engine(), ids[i], true).value(), ReadVectorResult::f32_vector(RawStore::row(i))) << i;
  }
}

TEST(PutVectorRecord, RefusalsInCheckOrderStageNothing) {
  RawStore s;
  // A frame with no payload is put and then deleted, giving a frame id that exists but is not
  // active.
  const uint64_t deleted = put_frame(s.engine(),
                                     [&] {
                                       FrameSpec spec;
                                       spec.collection_id = s.collection_;
                                       return spec;
                                     }())
                               .value();
  ASSERT_TRUE(delete_frame(s.engine(), deleted).ok());
  // An F8E4M3 space gives the 8-bit refusal something to hit; no primary codec is set on it.
  EmbeddingSpaceDesc f8;
  f8.name = "f8";
  f8.dim = 4;
  f8.dtype = Dtype::F8E4M3;
  const uint32_t f8_space = register_embedding_space(s.engine(), f8).value();
  const Bytes good = RawStore::record(1);
  const std::string codec = std::to_string(s.codec_);

  struct Case {
    std::string name;
    std::function<void()> spoil;
    uint64_t frame;
    uint32_t space;
    Bytes record;
    ErrorKind kind;
    std::string message;
  };
  // Cases follow the order of the checks. A case named "before" carries a second, later fault as
  // well and must report only the earlier one: the read-only case also has space 77 and an empty
  // record, yet gets the read-only message.
  const std::vector<Case> cases = {
      {"read-only",
       [&] { s.engine().io.writable = false; },
       s.frame_,
       77,
       {},
       ErrorKind::Unsupported,
       "file opened read-only"},
      {"unknown frame before space", [] {}, 999, 77, good, ErrorKind::Format,
       "put_vector_record: unknown frame_id 999"},
      {"inactive frame", [] {}, deleted, s.space_, good, ErrorKind::Format,
       "put_vector_record: frame " + std::to_string(deleted) + " is not active"},
      {"unknown space before length",
       [] {},
       s.frame_,
       77,
       {},
       ErrorKind::Format,
       "put_vector_record: unknown embedding_space_id 77"},
      {"8-bit space", [] {}, s.frame_, f8_space, good, ErrorKind::Unsupported,
       "put_vector_record: f8 ingest deferred to a follow-up phase"},
      {"codec not cached before length",
       [&] { s.engine().caches.codec_cache.erase(s.codec_); },
       s.frame_,
       s.space_,
       {},
       ErrorKind::Integrity,
       "put_vector_record: codec " + codec + " not in cache"},
      {"short", [] {}, s.frame_, s.space_, Bytes(15), ErrorKind::Format,
       "put_vector_record: record has 15 bytes, codec " + codec + " records have 16"},
      {"long", [] {}, s.frame_, s.space_, Bytes(17), ErrorKind::Format,
       "put_vector_record: record has 17 bytes, codec " + codec + " records have 16"},
      {"empty", [] {}, s.frame_, s.space_, Bytes(), ErrorKind::Format,
       "put_vector_record: record has 0 bytes, codec " + codec + " records have 16"},
  };
  // Snapshot of the state a refusal must leave untouched: the codec cache, the next segment id and
  // the vector table size.
  const auto cached_codec = s.engine().caches.codec_cache;
  const uint64_t next_segment = s.engine().catalog.ids.segment;
  const size_t vectors = s.engine().catalog.tables.vectors.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const auto got = put_vector_record(s.engine(), c.record, c.frame, c.space);
    // Restored right after the call and before any assertion can stop the loop, so each case
    // starts from the same engine.
    s.engine().io.writable = true;
    s.engine().caches.codec_cache = cached_codec;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(s.engine().staging.pending_vector_batches.empty());
    EXPECT_EQ(s.engine().catalog.tables.vectors.size(), vectors);
    EXPECT_EQ(s.engine().catalog.ids.segment, next_segment);
  }
  // With floats waiting, a wrong length leaves them waiting.
  ASSERT_TRUE(put_vector(s.engine(), RawStore::row(0), s.frame_, s.space_).ok());
  // The successful record put in the order test left staged empty and all rows in the builder;
  // this refused put must leave the one float staged and the builder empty.
  EXPECT_FALSE(put_vector_record(s.engine(), Bytes(3), s.frame_, s.space_).ok());
  const PendingVectorBatch& batch = s.engine().staging.pending_vector_batches.begin()->second;
  EXPECT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.staged_rows(), 1u);
  EXPECT_EQ(batch.builder.size(), 0u);
}

}  // namespace
}  // namespace zorbet
