#include "file/catalog/catalog_load.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "file/catalog/frame_chain_load.h"
#include "file/store/segment_header.h"
#include "file/store/segment_io.h"
#include "format/compact_record.h"
#include "format/frame_catalog_segment.h"
#include "format/segment_chain.h"

namespace zorbet {

namespace {

constexpr SegmentType kFrameSegmentType = CatalogTable<FrameDesc>::segment_type;

// The catalog load's own steps print between the open's phases, padded four
// columns wider.
constexpr size_t kCatalogStepWidth = 24;

// Installs loaded rows. A single-segment load keeps a key that a segment
// repeats twice, in record order; the later record wins here, as it would
// in a fold, so the table stays strictly ascending.
template <class T>
Status install_rows(typename T::Table& table, std::vector<typename T::Row> rows) {
  keep_last_of_each_id<T>(rows);
  return table.assign_sorted(std::move(rows));
}

// ---------------------------------------------------------------- frames

// One legacy record as the open keeps it, and the segment it came from
// (0 for the newest).
struct LegacyFrameEntry {
  FrameStatus status;
  FrameLocator locator;
  size_t segment;
};

// The frames of a legacy store: stubs (sorted, one per id, the later record
// winning) and their locators. `root_payload` is the root's payload, already
// read with its segment type asked; every older segment is read once, its
// framing walked at once, while its segment type and records are examined
// only if the whole chain walks cleanly, oldest first (the order a walk of
// the chain followed by a read of each segment reports them in).
Status load_legacy_frames(int fd, const std::optional<SegmentRef>& root, std::optional<Bytes> root_payload,
                          bool profile, const PhaseTimer& timer, CatalogSnapshot& snap) {
  // While the root is the only segment, its records in stored order.
  std::vector<std::pair<FrameStub, FrameLocator>> newest;
  uint32_t newest_count = 0;
  // From the second segment on: per frame id the newest segment's last
  // record.
  std::unordered_map<uint64_t, LegacyFrameEntry> fold;
  auto fold_in = [&fold](FrameStub stub, FrameLocator loc, size_t segment) {
    auto [it, inserted] = fold.try_emplace(stub.frame_id, LegacyFrameEntry{stub.status, loc, segment});
    if (!inserted && it->second.segment == segment) it->second = LegacyFrameEntry{stub.status, std::move(loc), segment};
  };
  size_t segments = 0;
  std::optional<Error> late_error;  // of the oldest segment met so far
  Status type_check = ok_status();  // of the segment just read

  auto read = [&](const SegmentRef& ref) -> Result<Bytes> {
    if (root_payload) {
      Bytes payload = std::move(*root_payload);
      root_payload.reset();
      return payload;
    }
    ZORBET_ASSIGN_OR_RETURN(SegmentRead seg, read_segment_at(fd, ref, std::nullopt));
    // The type sits in the header, which no checksum covers.
    type_check = check_segment_type(seg.header, kFrameSegmentType);
    if (!type_check.ok()) {
      type_check =
          std::move(type_check).error().with_cause(ErrorCause::UnverifiedBytes).in_segment(ref.segment_id, ref.offset);
    }
    return std::move(seg.payload);
  };
  auto visit = [&](const SegmentRef& ref, Bytes payload) -> Result<std::optional<SegmentRef>> {
    const size_t segment = segments++;
    Result<std::optional<SegmentRef>> framed = decode_catalog_segment(CatalogTableKind::Frame, payload);
    if (!framed.ok()) return payload_decode_error(std::move(framed).error(), ref);
    const std::optional<SegmentRef> previous = *framed;
    if (!type_check.ok()) {
      late_error = type_check.error();
      return previous;
    }
    if (segment == 0) {
      // The stored count is only a claim: a record takes at least its head.
      if (payload.size() > kCatalogSegmentHeaderLen)
        newest.reserve((payload.size() - kCatalogSegmentHeaderLen) / kCatalogRecordHeaderLen);
    } else if (segment == 1 && !late_error) {
      // A second segment: the root's records join the fold first, newer
      // than anything older, the later of a repeated id winning.
      for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
        fold.try_emplace(it->first.frame_id, LegacyFrameEntry{it->first.status, std::move(it->second), 0});
      }
      newest.clear();
    }
    Result<uint32_t> count =
        LegacyFrameCatalogSegment::for_each_record(payload, [&](ByteSpan body, size_t body_offset) -> Status {
          ZORBET_ASSIGN_OR_RETURN(FrameStub stub, SlimFrameRecord::read_ends(body));
          if (late_error) return ok_status();
          FrameLocator loc{ref, body_offset, body.size()};
          if (segment == 0) {
            newest.emplace_back(stub, std::move(loc));
          } else {
            fold_in(stub, std::move(loc), segment);
          }
          return ok_status();
        });
    if (!count.ok()) {
      late_error = payload_decode_error(std::move(count).error(), ref);
      return previous;
    }
    if (segment == 0) newest_count = *count;
    return previous;
  };
  ZORBET_TRY(walk_segment_chain(root, "catalog", read, visit));
  if (late_error) return std::move(*late_error);

