// The commit's text step and its vector batch hook (with a stand-in): where
// their segments go, what the text step moves in the footer, and what a
// failure of each leaves behind.
#include "file/engine/commit/commit_hooks.h"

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
#include "format/term_dictionary_segment.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"
#include "support/text_store.h"

namespace zorbet {
namespace {

using test::CommitStore;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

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

// The previous root stored in a text-index segment's payload.
std::optional<SegmentRef> previous_root_of(const std::string& path, const SegmentRef& ref) {
  const Bytes file = test::read_file(path);
  const ByteSpan payload(file.data() + ref.offset + kSegmentHeaderLen, ref.length - kSegmentHeaderLen);
  return decode_term_dictionary_segment(payload).value().previous_root;
}

TEST(CommitHooks, TextSegmentsFollowThePayloadsAndMoveTheSpaceRoot) {
  test::TextStore store;
  const uint32_t a = store.collection("a");
  const uint32_t space = store.space("body");
  const uint32_t idle = store.space("idle");
  store.put_text(a, "some text", space);
  store.put_text(a, "more text", space);
  // An empty pending index of another space is dropped: no segments, no root.
  store.e().staging.pending_text_docs[idle];
  const uint64_t start = test::read_file(store.path()).size();
  ASSERT_TRUE(store.commit().ok());
  EXPECT_TRUE(store.e().staging.pending_text_docs.empty());
  const std::vector<SegmentType> types = types_between(store.path(), start, store.e().io.header.footer_offset);
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types[0], SegmentType::Payload);
  EXPECT_EQ(types[1], SegmentType::TermDictionary);
  EXPECT_EQ(types[2], SegmentType::Postings);
  EXPECT_EQ(types[3], SegmentType::DocStats);
  EXPECT_NE(types[4], SegmentType::TermDictionary);

  const auto& roots = store.e().io.footer.body.text_index_roots;
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].text_space_id, space);
  ASSERT_TRUE(roots[0].term_dictionary_root && roots[0].postings_root && roots[0].doc_stats_root);
  EXPECT_FALSE(roots[0].reserved_root.has_value());
  EXPECT_TRUE(roots[0].reserved_refs_a.empty() && roots[0].reserved_refs_b.empty());
  EXPECT_FALSE(previous_root_of(store.path(), *roots[0].term_dictionary_root).has_value());
  const TextIndexRoot first = roots[0];

  // The next commit's segments name the heads the first one wrote.
  store.put_text(a, "text again", space);
  ASSERT_TRUE(store.commit().ok());
  const TextIndexRoot& second = store.e().io.footer.body.text_index_roots[0];
  EXPECT_EQ(previous_root_of(store.path(), *second.term_dictionary_root), first.term_dictionary_root);
  EXPECT_NE(second.postings_root, first.postings_root);
  EXPECT_NE(second.doc_stats_root, first.doc_stats_root);
}

// The text-space states change only when a commit is installed: when the
// indexer refuses, or a write after it fails, the engine stays writable,
// the texts stay staged, and the next commit that can succeed writes them.
TEST(CommitHooks, AFailureAfterTheIndexerRanKeepsTheTextsStaged) {
  struct Case {
    const char* name;
    bool indexer_fails;
  };
  for (const Case c : {Case{"the indexer fails", true}, Case{"a later write fails", false}}) {
    SCOPED_TRACE(c.name);
    test::TextStore store;
    const uint32_t a = store.collection("a");
    const uint32_t space = store.space("body");
    const uint64_t kept = store.put_text(a, "kept", space);
    ASSERT_TRUE(store.commit().ok());
    const uint64_t generation = store.e().generation();
    const test::SpaceViews before = store.views();
    const uint32_t next_term_id = store.e().caches.text_space_states.at(space).next_term_id;
    if (c.indexer_fails) store.e().caches.text_space_states.at(space).next_term_id = 0xFFFFFFFFu;
    const uint64_t added = store.put_text(a, "added words", space);
    {
      // The payload goes now, so the commit's first write is a text segment.
      std::unique_lock<ReadMostlyMutex> lock(store.shared().engine_lock());
      ASSERT_TRUE(flush_pending_payloads(store.e()).ok());
    }
    Result<CommitResult> failed = Error::other("not run");
    {
      test::FaultLayer layer;
      if (!c.indexer_fails) layer.always(test::kWriteCalls, test::Fault::fail(ENOSPC));
      failed = store.commit();
    }
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(check_mutable(store.e()).ok());
    EXPECT_TRUE(test::writer_byte_free(store.path()));
    EXPECT_EQ(store.e().generation(), generation);
    EXPECT_EQ(store.e().staging.pending_text_docs.at(space).count(added), 1u);
    if (c.indexer_fails) store.e().caches.text_space_states.at(space).next_term_id = next_term_id;
    EXPECT_EQ(store.views(), before);

    ASSERT_TRUE(store.commit().ok());
    EXPECT_TRUE(frame_payload(store.e(), kept).ok());
    EXPECT_EQ(store.e().caches.text_space_states.at(space).lookup_term_id("word"), next_term_id + 1);
    EXPECT_EQ(store.reopened_views(), store.views());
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
    std::lock_guard<Mutex> fd_lock(engine.fd_mutex);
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
