#include "format/collection_filter_segment.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/columnar_cursor.h"

namespace zorbet {
namespace {

constexpr ColumnarFormat kFormat{"CollectionFilterSegment", "CollectionFilterSegment varint exceeds 64 bits"};
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

Error cf_error(const std::string& text) { return Error::format("CollectionFilterSegment " + text); }

size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t deltas_size(std::span<const uint64_t> ids) {
  size_t size = 0;
  uint64_t prev = 0;
  for (uint64_t id : ids) {
    size += varint_len(id - prev);
    prev = id;
  }
  return size;
}

// One walk over the maximal runs of consecutive ids: checks them, sums the
// encoded size and, when `out` is given, writes them.
Status runs_pass(std::span<const uint64_t> ids, Bytes* out, size_t& size) {
  size = 4;
  size_t count_at = 0;
  if (out != nullptr) {
    count_at = out->size();
    out->resize(count_at + 4);
  }
  uint64_t runs = 0;
  uint64_t prev_end = 0;
  size_t i = 0;
  while (i < ids.size()) {
    uint64_t start = ids[i];
    size_t j = i + 1;
    while (j < ids.size() && ids[j] - ids[j - 1] == 1) ++j;
    uint64_t len = j - i;
    if (runs == kU32Max) return cf_error("run count overflow");
    if (start < prev_end) return cf_error("runs not monotone");
    uint64_t end = 0;
    if (__builtin_add_overflow(start, len, &end)) return cf_error("run end overflow");
    uint64_t gap = start - prev_end;
    size += varint_len(gap) + varint_len(len);
    if (out != nullptr) {
      columnar::put_varint(*out, gap);
      columnar::put_varint(*out, len);
    }
    prev_end = end;
    ++runs;
    i = j;
  }
  if (out != nullptr) store_le32(out->data() + count_at, static_cast<uint32_t>(runs));
  return ok_status();
}

Status check_strictly_ascending(std::span<const uint64_t> ids, const char* list) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return cf_error(std::string(list) + "_ids must be strictly sorted ascending");
  }
  return ok_status();
}

// Decides the list's encoding without building the longer form twice: both
// sizes are computed (the runs walk also runs the runs checks), then only the
// chosen form is written.
Result<IdListEncoding> choose_encoding(std::span<const uint64_t> ids) {
  size_t runs = 0;
  ZORBET_TRY(runs_pass(ids, nullptr, runs));
  return runs < deltas_size(ids) ? IdListEncoding::Runs : IdListEncoding::Deltas;
}

}  // namespace

void CollectionFilterSegment::encode_deltas(std::span<const uint64_t> ids, Bytes& out) {
  uint64_t prev = 0;
  for (uint64_t id : ids) {
    columnar::put_varint(out, id - prev);
    prev = id;
  }
}

Status CollectionFilterSegment::encode_runs(std::span<const uint64_t> ids, Bytes& out) {
  size_t size = 0;
  return runs_pass(ids, &out, size);
}

Result<Bytes> CollectionFilterSegment::encode(const std::optional<SegmentRef>& previous_root, uint32_t collection_id,
                                              std::span<const uint64_t> frame_ids,
                                              std::span<const uint64_t> vector_ids) {
  ZORBET_TRY(check_strictly_ascending(frame_ids, "frame"));
  ZORBET_TRY(check_strictly_ascending(vector_ids, "vector"));
  ZORBET_ASSIGN_OR_RETURN(IdListEncoding frame_code, choose_encoding(frame_ids));
  ZORBET_ASSIGN_OR_RETURN(IdListEncoding vector_code, choose_encoding(vector_ids));

  Bytes out;
  out.reserve(77 + frame_ids.size() + vector_ids.size());
  columnar::put_magic_and_version(out, kCollectionFilterMagic, kCollectionFilterVersion);
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(vector_code) * 16 + static_cast<uint8_t>(frame_code)));
  out.push_back(0);
  put_le32(out, collection_id);
  if (frame_ids.size() > kU32Max) return cf_error("frame count overflow");
  if (vector_ids.size() > kU32Max) return cf_error("vector count overflow");
  put_le32(out, static_cast<uint32_t>(frame_ids.size()));
  put_le32(out, static_cast<uint32_t>(vector_ids.size()));
  if (previous_root) {
    out.push_back(1);
    columnar::put_raw_segment_ref(out, *previous_root);
  } else {
    out.push_back(0);
  }
  for (auto [ids, code] : {std::pair{frame_ids, frame_code}, std::pair{vector_ids, vector_code}}) {
    if (code == IdListEncoding::Runs) {
      ZORBET_TRY(encode_runs(ids, out));
    } else {
      encode_deltas(ids, out);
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
      if (__builtin_add_overflow(id, delta, &id)) return cf_error(std::string(list) + "_id overflow");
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
    if (__builtin_add_overflow(prev_end, gap, &start)) return cf_error(std::string(list) + " run start overflow");
    uint64_t last = 0;
    if (len > 0 && __builtin_add_overflow(start, len - 1, &last)) {
      return cf_error(std::string(list) + " run id overflow");
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(start, len, &end)) return cf_error(std::string(list) + " run end overflow");
    // Runs end in ascending order without overflow, so their lengths sum to
    // at most the last end: the total cannot wrap.
    total += len;
    uint64_t room = count - out.size();
    for (uint64_t k = 0, n = std::min(len, room); k < n; ++k) out.push_back(start + k);
    prev_end = end;
  }
  if (total != count) {
    return cf_error(std::string(list) + " run total " + std::to_string(total) + " != declared count " +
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
  uint8_t flag = 0;
  ZORBET_TRY(c.read_u8(flag));
  if (flag > 1) return cf_error("previous_root flag must be 0 or 1, got " + std::to_string(flag));
  if (flag == 1) {
    SegmentRef unused;  // parsed, never followed: each segment holds the whole lists
    ZORBET_TRY(c.read_raw_segment_ref(unused));
  }
  ZORBET_TRY(decode_id_list(c, encodings & 0x0F, frame_count, "frame", result.filter.frame_ids));
  ZORBET_TRY(decode_id_list(c, encodings >> 4, vector_count, "vector", result.filter.vector_ids));
  if (!c.at_end()) {
    return Error::format("CollectionFilterSegment: " + std::to_string(c.remaining()) + " trailing bytes");
  }
  return result;
}

}  // namespace zorbet
