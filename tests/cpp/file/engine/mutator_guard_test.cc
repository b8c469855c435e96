// The gate of every mutator: read-only engines, other processes, engines
// replaced by compaction and a latched sync failure are refused, in that
// order.
#include "file/engine/mutator_guard.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/engine_currency.h"
#include "file/engine/file_engine.h"
#include "file/engine/lifecycle.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"

namespace zorbet {
namespace {

// Expected refusal for a handle used by another process. The child cases below produce it by
// making getpid report a pid that differs from the test process's own.
constexpr const char* kInherited = "store handle was inherited across fork; open the store again in this process";
// The latch names the failure it recorded. Built by appending: GCC 12 at -O3
// misreads `"..." + std::string` as an overlapping copy (-Wrestrict).
std::string latched_message() {
  // The text embeds the message of Error::io(EIO), the same error the latched cases record, so the
  // expectation follows that error's wording.
  std::string m = "an earlier sync of this file failed (";
  m += Error::io(EIO).message();
  m += "); reopen the store before committing again";
  return m;
}

TEST(MutatorGuard, RefusalsInOrder) {
  struct Case {
    const char* name;
    bool read_only;
    bool in_child;
    bool latched;
    bool replaced;
    ErrorKind kind;
    // In the fresh case the kind is never compared, because the loop continues on an empty message
    // before it reaches the kind check.
    std::string message;  // empty: allowed
  };
  constexpr const char* kReplaced = "store file was replaced by compaction; open it again";
  // Each combined case expects the refusal of the earliest condition. Read-only beats child,
  // latched and replaced; child beats latched and replaced; replaced beats latched.
  const std::vector<Case> cases = {
      {"fresh", false, false, false, false, ErrorKind::Io, ""},
      {"read-only", true, false, false, false, ErrorKind::Unsupported, "file opened read-only"},
      {"child", false, true, false, false, ErrorKind::Unsupported, kInherited},
      {"replaced", false, false, false, true, ErrorKind::Busy, kReplaced},
      {"latched", false, false, true, false, ErrorKind::Io, latched_message()},
      {"read-only child", true, true, false, false, ErrorKind::Unsupported, "file opened read-only"},
      {"read-only latched", true, false, true, false, ErrorKind::Unsupported, "file opened read-only"},
      {"read-only replaced", true, false, false, true, ErrorKind::Unsupported, "file opened read-only"},
      {"latched child", false, true, true, false, ErrorKind::Unsupported, kInherited},
      {"replaced child", false, true, false, true, ErrorKind::Unsupported, kInherited},
      {"replaced and latched", false, false, true, true, ErrorKind::Busy, kReplaced},
  };
  // Each case creates its own numbered file (0.zbs, 1.zbs, ...) in the one scratch directory, so
  // flags set on one engine never reach another.
  test::ScratchDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::to_string(n++);
    name += ".zbs";
    auto made = create_store_file(dir.path(name), {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    FileEngine& e = **made;
    // Read-only is set on the field of an engine created writable, rather than by opening the file
    // read-only.
    e.io.writable = !c.read_only;
    if (c.latched) e.sync_latch.record(Error::io(EIO));
    if (c.replaced) mark_replaced_by_compaction(e);
    test::FaultLayer layer;
    // Plus one can never equal the real pid, so each getpid during the check reports another
    // process.
    if (c.in_child) layer.always(test::Call::Getpid, test::Fault::returns(::getpid() + 1));
    const Status s = check_mutable(e);
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().to_string();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
    // The check is a check: it calls nothing but getpid.
    EXPECT_EQ(layer.count(test::kTransferCalls | test::kSyncCalls), 0u);
  }
}

}  // namespace
}  // namespace zorbet
