// Texts staged at put and indexed by the commit: the refusals of staging,
// what a commit adds to the text-space states, and that a commit which
// fails anywhere leaves the states and the staged texts as they were.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/commit.h"
#include "file/engine/commit/catalog_and_indexes.h"
#include "file/engine/mutator_guard.h"
#include "support/fault_layer.h"
#include "support/text_store.h"
#include "text/analyzer.h"

namespace zorbet {
namespace {

using test::Call;
using test::CallSet;
using test::FaultLayer;
using test::SpaceViews;
using test::TextStore;

// Copies every char of s, including escaped bytes such as \xFF, so a payload can carry bytes that
// are not valid UTF-8.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(IndexFrameText, RefusalsInOrderStageNothing) {
  TextStore store;
  const uint32_t c = store.collection("c");
  const uint32_t space = store.space("body");
  const uint64_t good = store.put(c, bytes_of("a fine text"));
  const uint64_t gone = store.put(c, bytes_of("deleted"));
  store.remove(gone);
  struct Case {
    const char* name;
    std::string payload;  // put as a new frame when not empty
    uint64_t frame;
    uint32_t space;
    ErrorKind kind;
    std::string message;  // "{}" stands for the new frame's id
  };
  // The cases run in this order on one shared store. The byte index in each UTF-8 message counts
  // from zero: in "ab\xFF" the bad byte sits at index 2.
  const std::vector<Case> cases = {
      {"unknown frame", "", 999, space, ErrorKind::Format, "index_frame_text: unknown frame_id 999"},
      {"deleted frame", "", gone, space, ErrorKind::Format,
       "index_frame_text: frame " + std::to_string(gone) + " is not Active"},
      {"unknown space", "", good, 77, ErrorKind::Format, "index_frame_text: unknown text_space_id 77"},
      {"one invalid byte", "ab\xFF", 0, space, ErrorKind::Format,
       "index_frame_text: frame {} payload is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 2)"},
      {"two-byte subpart", "x\xE2\x82y", 0, space, ErrorKind::Format,
       "index_frame_text: frame {} payload is not UTF-8 (invalid utf-8 sequence of 2 bytes from index 1)"},
      {"three-byte subpart", "\xF0\x9F\x98!", 0, space, ErrorKind::Format,
       "index_frame_text: frame {} payload is not UTF-8 (invalid utf-8 sequence of 3 bytes from index 0)"},
      {"incomplete", "abc\xF0\x9F", 0, space, ErrorKind::Format,
       "index_frame_text: frame {} payload is not UTF-8 (incomplete utf-8 byte sequence from index 3)"},
  };
  // Every case reuses the same store, so checking that nothing is pending after each refusal shows
  // that no earlier refusal staged a partial entry either.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t frame = k.frame;
    std::string message = k.message;
    // A payload case puts a fresh, active frame in a known space, so the UTF-8 check is the only
    // one left to fail.
    if (!k.payload.empty()) {
      frame = store.put(c, bytes_of(k.payload));
      // Frame ids are handed out by the store and are not fixed in the table, so the placeholder
      // is filled with the id the put actually returned.
      message.replace(message.find("{}"), 2, std::to_string(frame));
    }
    const Status refused = store.index(frame, k.space);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), k.kind);
    EXPECT_EQ(refused.error().message(), message);
    EXPECT_TRUE(store.e().staging.pending_text_docs.empty());
  }

  // A read-only engine refuses before looking at the frame.
  store.e().io.writable = false;
  // Frame 999 is unknown, so getting the read-only error rather than the unknown-frame one shows
  // that the writable check runs first.
  EXPECT_EQ(store.index(999, space).error(), Error::unsupported("file opened read-only"));
  // Restored so the remaining checks run on a writable engine.
  store.e().io.writable = true;
  EXPECT_TRUE(store.e().staging.pending_text_docs.empty());

  // A frame id past 32 bits cannot be a document ordinal.
  store.e().catalog.ids.frame = uint64_t{1} << 32;
  const uint64_t wide = store.put(c, bytes_of("wide"));
  ASSERT_EQ(wide, uint64_t{1} << 32);
  EXPECT_EQ(store.index(wide, space).error(),
            Error::format("index_frame_text: frame 4294967296 is past the 32-bit document range"));
  EXPECT_TRUE(store.e().staging.pending_text_docs.empty());
}

