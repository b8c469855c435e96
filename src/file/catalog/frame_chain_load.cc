#include "file/catalog/frame_chain_load.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_table.h"
#include "file/store/segment_io.h"
#include "format/frame_catalog_reader.h"
#include "format/frame_catalog_segment.h"
#include "format/segment_chain.h"

namespace zorbet {

namespace {

// The segments of the chain, newest first. Each reader borrows the heap
// buffer of the payload at the same index; moving a Bytes keeps its buffer
// where it is, so the vectors may grow.
struct FrameChain {
  std::vector<SegmentRef> refs;
  std::vector<Bytes> payloads;
  std::vector<FrameCatalogRowReader> readers;

  // The first error of decoding the first `n` segments in full, newest
  // first, if any, naming its segment.
  std::optional<Error> first_decode_error(size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      Result<DecodedFrameCatalog> decoded = FrameCatalogSegment::decode(payloads[i]);
      if (!decoded.ok()) return payload_decode_error(std::move(decoded).error(), refs[i]);
    }
    return std::nullopt;
  }
};

// Reads the chain from its root back, each segment once: its payload, its
// head and, through the head, its link. `chain` keeps the segments whose head
// passed. A failure at a segment stands for the error the segment-by-segment
// decode meets first: a decode error of a newer segment when there is one,
// else the failure itself.
Status read_chain(int fd, const SegmentRef& root, Bytes root_payload, FrameChain& chain) {
  auto add = [&chain](const SegmentRef& ref, Bytes payload) -> Status {
    chain.payloads.push_back(std::move(payload));
    FrameCatalogRowReader reader;
    Status head = reader.read_head(chain.payloads.back());
    if (!head.ok()) {
      chain.payloads.pop_back();
      return payload_decode_error(std::move(head).error(), ref);
    }
    chain.refs.push_back(ref);
    chain.readers.push_back(reader);
    return ok_status();
  };
  ZORBET_TRY(add(root, std::move(root_payload)));
  auto read = [fd](const SegmentRef& ref) {
    return read_catalog_payload(fd, ref, CatalogTable<FrameDesc>::segment_type);
  };
  auto visit = [&](const SegmentRef& ref, Bytes payload) -> Result<std::optional<SegmentRef>> {
    if (!is_frame_catalog_v2(payload)) {
      return payload_decode_error(Error::format("FrameCatalog chain mixes v2 and v1 wire formats; rebuild required"),
                                  ref);
    }
    ZORBET_TRY(add(ref, std::move(payload)));
    return chain.readers.back().previous_root();
  };
  const std::optional<SegmentRef> first_link = chain.readers.back().previous_root();  // the readers grow
  Status walked = walk_segment_chain(first_link, "FrameCatalog", read, visit);
  if (walked.ok()) return walked;
  if (std::optional<Error> newer = chain.first_decode_error(chain.readers.size())) return std::move(*newer);
  return walked;
}

// Where the merge stands in one segment: the id of its current row.
struct Head {
  uint64_t frame_id;
  uint32_t segment;  // 0 for the newest
  // A min-heap under std::push_heap's max-heap order: smaller id first, then
  // the newer segment.
  bool operator<(const Head& other) const {
    return frame_id != other.frame_id ? frame_id > other.frame_id : segment > other.segment;
  }
};

// Merges the rows of every segment into `table`. False when a segment is
// refused (the caller then finds the error by decoding).
Result<bool> merge_chain(FrameChain& chain, FrameTable& table) {
  size_t rows = 0, metadata = 0;
  std::vector<Head> heap;
  heap.reserve(chain.readers.size());
  for (uint32_t s = 0; s < chain.readers.size(); ++s) {
    FrameCatalogRowReader& reader = chain.readers[s];
    if (!reader.begin_rows()) return false;
    rows += reader.rows_hint();
    metadata += reader.metadata_hint();
    if (reader.next()) {
      heap.push_back(Head{reader.row().frame_id, s});
    } else if (reader.failed()) {
      return false;
    }
  }
  std::make_heap(heap.begin(), heap.end());
  table.reserve_bulk(rows, metadata);

  // The segment of the table's last row, to tell a row that an older
  // segment repeats (dropped) from one its own segment repeats (the later
  // row wins).
  uint32_t last_segment = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const uint32_t s = heap.back().segment;
    heap.pop_back();
    FrameCatalogRowReader& reader = chain.readers[s];
    // Take rows from this segment while none of another comes first.
    for (;;) {
      const FrameDesc& row = reader.row();
      if (table.empty() || table.rows().back().frame_id != row.frame_id) {
        ZORBET_TRY(table.append_ascending(row));
        last_segment = s;
      } else if (last_segment == s) {
        ZORBET_TRY(table.replace_last(row));
      }
      if (!reader.next()) {
        if (reader.failed()) return false;
        break;
      }
      const Head here{reader.row().frame_id, s};
      if (!heap.empty() && here < heap.front()) {
        heap.push_back(here);
        std::push_heap(heap.begin(), heap.end());
        break;
      }
    }
  }
  return true;
}

}  // namespace

Status load_frame_chain(int fd, const SegmentRef& root, Bytes root_payload, FrameTable& table) {
  FrameChain chain;
  ZORBET_TRY(read_chain(fd, root, std::move(root_payload), chain));
  ZORBET_ASSIGN_OR_RETURN(bool merged, merge_chain(chain, table));
  if (!merged) {
    if (std::optional<Error> error = chain.first_decode_error(chain.payloads.size())) return std::move(*error);
    return Error::bug("frame catalog row reader refused a chain that decodes");
  }
  chain = FrameChain{};  // the bytes go before the table gives back its slack
  table.release_slack();
  return ok_status();
}

}  // namespace zorbet
