// Vector staging, reads and deletes, and the commit's batch writer: chunked
// encoding at put, reads before and after a commit and a reopen, refusals,
// and a failed batch write followed by a good commit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "file/engine/vector_ops.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"

namespace zorbet {
namespace {

using test::Call;
using test::FaultLayer;
using test::TestCodec;
using test::TestCodecParams;

constexpr uint32_t kDim = 4;

template <class T>
Status status_of(Result<T> r) {
  if (r.ok()) return ok_status();
  return std::move(r).error();
}

// Row i of a test: distinct values per vector id.
std::vector<float> row_of(uint64_t i) { return {static_cast<float>(i), 0.5f, -static_cast<float>(i) / 4, 2.0f}; }

Bytes record_of(const std::vector<float>& v) { return TestCodec::raw(kDim).encode(v).value(); }

// A new store with one collection, a raw test codec and two spaces on it, and
// one frame.
class VectorStore {
 public:
  VectorStore() : store_(options()) {
    FileEngine& e = store_.engine();
    collection_ = create_collection(e, "c").value();
    codec_ = register_codec(e, TestCodecParams::raw(kDim)).value();
    space_a_ = add_space("a");
    space_b_ = add_space("b");
    frame_ = new_frame();
  }

  static CreateOptions options() {
    CreateOptions o;
    o.durability = Durability::Buffered;
    return o;
  }

  uint32_t add_space(const char* name) {
    EmbeddingSpaceDesc desc;
    desc.name = name;
    desc.dim = kDim;
    desc.primary_codec_id = codec_;
    return register_embedding_space(engine(), desc).value();
  }
  uint64_t new_frame() {
    const Bytes payload = {1, 2, 3};
    FrameSpec spec;
    spec.collection_id = collection_;
    spec.payload = payload;
    return put_frame(engine(), spec).value();
  }
  Result<uint64_t> put(uint64_t i, uint32_t space = 0) {
    return put_vector(engine(), row_of(i), frame_, space == 0 ? space_a_ : space);
  }
  Status commit() { return status_of(store_.commit()); }

  // Reopens the file through a private registry; engine() is then the new one.
  void reopen() { store_.reopen(); }

  FileEngine& engine() { return store_.engine(); }
  const PendingVectorBatch* batch(uint32_t space = 0) {
    const auto& m = engine().staging.pending_vector_batches;
    auto it = m.find({space == 0 ? space_a_ : space, codec_});
    return it == m.end() ? nullptr : &it->second;
  }

  uint32_t space_a_ = 0, space_b_ = 0, codec_ = 0, collection_ = 0;
  uint64_t frame_ = 0;

 private:
  test::TestCodecDecoders decoders_;
  test::ReopenableStore store_;
};

TEST(VectorOps, FullChunkIsEncodedAtThe4096thPutNotBefore) {
  VectorStore s;
  const uint64_t first = s.put(0).value();
  for (uint64_t i = 1; i < 4095; ++i) ASSERT_TRUE(s.put(i).ok());
  ASSERT_NE(s.batch(), nullptr);
  EXPECT_EQ(s.batch()->staged_rows(), 4095u);
  EXPECT_EQ(s.batch()->builder.size(), 0u);
  const uint64_t last = s.put(4095).value();
  EXPECT_EQ(s.batch()->staged_rows(), 0u);
  EXPECT_TRUE(s.batch()->staged.empty());
  ASSERT_EQ(s.batch()->builder.size(), 4096u);
  // Records in row order, each under its own id.
  EXPECT_EQ(s.batch()->builder.ids().back(), last);
  const Bytes& recs = s.batch()->builder.records();
  const Bytes want = record_of(row_of(4095));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), recs.end() - static_cast<std::ptrdiff_t>(want.size())));
  // The commit encodes the remainder only, and every vector reads back.
  ASSERT_TRUE(s.put(4096).ok());
  ASSERT_TRUE(s.commit().ok());
  EXPECT_EQ(s.engine().staging.pending_vector_batches.size(), 0u);
  for (uint64_t v : {first, last, last + 1}) {
    const VectorCatalogEntry* row = s.engine().catalog.tables.vectors.find(v);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(read_vector(s.engine(), v, true).value(), ReadVectorResult::f32_vector(row_of(row->ordinal))) << v;
  }
}

