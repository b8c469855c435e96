// The commit's hooks for the text indexer and the vector batch writer, with
// stand-ins: where their segments go, what the text step hands the indexer
// and moves in the footer, and what a failure of each leaves behind.
#include "file/commit/commit_hooks.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/commit.h"
#include "file/engine/mutator_guard.h"
#include "file/store/segment_header.h"
#include "file/store/segment_io.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"

namespace zorbet {
namespace {

using test::CommitStore;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

constexpr uint32_t kSpace = 7;

// Stages `frames` documents for text space kSpace.
void stage_texts(CommitStore& store, uint64_t first_frame, int frames) {
  std::unique_lock<std::shared_mutex> lock(store.shared().engine_lock());
  for (int i = 0; i < frames; ++i) store.e().staging.pending_text_docs[kSpace][first_frame + i] = PendingDoc{};
  store.e().staging.dirty = true;
}

std::vector<SegmentType> types_between(const std::string& path, uint64_t from, uint64_t to) {
  const Bytes file = test::read_file(path);
  std::vector<SegmentType> out;
  for (uint64_t at = from; at < to;) {
    auto header =
        SegmentHeader::decode(std::span<const uint8_t, kSegmentHeaderLen>(file.data() + at, kSegmentHeaderLen));
    if (!header.ok()) break;
    out.push_back(header->segment_type);
    at += kSegmentHeaderLen + header->payload_length;
  }
  return out;
}

struct IndexerCall {
  uint32_t space;
  size_t docs;
  TextIndexHeads previous;
};

TEST(CommitHooks, TextSegmentsFollowThePayloadsAndMoveTheSpaceRoot) {
  CommitStore store;
  std::vector<IndexerCall> calls;
  CommitHooks hooks;
  hooks.index_commit_texts = [&](uint32_t space, PendingTextIndex& docs, TextSpaceState&,
                                 const TextIndexHeads& previous, CommitReport&) -> Result<TextIndexPayloads> {
    calls.push_back(IndexerCall{space, docs.size(), previous});
    return TextIndexPayloads{{bytes_of("dict"), 3}, {bytes_of("postings"), 4}, {bytes_of("stats"), 5}};
  };
  ScopedCommitHooks scoped(hooks);
  const uint32_t a = store.collection("a");
  const uint64_t frame = store.put(a, bytes_of("text"));
  stage_texts(store, frame, 2);
  // An empty pending index of another space is dropped without a call.
  store.e().staging.pending_text_docs[kSpace + 1];
  const uint64_t start = test::read_file(store.path()).size();
  ASSERT_TRUE(store.commit().ok());
  EXPECT_TRUE(store.e().staging.pending_text_docs.empty());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].space, kSpace);
  EXPECT_EQ(calls[0].docs, 2u);
  EXPECT_FALSE(calls[0].previous.term_dictionary.has_value());
  const std::vector<SegmentType> types = types_between(store.path(), start, store.e().io.header.footer_offset);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[0], SegmentType::Payload);
  EXPECT_EQ(types[1], SegmentType::TermDictionary);
  EXPECT_EQ(types[2], SegmentType::Postings);
  EXPECT_EQ(types[3], SegmentType::DocStats);

  const auto& roots = store.e().io.footer.body.text_index_roots;
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].text_space_id, kSpace);
  ASSERT_TRUE(roots[0].term_dictionary_root && roots[0].postings_root && roots[0].doc_stats_root);
  EXPECT_FALSE(roots[0].reserved_root.has_value());
  EXPECT_TRUE(roots[0].reserved_refs_a.empty() && roots[0].reserved_refs_b.empty());
  const TextIndexRoot first = roots[0];

  // The next commit hands the indexer the heads the first one wrote.
  stage_texts(store, frame, 1);
  ASSERT_TRUE(store.commit().ok());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].previous.term_dictionary, first.term_dictionary_root);
  EXPECT_EQ(calls[1].previous.postings, first.postings_root);
  EXPECT_EQ(calls[1].previous.doc_stats, first.doc_stats_root);
  EXPECT_NE(store.e().io.footer.body.text_index_roots[0].postings_root, first.postings_root);
}

TEST(CommitHooks, StagedTextsWithoutAnIndexerAreRefusedAndStayStaged) {
  CommitStore store;
  stage_texts(store, 1, 2);
  const Digest32 before = test::file_digest(store.path());
  auto refused = store.commit();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(store.e().staging.pending_text_docs.at(kSpace).size(), 2u);
  EXPECT_TRUE(check_mutable(store.e()).ok());
  EXPECT_EQ(test::file_digest(store.path()), before);
  EXPECT_TRUE(test::writer_byte_free(store.path()));
}

