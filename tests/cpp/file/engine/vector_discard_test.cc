// Withdrawing a frame's staged vectors: the rows stay where they were staged
// (ordinal, segment id) but are written Deleted, so no read or search ever
// returns them, after a plain commit, after a commit that failed at any
// system call and was retried, and after a drain the codec refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/lifecycle.h"
#include "file/engine/mutator_guard.h"
#include "file/engine/open_registry.h"
#include "file/engine/registration.h"
#include "file/engine/vector_ops.h"
#include "retrieval/vector/vector_search.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"
#include "support/sanitizer.h"
#include "support/store_fixture.h"
#include "support/test_codec.h"
#include "support/vector_search_store.h"

namespace zorbet {
namespace {

using test::Call;
using test::CallSet;
using test::Fault;
using test::FaultLayer;

constexpr uint32_t kDim = 16;

// Where a staged row sits.
struct Place {
  uint64_t segment_id = 0;
  uint32_t ordinal = 0;
  bool operator==(const Place&) const = default;
};

// Two frames with vectors in two spaces over one QAM codec: `kept` and
// `gone`, whose rows in space a run past the first full chunk of 4096 (some
// encoded at put, some waiting for the commit). Codec and spaces are
// committed first; the vectors are staged.
class TwoFrames {
 public:
  TwoFrames() : store_(kDim) {
    store_.engine().io.durability = Durability::SyncAll;
    const auto sample = test::spread_length_vectors(7, 256, kDim);
    const uint32_t codec = store_.qam_codec(sample, false);
    space_a_ = store_.space("a", codec, Metric::L2);
    space_b_ = store_.space("b", codec, Metric::L2);
    kept_collection_ = store_.collection("k");
    gone_collection_ = store_.collection("g");
    store_.commit();
    values_ = test::spread_length_vectors(11, 5200, kDim);
    size_t next = 0;
    auto put = [&](uint32_t space, uint32_t collection, size_t n, std::vector<uint64_t>& into) {
      for (size_t i = 0; i < n; ++i) {
        const uint64_t id = store_.put(space, collection, values_[next]);
        value_of_[id] = next++;
        into.push_back(id);
      }
    };
    put(space_a_, kept_collection_, 3000, kept_);
    put(space_a_, gone_collection_, 2000, gone_);
    put(space_a_, kept_collection_, 100, kept_);
    put(space_b_, gone_collection_, 50, gone_);
    put(space_b_, kept_collection_, 50, kept_);
    gone_frame_ = engine().catalog.tables.vectors.find(gone_.front())->frame_id;
    for (uint64_t v : gone_) {
      const VectorCatalogEntry* row = engine().catalog.tables.vectors.find(v);
      places_[v] = {row->segment_id, row->ordinal};
    }
  }

  FileEngine& engine() { return store_.engine(); }
  test::SearchStore& store() { return store_; }

  // Stages one more vector of the gone frame in `space`.
  void put_gone(uint32_t space) {
    const uint64_t id = store_.put(space, gone_collection_, values_[5199]);
    value_of_[id] = 5199;
    gone_.push_back(id);
    const VectorCatalogEntry* row = engine().catalog.tables.vectors.find(id);
    places_[id] = {row->segment_id, row->ordinal};
  }

