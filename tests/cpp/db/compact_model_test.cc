// Compaction against a model: random puts, replaces and deletes over the
// three key kinds in several collections, with parents and a re-declaration.
// After each compaction the keys, texts, creation times and parents are the
// model's; text rankings equal those of a fresh store holding the live
// records; stored vector records stay byte-equal across five compactions
// (and within the codec's loss with a recalibration); totals equal the
// active counts; collection ids are dense; the next commit is generation 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/compact.h"
#include "db/compact_fixture.h"
#include "db/search.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "support/store_fixture.h"
#include "support/walk_column.h"

namespace zorbet::db {
namespace {

using test::CompactFile;

struct Live {
  uint64_t seed = 0;
  std::optional<Key> parent;
  // Put order, which the copy keeps (ascending frame ids).
  uint64_t order = 0;
};

using Model = std::map<std::pair<std::string, Bytes>, Live>;

const std::vector<std::string> kCollections = {"docs", "notes", "mail"};

Key key_of(std::mt19937_64& rng) {
  const uint64_t n = rng() % 24;
  switch (rng() % 3) {
    case 0: return Key::str("key " + std::to_string(n));
    case 1: return Key::u64(n);
    default: return Key::bytes({static_cast<uint8_t>(n), 0xAB});
  }
}

// Runs the random history; returns the model of the live records.
Model build(CompactFile& file, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Model model;
  uint64_t order = 0;
  for (const std::string& c : kCollections) file.declare(c);
  for (int batch = 0; batch < 12; ++batch) {
    if (batch == 6) {
      // A re-declaration with one more field tombstones the schema document.
      file.declare("notes", test::docs_schema().vector("extra", Vector::with_dim(test::kDim)));
    }
    std::set<std::pair<std::string, Bytes>> touched;
    EXPECT_TRUE(file.write([&](OwnedWriter& w) -> Status {
                      for (int op = 0; op < 25; ++op) {
                        const std::string& c = kCollections[rng() % kCollections.size()];
                        const Key key = key_of(rng);
                        const auto id = std::make_pair(c, key.encode());
                        if (!touched.insert(id).second) continue;
                        if (rng() % 5 == 0) {
                          ZORBET_TRY(w.delete_key(c, key));
                          model.erase(id);
                          continue;
                        }
                        std::optional<Key> parent;
                        if (rng() % 3 == 0) {
                          for (const auto& [other, live] : model) {
                            if (other.first == c && other != id && !touched.contains(other)) {
                              parent = *Key::decode(other.second);
                              if (rng() % 2 == 0) break;
                            }
                          }
                        }
                        const uint64_t s = rng() % 100000;
                        ZORBET_TRY(CompactFile::put(w, key, s, parent, c));
                        model[id] = Live{s, parent, order++};
                      }
                      return ok_status();
                    })
                    .ok());
  }
  return model;
}

// The parent each live record keeps in a copy: the model's, when the
// parent key's frame at the time of the put is still live. A parent put
// again after the child lost its frame to a tombstone.
std::map<std::pair<std::string, Bytes>, std::optional<Bytes>> kept_parents(CompactFile& file) {
  std::map<std::pair<std::string, Bytes>, std::optional<Bytes>> out;
  for (const auto& [id, facts] : file.frames()) out[id] = facts.parent_key;
  return out;
}

std::vector<std::string> kQueries = {"topic 3", "record about", "topic 5 topic 6", "nothing matches this"};

std::vector<std::vector<SearchHit>> rankings(Store& store) {
  std::vector<std::vector<SearchHit>> out;
  Reader reader = store.reader();
  for (const std::string& c : kCollections) {
    for (const std::string& q : kQueries) {
      Search s;
      s.text("body", q, TextScorer{});
      s.top_k = 50;
      auto hits = reader.search(c, s);
      EXPECT_TRUE(hits.ok()) << hits.error().to_string();
      out.push_back(hits.ok() ? *hits : std::vector<SearchHit>());
    }
  }
  return out;
}

// Vector searches of every collection's "emb": the copy's records are the
// stored ones, so the hits and scores are those of the source.
std::vector<std::vector<SearchHit>> vector_rankings(Store& store) {
  std::vector<std::vector<SearchHit>> out;
  Reader reader = store.reader();
  for (const std::string& c : kCollections) {
    for (uint64_t seed : {3u, 500u, 9001u}) {
      Search s;
      const std::vector<float> query = test::vec_of(seed);
      s.vector("emb", query);
      s.top_k = 20;
      auto hits = reader.search(c, s);
      EXPECT_TRUE(hits.ok()) << hits.error().to_string();
      out.push_back(hits.ok() ? *hits : std::vector<SearchHit>());
    }
  }
  return out;
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return static_cast<float>(dot / std::sqrt(na * nb));
}

// The rankings of a fresh store holding the live records, put in the order
// of their frames (which the copy keeps).
std::vector<std::vector<SearchHit>> fresh_rankings(const Model& model) {
  CompactFile fresh;
  for (const std::string& c : kCollections) fresh.declare(c);
  fresh.declare("notes", test::docs_schema().vector("extra", Vector::with_dim(test::kDim)));
  std::vector<std::pair<uint64_t, std::pair<std::string, Bytes>>> by_order;
  for (const auto& [id, live] : model) by_order.emplace_back(live.order, id);
  std::sort(by_order.begin(), by_order.end());
  EXPECT_TRUE(fresh
                  .write([&](OwnedWriter& w) -> Status {
                    for (const auto& [order, id] : by_order) {
                      ZORBET_TRY(
                          CompactFile::put(w, *Key::decode(id.second), model.at(id).seed, std::nullopt, id.first));
                    }
                    return ok_status();
                  })
                  .ok());
  return rankings(fresh.store());
}

void expect_model(CompactFile& file, const Model& model) {
  for (const std::string& c : kCollections) {
    const auto records = file.records(c);
    size_t n = 0;
    for (const auto& [id, live] : model) {
      if (id.first != c) continue;
      ++n;
      auto found = records.find(id.second);
      ASSERT_NE(found, records.end());
      EXPECT_EQ(found->second.text,
                "record " + std::to_string(live.seed) + " about topic " + std::to_string(live.seed % 7));
      EXPECT_EQ(found->second.created_at, 1700000000 + static_cast<int64_t>(live.seed));
    }
    EXPECT_EQ(records.size(), n) << c;
  }
}

void expect_dense_and_clean(CompactFile& file) {
  const auto ids = file.collection_ids();
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i].second, i + 1);
  const auto [frames, vectors] = file.rows();
  EXPECT_EQ(frames.total, frames.active);
  EXPECT_EQ(vectors.total, vectors.active);
  // The compacted file's frame table, as the store opened it, with its walk
  // column in step.
  auto state = file.store().state();
  EngineReadGuard guard = state->engine->read().value();
  guard->engine_lock.assert_held_shared();
  EXPECT_TRUE(zorbet::test::walk_column_matches(guard->catalog.tables.frames));
}