// Once the indexer ran, its state may describe segments no footer names: a
// later failure of the commit poisons the engine; reads go on and a reopen
// shows the previous generation.
TEST(CommitHooks, AFailureAfterTheIndexerRanPoisonsTheEngine) {
  struct Case {
    const char* name;
    bool indexer_fails;
  };
  for (const Case c : {Case{"the indexer fails", true}, Case{"a later write fails", false}}) {
    SCOPED_TRACE(c.name);
    CommitStore store;
    test::FaultLayer* faults = nullptr;
    CommitHooks hooks;
    hooks.index_commit_texts = [&](uint32_t, PendingTextIndex&, TextSpaceState&, const TextIndexHeads&,
                                   CommitReport&) -> Result<TextIndexPayloads> {
      if (c.indexer_fails) return Error::format("indexer: refused");
      // Every write from here on: the text segments' first.
      if (faults != nullptr) faults->always(test::kWriteCalls, test::Fault::fail(ENOSPC));
      return TextIndexPayloads{{bytes_of("d"), 1}, {bytes_of("p"), 1}, {bytes_of("s"), 1}};
    };
    ScopedCommitHooks scoped(hooks);
    const uint32_t a = store.collection("a");
    const uint64_t kept = store.put(a, bytes_of("kept"));
    ASSERT_TRUE(store.commit().ok());
    const uint64_t generation = store.e().generation();
    stage_texts(store, kept, 1);
    store.put(a, bytes_of("lost"));
    Result<CommitResult> failed = Error::other("not run");
    {
      test::FaultLayer layer;
      faults = &layer;
      failed = store.commit();
      faults = nullptr;
    }
    ASSERT_FALSE(failed.ok());
    const Status refusal = check_mutable(store.e());
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.error().kind(), failed.error().kind());
    EXPECT_EQ(refusal.error().message(), "an earlier commit of this file failed part-way (" + failed.error().message() +
                                             "); reopen the store before writing again");
    EXPECT_FALSE(store.commit().ok());
    EXPECT_TRUE(frame_payload(store.e(), kept).ok());
    EXPECT_TRUE(test::writer_byte_free(store.path()));
    uint64_t reopened = 0;
    auto seen = store.reopened_frames(&reopened);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(reopened, generation);
    EXPECT_EQ(seen->size(), 1u);
  }
}

// The batch writer runs after the payloads and before the catalog; a failed
// batch write fails the commit without poisoning it, and the next commit
// writes everything.
TEST(CommitHooks, VectorBatchesGoAfterThePayloadsAndAFailureIsRetried) {
  CommitStore store;
  int calls = 0;
  CommitHooks hooks;
  hooks.flush_pending_batches = [&](FileEngine& engine, CommitReport&) -> Status {
    if (++calls == 1) return Error::io(ENOSPC);
    std::lock_guard<std::mutex> fd_lock(engine.fd_mutex);
    SegmentAppendContext ctx{engine.fd, engine.owner, engine.catalog.ids, engine.segment_registry.registry(),
                             engine.staging.dirty_segment_ids};
    Result<SegmentRef> written = append_segment(ctx, SegmentType::VectorData, 0, bytes_of("vectors"));
    if (!written.ok()) return std::move(written).error();
    return ok_status();
  };
  ScopedCommitHooks scoped(hooks);
  const uint32_t a = store.collection("a");
  const uint64_t frame = store.put(a, bytes_of("p"), bytes_of("m"));
  auto failed = store.commit();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(check_mutable(store.e()).ok());
  EXPECT_TRUE(test::writer_byte_free(store.path()));
  const uint64_t start = test::read_file(store.path()).size();
  ASSERT_TRUE(store.commit().ok());
  const std::vector<SegmentType> types = types_between(store.path(), start, store.e().io.header.footer_offset);
  ASSERT_GE(types.size(), 2u);
  // The payloads were written by the failed commit; its registry rows are
  // listed by this one.
  EXPECT_EQ(types[0], SegmentType::VectorData);
  EXPECT_EQ(types[1], SegmentType::CollectionCatalog);
  auto seen = store.reopened_frames();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->at(frame).payload, bytes_of("p"));
  EXPECT_EQ(seen->at(frame).metadata, bytes_of("m"));
}

}  // namespace
}  // namespace zorbet
