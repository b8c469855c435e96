// The load of a text space's state from the three chains its root names:
// walks, applies, refusals of damaged or crafted chains, and the profile
// lines.
#include "file/text/text_state_load.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/doc_stats_segment.h"
#include "format/postings_segment.h"
#include "format/term_dictionary_segment.h"
#include "support/child_stderr.h"
#include "support/load_store_fixture.h"
#include "support/text_state_builder.h"
#include "support/text_state_view.h"

namespace zorbet {
namespace {

using test::LoadStore;

// The next frame counter given to every load; a doc stats row must name a frame below it, which
// the last damage case breaks with a row at exactly 100.
constexpr uint64_t kNextFrame = 100;

// Encodes one dictionary segment linked to previous and stores it with its entry count; the
// returned ref becomes the next segment's previous link, so the chain runs from newest back to
// oldest.
SegmentRef put_dictionary(LoadStore& store, const std::vector<std::pair<uint32_t, std::string>>& terms,
                          const std::optional<SegmentRef>& previous) {
  std::vector<TermDictionaryEntry> entries;
  for (const auto& [id, term] : terms) entries.push_back({id, term, 1, 1});
  Bytes payload = encode_term_dictionary_segment(1, previous, entries).value();
  return store.put(SegmentType::TermDictionary, payload, static_cast<uint32_t>(entries.size()));
}

SegmentRef put_postings(LoadStore& store, const std::vector<TermPostings>& terms,
                        const std::optional<SegmentRef>& previous) {
  Bytes payload = encode_postings_segment(1, previous, terms).value();
  // The number of term lists is stored as the segment's item count.
  return store.put(SegmentType::Postings, payload, static_cast<uint32_t>(terms.size()));
}

DocStatsRow row(uint64_t frame, uint32_t total, uint32_t unique) { return {frame, 1, 1, {total}, total, unique}; }

SegmentRef put_stats(LoadStore& store, const std::vector<DocStatsRow>& rows,
                     const std::optional<SegmentRef>& previous) {
  Bytes payload = encode_doc_stats_segment(1, previous, rows).value();
  return store.put(SegmentType::DocStats, payload, static_cast<uint32_t>(rows.size()));
}

// Three commits of one space: dictionary, postings and doc stats chains of
// three segments each (the middle commit's dictionary has no new term).
struct ThreeCommits {
  LoadStore store;
  TextIndexRoot root;
  std::vector<SegmentRef> dictionaries, postings, stats;