  // Every check of the file as a fresh open shows it. With `vectors`, the
  // staged generation is in it; without, none of its vectors is.
  void check_reopened(bool vectors) {
    OpenRegistry registry;
    auto opened = open_store_file(store_.path(), registry);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    FileEngine& e = (*opened)->engine();
    const CatalogTables& tables = e.catalog.tables;
    if (!vectors) {
      EXPECT_EQ(tables.vectors.size(), 0u);
      EXPECT_TRUE(e.caches.vector_by_id.empty());
      return;
    }
    for (uint64_t v : gone_) {
      const VectorCatalogEntry* row = tables.vectors.find(v);
      ASSERT_NE(row, nullptr) << v;
      EXPECT_EQ(row->status, VectorStatus::Deleted) << v;
      EXPECT_EQ((Place{row->segment_id, row->ordinal}), places_.at(v)) << v;
      EXPECT_EQ(e.caches.vector_by_id.count(v), 0u) << v;
      const auto read = read_vector(e, v, false);
      ASSERT_FALSE(read.ok()) << v;
      EXPECT_EQ(read.error().message(), "read_vector: vector " + std::to_string(v) + " is tombstoned");
    }
    EXPECT_EQ(e.caches.vector_by_id.size(), kept_.size());
    for (uint64_t v : kept_) ASSERT_TRUE(read_vector(e, v, true).ok()) << v;
    // A query equal to a withdrawn vector finds only kept ones, the kept
    // ones near it included.
    const std::set<uint64_t> gone(gone_.begin(), gone_.end());
    for (uint32_t space : {space_a_, space_b_}) {
      for (uint64_t probe : {gone_.front(), gone_[1999], gone_.back(), kept_.front(), kept_.back()}) {
        VectorQuery query;
        query.embedding_space_id = space;
        query.query = values_[value_of_.at(probe)];
        query.k = 40;
        query.rerank = Rerank::Accurate;
        auto hits = vector_search(e, query, {});
        ASSERT_TRUE(hits.ok()) << hits.error().to_string();
        EXPECT_EQ(hits->size(), 40u);
        for (const VectorHit& h : *hits) {
          EXPECT_EQ(gone.count(h.vector_id), 0u) << h.vector_id;
          EXPECT_EQ(h.collection_id, kept_collection_);
        }
      }
    }
  }

  uint32_t space_a_ = 0, space_b_ = 0, kept_collection_ = 0, gone_collection_ = 0;
  uint64_t gone_frame_ = 0;
  std::vector<uint64_t> kept_, gone_;

