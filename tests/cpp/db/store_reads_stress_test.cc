// Readers on eight threads against a writer that replaces, deletes and
// commits: reads see each key before or after a put, so the only error a
// read may meet is a replaced record's staged vector ("not yet committed"),
// never a vector tombstoned under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/store_reads.h"
#include "db/store_search.h"
#include "support/db_search_store.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

using test::DbSearchStore;

// Keys are words in text space "words" and vectors in "dense", calibrated on 128 sample vectors;
// collection "docs" binds both.
TEST(ReadsUnderWrites, ReadersMeetNoErrorButAStagedVector) {
  DbSearchStore store;
  const uint32_t words = store.text_space("words");
  const auto sample = test::seeded_vectors(3, 128, store.dim());
  const uint32_t dense = store.vector_space("dense", sample);
  const uint32_t docs = store.collection(
      "docs",
      std::vector<FieldBinding>{test::text_field("body", "words"), test::vector_field("emb", "dense", store.dim())});
  constexpr int kKeys = 40;
  // The text cycles through three variants by round % 3. The vector is sample (i + round) % 128,
  // so a rewrite of a key in a new round stores a different vector.
  auto record = [&](int i, int round) {
    DbSearchStore::Put p;
    p.text = "river stone round" + std::to_string(round % 3);
    p.vectors.emplace_back(dense, sample[static_cast<size_t>((i + round) % 128)]);
    return p;
  };
  // All 40 keys are put and committed before any reader starts, so each key has a committed
  // version.
  for (int i = 0; i < kKeys; ++i) store.put(docs, Key::u64(static_cast<uint64_t>(i)), record(i, 0), words);
  store.commit();

  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  // Errors that contain "not yet committed" are allowed. Any other error is recorded under the
  // mutex, because eight threads report into the same list.
  auto check = [&](const Error& e) {
    if (e.message().find("not yet committed") != std::string::npos) return;
    std::lock_guard<std::mutex> lock(failures_mu);
    failures.push_back(e.to_string());
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      uint64_t n = 0;
      while (!done.load()) {
        // A pause between reads lets the writer's exclusive lock in.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const Key key = Key::u64(n++ % kKeys);
        reads.fetch_add(1);
        // (t + n) % 4 picks the kind of read, so the eight threads run all four kinds out of step
        // with each other.
        switch ((t + n) % 4) {
          case 0: {
            Search s = Search().text("body", "river", {}).vector("emb", sample[n % 128]);
            if (auto r = search_collection(store.state(), "docs", s); !r.ok()) check(r.error());
            break;
          }
          case 1:
            if (auto r = get_record(store.state(), "docs", key); !r.ok()) check(r.error());
            break;
          case 2: {
            // Key 999 is never put, so each batch also asks for a key that must come back absent.
            const std::vector<Key> batch = {key, Key::u64((n + 7) % kKeys), Key::u64(999)};
            if (auto r = get_records(store.state(), "docs", batch); !r.ok()) check(r.error());
            break;
          }
          default:
            if (auto r = committed_keys(store.state(), "docs"); !r.ok()) check(r.error());
        }
      }
    });
  }
  for (int round = 1; round <= 60; ++round) {
    // Each round touches every fourth key, starting at round % 4. A key is removed when (i +
    // round) % 5 == 0: in round 1, key 9 is removed, while keys 1 and 5 are put again.
    for (int i = round % 4; i < kKeys; i += 4) {
      if ((i + round) % 5 == 0) {
        store.remove(docs, Key::u64(static_cast<uint64_t>(i)));
      } else {
        store.put(docs, Key::u64(static_cast<uint64_t>(i)), record(i, round), words);
      }
    }
    store.commit();
  }
  done = true;
  for (std::thread& t : readers) t.join();
  // More than 240 reads in total means the readers ran while the 60 rounds of writes were going
  // on.
  EXPECT_GT(reads.load(), 8u * 30);
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " failures, first: " << (failures.empty() ? "" : failures.front());
}

}  // namespace
}  // namespace zorbet::db
