// Chains of segments: each payload names, as its previous root, the segment
// that came before it, so a table's or an index's history is a list linked
// newest to oldest. One walker follows every such chain, with one guard
// against a chain that links back to a segment already visited.
//
// Pure apart from what the caller's callbacks do; keeps nothing between
// calls. A payload is held only while its visitor runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_ref.h"

namespace zorbet {

// Files this system writes cannot link back to a segment already visited,
// but a hostile one could; the guard turns that into an error instead of an
// endless walk. It tracks offsets rather than ids: a hostile file may repeat
// an id, while two segments cannot share an offset.
class SegmentChainGuard {
 public:
  explicit SegmentChainGuard(std::string_view chain) : chain_(chain) {}

  // Format, naming the chain and `ref`'s segment id, when `ref`'s offset was
  // entered before. The link was stored by its writer in a payload or footer
  // that was read and checked before it was followed, so the error is tagged
  // as coming from a verified payload.
  Status enter(const SegmentRef& ref) {
    if (visited_.insert(ref.offset).second) return ok_status();
    return Error::format(std::string(chain_) + " chain loops back to segment " + std::to_string(ref.segment_id))
        .with_cause(ErrorCause::VerifiedPayload)
        .in_segment(ref.segment_id, ref.offset);
  }

 private:
  std::string_view chain_;
  std::unordered_set<uint64_t> visited_;
};

// Follows the chain from `start` back, newest first, reading each segment
// once: `read(ref)` returns the segment's payload (a Result<Bytes>, every
// check of the read included) and `visit(ref, payload)` consumes it and
// returns the segment's previous root (a Result<std::optional<SegmentRef>>).
// `chain` names the chain in the loop error. The first error of the guard,
// a read or a visit ends the walk and is returned.
template <class Read, class Visit>
Status walk_segment_chain(const std::optional<SegmentRef>& start, std::string_view chain, Read&& read, Visit&& visit) {
  SegmentChainGuard guard(chain);
  std::optional<SegmentRef> cursor = start;
  while (cursor) {
    const SegmentRef ref = *cursor;
    ZORBET_TRY(guard.enter(ref));
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, read(ref));
    ZORBET_ASSIGN_OR_RETURN(cursor, visit(ref, std::move(payload)));
  }
  return ok_status();
}

}  // namespace zorbet