TEST(VectorOps, RefusalsAndReadsAroundACommit) {
  VectorStore s;
  const uint64_t staged = s.put(1).value();
  const uint64_t deleted_frame = s.new_frame();
  ASSERT_TRUE(delete_frame(s.engine(), deleted_frame).ok());
  // A space whose codec is registered but not in the cache.
  const uint32_t uncached = s.add_space("u");
  s.engine().caches.codec_cache.erase(s.codec_);
  auto restore_codec = [&s] { s.engine().caches.codec_cache[s.codec_] = TestCodecParams::raw(kDim).build().value(); };

  struct Case {
    std::string name;
    std::function<Status()> run;
    ErrorKind kind;
    std::string message;
  };
  const std::string sid = std::to_string(staged);
  const std::vector<Case> refusals = {
      {"codec missing", [&] { return status_of(put_vector(s.engine(), row_of(2), s.frame_, uncached)); },
       ErrorKind::Integrity, "put_vector: codec " + std::to_string(s.codec_) + " not in cache"},
      {"unknown frame", [&] { return status_of(put_vector(s.engine(), row_of(2), 999, s.space_a_)); },
       ErrorKind::Format, "put_vector: unknown frame_id 999"},
      {"deleted frame", [&] { return status_of(put_vector(s.engine(), row_of(2), deleted_frame, s.space_a_)); },
       ErrorKind::Format, "put_vector: frame " + std::to_string(deleted_frame) + " is not active"},
      {"unknown space", [&] { return status_of(put_vector(s.engine(), row_of(2), s.frame_, 77)); }, ErrorKind::Format,
       "put_vector: unknown embedding_space_id 77"},
      {"dimension", [&] { return status_of(put_vector(s.engine(), std::vector<float>(3), s.frame_, s.space_a_)); },
       ErrorKind::Format, "put_vector: dimension mismatch (space dim = 4, input len = 3)"},
      {"NaN",
       [&] {
         return status_of(put_vector(s.engine(), std::vector<float>{0.0f, NAN, 0.0f, 0.0f}, s.frame_, s.space_a_));
       },
       ErrorKind::Format, "put_vector: non-finite input"},
      {"infinity",
       [&] {
         return status_of(
             put_vector(s.engine(), std::vector<float>{0.0f, 0.0f, -INFINITY, 0.0f}, s.frame_, s.space_a_));
       },
       ErrorKind::Format, "put_vector: non-finite input"},
      {"read staged", [&] { return status_of(read_vector(s.engine(), staged, false)); }, ErrorKind::Format,
       "read_vector: vector " + sid + " not yet committed"},
      {"delete staged", [&] { return delete_vector(s.engine(), staged); }, ErrorKind::Format,
       "delete_vector: vector " + sid + " is uncommitted; call commit() first"},
      {"read unknown", [&] { return status_of(read_vector(s.engine(), 5000, false)); }, ErrorKind::Format,
       "read_vector: unknown vector_id 5000"},
  };
  for (const Case& c : refusals) {
    const Status got = c.run();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  restore_codec();
  // Nothing refused was staged.
  EXPECT_EQ(s.batch()->rows.size(), 1u);
  EXPECT_EQ(s.engine().catalog.tables.vectors.size(), 1u);

  ASSERT_TRUE(s.commit().ok());
  const ReadVectorResult raw = read_vector(s.engine(), staged, false).value();
  ASSERT_NE(raw.bytes(), nullptr);
  EXPECT_EQ(raw.bytes()->size(), 4u * kDim);
  EXPECT_EQ(*raw.bytes(), record_of(row_of(1)));
  EXPECT_EQ(read_vector(s.engine(), staged, true).value(), ReadVectorResult::f32_vector(row_of(1)));

  ASSERT_TRUE(delete_vector(s.engine(), staged).ok());
  const Status twice = delete_vector(s.engine(), staged);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "delete_vector: unknown active vector_id " + sid);
  EXPECT_EQ(read_vector(s.engine(), staged, false).error().message(), "read_vector: vector " + sid + " is tombstoned");
  ASSERT_TRUE(s.commit().ok());
  s.reopen();
  EXPECT_EQ(read_vector(s.engine(), staged, false).error().message(), "read_vector: vector " + sid + " is tombstoned");
  EXPECT_EQ(s.engine().caches.vector_by_id.count(staged), 0u);
}