TEST(IndexFrameText, StagesTermCountsAndASecondStagingReplacesTheFirst) {
  TextStore store;
  // Profiling must be on for the ingest_profile counters checked below to move.
  store.e().io.profiling = true;
  const uint32_t c = store.collection("c");
  const uint32_t space = store.space("body");
  const uint64_t f = store.put(c, bytes_of("Running dogs run"));
  const uint64_t empty = store.put(c, bytes_of(""));
  ASSERT_TRUE(store.index(f, space).ok());
  ASSERT_TRUE(store.index(empty, space).ok());
  const PendingTextIndex& pending = store.e().staging.pending_text_docs.at(space);
  // "Running dogs run" keeps three tokens: Running and run both give "run" (count 2), and dogs
  // gives "dog" (count 1).
  EXPECT_EQ(pending.at(f).total_terms, 3u);
  EXPECT_EQ(pending.at(f).collection_id, c);
  EXPECT_EQ(pending.at(f).term_counts, (std::unordered_map<std::string, uint32_t>{{"run", 2}, {"dog", 1}}));
  // An empty payload is still staged, with no term counts, collection c and a zero total.
  EXPECT_EQ(pending.at(empty), (PendingDoc{{}, c, 0}));
  // One call per index: the text frame and the empty frame.
  EXPECT_EQ(store.e().ingest_profile.index_text.calls.load(), 2u);
  // All three kept tokens come from the first frame; the empty one adds none.
  EXPECT_EQ(store.e().ingest_profile.index_text.kept_tokens.load(), 3u);

  // Staged again (as a later put of the same frame would): the second wins.
  store.e().staging.pending_text_docs.at(space).stage(f, c, {"stale", "run"});
  // Confirms the stale entry is really there, so the check after re-indexing proves something.
  ASSERT_EQ(store.e().staging.pending_text_docs.at(space).at(f).term_counts.count("stale"), 1u);
  ASSERT_TRUE(store.index(f, space).ok());
  // A later index replaces the whole entry rather than merging counts into it, so "stale" is gone.
  EXPECT_EQ(store.e().staging.pending_text_docs.at(space).at(f).term_counts.count("stale"), 0u);
}

// The staging remembers the analyzer's outcome per raw token; each frame
// still stages exactly the analyzer's terms, however often a token recurs
// and in whatever case.
TEST(IndexFrameText, StagesTheAnalyzersTermsForRepeatedTokens) {
  TextStore store;
  store.e().io.profiling = true;
  const uint32_t c = store.collection("c");
  const uint32_t space = store.space("body");
  // The texts mix case, punctuation, apostrophes, repeated tokens across frames and an empty text.
  const std::vector<std::string> texts = {
      "Running dogs run; the DOGS ran",
      "the the The running Running RUNNING",
      "caf\xC3\xA9s Caf\xC3\xA9's dog's",
      "dogs dog DOG Dogs' running",
      "",
      "THE",
  };
  // An analyzer built separately supplies the expected terms independently of the staging's own
  // per-token memory.
  const Analyzer analyzer = Analyzer::from_desc(AnalyzerDesc::english(0)).value();
  uint64_t kept = 0;
  std::vector<std::pair<uint64_t, std::map<std::string, uint32_t>>> expected;
  for (const std::string& text : texts) {
    const uint64_t f = store.put(c, bytes_of(text));
    ASSERT_TRUE(store.index(f, space).ok());
    AnalyzeStats stats;
    std::map<std::string, uint32_t> counts;
    // Counts each term the reference analyzer emits for this text.
    for (const std::string& term : analyzer.analyze(text, stats)) ++counts[term];
    // Summed over all six texts, to compare with the profile's total at the end.
    kept += stats.kept_tokens;
    expected.emplace_back(f, std::move(counts));
  }
  const PendingTextIndex& pending = store.e().staging.pending_text_docs.at(space);
  for (const auto& [f, counts] : expected) {
    const PendingDoc doc = pending.at(f);
    // Converted to an ordered map of the same type as the expected counts, so the two compare
    // directly and a failure prints in order.
    const std::map<std::string, uint32_t> staged(doc.term_counts.begin(), doc.term_counts.end());
    EXPECT_EQ(staged, counts) << f;
  }
  EXPECT_EQ(store.e().ingest_profile.index_text.kept_tokens.load(), kept);
}

