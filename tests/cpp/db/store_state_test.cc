/*
 * Tests StoreShared, a cell that hands out shared pointers to immutable StoreState values. A state
 * loaded before a replace stays whole while its loader holds it, and it is freed once that holder
 * lets go. Three reader threads loading during 2000 replaces must see only whole states whose
 * generations never go backward. state_of stores a generation as collection "c"'s id, and
 * generation_of reads it back.
 */
#include "db/store_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zorbet::db {
namespace {

// A state whose catalog names `generation` as one collection's id.
std::shared_ptr<const StoreState> state_of(uint32_t generation) {
  auto catalog = std::make_shared<LockedCatalog>();
  catalog->catalog.collections.emplace("c", CollectionEntry{generation, std::nullopt, std::nullopt});
  // The engine is null because these tests read only the catalog, so a state needs no file behind
  // it.
  return std::make_shared<const StoreState>(StoreState{nullptr, catalog, std::make_shared<LockedKeyIndex>()});
}

uint32_t generation_of(const StoreState& state) { return state.catalog->catalog.collections.at("c").id; }

TEST(StoreShared, ALoadedStateOutlivesTheSwap) {
  StoreShared shared(state_of(1));
  std::shared_ptr<const StoreState> before = shared.load();
  shared.replace(state_of(2));
  EXPECT_EQ(generation_of(*before), 1u);  // still whole: the loader holds it
  EXPECT_EQ(generation_of(*shared.load()), 2u);
  std::weak_ptr<const StoreState> weak = before;
  before.reset();
  EXPECT_TRUE(weak.expired());  // the cell no longer keeps the old state
}

TEST(StoreShared, LoadsDuringSwapsSeeWholeStatesInOrder) {
  StoreShared shared(state_of(0));
  constexpr uint32_t kSwaps = 2000;
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint32_t last = 0;
      while (!done.load()) {
        std::shared_ptr<const StoreState> s = shared.load();
        const uint32_t g = generation_of(*s);
        // A generation below the last one seen means a load returned an older state after a newer
        // one. One above kSwaps cannot come from any replace. Either case sets torn.
        if (g < last || g > kSwaps) torn = true;
        last = g;
      }
    });
  }
  for (uint32_t g = 1; g <= kSwaps; ++g) shared.replace(state_of(g));
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(generation_of(*shared.load()), kSwaps);
}

}  // namespace
}  // namespace zorbet::db