 private:
  test::SearchStore store_;
  std::vector<std::vector<float>> values_;
  std::map<uint64_t, size_t> value_of_;
  std::map<uint64_t, Place> places_;
};

TEST(DiscardStagedVectors, MarksRowsInPlaceAndTheCommitWritesThemDeleted) {
  TwoFrames s;
  // Some of the frame's rows are already encoded, some still wait.
  const auto& batches = s.engine().staging.pending_vector_batches;
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches.begin()->second.builder.size(), 4096u);
  ASSERT_TRUE(discard_staged_vectors(s.engine(), s.gone_frame_).ok());
  for (const auto& [key, batch] : batches) {
    for (const VectorCatalogEntry& row : batch.rows) {
      const bool gone = row.frame_id == s.gone_frame_;
      EXPECT_EQ(row.status, gone ? VectorStatus::Deleted : VectorStatus::Active) << row.vector_id;
      EXPECT_EQ(s.engine().catalog.tables.vectors.find(row.vector_id)->status, row.status) << row.vector_id;
    }
  }
  // Still staged: refused as uncommitted, like any staged vector.
  EXPECT_EQ(read_vector(s.engine(), s.gone_.front(), false).error().message(),
            "read_vector: vector " + std::to_string(s.gone_.front()) + " not yet committed");
  // Twice, or for a frame without staged vectors, changes nothing.
  ASSERT_TRUE(discard_staged_vectors(s.engine(), s.gone_frame_).ok());
  ASSERT_TRUE(discard_staged_vectors(s.engine(), 999999).ok());
  s.store().commit();
  EXPECT_EQ(s.engine().caches.vector_by_id.size(), s.kept_.size());
  s.store().close();
  s.check_reopened(true);
}

// Deleting the frame takes its vectors with it, whoever staged them and
// whether they are committed yet or not.
TEST(DeleteFrame, TombstonesEveryVectorOfTheFrameStagedOrCommitted) {
  for (const bool committed_first : {false, true}) {
    SCOPED_TRACE(committed_first ? "committed, then one more staged" : "staged");
    TwoFrames s;
    if (committed_first) {
      s.store().commit();
      s.put_gone(s.space_b_);
    }
    ASSERT_TRUE(delete_frame(s.engine(), s.gone_frame_).ok());
    for (uint64_t v : s.gone_) {
      EXPECT_EQ(s.engine().catalog.tables.vectors.find(v)->status, VectorStatus::Deleted) << v;
    }
    for (uint64_t v : s.kept_) {
      EXPECT_EQ(s.engine().catalog.tables.vectors.find(v)->status, VectorStatus::Active) << v;
    }
    for (const auto& [key, batch] : s.engine().staging.pending_vector_batches) {
      for (const VectorCatalogEntry& row : batch.rows) {
        EXPECT_EQ(row.status, row.frame_id == s.gone_frame_ ? VectorStatus::Deleted : VectorStatus::Active);
      }
    }
    s.store().commit();
    EXPECT_EQ(s.engine().caches.vector_by_id.size(), s.kept_.size());
    s.store().close();
    s.check_reopened(true);
  }
}

TEST(DiscardStagedVectors, RefusalsInCheckOrderStageNothing) {
  struct Case {
    const char* name;
    std::function<void(FileEngine&)> spoil;
    ErrorKind kind;
    std::string message;
  };
  const std::string legacy =
      "frame catalog is in the legacy record form; compact the store before changing frames or vectors";
  const std::vector<Case> cases = {
      {"read-only before legacy",
       [](FileEngine& e) {
         e.io.writable = false;
         e.catalog.frame_form = FrameCatalogForm::Legacy;
       },
       ErrorKind::Unsupported, "file opened read-only"},
      {"poisoned before legacy",
       [](FileEngine& e) {
         e.commit_poison.set(Error::busy("x"));
         e.catalog.frame_form = FrameCatalogForm::Legacy;
       },
       ErrorKind::Busy, "an earlier commit of this file failed part-way (x); reopen the store before writing again"},
      {"legacy frames", [](FileEngine& e) { e.catalog.frame_form = FrameCatalogForm::Legacy; }, ErrorKind::Unsupported,
       legacy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoFrames s;
    c.spoil(s.engine());
    const Status got = discard_staged_vectors(s.engine(), s.gone_frame_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
    for (uint64_t v : s.gone_) EXPECT_EQ(s.engine().catalog.tables.vectors.find(v)->status, VectorStatus::Active);
  }
}

// The commit after the discard fails at its k-th system call; an engine
// that may still write commits again, one that may not leaves a file that
// reopens to the generation before or to the whole new one.
TEST(DiscardStagedVectors, CommitFailureAtEveryCallThenRetry) {
  const CallSet every{
      Call::Open,       Call::Close,  Call::Read,   Call::Write,           Call::Pread,     Call::Pwrite,
      Call::Lseek,      Call::Fstat,  Call::Fsync,  Call::FsyncDir,        Call::Ftruncate, Call::FcntlLock,
      Call::DupCloexec, Call::Unlink, Call::Rename, Call::RenameNoReplace, Call::Link};
  uint64_t calls = 0;
  {
    TwoFrames s;
    ASSERT_TRUE(discard_staged_vectors(s.engine(), s.gone_frame_).ok());
    FaultLayer layer;
    s.store().commit();
    calls = layer.count(every);
  }
  ASSERT_GT(calls, 10u);
  int retried = 0, poisoned = 0;
  for (uint64_t k = 0; k < calls; ++k) {
    // Under AddressSanitizer, where each case costs ten times as much, every
    // third call and the last ten (the commit's syncs among them); the build
    // without it fails every call.
    if (ZORBET_ADDRESS_SANITIZER && k % 3 != 0 && k + 10 < calls) continue;
    for (const Fault& fault : {Fault::fail(EIO), Fault::interrupt()}) {
      SCOPED_TRACE("call " + std::to_string(k) + (fault.value() == EINTR ? " EINTR" : " EIO"));
      TwoFrames s;
      ASSERT_TRUE(discard_staged_vectors(s.engine(), s.gone_frame_).ok());
      Result<CommitResult> first = Error::other("not run");
      {
        FaultLayer layer;
        layer.at(every, k, fault);
        first = commit_and_refresh(s.engine());
      }
      ASSERT_TRUE(test::writer_byte_free(s.store().path()));
      if (fault.value() == EINTR) {
        ASSERT_TRUE(first.ok()) << first.error().to_string();
      }
      bool whole = first.ok();
      if (!first.ok()) {
        if (check_mutable(s.engine()).ok()) {
          ++retried;
          auto again = commit_and_refresh(s.engine());
          ASSERT_TRUE(again.ok()) << again.error().to_string() << " (first: " << first.error().to_string() << ")";
          whole = true;
        } else {
          ++poisoned;
          OpenRegistry registry;
          auto opened = open_store_file(s.store().path(), registry);
          ASSERT_TRUE(opened.ok()) << opened.error().to_string();
          whole = (*opened)->engine().catalog.tables.vectors.size() != 0;
        }
      }
      s.store().close();
      s.check_reopened(whole);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(retried, 0);
  EXPECT_GT(poisoned, 0);
}

// A drain refused by the codec leaves its rows staged; withdrawing the
// frame they belong to lets the next drain and the commit go through, and
// every other row keeps its values and its place.
TEST(DiscardStagedVectors, CoversRowsAFailedDrainLeftStaged) {
  test::TestCodecDecoders decoders;
  CreateOptions options;
  options.durability = Durability::Buffered;
  test::ReopenableStore store(options);
  FileEngine& e = store.engine();
  const uint32_t collection = create_collection(e, "c").value();
  const uint32_t codec = register_codec(e, test::TestCodecParams::raw(4)).value();
  EmbeddingSpaceDesc desc;
  desc.name = "a";
  desc.dim = 4;
  desc.primary_codec_id = codec;
  const uint32_t space = register_embedding_space(e, desc).value();
  const Bytes payload = {1};
  FrameSpec spec;
  spec.collection_id = collection;
  spec.payload = payload;
  const uint64_t kept = put_frame(e, spec).value();
  const uint64_t gone = put_frame(e, spec).value();
  auto row = [](uint64_t i) { return std::vector<float>{static_cast<float>(i), 1.0f, 2.0f, 3.0f}; };
  std::map<uint64_t, uint64_t> kept_rows;  // vector id -> value index
  std::vector<uint64_t> gone_rows;
  for (uint64_t i = 0; i < 4095; ++i) {
    const uint64_t v = put_vector(e, row(i), i % 3 == 0 ? gone : kept, space).value();
    if (i % 3 == 0) {
      gone_rows.push_back(v);
    } else {
      kept_rows[v] = i;
    }
  }
  std::vector<float> refused = row(0);
  refused[0] = test::TestCodec::kRefusedValue;
  const auto failed = put_vector(e, refused, gone, space);
  ASSERT_FALSE(failed.ok());
  const uint64_t refused_id = e.catalog.tables.vectors.rows().back().vector_id;
  gone_rows.push_back(refused_id);
  ASSERT_TRUE(discard_staged_vectors(e, gone).ok());
  // The next put drains the chunk, the refused row as zero bytes.
  const uint64_t last = put_vector(e, row(5000), kept, space).value();
  kept_rows[last] = 5000;
  ASSERT_EQ(e.staging.pending_vector_batches.begin()->second.builder.size(), 4096u);
  ASSERT_TRUE(commit_and_refresh(e).ok());
  store.close();

  OpenRegistry registry;
  auto opened = open_store_file(store.path(), registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  FileEngine& r = (*opened)->engine();
  EXPECT_EQ(r.caches.vector_by_id.size(), kept_rows.size());
  for (const auto& [v, i] : kept_rows) {
    ASSERT_EQ(read_vector(r, v, true).value(), ReadVectorResult::f32_vector(row(i))) << v;
  }
  for (uint64_t v : gone_rows) {
    EXPECT_EQ(r.catalog.tables.vectors.find(v)->status, VectorStatus::Deleted) << v;
    EXPECT_FALSE(read_vector(r, v, false).ok()) << v;
  }
  EXPECT_EQ(r.catalog.tables.vectors.find(refused_id)->ordinal, 4095u);
}

}  // namespace
}  // namespace zorbet