TEST(CompactModel, FiveCompactionsKeepTheLiveRecords) {
  for (uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    CompactFile file;
    Model model = build(file, seed);
    if (HasFatalFailure()) return;
    expect_model(file, model);
    const auto vectors = file.vector_records();
    const auto frames_before = file.frames();
    const auto [frame_rows, vector_rows] = file.rows();

    const auto want_rankings = fresh_rankings(model);
    const auto want_vector_rankings = vector_rankings(file.store());
    ASSERT_FALSE(want_vector_rankings.front().empty());

    std::map<std::pair<std::string, Bytes>, std::optional<Bytes>> parents;
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE("compaction " + std::to_string(round));
      auto report = file.store().compact(false);
      ASSERT_TRUE(report.ok()) << report.error().to_string();
      EXPECT_TRUE(report->compacted);
      if (round == 0) {
        EXPECT_EQ(report->frames_after, model.size());
        EXPECT_EQ(report->vectors_after, vector_rows.active);
        parents = kept_parents(file);
        for (const auto& [id, facts] : frames_before) {
          auto kept = parents.find(id);
          ASSERT_NE(kept, parents.end());
          // A parent is kept or dropped, never changed.
          if (kept->second) {
            EXPECT_EQ(kept->second, facts.parent_key);
          }
        }
      }
      expect_model(file, model);
      EXPECT_EQ(kept_parents(file), parents);
      EXPECT_EQ(file.vector_records(), vectors);
      expect_dense_and_clean(file);
      EXPECT_EQ(rankings(file.store()), want_rankings);
      EXPECT_EQ(vector_rankings(file.store()), want_vector_rankings);
      // One replaced record (with the same content) for the next round.
      const std::pair<std::string, Bytes> id = model.begin()->first;
      const uint64_t replaced_seed = model.begin()->second.seed;
      ASSERT_TRUE(file.write([&](OwnedWriter& w) -> Status {
                        return CompactFile::put(w, *Key::decode(id.second), replaced_seed, std::nullopt, id.first);
                      })
                      .ok());
      if (round == 4) {
        auto g = file.store().state();
        EngineReadGuard guard = g->engine->read().value();
        guard->engine_lock.assert_held_shared();
        EXPECT_EQ(guard->generation(), 3u);  // the replacing commit after the compaction
      }
      parents[id] = std::nullopt;
    }
  }
}

// With a recalibration the codecs are fitted anew: every vector stays
// within the codec's loss of what it was, the records stay, the rankings
// too.
TEST(CompactModel, ARecalibrationKeepsVectorsWithinTheCodecsLoss) {
  CompactFile file;
  Model model = build(file, 7);
  if (HasFatalFailure()) return;
  std::map<std::pair<std::string, Bytes>, Stored> before;
  for (const std::string& c : kCollections) {
    for (auto& [key, stored] : file.records(c)) before.emplace(std::make_pair(c, key), stored);
  }
  const auto want_rankings = fresh_rankings(model);
  auto report = file.store().compact(true);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->compacted);
  expect_model(file, model);
  expect_dense_and_clean(file);
  EXPECT_EQ(rankings(file.store()), want_rankings);
  for (const auto& [id, live] : model) {
    const std::vector<float> original = test::vec_of(live.seed);
    const Stored& old = before.at(id);
    const auto now = file.records(id.first).at(id.second);
    ASSERT_EQ(now.vectors.size(), 1u);
    EXPECT_GT(cosine(now.vectors[0].second, original), 0.95f);
    EXPECT_GT(cosine(now.vectors[0].second, old.vectors[0].second), 0.9f);
  }
}

}  // namespace
}  // namespace zorbet::db