TEST(TextCommit, StatesFollowCommitsAndEqualAFreshLoad) {
  TextStore store;
  const uint32_t c = store.collection("c");
  const uint32_t a = store.space("a");
  const uint32_t b = store.space("b");
  // put_text both puts the frame and stages it into the given space.
  store.put_text(c, "the quick brown fox", a);
  const uint64_t dog = store.put_text(c, "lazy dogs sleep", a);
  // Space b gets a document with no terms, so the commit must handle a space that contributes
  // none.
  store.put_text(c, "", b);
  ASSERT_TRUE(store.commit().ok());
  EXPECT_TRUE(store.e().staging.pending_text_docs.empty());
  // Comparing against reopened_views checks the in-memory states against a fresh load of the
  // written file.
  EXPECT_EQ(store.reopened_views(), store.views());

  // Known and new terms across commits, a deleted frame, an empty space.
  store.put_text(c, "quick dogs and quick cats", a);
  store.remove(dog);
  store.put_text(c, "zebra", b);
  // Deleted after its text was staged: still indexed (queries skip it).
  const uint64_t brief = store.put_text(c, "ephemeral", b);
  store.remove(brief);
  ASSERT_TRUE(store.commit().ok());
  const SpaceViews views = store.views();
  // "ephemeral" is stored under "ephemer", and its only ordinal is the removed frame.
  EXPECT_EQ(views.at(b).terms.at("ephemer").ordinals, (std::vector<uint64_t>{brief}));
  EXPECT_EQ(store.reopened_views(), views);
  // "quick" occurs three times across two documents, and doc_freq counts documents, so it is 2.
  EXPECT_EQ(views.at(a).terms.at("quick").doc_freq, 2u);
  // Both the first-generation "lazy dogs sleep" frame, removed before this commit, and the new
  // frame stay listed under "dog".
  EXPECT_EQ(views.at(a).terms.at("dog").ordinals.size(), 2u);
  for (const auto& [id, v] : views) EXPECT_TRUE(test::ids_consecutive(v)) << id;

  // The root's third head and lists are carried; each chain grew by one.
  const TextIndexRoot* root = nullptr;
  // Finds space a's root by scanning the footer for its text_space_id.
  for (const TextIndexRoot& r : store.e().io.footer.body.text_index_roots) {
    if (r.text_space_id == a) root = &r;
  }
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->reserved_root.has_value());
  EXPECT_TRUE(root->reserved_refs_a.empty() && root->reserved_refs_b.empty());
  ASSERT_TRUE(root->term_dictionary_root.has_value());
  // The three chains must hold ascending segment ids in this order: dictionary, then postings,
  // then doc stats.
  EXPECT_LT(root->term_dictionary_root->segment_id, root->postings_root->segment_id);
  EXPECT_LT(root->postings_root->segment_id, root->doc_stats_root->segment_id);
}

TEST(TextCommit, ExhaustedTermIdsFailTheCommitWithoutTouchingTheState) {
  TextStore store;
  const uint32_t c = store.collection("c");
  const uint32_t space = store.space("body");
  store.put_text(c, "known words", space);
  ASSERT_TRUE(store.commit().ok());
  // No id is left for a new term: "known" already has one, but the next text also brings a term
  // never seen before.
  store.e().caches.text_space_states.at(space).next_term_id = std::numeric_limits<uint32_t>::max();
  const SpaceViews before = store.views();
  const uint64_t fresh = store.put_text(c, "known novelty", space);
  auto refused = store.commit();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::format("text-space term_id space exhausted"));
  // Not even the known term's entries change when the commit is refused.
  EXPECT_EQ(store.views(), before);
  // The refused frame stays staged, so a later commit can still index it.
  EXPECT_EQ(store.e().staging.pending_text_docs.at(space).count(fresh), 1u);
  // Unlike the late failures further below, this refusal leaves the engine passing check_mutable.
  EXPECT_TRUE(check_mutable(store.e()).ok());
}