  if (segments == 1) {
    std::vector<FrameStub> stubs;
    FrameLocatorMap locators;
    stubs.reserve(newest.size());
    locators.reserve(newest.size());
    for (auto& [stub, loc] : newest) {
      stubs.push_back(stub);
      locators.insert_or_assign(stub.frame_id, std::move(loc));
    }
    timer.report(profile, "      [slim_frame/single] records=" + std::to_string(newest_count) + " total=");
    // Sorts and merges out-of-order or repeated records (the later wins),
    // matching the locators above.
    snap.tables.frames.assign_stubs_only(std::move(stubs));
    snap.frame_locators = std::move(locators);
    return ok_status();
  }

  std::vector<FrameStub> stubs;
  stubs.reserve(fold.size());
  for (const auto& [id, entry] : fold) stubs.push_back(FrameStub{id, entry.status});
  std::sort(stubs.begin(), stubs.end(),
            [](const FrameStub& a, const FrameStub& b) { return a.frame_id < b.frame_id; });
  FrameLocatorMap locators;
  locators.reserve(fold.size());
  for (auto& [id, entry] : fold) locators.emplace(id, std::move(entry.locator));
  timer.report(profile, "      [slim_frame/multi] records=" + std::to_string(stubs.size()) + " total=");
  snap.tables.frames.assign_stubs_only(std::move(stubs));
  snap.frame_locators = std::move(locators);
  return ok_status();
}

// The frames of a current store: the "ZBF2" chain from `root_payload` back,
// each frame keeping the row of the newest segment that holds it.
Status load_v2_frames(int fd, const SegmentRef& root, Bytes root_payload, bool profile, const PhaseTimer& timer,
                      CatalogSnapshot& snap) {
  ZORBET_TRY(load_frame_chain(fd, root, std::move(root_payload), snap.tables.frames));
  timer.report(profile, "      [slim_frame/v2] records=" + std::to_string(snap.tables.frames.size()) + " total=");
  return ok_status();
}

// The frames in whichever form the root is: its payload is read once, with
// its segment type asked, and handed on.
Status load_frames(int fd, const std::optional<SegmentRef>& root, CatalogSnapshot& snap) {
  const bool profile = open_profile_enabled();
  PhaseTimer timer;
  if (root) {
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, read_catalog_payload(fd, *root, kFrameSegmentType));
    if (is_frame_catalog_v2(payload)) {
      ZORBET_TRY(load_v2_frames(fd, *root, std::move(payload), profile, timer, snap));
      snap.frame_form = FrameCatalogForm::Columnar;
    } else {
      ZORBET_TRY(load_legacy_frames(fd, root, std::move(payload), profile, timer, snap));
      snap.frame_form = FrameCatalogForm::Legacy;
    }
  } else {
    ZORBET_TRY(load_legacy_frames(fd, root, std::nullopt, profile, timer, snap));
  }
  timer.report(profile, open_phase_head("catalog.frame_stubs", kCatalogStepWidth),
               " (" + std::to_string(snap.tables.frames.stubs().size()) + ")");
  return ok_status();
}

}  // namespace

// ---------------------------------------------------------------- public

void report_catalog_table_load(bool profile, CatalogTableKind kind, std::string_view path, size_t records,
                               const PhaseTimer& timer) {
  if (!profile) return;
  double seconds = timer.elapsed_seconds();
  if (seconds < 0.001) return;
  write_profile_line("      [catalog/" + std::string(catalog_table_kind_name(kind)) + "/" + std::string(path) +
                         "] records=" + std::to_string(records) + " total=",
                     seconds);
}

Result<FrameStub> SlimFrameRecord::read_ends(ByteSpan body) {
  if (body.empty()) return Error::format("frame catalog record empty");
  size_t consumed = 0;
  ZORBET_ASSIGN_OR_RETURN(uint64_t frame_id, rc::decode_prefix<uint64_t>(body, consumed));
  const uint8_t last = body.back();
  if (last >= 2) return Error::format("frame catalog: unknown FrameStatus discriminant " + std::to_string(last));
  return FrameStub{frame_id, static_cast<FrameStatus>(last)};
}

Result<FrameDesc> SlimFrameRecord::decode(ByteSpan body) { return rc::decode<FrameDesc>(body); }

Result<CatalogSnapshot> load_catalog_snapshot(int fd, const TocFooterBody& body) {
  const bool profile = open_profile_enabled();
  CatalogSnapshot snap;

  // Collections print only their step line.
  PhaseTimer timer;
  {
    using T = CatalogTable<CollectionDesc>;
    ZORBET_ASSIGN_OR_RETURN(CatalogChainRows<CollectionDesc> chain, fold_catalog_chain<T>(fd, T::root(body)));
    ZORBET_TRY(install_rows<T>(snap.tables.collections, std::move(chain.rows)));
  }
  timer.report(profile, open_phase_head("catalog.collections", kCatalogStepWidth));

  ZORBET_TRY(load_frames(fd, CatalogTable<FrameDesc>::root(body), snap));

  PhaseTimer misc;
  ZORBET_TRY(for_each_catalog_table([&]<class T>() -> Status {
    using Row = typename T::Row;
    if constexpr (std::is_same_v<Row, CollectionDesc> || std::is_same_v<Row, FrameDesc>) {
      return ok_status();  // loaded above
    } else {
      ZORBET_ASSIGN_OR_RETURN(std::vector<Row> rows, load_catalog_table<T>(fd, T::root(body)));
      return install_rows<T>(snap.tables.table<Row>(), std::move(rows));
    }
  }));
  misc.report(profile, open_phase_head("catalog.misc_tables", kCatalogStepWidth));
  return snap;
}

}  // namespace zorbet
