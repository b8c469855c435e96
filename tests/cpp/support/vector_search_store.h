// A store for vector search tests: collections with one frame each, QAM
// 5 + 6 and UPQ codecs calibrated on the data, spaces over them by metric,
// and helpers to stage, commit and search. Buffered durability; the engine
// is used directly (not shared) unless a test reopens it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/upq/upq_calibration.h"
#include "file/engine/commit.h"
#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"
#include "file/engine/registration.h"
#include "file/engine/vector_ops.h"
#include "file/vector/codec_cache.h"
#include "retrieval/vector/vector_distance.h"
#include "retrieval/vector/vector_search.h"
#include "support/seeded_vectors.h"
#include "support/store_fixture.h"

namespace zorbet::test {

// The default dimension of SearchStore and of spread_length_vectors; the stored dimension is fixed
// once a SearchStore is built.
inline constexpr uint32_t kSearchDim = 64;

// Gaussian-like vectors whose lengths spread over [0.5, 2].
inline std::vector<std::vector<float>> spread_length_vectors(uint64_t seed, size_t count, size_t dim = kSearchDim) {
  // Each row is divided by its own L2 norm and multiplied by 1.25 + 0.75 u. So a u of -1 gives
  // length 0.5, 0 gives 1.25 and 1 gives 2.
  auto rows = seeded_vectors(seed, count, dim);
  // The scale draws come from a generator seeded differently from the rows, so the same seed
  // always gives the same rows and lengths.
  SeededFloats rng(seed ^ 0x5eed);
  for (auto& r : rows) {
    const float scale = (1.25f + 0.75f * rng.uniform()) / l2_norm(r);
    for (float& v : r) v *= scale;
  }
  return rows;
}

// Calls run in order. collection() makes the frame that put() attaches vectors to, a codec id from
// qam_codec or upq_codec feeds space(), and commit() persists what was staged before a reopen can
// see it.
class SearchStore {
 public:
  // dim_ is declared before store_, so it is set before the store is created.
  explicit SearchStore(uint32_t dim = kSearchDim) : dim_(dim), store_(options()) {}

  static CreateOptions options() {
    CreateOptions o;
    o.durability = Durability::Buffered;
    return o;
  }

  FileEngine& engine() { return store_.engine(); }
  const std::string& path() const { return store_.path(); }
  void close() { store_.close(); }

  // Each collection gets exactly one frame with a one-byte payload, and its id is kept in frames_
  // so put() can find it by collection.
  uint32_t collection(const std::string& name) {
    const uint32_t id = create_collection(engine(), name).value();
    const Bytes payload = {1};
    FrameSpec spec;
    spec.collection_id = id;
    spec.payload = payload;
    frames_[id] = put_frame(engine(), spec).value();
    return id;
  }

  // Calibrates on `sample` at the store's dimension with the fixed arguments 5 and 6, then
  // registers the parameters as a codec.
  uint32_t qam_codec(const std::vector<std::vector<float>>& sample, bool renormalize) {
    auto params = calibrate_qam_params(dim_, 5, 6, sample, renormalize);
    EXPECT_TRUE(params.ok()) << params.error().to_string();
    return register_codec(engine(), CodecParamsDefinition(CodecParams(*params))).value();
  }
  // Same as qam_codec but calibrates UPQ parameters with the fixed arguments 512 and 1.
  uint32_t upq_codec(const std::vector<std::vector<float>>& sample, bool renormalize) {
    auto params = calibrate_upq_params(dim_, 512, 1, sample, renormalize);
    EXPECT_TRUE(params.ok()) << params.error().to_string();
    return register_codec(engine(), CodecParamsDefinition(CodecParams(*params))).value();
  }
  uint32_t space(const std::string& name, uint32_t codec, Metric metric) {
    EmbeddingSpaceDesc desc;
    desc.name = name;
    desc.dim = dim_;
    desc.metric = metric;
    desc.primary_codec_id = codec;
    return register_embedding_space(engine(), desc).value();
  }

  // frames_.at throws std::out_of_range for a collection not made by collection(). A failed put
  // records a test failure and returns 0.
  uint64_t put(uint32_t space, uint32_t collection, const std::vector<float>& v) {
    auto id = put_vector(engine(), v, frames_.at(collection), space);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }
  // ASSERT_TRUE inside a void helper returns only from commit(), so the calling test goes on
  // unless it checks HasFatalFailure.
  void commit() {
    auto r = store_.commit();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Shorthand for a plain top-k query with Fast rerank by default; the overload below takes a full
  // query for other fields.
  Result<std::vector<VectorHit>> search(uint32_t space, const std::vector<float>& q, size_t k,
                                        Rerank rerank = Rerank::Fast, const VectorSearchOptions& options = {}) {
    VectorQuery query;
    query.embedding_space_id = space;
    query.query = q;
    query.k = k;
    query.rerank = rerank;
    return vector_search(engine(), query, options);
  }
  Result<std::vector<VectorHit>> search(const VectorQuery& query, const VectorSearchOptions& options = {}) {
    return vector_search(engine(), query, options);
  }

 private:
  uint32_t dim_;
  ReopenableStore store_;
  // Collection id to the id of the single frame collection() put in it.
  std::map<uint32_t, uint64_t> frames_;
};

// Vector ids in hit order, so rankings can be compared with EXPECT_EQ.
inline std::vector<uint64_t> hit_ids(const std::vector<VectorHit>& hits) {
  std::vector<uint64_t> out;
  for (const VectorHit& h : hits) out.push_back(h.vector_id);
  return out;
}

}  // namespace zorbet::test