  // Each round links the new segments to the current roots and then moves each root to them, so
  // every root names the third commit's segment and a walk reaches the first through previous
  // links.
  ThreeCommits() {
    root.text_space_id = 1;
    const std::vector<std::vector<std::pair<uint32_t, std::string>>> terms = {{{0, "b"}, {1, "d"}}, {}, {{2, "a"}}};
    const std::vector<std::vector<TermPostings>> lists = {{test::term_postings(0, {1, 2}), test::term_postings(1, {2})},
                                                          {test::term_postings(0, {3}, 2)},
                                                          {test::term_postings(2, {4}), test::term_postings(0, {4})}};
    const std::vector<std::vector<DocStatsRow>> rows = {
        {row(1, 1, 1), row(2, 2, 2)}, {row(3, 2, 1)}, {row(2, 7, 7), row(4, 2, 2)}};
    for (size_t i = 0; i < 3; ++i) {
      dictionaries.push_back(put_dictionary(store, terms[i], root.term_dictionary_root));
      root.term_dictionary_root = dictionaries.back();
      postings.push_back(put_postings(store, lists[i], root.postings_root));
      root.postings_root = postings.back();
      stats.push_back(put_stats(store, rows[i], root.doc_stats_root));
      root.doc_stats_root = stats.back();
    }
  }
};

TEST(LoadTextSpaceState, ThreeCommitsAppliedOldestFirst) {
  ThreeCommits c;
  auto state = load_text_space_state(c.store.fd(), c.root, kNextFrame);
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  const test::TextStateView v = test::view_of(*state);
  EXPECT_EQ(v.next_term_id, 3u);
  EXPECT_EQ(v.terms.at("a").id, 2u);
  // Term b (id 0) gathers ordinal 1 and 2 from the first commit, 3 from the second and 4 from the
  // third, giving a frequency of 4.
  EXPECT_EQ(v.terms.at("b"), (test::TermView{0, 4, {1, 2, 3, 4}, {1, 1, 2, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}));
  EXPECT_EQ(v.terms.at("d").doc_freq, 1u);
  // Frame 2 has rows in two segments: the newer one's lengths.
  EXPECT_EQ(v.total_terms, (std::vector<uint32_t>{0, 1, 7, 2, 2}));
  EXPECT_EQ(v.unique_terms, (std::vector<uint32_t>{0, 1, 7, 1, 2}));
  // Several postings segments: located by map, frequencies summed.
  EXPECT_TRUE(state->chunk_slots.empty());
  EXPECT_EQ(state->postings_segments.size(), 3u);
  EXPECT_EQ(state->chunk_locations.at(0).size(), 3u);
  EXPECT_EQ(state->doc_freq_by_term.at(0), 4u);
  EXPECT_TRUE(state->live_postings.empty());
  EXPECT_TRUE(state->with_caches([](TextSpaceCaches& caches) { return caches.empty(); }));
}

TEST(LoadTextSpaceState, OnePostingsSegmentUsesSlotsAndNoHeadsIsEmpty) {
  LoadStore store;
  TextIndexRoot root;
  root.text_space_id = 1;
  // A root with no chain heads loads as the default, empty state.
  auto empty = load_text_space_state(store.fd(), root, kNextFrame);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(test::view_of(*empty), test::TextStateView{});

  root.term_dictionary_root = put_dictionary(store, {{0, "x"}, {1, "y"}, {2, "z"}}, std::nullopt);
  root.postings_root = put_postings(store, {test::term_postings(2, {5}), test::term_postings(0, {5, 6})}, std::nullopt);
  auto state = load_text_space_state(store.fd(), root, kNextFrame);
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  // Term 0 is at position 1 and term 2 at position 0 of the only segment; term 1 has no postings
  // and reads kNoSlot.
  EXPECT_EQ(state->chunk_slots, (std::vector<uint32_t>{1, kNoSlot, 0}));
  EXPECT_TRUE(state->chunk_locations.empty());
  EXPECT_TRUE(state->doc_freq_by_term.empty());
  EXPECT_EQ(state->doc_freq(0).value(), 2u);
  EXPECT_EQ(state->slot_count(), 0u);
}

// Damage to a middle segment of each chain, and links a writer never makes:
// the load fails with the read's, the decoder's or the walk's error.
TEST(LoadTextSpaceState, DamagedOrCraftedChainsFail) {
  // Each case holds a damage step on the store or root, the expected error kind and a fragment of
  // its message.
  struct Case {
    const char* name;
    std::function<void(ThreeCommits&)> damage;
    ErrorKind kind;
    std::string says;
  };
  // Flips bits of the segment's last stored byte in place; the ASSERTs here return only from the
  // lambda, which is why the loop checks HasFatalFailure before loading.
  auto flip_payload_byte = [](ThreeCommits& c, const SegmentRef& ref) {
    // The last byte of the segment's payload.
    const uint64_t at = ref.offset + ref.length - 1;
    uint8_t b = 0;
    ASSERT_EQ(::pread(c.store.fd(), &b, 1, static_cast<off_t>(at)), 1);
    b ^= 0x5A;
    ASSERT_EQ(::pwrite(c.store.fd(), &b, 1, static_cast<off_t>(at)), 1);
  };
  const std::vector<Case> cases = {
      {"dictionary checksum", [&](ThreeCommits& c) { flip_payload_byte(c, c.dictionaries[1]); }, ErrorKind::Integrity,
       "checksum mismatch"},
      {"postings checksum", [&](ThreeCommits& c) { flip_payload_byte(c, c.postings[1]); }, ErrorKind::Integrity,
       "checksum mismatch"},
      {"doc stats checksum", [&](ThreeCommits& c) { flip_payload_byte(c, c.stats[1]); }, ErrorKind::Integrity,
       "checksum mismatch"},
      {"bad magic",
       [](ThreeCommits& c) {
         // Stored under the postings type, this payload is rejected by the decoder as a format
         // error, not an integrity one.
         Bytes junk = {'Z', 'B', 'X', 'X', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         c.root.postings_root = c.store.put(SegmentType::Postings, junk);
       },
       ErrorKind::Format, "magic mismatch"},
      {"wrong segment kind", [](ThreeCommits& c) { c.root.doc_stats_root = c.postings[2]; }, ErrorKind::Integrity,
       "segment type mismatch"},
      // A walk follows previous roots only back through the file: a link to
      // the segment itself or to one further on (the shape of every loop)
      // is refused before it is followed.
      {"previous root is its own segment",
       [](ThreeCommits& c) {
         SegmentRef self = c.dictionaries[2];
         // Sets the copied ref's offset to the current end of file, where the next put writes, so
         // the new segment names its own offset as previous.
         self.offset = static_cast<uint64_t>(::lseek(c.store.fd(), 0, SEEK_END));
         c.root.term_dictionary_root = put_dictionary(c.store, {{3, "s"}}, self);
       },
       ErrorKind::Integrity,
       "term dictionary chain: segment 10 at offset 1522 names a previous segment at offset 1522"},
      {"previous root further on",
       [](ThreeCommits& c) {
         SegmentRef later = c.postings[2];
         // An offset far beyond the end of the file, so the link points forward.
         later.offset = uint64_t{1} << 40;
         c.root.postings_root = put_postings(c.store, {test::term_postings(0, {9})}, later);
       },
       ErrorKind::Integrity,
       "postings chain: segment 10 at offset 1522 names a previous segment at offset 1099511627776"},
      {"frame id past the footer's counter",
       [](ThreeCommits& c) { c.root.doc_stats_root = put_stats(c.store, {row(kNextFrame, 1, 1)}, c.stats[2]); },
       ErrorKind::Integrity, "frame id 100 is not below the next frame id 100"},
  };
  // Every case damages a fresh three-commit store, and the load must fail with the listed kind and
  // a message containing the listed text.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ThreeCommits c;
    k.damage(c);
    if (HasFatalFailure()) return;
    auto state = load_text_space_state(c.store.fd(), c.root, kNextFrame);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().kind(), k.kind) << state.error().to_string();
    EXPECT_NE(state.error().message().find(k.says), std::string::npos) << state.error().to_string();
  }
}

// Runs the load in a child process with ZORBET_OPEN_PROFILE as given (null:
// unset); what the child wrote to standard error.
std::string stderr_of_load(int fd, const TextIndexRoot& root, const char* profile) {
  return test::stderr_of_child(profile, [&] { return load_text_space_state(fd, root, kNextFrame).ok(); });
}

TEST(LoadTextSpaceState, ProfileLinesByteExact) {
  ThreeCommits c;
  TextIndexRoot headless;
  headless.text_space_id = 2;
  const std::string expected =
      "      [text-state] walk_term_dict_chain:     #s\n"
      "      [text-state] term_dict_apply:          #s\n"
      "      [text-state] walk_postings_chain:      #s\n"
      "      [text-state] postings_apply:           #s\n"
      "      [text-state] walk_doc_stats_chain:     #s\n"
      "      [text-state] doc_stats_apply:          #s\n";
  // Matches a duration with three decimals and its newline, so timings compare as #s.
  const std::regex seconds("[0-9]+\\.[0-9]{3}s\n");
  // Unset prints nothing; an empty value and "1" both print the same six lines, a walk and an
  // apply per chain in dictionary, postings, doc stats order, even for the root with no chains.
  for (const TextIndexRoot* root : {&c.root, &headless}) {
    EXPECT_EQ(stderr_of_load(c.store.fd(), *root, nullptr), "");
    EXPECT_EQ(std::regex_replace(stderr_of_load(c.store.fd(), *root, ""), seconds, "#s\n"), expected);
    EXPECT_EQ(std::regex_replace(stderr_of_load(c.store.fd(), *root, "1"), seconds, "#s\n"), expected);
  }
}

}  // namespace
}  // namespace zorbet
