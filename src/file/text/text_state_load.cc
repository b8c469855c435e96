/*
 * Loads one text space's index at open and builds one state per catalog text space. walk_chain
 * reads each segment of a chain from the file descriptor and lets a decoding callback keep its
 * contents and return the previous root, stopping at the chain's oldest segment. Each collected
 * list is reversed to oldest first before its apply function runs. The order is dictionary, then
 * postings, then doc stats, because postings are checked against the dictionary's next term id.
 * When profiling is enabled, the time of each of the six steps is printed.
 */
#include "file/text/text_state_load.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/open_profile.h"
#include "file/store/segment_io.h"
#include "file/text/text_state_apply.h"
#include "format/doc_stats_segment.h"
#include "format/postings_segment.h"
#include "format/term_dictionary_segment.h"

namespace zorbet {
namespace {

// "      [text-state] <step>:" padded to 26 characters after the tag.
std::string phase_head(std::string_view step) {
  // The step and its colon are padded with spaces to 26 characters; for example, "postings_apply:"
  // (15 characters) gets 11 spaces, and longer names are not cut.
  std::string name = std::string(step) + ":";
  if (name.size() < 26) name.append(26 - name.size(), ' ');
  return "      [text-state] " + name;
}

void report_phase(bool enabled, std::string_view step, PhaseTimer& timer) {
  if (enabled) write_profile_line(phase_head(step), timer.elapsed_seconds());
  // The timer restarts whether or not profiling is on, so each reported time covers only its own
  // step.
  timer.restart();
}

// Walks one chain from `head` back to its oldest segment: reads each
// segment as `type`, hands its payload to `visit`, which returns the
// segment's previous root. A previous root not strictly before its segment
// in the file is refused.
template <class Visit>
Status walk_chain(int fd, uint32_t text_space_id, std::string_view chain, const std::optional<SegmentRef>& head,
                  SegmentType type, Visit&& visit) {
  std::optional<SegmentRef> cursor = head;
  while (cursor) {
    const SegmentRef ref = *cursor;
    ZORBET_ASSIGN_OR_RETURN(SegmentRead read, read_segment_at(fd, ref, type));
    // The callback decodes the payload, keeps what the apply needs, and returns the root of the
    // segment before it, or none at the oldest.
    Result<std::optional<SegmentRef>> previous = visit(std::move(read.payload));
    // A decode failure is reported against the segment whose payload failed.
    if (!previous.ok()) return payload_decode_error(std::move(previous).error(), ref);
    // Previous offsets must strictly fall, so every step moves toward the start of the file and
    // the walk cannot revisit a segment.
    if (*previous && previous->value().offset >= ref.offset) {
      return Error::integrity("text space " + std::to_string(text_space_id) + " " + std::string(chain) +
                              " chain: segment " + std::to_string(ref.segment_id) + " at offset " +
                              std::to_string(ref.offset) + " names a previous segment at offset " +
                              std::to_string(previous->value().offset) + ", not before it")
          .with_cause(ErrorCause::VerifiedPayload)
          .in_segment(ref.segment_id, ref.offset);
    }
    cursor = *previous;
  }
  return ok_status();
}

}  // namespace

Result<TextSpaceState> load_text_space_state(int fd, const TextIndexRoot& root, uint64_t next_frame_id) {
  const bool profile = open_profile_enabled();
  const uint32_t space = root.text_space_id;
  TextSpaceState state;
  PhaseTimer timer;

  std::vector<TermDictionaryPayload> dictionaries;
  ZORBET_TRY(walk_chain(fd, space, "term dictionary", root.term_dictionary_root, SegmentType::TermDictionary,
                        [&](Bytes payload) -> Result<std::optional<SegmentRef>> {
                          ZORBET_ASSIGN_OR_RETURN(DecodedTermDictionary d, decode_term_dictionary_segment(payload));
                          dictionaries.push_back({std::move(payload), std::move(d.records)});
                          return d.previous_root;
                        }));
  report_phase(profile, "walk_term_dict_chain", timer);
  // The walk collected segments newest first; the apply needs them oldest first.
  std::reverse(dictionaries.begin(), dictionaries.end());
  ZORBET_TRY(apply_term_dictionaries(state, space, std::move(dictionaries)));
  report_phase(profile, "term_dict_apply", timer);

  std::vector<LoadedPostingsSegment> postings;
  ZORBET_TRY(walk_chain(fd, space, "postings", root.postings_root, SegmentType::Postings,
                        [&](Bytes payload) -> Result<std::optional<SegmentRef>> {
                          ZORBET_ASSIGN_OR_RETURN(DecodedPostingsSegment d, decode_postings_segment(payload));
                          postings.push_back({d.text_space_id, std::move(d.directory), std::move(d.blob)});
                          return d.previous_root;
                        }));
  report_phase(profile, "walk_postings_chain", timer);
  std::reverse(postings.begin(), postings.end());
  // This must follow the dictionary apply, since postings term ids are checked against the
  // next_term_id that it sets.
  ZORBET_TRY(apply_postings_segments(state, space, std::move(postings)));
  report_phase(profile, "postings_apply", timer);

  std::vector<std::vector<DocStatsRow>> stats;
  ZORBET_TRY(walk_chain(fd, space, "doc stats", root.doc_stats_root, SegmentType::DocStats,
                        [&](Bytes payload) -> Result<std::optional<SegmentRef>> {
                          ZORBET_ASSIGN_OR_RETURN(DecodedDocStats d, decode_doc_stats_segment(payload));
                          stats.push_back(std::move(d.rows));
                          return d.previous_root;
                        }));
  report_phase(profile, "walk_doc_stats_chain", timer);
  std::reverse(stats.begin(), stats.end());
  // Passed as a span over the reversed lists; the rows are not moved.
  ZORBET_TRY(apply_doc_stats(state, space, stats, next_frame_id));
  report_phase(profile, "doc_stats_apply", timer);
  return state;
}

Result<TextSpaceStates> build_text_space_states(int fd, const std::vector<TextSpaceDesc>& text_spaces,
                                                const std::vector<TextIndexRoot>& roots, uint64_t next_frame_id) {
  TextSpaceStates states;
  for (const TextSpaceDesc& space : text_spaces) {
    // The first root with a matching id wins; roots that name no catalog space are never looked
    // at.
    const TextIndexRoot* found = nullptr;
    for (const TextIndexRoot& r : roots) {
      if (r.text_space_id == space.id) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) {
      // A space without a root gets a default-constructed, empty state.
      states.try_emplace(space.id);
      continue;
    }
    // Any load error returns at once, dropping the states already built.
    ZORBET_ASSIGN_OR_RETURN(TextSpaceState state, load_text_space_state(fd, *found, next_frame_id));
    states.insert_or_assign(space.id, std::move(state));
  }
  return states;
}

}  // namespace zorbet
