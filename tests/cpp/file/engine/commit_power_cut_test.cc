// A power cut before a Buffered commit's final sync: the footer and the
// header naming it may reach the disk while the commit's payloads, written
// without a sync of their own, do not. The open must then show the
// generation before, whole, and never the new one with its data missing.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/commit.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"

namespace zorbet {
namespace {

using test::Call;
using test::FaultLayer;
using test::UnsyncedChange;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(CommitPowerCut, UnsyncedDataBehindADurableHeaderFallsBackToTheGenerationBefore) {
  struct Case {
    const char* name;
    SegmentType lost;  // the segment whose bytes never reached the disk
    bool any_lost;
  };
  const Case cases[] = {
      {"every write reached the disk", SegmentType::Payload, false},
      {"the payload segment was lost", SegmentType::Payload, true},
      {"the metadata segment was lost", SegmentType::Metadata, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CommitStore store(Durability::Buffered, "/dev/shm");
    const uint32_t coll = store.collection("a");
    store.put(coll, bytes_of("committed"), bytes_of("k1"));
    ASSERT_TRUE(store.commit().ok());
    const uint64_t generation = store.e().generation();
    const std::optional<test::SeenFrames> before = store.reopened_frames();
    ASSERT_TRUE(before.has_value());

    FaultLayer layer;
    store.put(coll, bytes_of("cut short"), bytes_of("k2"));
    // The final flush fails: nothing of the commit is synced.
    layer.fail(Call::Fsync, 0, EIO);
    ASSERT_FALSE(store.commit().ok());
    std::optional<SegmentRef> lost;
    for (const SegmentCatalogEntry& row : store.e().segment_registry.registry().entries()) {
      if (row.segment_type == c.lost && store.e().staging.dirty_segment_ids.count(row.segment_id)) lost = row.root;
    }
    ASSERT_TRUE(lost.has_value());
    const std::string path = store.path();
    store.close();
    test::CrashOptions crash;
    crash.keep_change = [&](const UnsyncedChange& change) {
      if (!c.any_lost) return true;
      return change.offset + change.bytes.size() <= lost->offset || change.offset >= lost->offset + lost->length;
    };
    layer.simulate_crash(crash);

    uint64_t opened = 0;
    const std::optional<test::SeenFrames> after = store.reopened_frames(&opened);
    ASSERT_TRUE(after.has_value());
    if (c.any_lost) {
      EXPECT_EQ(opened, generation);
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(opened, generation + 1);
      EXPECT_EQ(after->size(), 2u);
    }
  }
}

}  // namespace
}  // namespace zorbet
