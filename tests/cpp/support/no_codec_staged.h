// The check that a failed codec registration (or calibration) left nothing
// behind in an engine that held no codec before: no row, no cache entry, no
// registry entry, no dirty id, nothing staged, the writer slot let go.
#pragma once

#include <gtest/gtest.h>

#include "file/engine/file_engine.h"

namespace zorbet::test {

inline void expect_no_codec_staged(FileEngine& e) {
  EXPECT_TRUE(e.catalog.tables.codecs.empty());
  EXPECT_TRUE(e.caches.codec_cache.empty());
  EXPECT_TRUE(e.segment_registry.registry().entries().empty());
  EXPECT_TRUE(e.staging.dirty_segment_ids.empty());
  EXPECT_TRUE(e.staging.dirty_codec_ids.empty());
  EXPECT_FALSE(e.staging.dirty);
  EXPECT_EQ(e.writer_slot.holds, 0u);
}

}  // namespace zorbet::test
