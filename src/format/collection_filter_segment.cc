#include "format/collection_filter_segment.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "format/columnar_cursor.h"

namespace zorbet {
namespace {

constexpr ColumnarFormat kFormat{"CollectionFilterSegment", "CollectionFilterSegment varint exceeds 64 bits"};
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// What one walk over a list finds: its order, the sizes of both encodings,
// and the first refusal of each kind.
struct ListScan {
  std::optional<Error> order_error;
  std::optional<Error> runs_error;
  size_t runs_size = 4;
  size_t deltas_size = 0;
};

// Walks the maximal runs of consecutive ids, in order, calling
// `run(start, len)` for each.
template <class Run>
void for_each_run(IdListPieces ids, Run&& run) {
  bool any = false;
  uint64_t start = 0, prev = 0, len = 0;
  for (std::span<const uint64_t> piece : ids) {
    for (uint64_t id : piece) {
      if (any && id - prev == 1) {
        ++len;
      } else {
        if (any) run(start, len);
        start = id;
        len = 1;
        any = true;
      }
      prev = id;
    }
  }
  if (any) run(start, len);
}

// The checks of one run (the runs before it given by `runs` and
// `prev_end`); updates both.
std::optional<Error> check_run(uint64_t start, uint64_t len, uint64_t& runs, uint64_t& prev_end) {
  if (runs == kU32Max) return kFormat.error("run count overflow");
  if (start < prev_end) return kFormat.error("runs not monotone");
  uint64_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) return kFormat.error("run end overflow");
  prev_end = end;
  ++runs;
  return std::nullopt;
}

ListScan scan_list(IdListPieces ids, const char* list) {
  ListScan scan;
  uint64_t runs = 0, prev_end = 0;
  auto close_run = [&](uint64_t start, uint64_t len) {
    if (scan.runs_error) return;
    const uint64_t gap = start - prev_end;
    scan.runs_error = check_run(start, len, runs, prev_end);
    scan.runs_size += varint_len(gap) + varint_len(len);
  };
  bool any = false;
  uint64_t prev = 0, start = 0, len = 0;
  for (std::span<const uint64_t> piece : ids) {
    for (uint64_t id : piece) {
      const uint64_t delta = id - prev;  // from 0 for the first id
      scan.deltas_size += varint_len(delta);
      // A delta of 1 may still be a wrap from the top id to 0.
      if (any && id <= prev && !scan.order_error) {
        scan.order_error = kFormat.error(std::string(list) + "_ids must be strictly sorted ascending");
      }
      if (any && delta == 1) {
        ++len;
      } else {
        if (any) close_run(start, len);
        start = id;
        len = 1;
        any = true;
      }
      prev = id;
    }
  }
  if (any) close_run(start, len);
  return scan;
}

void put_deltas(IdListPieces ids, Bytes& out) {
  uint64_t prev = 0;
  for (std::span<const uint64_t> piece : ids) {
    for (uint64_t id : piece) {
      columnar::put_varint(out, id - prev);
      prev = id;
    }
  }
}

Status put_runs(IdListPieces ids, Bytes& out) {
  const size_t count_at = out.size();
  out.resize(count_at + 4);
  uint64_t runs = 0, prev_end = 0;
  std::optional<Error> error;
  for_each_run(ids, [&](uint64_t start, uint64_t len) {
    if (error) return;
    const uint64_t gap = start - prev_end;
    error = check_run(start, len, runs, prev_end);
    if (error) return;
    columnar::put_varint(out, gap);
    columnar::put_varint(out, len);
  });
  if (error) return std::move(*error);
  store_le32(out.data() + count_at, static_cast<uint32_t>(runs));
  return ok_status();
}

size_t piece_total(IdListPieces ids) {
  size_t n = 0;
  for (std::span<const uint64_t> piece : ids) n += piece.size();
  return n;
}

}  // namespace

void CollectionFilterSegment::encode_deltas(std::span<const uint64_t> ids, Bytes& out) {
  put_deltas(IdListPieces(&ids, 1), out);
}

Status CollectionFilterSegment::encode_runs(std::span<const uint64_t> ids, Bytes& out) {
  return put_runs(IdListPieces(&ids, 1), out);
}

Result<Bytes> CollectionFilterSegment::encode(const std::optional<SegmentRef>& previous_root, uint32_t collection_id,
                                              std::span<const uint64_t> frame_ids,
                                              std::span<const uint64_t> vector_ids) {
  return encode_pieces(previous_root, collection_id, IdListPieces(&frame_ids, 1), IdListPieces(&vector_ids, 1));
}