TEST(VectorOps, RefusedOnAReadOnlyOrSyncFailedEngine) {
  VectorStore s;
  const uint64_t v = s.put(1).value();
  ASSERT_TRUE(s.commit().ok());
  s.engine().io.writable = false;
  EXPECT_EQ(s.put(2).error().message(), "file opened read-only");
  EXPECT_EQ(delete_vector(s.engine(), v).error().message(), "file opened read-only");
  s.engine().io.writable = true;
  s.engine().catalog.frame_form = FrameCatalogForm::Legacy;
  EXPECT_EQ(s.put(2).error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(delete_vector(s.engine(), v).error().kind(), ErrorKind::Unsupported);
}

TEST(VectorOps, TwoSpacesSharingACodecGiveTwoSegmentsAndReadBackAfterReopen) {
  VectorStore s;
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 5; ++i) ids.push_back(s.put(i, i % 2 == 0 ? s.space_a_ : s.space_b_).value());
  ASSERT_NE(s.batch(s.space_a_), nullptr);
  ASSERT_NE(s.batch(s.space_b_), nullptr);
  const uint64_t seg_a = s.batch(s.space_a_)->segment_id;
  const uint64_t seg_b = s.batch(s.space_b_)->segment_id;
  EXPECT_NE(seg_a, seg_b);
  ASSERT_TRUE(s.commit().ok());
  std::vector<Bytes> before;
  for (uint64_t v : ids) before.push_back(*read_vector(s.engine(), v, false).value().bytes());
  s.reopen();
  for (uint64_t seg : {seg_a, seg_b}) {
    const auto entry = s.engine().segment_registry.find_entry(seg);
    ASSERT_TRUE(entry.has_value()) << seg;
    EXPECT_EQ(entry->segment_type, SegmentType::VectorData);
  }
  EXPECT_EQ(s.engine().caches.vector_by_id.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(*read_vector(s.engine(), ids[i], false).value().bytes(), before[i]) << ids[i];
    EXPECT_EQ(s.engine().catalog.tables.vectors.find(ids[i])->segment_id, i % 2 == 0 ? seg_a : seg_b);
  }
}

// The segments a commit writes count as verified from then on: their
// checksums were made from the bytes written, so neither the rebuild of the
// search state nor a read hashes them again. Another engine of the file
// hashes them at its first use (or its open, for the newest commit's).
TEST(VectorOps, ACommitsOwnSegmentsAreNotHashedAgain) {
  VectorStore s;
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 3; ++i) ids.push_back(s.put(i).value());
  const uint64_t seg = s.batch()->segment_id;
  EXPECT_FALSE(s.engine().verified_segments->contains(seg));
  auto committed = commit_and_refresh(s.engine(), VectorStateAfterCommit::Deferred);
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
  EXPECT_TRUE(s.engine().verified_segments->contains(seg));
  for (uint64_t v : ids) EXPECT_TRUE(read_vector(s.engine(), v, true).ok()) << v;
}

