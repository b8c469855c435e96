// CatalogState: the catalog of the engine's current state: every catalog
// table but the segment registry, the legacy frame locators and the form the
// frames were loaded from, the id counters and the count of deleted frames.
//
// Plain values owned by whoever holds the struct: the open's snapshot load
// builds one and the open moves it into the engine (FileEngine::catalog),
// where the engine lock guards it: read under the read lock, changed only
// under the write lock. Staging changes it between commits; a commit writes
// what staging marked dirty. The segment registry is kept apart, behind a
// lock of its own (see file_engine.h).
#pragma once

#include <cstdint>

#include "file/catalog/catalog_tables.h"
#include "file/catalog/frame_catalog_form.h"
#include "file/catalog/frame_locator.h"
#include "file/store/id_allocator.h"

namespace zorbet {

struct CatalogState {
  CatalogTables tables;
  // Filled only for stores whose frames are in the legacy record form.
  FrameLocatorMap frame_locators;
  // The form the frames were loaded from; None for a new store.
  FrameCatalogForm frame_form = FrameCatalogForm::None;
  // The next id of every id space: the footer's counters, those of the ten
  // catalog tables raised past every loaded id.
  IdAllocator ids;
  // Number of frame stubs whose status is Deleted.
  uint64_t deleted_frame_count = 0;
};

// The frame stubs of `tables` whose status is Deleted.
uint64_t count_deleted_frames(const CatalogTables& tables);

}  // namespace zorbet