Result<Bytes> CollectionFilterSegment::encode_pieces(const std::optional<SegmentRef>& previous_root,
                                                     uint32_t collection_id, IdListPieces frame_ids,
                                                     IdListPieces vector_ids) {
  // One walk per list settles its order and the sizes of both forms; the
  // refusals keep the order of separate checks: both lists' order first.
  ListScan frames = scan_list(frame_ids, "frame");
  ListScan vectors = scan_list(vector_ids, "vector");
  for (std::optional<Error>* error :
       {&frames.order_error, &vectors.order_error, &frames.runs_error, &vectors.runs_error}) {
    if (*error) return std::move(**error);
  }
  const IdListEncoding frame_code =
      frames.runs_size < frames.deltas_size ? IdListEncoding::Runs : IdListEncoding::Deltas;
  const IdListEncoding vector_code =
      vectors.runs_size < vectors.deltas_size ? IdListEncoding::Runs : IdListEncoding::Deltas;
  const size_t frame_count = piece_total(frame_ids);
  const size_t vector_count = piece_total(vector_ids);

  Bytes out;
  out.reserve(77 + (frame_code == IdListEncoding::Runs ? frames.runs_size : frames.deltas_size) +
              (vector_code == IdListEncoding::Runs ? vectors.runs_size : vectors.deltas_size));
  columnar::put_magic_and_version(out, kCollectionFilterMagic, kCollectionFilterVersion);
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(vector_code) * 16 + static_cast<uint8_t>(frame_code)));
  out.push_back(0);
  put_le32(out, collection_id);
  if (frame_count > kU32Max) return kFormat.error("frame count overflow");
  if (vector_count > kU32Max) return kFormat.error("vector count overflow");
  put_le32(out, static_cast<uint32_t>(frame_count));
  put_le32(out, static_cast<uint32_t>(vector_count));
  if (previous_root) {
    out.push_back(1);
    columnar::put_raw_segment_ref(out, *previous_root);
  } else {
    out.push_back(0);
  }
  for (auto [ids, code] : {std::pair{frame_ids, frame_code}, std::pair{vector_ids, vector_code}}) {
    if (code == IdListEncoding::Runs) {
      ZORBET_TRY(put_runs(ids, out));
    } else {
      put_deltas(ids, out);
    }
  }
  return out;
}

Status CollectionFilterSegment::decode_id_list(ColumnarCursor& c, uint8_t code, uint32_t count, const char* list,
                                               std::vector<uint64_t>& out) {
  out.clear();
  if (code == static_cast<uint8_t>(IdListEncoding::Deltas)) {
    // Every id takes at least one byte.
    out.reserve(std::min<size_t>(count, c.remaining()));
    uint64_t id = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t delta = 0;
      ZORBET_TRY(c.read_varint(delta));
      if (__builtin_add_overflow(id, delta, &id)) return kFormat.error(std::string(list) + "_id overflow");
      out.push_back(id);
    }
    return ok_status();
  }
  if (code != static_cast<uint8_t>(IdListEncoding::Runs)) {
    return Error::unsupported("CollectionFilterSegment " + std::string(list) + " encoding " + std::to_string(code) +
                              " not supported");
  }
  uint32_t runs = 0;
  ZORBET_TRY(c.read_u32(runs));
  // Runs are a few bytes however many ids they stand for, so nothing is
  // reserved from the declared count: ids are produced only as runs supply
  // them and never past the declared count; the rest are only counted for
  // the message.
  uint64_t prev_end = 0;
  uint64_t total = 0;
  for (uint32_t r = 0; r < runs; ++r) {
    uint64_t gap = 0, len = 0;
    ZORBET_TRY(c.read_varint(gap));
    ZORBET_TRY(c.read_varint(len));
    uint64_t start = 0;
    if (__builtin_add_overflow(prev_end, gap, &start)) return kFormat.error(std::string(list) + " run start overflow");
    uint64_t last = 0;
    if (len > 0 && __builtin_add_overflow(start, len - 1, &last)) {
      return kFormat.error(std::string(list) + " run id overflow");
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(start, len, &end)) return kFormat.error(std::string(list) + " run end overflow");
    // Runs end in ascending order without overflow, so their lengths sum to
    // at most the last end: the total cannot wrap.
    total += len;
    uint64_t room = count - out.size();
    for (uint64_t k = 0, n = std::min(len, room); k < n; ++k) out.push_back(start + k);
    prev_end = end;
  }
  if (total != count) {
    return kFormat.error(std::string(list) + " run total " + std::to_string(total) + " != declared count " +
                         std::to_string(count));
  }
  return ok_status();
}

Result<DecodedCollectionFilter> CollectionFilterSegment::decode(ByteSpan payload) {
  ColumnarCursor c(kFormat, payload);
  ZORBET_TRY(c.read_magic_and_version(kCollectionFilterMagic, kCollectionFilterVersion));
  uint8_t encodings = 0, reserved = 0;
  ZORBET_TRY(c.read_u8(encodings));
  ZORBET_TRY(c.read_u8(reserved));  // skipped without a check
  DecodedCollectionFilter result;
  uint32_t frame_count = 0, vector_count = 0;
  ZORBET_TRY(c.read_u32(result.collection_id));
  ZORBET_TRY(c.read_u32(frame_count));
  ZORBET_TRY(c.read_u32(vector_count));
  std::optional<SegmentRef> unused;  // parsed, never followed: each segment holds the whole lists
  ZORBET_TRY(c.read_optional_raw_segment_ref(unused, "previous_root flag"));
  ZORBET_TRY(decode_id_list(c, encodings & 0x0F, frame_count, "frame", result.filter.frame_ids));
  ZORBET_TRY(decode_id_list(c, encodings >> 4, vector_count, "vector", result.filter.vector_ids));
  if (!c.at_end()) {
    return Error::format("CollectionFilterSegment: " + std::to_string(c.remaining()) + " trailing bytes");
  }
  return result;
}

}  // namespace zorbet
