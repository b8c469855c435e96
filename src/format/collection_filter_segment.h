// Collection filters: the complete, sorted lists of the live frame ids and
// live vector ids of one collection, stored as one "ZBCF" segment per
// collection and kept in memory by the engine.
//
// Payload: magic, u16 version 2, encodings byte (low nibble: frame list,
// high nibble: vector list), reserved byte, u32 collection id, u32 frame
// count, u32 vector count, previous-root block (1 byte, or 57 with a
// SegmentRef), then the frame-id list and the vector-id list back to back
// with no length prefixes. Each list is stored either as varint deltas or as
// runs of consecutive ids, whichever is strictly shorter (deltas on a tie).
//
// Encoding and decoding are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_ref.h"

namespace zorbet {

class ColumnarCursor;

struct CollectionFilter {
  std::vector<uint64_t> frame_ids;   // strictly ascending
  std::vector<uint64_t> vector_ids;  // strictly ascending

  bool operator==(const CollectionFilter&) const = default;
};

// Four-bit code of one id list; 2 to 15 are undefined and refused on read.
enum class IdListEncoding : uint8_t { Deltas = 0, Runs = 1 };

inline constexpr char kCollectionFilterMagic[4] = {'Z', 'B', 'C', 'F'};
inline constexpr uint16_t kCollectionFilterVersion = 2;

struct DecodedCollectionFilter {
  uint32_t collection_id = 0;
  CollectionFilter filter;
};

// An id list given as consecutive pieces, read as one list: lets a caller
// encode a merge without building it.
using IdListPieces = std::span<const std::span<const uint64_t>>;

struct CollectionFilterSegment {
  // The complete payload. Both lists must be strictly ascending.
  static Result<Bytes> encode(const std::optional<SegmentRef>& previous_root, uint32_t collection_id,
                              std::span<const uint64_t> frame_ids, std::span<const uint64_t> vector_ids);
  // The same for lists given as pieces.
  static Result<Bytes> encode_pieces(const std::optional<SegmentRef>& previous_root, uint32_t collection_id,
                                     IdListPieces frame_ids, IdListPieces vector_ids);
  // The previous root is read and dropped; the lists are not checked for
  // order.
  static Result<DecodedCollectionFilter> decode(ByteSpan payload);

  // List-level pieces. encode_runs refuses lists it cannot express as runs.
  static void encode_deltas(std::span<const uint64_t> ids, Bytes& out);
  static Status encode_runs(std::span<const uint64_t> ids, Bytes& out);
  // Reads one list of `count` ids in encoding `code`; `list` ("frame" or
  // "vector") names it in messages.
  static Status decode_id_list(ColumnarCursor& cursor, uint8_t code, uint32_t count, const char* list,
                               std::vector<uint64_t>& out);
};

}  // namespace zorbet
