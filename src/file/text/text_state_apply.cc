/*
 * Turns decoded text-index segments, given oldest first, into a fresh TextSpaceState. The
 * dictionary step must run before the postings step, which checks term ids against the
 * next_term_id the dictionary sets; the doc-stats step needs only the footer's frame counter. Each
 * step checks ids read from the file before they size or index anything and refuses a bad one as
 * Integrity naming the space, while a state that is already filled trips ZORBET_CHECK.
 */
#include "file/text/text_state_apply.h"

#include <algorithm>
#include <string>

namespace zorbet {
namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFull;

// Builds the Integrity error "text space <id> <what>" that every refusal below returns.
Error refuse(uint32_t space, const std::string& what) {
  return Error::integrity("text space " + std::to_string(space) + " " + what);
}

}  // namespace

Status apply_term_dictionaries(TextSpaceState& state, uint32_t text_space_id,
                               std::vector<TermDictionaryPayload> oldest_first) {
  ZORBET_CHECK(state.dictionary.empty() && state.term_arenas.empty() && state.next_term_id == 0,
               "term dictionaries applied to a state that has one");
  size_t records = 0;
  for (const TermDictionaryPayload& segment : oldest_first) records += segment.records.size();
  state.dictionary.reserve(records);
  state.term_arenas.reserve(oldest_first.size());
  // Ids must run 0, 1, 2, ... across all segments, so a second segment continues where the first
  // one stopped.
  uint64_t expected = 0;
  for (TermDictionaryPayload& segment : oldest_first) {
    ZORBET_CHECK(state.term_arenas.size() < kU32Max, "more term arenas than a dictionary entry can name");
    // The arena index is the segment's position in oldest_first, which is also where its payload
    // lands at the end of this loop.
    const uint32_t arena = static_cast<uint32_t>(state.term_arenas.size());
    for (const TermRecordRef& r : segment.records) {
      ZORBET_CHECK(r.term_offset + r.term_length <= segment.payload.size(), "term record outside its payload");
      if (r.term_id != expected) {
        return refuse(text_space_id, "term dictionary: term id " + std::to_string(r.term_id) +
                                         " out of sequence (expected " + std::to_string(expected) + ")");
      }
      // Refusing u32::MAX keeps expected within 32 bits after the increment, so the narrowing to
      // next_term_id below cannot wrap.
      if (r.term_id == kU32Max) {
        return refuse(text_space_id,
                      "term dictionary: term id " + std::to_string(r.term_id) + " leaves no id for the next term");
      }
      // Entries keep the offset in 32 bits; this check makes the cast below lossless.
      if (r.term_offset > kU32Max) {
        return refuse(text_space_id,
                      "term dictionary: term id " + std::to_string(r.term_id) + " lies past 4 GiB into its segment");
      }
      state.dictionary.push_back({arena, static_cast<uint32_t>(r.term_offset), r.term_length, r.term_id});
      ++expected;
    }
    state.term_arenas.push_back(std::move(segment.payload));
  }
  // For example, segments holding ids 0–1 and 2–4 leave expected at 5, the next id to assign.
  state.next_term_id = static_cast<uint32_t>(expected);
  const std::vector<Bytes>& arenas = state.term_arenas;
  auto bytes = [&](const DictionaryEntry& e) {
    return std::string_view(reinterpret_cast<const char*>(arenas[e.arena].data()) + e.offset, e.length);
  };
  // Because the sort is stable, entries with equal bytes keep their oldest-first id order.
  std::stable_sort(
      state.dictionary.begin(), state.dictionary.end(),
      [&](const DictionaryEntry& a, const DictionaryEntry& b) { return term_bytes_less(bytes(a), bytes(b)); });
  return ok_status();
}

Status apply_postings_segments(TextSpaceState& state, uint32_t text_space_id,
                               std::vector<LoadedPostingsSegment> oldest_first) {
  ZORBET_CHECK(state.postings_segments.empty() && state.chunk_slots.empty() && state.chunk_locations.empty(),
               "postings applied to a state that has some");
  ZORBET_CHECK(oldest_first.size() <= kU32Max, "more postings segments than a chunk location can name");
  size_t entries = 0;
  for (const LoadedPostingsSegment& segment : oldest_first) {
    ZORBET_CHECK(segment.directory.size() <= kU32Max, "more directory entries than a chunk location can name");
    for (const PostingsDirectoryEntry& e : segment.directory) {
      // This check also bounds the chunk_slots table below, which is sized by the largest term id.
      if (e.term_id >= state.next_term_id) {
        return refuse(text_space_id, "postings: term id " + std::to_string(e.term_id) +
                                         " is not below the next term id " + std::to_string(state.next_term_id));
      }
    }
    entries += segment.directory.size();
  }
  state.postings_segments = std::move(oldest_first);
  const std::vector<LoadedPostingsSegment>& segments = state.postings_segments;
  // With one segment, the index is a table indexed by term id that holds directory positions, with
  // kNoSlot for absent terms; for example, directory terms [2, 0] give [1, kNoSlot, 0]. With no
  // segments, neither index is built.
  if (segments.size() == 1) {
    const std::vector<PostingsDirectoryEntry>& directory = segments.front().directory;
    uint32_t largest = 0;
    for (const PostingsDirectoryEntry& e : directory) largest = std::max(largest, e.term_id);
    state.chunk_slots.assign(static_cast<size_t>(largest) + 1, kNoSlot);
    for (size_t i = 0; i < directory.size(); ++i) state.chunk_slots[directory[i].term_id] = static_cast<uint32_t>(i);
  } else if (segments.size() > 1) {
    state.doc_freq_by_term.reserve(entries);
    state.chunk_locations.reserve(entries);
    for (size_t s = 0; s < segments.size(); ++s) {
      const std::vector<PostingsDirectoryEntry>& directory = segments[s].directory;
      for (size_t i = 0; i < directory.size(); ++i) {
        uint32_t& df = state.doc_freq_by_term[directory[i].term_id];
        uint32_t sum = 0;
        // The sum saturates at u32::MAX instead of wrapping.
        df = __builtin_add_overflow(df, directory[i].doc_freq, &sum) ? static_cast<uint32_t>(kU32Max) : sum;
        state.chunk_locations[directory[i].term_id].push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(i)});
      }
    }
  }
  return ok_status();
}

Status apply_doc_stats(TextSpaceState& state, uint32_t text_space_id,
                       std::span<const std::vector<DocStatsRow>> oldest_first, uint64_t next_frame_id) {
  for (const std::vector<DocStatsRow>& rows : oldest_first) {
    for (const DocStatsRow& row : rows) {
      if (row.frame_id >= next_frame_id) {
        return refuse(text_space_id, "doc stats: frame id " + std::to_string(row.frame_id) +
                                         " is not below the next frame id " + std::to_string(next_frame_id));
      }
      // Document ordinals are 32-bit; a next_frame_id above 2^32 would otherwise let such a frame
      // id through the first check.
      if (row.frame_id > kU32Max) {
        return refuse(text_space_id,
                      "doc stats: frame id " + std::to_string(row.frame_id) + " is past the 32-bit ordinal range");
      }
      // A newer row for the same frame overwrites the lengths set by an older one; any failure
      // stops the apply with its error.
      ZORBET_TRY(state.set_doc_lengths(row));
    }
  }
  return ok_status();
}

}  // namespace zorbet
