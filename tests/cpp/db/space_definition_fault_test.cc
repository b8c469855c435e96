// Errors at every system call of a Now definition (the codec's parameters
// appended and synced, the space registered): the catalog is unchanged and
// nothing is registered under the name; once the fault is gone a retry
// defines the space once, except after a failed sync, which the engine
// latches: every later definition that registers gets the latch's error.
// EINTR is retried and the definition succeeds.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/space_definition.h"
#include "support/db_store.h"
#include "support/fault_cases.h"
#include "support/fault_layer.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

using test::Call;
using test::DbStore;
using test::fault_cases;
using test::FaultCase;
using test::FaultLayer;
using test::kFaultable;

Vector now_spec() { return Vector::with_dim(64).calibrate(Calibrate::now(test::seeded_vectors(3, 32, 64))); }

Result<Space> define(DbStore& store, std::string_view name, const FieldSpec& spec) {
  MutexLock hold(store.state().catalog->mutex);
  return define_space(store.catalog(), store.shared(), name, spec);
}

// A store whose registrations sync each segment.
struct SyncedStore {
  SyncedStore() { store.e().io.durability = Durability::FullSync; }
  DbStore store;
};

uint64_t calls_of_a_definition() {
  SyncedStore s;
  FaultLayer layer;
  EXPECT_TRUE(define(s.store, "emb", now_spec()).ok());
  return layer.count(kFaultable);
}

TEST(NowDefinitionFaults, EverySystemCall) {
  const uint64_t calls = calls_of_a_definition();
  ASSERT_GE(calls, 3u);
  int latched_cases = 0;
  for (const FaultCase& fault : fault_cases()) {
    for (uint64_t k = 0; k < calls; ++k) {
      SCOPED_TRACE(std::string(fault.name) + " at call " + std::to_string(k));
      SyncedStore s;
      DbStore& store = s.store;
      const auto vectors_before = store.catalog().vector_spaces;
      Result<Space> got = Error::other("not run");
      std::vector<test::CallRecord> log;
      {
        FaultLayer layer;
        fault.arm(layer, k);
        got = define(store, "emb", now_spec());
        log = layer.log(kFaultable);
      }
      ASSERT_LT(k, log.size());
      if (fault.retried) {
        ASSERT_TRUE(got.ok()) << got.error().to_string() << " at " << test::call_name(log[k].call);
      }
      if (got.ok()) {
        EXPECT_EQ(store.embedding_spaces_named("emb"), 1u);
        continue;
      }
      EXPECT_EQ(store.catalog().vector_spaces, vectors_before);
      EXPECT_EQ(store.embedding_spaces_named("emb"), 0u);
      // The call that failed: a short transfer passes, the next one fails.
      size_t failed = k;
      while (failed < log.size() && log[failed].err == 0) ++failed;
      ASSERT_LT(failed, log.size());
      if (log[failed].call == Call::Fsync || log[failed].call == Call::FsyncDir) {
        ++latched_cases;
        const std::string latched = "an earlier sync of this file failed (" + Error::io(log[failed].err).message() +
                                    "); reopen the store before committing again";
        for (const FieldSpec& spec : {FieldSpec(now_spec()), FieldSpec(Text::english())}) {
          auto again = define(store, "other", spec);
          ASSERT_FALSE(again.ok());
          EXPECT_EQ(again.error().message(), latched);
        }
        EXPECT_EQ(store.catalog().vector_spaces, vectors_before);
        continue;
      }
      auto retry = define(store, "emb", now_spec());
      ASSERT_TRUE(retry.ok()) << retry.error().to_string();
      EXPECT_EQ(store.embedding_spaces_named("emb"), 1u);
      EXPECT_TRUE(store.catalog().vector_spaces.at("emb").registered());
    }
  }
  EXPECT_GT(latched_cases, 0);
}

}  // namespace
}  // namespace zorbet::db
