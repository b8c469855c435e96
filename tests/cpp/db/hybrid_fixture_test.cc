// The hybrid search fixture (tests/data/hybrid_search.txt) through the
// engine: each search, Accurate, returns the key set that float64 brute
// force, exact BM25 and reciprocal-rank fusion give, which
// tests/python/test_hybrid_search_fixture.py recomputes with numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/store_search.h"
#include "support/db_search_store.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

// One expected search parsed from a "search" line: the name, the cluster, the topic, k, then the
// sorted keys it must return.
struct FixtureSearch {
  std::string name;
  int cluster = -1;   // -1: no vector channel
  std::string topic;  // empty: no text channel
  uint64_t k = 0;
  std::vector<uint64_t> keys;
};

// The "seed" line of the fixture file, plus every doc text in index order and every search line.
struct Fixture {
  uint64_t seed = 0;
  uint32_t dim = 0, clusters = 0, per = 0;
  std::vector<std::string> docs;
  std::vector<FixtureSearch> searches;
};

// Blank lines and lines starting with '#' are skipped, and a line with an unknown tag is ignored.
// A missing file records a failure and returns an empty Fixture, which the size checks in the test
// then reject.
Fixture read_fixture(const std::string& path) {
  Fixture f;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "missing " << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "seed") {
      std::string name;
      // The label tokens between the numbers are read into name and thrown away, so the line must
      // have the form "seed S label D label C label P".
      fields >> f.seed >> name >> f.dim >> name >> f.clusters >> name >> f.per;
    } else if (tag == "doc") {
      size_t index = 0;
      fields >> index;
      std::string text, word;
      while (fields >> word) text += (text.empty() ? "" : " ") + word;
      // Doc lines must arrive in order 0, 1, 2, and so on, because a doc's position in docs
      // becomes its key.
      EXPECT_EQ(index, f.docs.size());
      f.docs.push_back(text);
    } else if (tag == "search") {
      FixtureSearch s;
      std::string cluster, topic;
      fields >> s.name >> cluster >> topic >> s.k;
      s.cluster = cluster == "-" ? -1 : std::stoi(cluster);
      s.topic = topic == "-" ? "" : topic;
      uint64_t key = 0;
      while (fields >> key) s.keys.push_back(key);
      f.searches.push_back(s);
    }
  }
  return f;
}

// The cluster's center (1 on dimensions 4c..4c+3) plus spread x uniform per
// dimension, in float32, as the Python generator makes it.
std::vector<float> jittered(uint32_t dim, uint32_t cluster, float spread, test::SeededFloats& rng) {
  std::vector<float> v(dim, 0.0f);
  // This needs dim to be at least 4*(cluster+1); for example, cluster 2 sets dimensions 8 to 11.
  for (uint32_t d = 4 * cluster; d < 4 * cluster + 4; ++d) v[d] = 1.0f;
  for (float& x : v) x = x + spread * rng.uniform();
  return v;
}

TEST(HybridFixture, EverySearchReturnsTheExactKeySet) {
  const char* root = std::getenv("ZORBET_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const Fixture f = read_fixture(std::string(root) + "/tests/data/hybrid_search.txt");
  // Doc i belongs to cluster i / per; with per = 10, for example, doc 23 belongs to cluster 2.
  ASSERT_EQ(f.docs.size(), size_t{f.clusters} * f.per);
  ASSERT_EQ(f.searches.size(), 3u * f.clusters);

  test::DbSearchStore store(f.dim);
  test::SeededFloats rng(f.seed);
  std::vector<std::vector<float>> vectors;
  // Every document draws from one shared generator in order, so each vector depends on all the
  // draws before it. Changing the loop order or the spread would change every vector and therefore
  // the expected key sets.
  for (size_t i = 0; i < f.docs.size(); ++i)
    vectors.push_back(jittered(f.dim, static_cast<uint32_t>(i / f.per), 0.05f, rng));
  const uint32_t words = store.text_space("words");
  const uint32_t dense = store.vector_space("dense", vectors);
  const uint32_t docs = store.collection(
      "docs", std::vector<FieldBinding>{test::text_field("body", "words"), test::vector_field("emb", "dense", f.dim)});
  for (size_t i = 0; i < f.docs.size(); ++i) {
    test::DbSearchStore::Put put;
    put.text = f.docs[i];
    put.vectors.emplace_back(dense, vectors[i]);
    store.put(docs, Key::u64(i), put, words);
  }
  store.commit();

  for (const FixtureSearch& s : f.searches) {
    SCOPED_TRACE(s.name);
    Search request;
    if (!s.topic.empty()) request.text("body", s.topic, {});
    if (s.cluster >= 0) {
      // Each query gets its own generator seeded seed + 1 + cluster; with seed 42 and cluster 2
      // that seed is 45. This keeps the query independent of how many document draws came before
      // it.
      test::SeededFloats query_rng(f.seed + 1 + static_cast<uint64_t>(s.cluster));
      request.vector("emb", jittered(f.dim, static_cast<uint32_t>(s.cluster), 0.01f, query_rng), Rerank::Accurate);
    }
    request.top_k = s.k;
    auto hits = search_collection(store.state(), "docs", request);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    std::vector<uint64_t> keys;
    for (const SearchHit& h : *hits) keys.push_back(h.key.u64_value());
    // Only the key set is checked, not the fused ranking order, so both sides are compared in
    // sorted order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, s.keys);
  }
}

}  // namespace
}  // namespace zorbet::db