TEST(TextCommit, TakenDocumentsMergeBackBehindNewerStagings) {
  TextStore store;
  const uint32_t c = store.collection("c");
  const uint32_t space = store.space("body");
  const uint64_t f1 = store.put_text(c, "newer text", space);
  CommitDerived derived;
  PendingTextIndex taken;
  // The taken copy holds an older entry for f1 and an entry for a frame that is not staged now.
  taken.stage(f1, c, {"older"});
  taken.stage(f1 + 100, c, {"other"});
  derived.texts.push_back({space, taken, std::nullopt});
  // Cleared first, so the check at the end shows that the restore itself marks staging dirty.
  store.e().staging.dirty = false;
  restore_text_docs(store.e(), derived);
  const PendingTextIndex& pending = store.e().staging.pending_text_docs.at(space);
  // The newer staging of f1 wins over the taken one.
  EXPECT_EQ(pending.at(f1).term_counts.count("newer"), 1u);
  EXPECT_EQ(pending.at(f1 + 100).term_counts.count("other"), 1u);
  EXPECT_TRUE(store.e().staging.dirty);
  // The taken documents are consumed from derived.
  EXPECT_TRUE(derived.texts.empty());
}

// ------------------------------------------------------- failures in a commit

// Every write and sync of the commit.
const CallSet kWritesAndSyncs{Call::Write, Call::Pwrite, Call::Fsync, Call::FsyncDir};

// A store with one committed text generation and a second staged in two
// spaces (new and known terms, a delete).
void stage_two_generations(TextStore& store) {
  const uint32_t c = store.collection("c");
  const uint32_t a = store.space("a");
  const uint32_t b = store.space("b");
  // This committed frame is removed in the second generation, so that generation includes a
  // delete.
  const uint64_t first = store.put_text(c, "alpha beta gamma", a);
  store.put_text(c, "beta delta", b);
  // An ASSERT failure here returns only from this helper, so callers check HasFatalFailure
  // afterwards.
  ASSERT_TRUE(store.commit().ok());
  store.put_text(c, "gamma epsilon zeta", a);
  store.put_text(c, "delta eta", b);
  store.put_text(c, "", a);
  store.remove(first);
}