TEST(VectorOps, FailedChunkEncodeLeavesTheBatchAsItWas) {
  VectorStore s;
  for (uint64_t i = 0; i < 4095; ++i) ASSERT_TRUE(s.put(i).ok());
  std::vector<float> refused = row_of(0);
  refused[0] = TestCodec::kRefusedValue;
  const auto got = put_vector(s.engine(), refused, s.frame_, s.space_a_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "TestCodec: refused row");
  // Nothing reached the builder, and the vector is withdrawn: its row stays
  // in the batch for its ordinal, Deleted there and in the table, so a
  // caller that puts it again stages it once.
  EXPECT_EQ(s.batch()->rows.size(), 4096u);
  EXPECT_EQ(s.batch()->staged_rows(), 4096u);
  EXPECT_EQ(s.batch()->builder.size(), 0u);
  const VectorCatalogEntry& last = s.batch()->rows.back();
  EXPECT_EQ(last.status, VectorStatus::Deleted);
  EXPECT_EQ(s.engine().catalog.tables.vectors.find(last.vector_id)->status, VectorStatus::Deleted);
  EXPECT_EQ(s.batch()->rows[4094].status, VectorStatus::Active);
}

TEST(VectorOps, ParallelEncodeKeepsRowOrderAndReturnsTheFailure) {
  const TestCodec codec = TestCodec::raw(kDim);
  std::vector<float> values;
  for (uint64_t i = 0; i < 1000; ++i) {
    const auto r = row_of(i);
    values.insert(values.end(), r.begin(), r.end());
  }
  const auto records = encode_rows_parallel(codec, values, kDim, 1000).value();
  ASSERT_EQ(records.size(), 1000u);
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(records[i], record_of(row_of(i))) << i;
  EXPECT_EQ(encode_rows_parallel_at_commit(codec, values, kDim).value(), records);
  values[700 * kDim] = TestCodec::kRefusedValue;
  const auto failed = encode_rows_parallel(codec, values, kDim, 1000);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "TestCodec: refused row");
}

// A VectorData write or sync fails inside the commit; the batch goes back
// whole. A good commit then writes every vector once under its own id, as
// a reopen shows.
TEST(VectorOps, FailedBatchWriteThenGoodCommit) {
  struct Case {
    const char* name;
    Call call;
    int err;
    Durability mode;
  };
  for (const Case& c : {Case{"write", Call::Write, ENOSPC, Durability::Buffered},
                        Case{"sync", Call::Fsync, EIO, Durability::SyncAll}}) {
    SCOPED_TRACE(c.name);
    VectorStore s;
    ASSERT_TRUE(s.commit().ok());
    s.engine().io.durability = c.mode;
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 4100; ++i) ids.push_back(s.put(i, i < 4098 ? s.space_a_ : s.space_b_).value());
    const uint64_t seg_a = s.batch(s.space_a_)->segment_id;
    Status failed;
    {
      FaultLayer layer;
      // The commit with nothing but vectors staged: its first write or sync
      // is the first batch's.
      layer.fail(c.call, 0, c.err);
      failed = s.commit();
    }
    ASSERT_FALSE(failed.ok());
    ASSERT_NE(s.batch(s.space_a_), nullptr);
    EXPECT_EQ(s.batch(s.space_a_)->segment_id, seg_a);
    EXPECT_EQ(s.batch(s.space_a_)->rows.size(), 4098u);
    if (c.call == Call::Fsync) {
      // A failed sync latches: the store must be reopened and the staged
      // vectors are gone; what was committed before stays readable.
      EXPECT_FALSE(s.commit().ok());
      s.reopen();
      EXPECT_TRUE(s.engine().caches.vector_by_id.empty());
      continue;
    }
    ASSERT_TRUE(s.commit().ok());
    s.reopen();
    const auto& vectors = s.engine().catalog.tables.vectors.rows();
    ASSERT_EQ(vectors.size(), ids.size());
    std::set<std::vector<float>> seen;
    for (uint64_t v : ids) {
      const VectorCatalogEntry* row = s.engine().catalog.tables.vectors.find(v);
      ASSERT_NE(row, nullptr);
      const auto got = read_vector(s.engine(), v, true).value();
      const uint64_t i = static_cast<uint64_t>((*got.floats())[0]);
      EXPECT_EQ(*got.floats(), row_of(i)) << v;
      EXPECT_TRUE(seen.insert(*got.floats()).second) << v;
    }
    EXPECT_EQ(seen.size(), ids.size());
    EXPECT_EQ(s.engine().caches.vector_by_id.size(), ids.size());
  }
}

}  // namespace
}  // namespace zorbet
