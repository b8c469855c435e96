// The damage sweep: a store of four generations whose last commit is cut at
// every byte offset and has every one of its bytes flipped (and the header
// bytes that commit rewrote). Every case must open to an intact generation
// with exactly that generation's catalog, or fail with a clean error value;
// none may crash, write to the file, or allocate more than the file's size
// in one piece.
//
// By default every byte is visited; ZORBET_DAMAGE_STRIDE=n visits every n-th
// (for slow sanitizer builds).
#include <cstdlib>
#include <iostream>
#include <map>
#include <new>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/store_fixture.h"

// ------------------------------------------------------------ allocation watch

// Replacing the global allocator lets the sweep see the largest single
// allocation an open makes. Sanitizer builds keep their own allocator.
#if !defined(__SANITIZE_ADDRESS__)
#define ZORBET_WATCH_ALLOCATIONS 1
#include <atomic>
#include <cstdlib>

namespace {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};

void note(size_t n) {
  if (!g_watch.load(std::memory_order_relaxed)) return;
  size_t cur = g_largest.load(std::memory_order_relaxed);
  while (n > cur && !g_largest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

void* allocate(size_t n) {
  note(n);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  note(n);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  note(n);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace zorbet {
namespace {

using test::ScratchDir;

constexpr uint64_t kGenerations = 4;

struct Expected {
  std::vector<CollectionDesc> collections;
  std::vector<FrameDesc> frames;
};

Expected expected_at(uint64_t generation) {
  Expected e;
  for (uint64_t g = 2; g <= generation; ++g) {
    test::CommitPlan plan = test::generation_plan(g);
    e.collections.insert(e.collections.end(), plan.collections.begin(), plan.collections.end());
    e.frames.insert(e.frames.end(), plan.frames.begin(), plan.frames.end());
  }
  return e;
}

size_t stride() {
  const char* s = std::getenv("ZORBET_DAMAGE_STRIDE");
  if (s == nullptr) return 1;
  long v = std::atol(s);
  return v > 0 ? static_cast<size_t>(v) : 1;
}

class DamageSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("s.zbs");
    test::create_store(path_);
    for (uint64_t g = 2; g <= kGenerations; ++g) {
      test::CommitPlan plan = test::generation_plan(g);
      if (g == kGenerations) {
        // User bytes in the last commit, some of them looking like magics.
        for (int i = 0; i < 64; ++i) plan.metadata.push_back(static_cast<uint8_t>(i * 37));
        const char* magics = "ZBSGZBTCZB";
        plan.metadata.insert(plan.metadata.end(), magics, magics + 10);
      }
      auto c = test::append_test_commit(path_, plan);
      ASSERT_TRUE(c.ok()) << c.error().to_string();
      last_commit_start_ = c->start_offset;
    }
    pristine_ = test::read_file(path_);
    for (uint64_t g = 1; g <= kGenerations; ++g) expected_.push_back(expected_at(g));
  }

  // Opens `bytes` as a store and checks the outcome; returns the generation
  // opened (0 for a clean failure).
  uint64_t open_damaged(const Bytes& bytes, const std::string& what) {
    test::write_file(path_, bytes);
    const Digest32 before = blake3(bytes);
    OpenRegistry registry;
#ifdef ZORBET_WATCH_ALLOCATIONS
    g_largest = 0;
    g_watch = true;
#endif
    auto opened = open_store_file(path_, registry);
#ifdef ZORBET_WATCH_ALLOCATIONS
    g_watch = false;
    EXPECT_LE(g_largest.load(), std::max<size_t>(bytes.size(), 4096)) << what;
#endif
    uint64_t generation = 0;
    if (opened.ok()) {
      const FileEngine& e = (*opened)->engine();
      generation = e.generation();
      EXPECT_GE(generation, 1u) << what;
      EXPECT_LE(generation, kGenerations) << what;
      if (generation >= 1 && generation <= kGenerations) {
        const Expected& want = expected_[generation - 1];
        EXPECT_EQ(e.catalog.tables.collections.rows(), want.collections) << what;
        EXPECT_EQ(e.catalog.tables.frames.size(), want.frames.size()) << what;
        for (const FrameDesc& f : want.frames) EXPECT_EQ(e.catalog.tables.frames.get(f.frame_id), f) << what;
      }
    } else {
      EXPECT_FALSE(opened.error().is_bug()) << what << ": " << opened.error().to_string();
    }
    opened = Error::other("closed");
    EXPECT_EQ(test::file_digest(path_), before) << what << ": the open wrote to the file";
    return generation;
  }

  ScratchDir dir_;
  std::string path_;
  Bytes pristine_;
  uint64_t last_commit_start_ = 0;
  std::vector<Expected> expected_;
};

TEST_F(DamageSweep, CutsAndFlipsOfTheLastCommit) {
  // Recovery events are expected by the thousand: a sink that drops them
  // exercises their building without keeping them (a growing capture would
  // show up in the allocation watch).
  log::Sink previous = log::set_sink([](const log::Event&) {});
  const size_t step = stride();
  size_t cuts = 0, flips = 0;
  std::map<uint64_t, size_t> outcomes;  // generation (0 = error) -> cases

  // Every cut inside the last commit leaves generation 3 as the newest
  // whole snapshot, and that is what must open.
  for (uint64_t cut = last_commit_start_; cut < pristine_.size(); cut += step) {
    const Bytes bytes(pristine_.begin(), pristine_.begin() + static_cast<std::ptrdiff_t>(cut));
    const uint64_t g = open_damaged(bytes, "cut at " + std::to_string(cut));
    EXPECT_EQ(g, kGenerations - 1) << "cut at " << cut;
    ++outcomes[g];
    ++cuts;
  }

  // Flips: every byte of the last commit and of the header bytes it
  // rewrote (0..120) or published (the coordination words at 144..160).
  std::vector<uint64_t> offsets;
  for (uint64_t o = 0; o < 120; ++o) offsets.push_back(o);
  for (uint64_t o = 144; o < 160; ++o) offsets.push_back(o);
  for (uint64_t o = last_commit_start_; o < pristine_.size(); ++o) offsets.push_back(o);
  for (size_t i = 0; i < offsets.size(); i += step) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0xFF}}) {
      Bytes bytes = pristine_;
      bytes[offsets[i]] ^= mask;
      const std::string what = "flip " + std::to_string(mask) + " at " + std::to_string(offsets[i]);
      const uint64_t g = open_damaged(bytes, what);
      // A flipped byte never makes an older snapshot than the last intact
      // one, nor one that does not exist.
      EXPECT_TRUE(g == 0 || g == kGenerations || g == kGenerations - 1) << what << " opened " << g;
      ++outcomes[g];
      ++flips;
    }
  }

  std::cout << "[ damage   ] " << cuts + flips << " cases (" << cuts << " cuts, " << flips << " flips, stride "
            << step << "); outcomes:";
  for (const auto& [g, count] : outcomes) std::cout << (g == 0 ? " error" : " gen " + std::to_string(g)) << "=" << count;
  std::cout << std::endl;
  EXPECT_GT(cuts, 0u);
  EXPECT_GT(flips, 0u);
  log::set_sink(std::move(previous));
}

}  // namespace
}  // namespace zorbet