TEST(TextCommit, AFailureAtAnyWriteOrSyncKeepsStatesAndStagedTexts) {
  uint64_t calls = 0;
  {
    TextStore store;
    stage_two_generations(store);
    FaultLayer layer;
    ASSERT_TRUE(store.commit().ok());
    calls = layer.count(kWritesAndSyncs);
  }
  ASSERT_GT(calls, 8u);
  int retried = 0, poisoned = 0;
  // Each failure point gets a freshly built store, so the runs do not affect one another.
  for (uint64_t k = 0; k < calls; ++k) {
    SCOPED_TRACE("failure at write or sync " + std::to_string(k));
    TextStore store;
    stage_two_generations(store);
    if (HasFatalFailure()) return;
    const SpaceViews before = store.views();
    const PendingTextDocs staged = store.e().staging.pending_text_docs;
    // Starts as an error because the commit result is assigned inside the layer's scope below.
    Result<CommitResult> result = Error::other("not run");
    {
      // The layer is scoped to this one commit, so the retry or reopen below runs outside it.
      FaultLayer layer;
      layer.fail(kWritesAndSyncs, k, EIO);
      result = store.commit();
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(store.views(), before);
    EXPECT_EQ(store.e().staging.pending_text_docs, staged);
    // Two outcomes are allowed. If the engine still passes check_mutable, a plain retry must
    // succeed and match a fresh load. Otherwise the engine has to be reopened.
    if (check_mutable(store.e()).ok()) {
      ++retried;
      ASSERT_TRUE(store.commit().ok());
      EXPECT_TRUE(store.e().staging.pending_text_docs.empty());
      EXPECT_EQ(store.reopened_views(), store.views());
    } else {
      // Past the point of no return: the file holds one generation or the
      // other, and the engine must be reopened.
      ++poisoned;
      store.reopen();
      const SpaceViews reopened = store.views();
      // The second generation adds new terms in both spaces (epsilon and zeta in a, eta in b). So
      // if it landed, next_term_id in space 1 grows; if not, the views equal those from before the
      // commit.
      EXPECT_TRUE(reopened == before || reopened.at(1).next_term_id > before.at(1).next_term_id);
    }
    for (const auto& [id, v] : store.views()) EXPECT_TRUE(test::ids_consecutive(v)) << id;
  }
  // Both outcomes must occur among the tried failure points for the test to cover them.
  EXPECT_GT(retried, 0);
  EXPECT_GT(poisoned, 0);
}

// Random puts, updates, deletes and commits in two spaces, some commits
// meeting a failed write or sync: after every commit that succeeds the
// engine's states equal a fresh load of its file, and after every one that
// fails they are as before it, with the texts still staged.
TEST(TextCommit, RandomOperationsWithFailuresMatchAFreshLoad) {
  const std::vector<std::string> words = {
      "apple", "pear", "plum", "fig", "kiwi", "lime", "date", "yuzu", "guava", "\xC3\xA9t\xC3\xA9", "sloe", "quince"};
  int committed = 0, failed = 0;
  // Fixed seeds make every run repeat the same sequence of operations.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TextStore store;
    const uint32_t c = store.collection("c");
    const uint32_t spaces[2] = {store.space("a"), store.space("b")};
    std::vector<uint64_t> live;
    auto text = [&] {
      std::string t;
      // Zero to five words per text, so empty texts occur too.
      const int n = static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i) t += words[rng() % words.size()] + " ";
      return t;
    };
    auto put = [&] {
      // 0 stages the text in space a only, 1 in space b only, 2 in both.
      const uint32_t where = rng() % 3;  // a, b or both
      const std::string t = text();
      const uint64_t id = store.put(c, bytes_of(t));
      for (uint32_t s = 0; s < 2; ++s) {
        if (where == 2 || where == s) {
          ASSERT_TRUE(store.index(id, spaces[s]).ok());
        }
      }
      live.push_back(id);
    };
    for (int step = 0; step < 60; ++step) {
      // Of the ten values, 0 to 3 put, 4 and 5 update, 6 deletes and 7 to 9 commit. A put is
      // forced when nothing is live, because update and delete need a live frame to pick.
      const uint32_t op = rng() % 10;
      if (op < 4 || live.empty()) {
        put();
      } else if (op < 6) {  // an update: a new frame, the old one deleted
        const size_t i = rng() % live.size();
        const uint64_t old = live[i];
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        put();
        store.remove(old);
      } else if (op < 7) {
        const size_t i = rng() % live.size();
        store.remove(live[i]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        const SpaceViews before = store.views();
        const PendingTextDocs staged = store.e().staging.pending_text_docs;
        Result<CommitResult> result = Error::other("not run");
        {
          FaultLayer layer;
          // Half of the commits get an EIO at one of the first twelve writes or syncs.
          if (rng() % 2 == 0) layer.fail(kWritesAndSyncs, rng() % 12, EIO);
          result = store.commit();
        }
        if (result.ok()) {
          ++committed;
          EXPECT_TRUE(store.e().staging.pending_text_docs.empty());
          EXPECT_EQ(store.reopened_views(), store.views()) << "step " << step;
          continue;
        }
        ++failed;
        EXPECT_EQ(store.views(), before) << "step " << step;
        EXPECT_EQ(store.e().staging.pending_text_docs, staged) << "step " << step;
        // After a failure the engine no longer accepts, the file may hold either generation. So
        // the live list is rebuilt from the catalog's Active frames after reopening.
        if (!check_mutable(store.e()).ok()) {
          store.reopen();
          live.clear();
          for (const FrameRow& row : store.e().catalog.tables.frames.rows()) {
            if (row.status == FrameStatus::Active) live.push_back(row.frame_id);
          }
        }
      }
      // An ASSERT inside the put lambda returns only from the lambda, so fatal failures are
      // checked here.
      if (HasFatalFailure()) return;
    }
    // A final commit with no faults must succeed and match a fresh load.
    ASSERT_TRUE(store.commit().ok());
    EXPECT_EQ(store.reopened_views(), store.views());
    for (const auto& [id, v] : store.views()) EXPECT_TRUE(test::ids_consecutive(v)) << id;
  }
  // Across the three seeds, both successful and failed commits must have happened often enough to
  // count.
  EXPECT_GT(committed, 5);
  EXPECT_GT(failed, 2);
}

}  // namespace
}  // namespace zorbet
