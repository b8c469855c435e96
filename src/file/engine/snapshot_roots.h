// Loading everything one TOC footer names into memory: the catalog, the id
// counters raised past every stored id, the codec and analyzer caches, the
// text-space states, the collection filters and the time index (each checked
// against the catalog, so the commits know whether to update them in step or
// rebuild them), the live-vector map and the segment registry; and a check of the data segments (payloads,
// metadata, vector data, codec parameters) of the footer's own commit,
// which are otherwise read only when used: their stored bytes are hashed,
// and damage there is an error that lets the open fall back (a power cut can
// leave them unsynced behind a footer and header that reached the disk).
//
// The load follows the footer's roots only and reads the store through the
// descriptor by offset (the memory map does not exist yet). It writes nothing
// and touches no engine state, so a failed load leaves nothing behind and the
// open may call it again for an older footer. With ZORBET_OPEN_PROFILE set
// (looked up anew per call) each timed phase prints one line to standard
// error.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "file/catalog/catalog_load.h"
#include "file/catalog/segment_registry.h"
#include "file/engine/cache_state.h"
#include "file/engine/catalog_state.h"
#include "file/store/id_allocator.h"
#include "file/store/toc_footer.h"
#include "format/collection_filter_segment.h"
#include "format/time_index_segment.h"
#include "format/vector_records.h"

namespace zorbet {

// The in-memory state of one snapshot, in the engine's state groups. Owned
// by the caller once returned; the open installs every member into the
// engine.
struct LoadedSnapshot {
  // Its ids: the footer's counters, ten of them raised past the loaded ids;
  // the segment counter is the footer's.
  CatalogState catalog;
  CacheState caches;
  // Loaded (its flag set) from the footer's registry chain.
  SegmentRegistry segment_registry;
  // The data segments of the footer's own commit, whose stored bytes the
  // load hashed: the engine's verified set starts with them.
  std::vector<uint64_t> verified_segment_ids;
};

// Loads the snapshot `body` describes from the store open on `fd`. Errors of
// the reads and decoders pass through unchanged: each names the segment it
// was reading (Error::segment()) and carries its cause (read_segment_at's
// for the reads; decoding a payload whose checksum held is a verified-payload
// error). A stored id of 0 or of all ones is a Format error naming its table.
Result<LoadedSnapshot> load_snapshot_roots(int fd, const TocFooterBody& body);

// A stored id that the allocator refuses (0, or all ones of its width) in a
// catalog whose checksums all hold: the writer stored it, the bytes are not
// damaged. It is a Format error tagged ErrorCause::InvalidStoredId, one that
// must end the open rather than send it back to an older footer (which would
// drop this commit for good once the next commit lands).
Error invalid_stored_id_error(std::string_view id_space_word, const Error& refusal);

// The live (Active) rows of the vector table, by id.
VectorByIdMap build_vector_by_id_map(const std::vector<VectorCatalogEntry>& vectors);

}  // namespace zorbet
