// A scratch store for the commit's segment writers: an empty file, fresh id
// counters, a loaded empty registry, the dirty set and a footer body under
// construction, and a typed read-back that notes the segment's item count.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "file/catalog/segment_registry.h"
#include "file/store/id_allocator.h"
#include "file/store/owner_process.h"
#include "file/store/segment_io.h"
#include "file/store/toc_footer.h"
#include "support/columnar_bytes.h"
#include "support/scratch_fd.h"

namespace zorbet::test {

class SegmentWriterFixture : public ::testing::Test {
 protected:
  SegmentAppendContext ctx() {
    return SegmentAppendContext{file_.fd(), OwnerProcess::current(), ids_, registry_, dirty_};
  }

  // The payload of the segment `ref` names, which must be of `type`.
  Bytes read(const SegmentRef& ref, SegmentType type) {
    auto r = read_segment_at(file_.fd(), ref, type);
    EXPECT_TRUE(r.ok()) << error_text(r);
    item_count_ = r.ok() ? r->header.item_count : 0;
    return r.ok() ? r->payload : Bytes{};
  }

  ScratchFd file_;
  IdAllocator ids_;
  SegmentRegistry registry_ = SegmentRegistry::empty_loaded();
  SegmentIdSet dirty_;
  TocFooterBody body_;
  uint32_t item_count_ = 0;  // of the last segment read
};

}  // namespace zorbet::test
