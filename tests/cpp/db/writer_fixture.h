// A store file with a Store over it and a collection declared the way the
// declarations leave the catalog: "docs" with a text field "body" (text space
// "body"), a vector field "emb" of a registered space of dimension 8 and a
// vector field "late" of a planned space of dimension 64. Further Stores of
// the same engine, and reopens in a private registry, for the tests of the
// write path and the commit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/store.h"
#include "file/engine/api.h"
#include "support/seeded_vectors.h"
#include "support/store_fixture.h"

namespace zorbet::db::test {

inline constexpr uint32_t kEmbDim = 8;
inline constexpr uint32_t kLateDim = 64;

inline std::vector<float> vec(uint64_t seed, uint32_t dim) { return zorbet::test::seeded_vectors(seed, 1, dim)[0]; }

class WriterFile {
 public:
  explicit WriterFile(const std::string& parent = "/tmp", Durability mode = Durability::Buffered)
      : dir_(parent), mode_(mode) {
    path_ = dir_.path("w.zbs");
    auto made = create_store_file(path_, CreateOptions{});
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    auto id = file_identity(path_);
    EXPECT_TRUE(id.ok());
    auto shared = registry_.register_engine(*id, std::move(made).value());
    EXPECT_TRUE(shared.ok()) << shared.error().to_string();
    engine_ = *shared;
    store_.emplace(new_store(false));
    register_parts();
    declare(*store_);
  }

  const std::string& path() const { return path_; }
  SharedEngine& engine() { return *engine_; }
  const std::shared_ptr<SharedEngine>& engine_ref() const { return engine_; }
  Store& store() { return *store_; }
  uint32_t docs() const { return docs_; }
  uint32_t other() const { return other_; }
  uint32_t emb_space() const { return emb_space_; }

  // Another Store of the same engine, declared like the first.
  Store new_store(bool existing = true) {
    auto store = Store::from_engine(engine_, mode_, existing);
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    Store s = std::move(store).value();
    if (existing) declare(s);
    return s;
  }

  OwnedWriter writer() {
    std::optional<OwnedWriter> w = store_->try_writer();
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }

  // Fills `store`'s catalog as the declarations of "docs" and "other" would.
  void declare(Store& store) {
    const std::shared_ptr<const StoreState> state = store.state();
    MutexLock lock(state->catalog->mutex);
    DbCatalog& c = state->catalog->catalog;
    c.text_spaces["body"] = text_space_;
    c.vector_spaces.insert_or_assign(
        "emb", VectorSpaceEntry{VectorSpaceEntry::Registered{emb_space_}, kEmbDim, Metric::Cosine});
    if (!c.vector_spaces.contains("late")) {
      c.vector_spaces.insert_or_assign(
          "late", VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(), late_sample}, kLateDim, Metric::Cosine});
    }
    std::vector<FieldBinding> fields = {{"body", FieldKind::Text, "body", 0},
                                        {"emb", FieldKind::Vector, "emb", kEmbDim},
                                        {"late", FieldKind::Vector, "late", kLateDim}};
    c.collections["docs"] = CollectionEntry{docs_, fields, std::nullopt};
    c.collections["other"] = CollectionEntry{other_, fields, std::nullopt};
  }

  // The sample size of the planned space "late" in later declarations.
  uint64_t late_sample = 1000;

  // Frames and vectors of the engine, staged rows included.
  RowCounts frames() {
    EngineReadGuard g = engine_->read().value();
    g->engine_lock.assert_held_shared();
    return count_frames(*g).value();
  }
  RowCounts vectors() {
    EngineReadGuard g = engine_->read().value();
    g->engine_lock.assert_held_shared();
    return count_vectors(*g);
  }
  uint64_t next_frame() {
    EngineReadGuard g = engine_->read().value();
    g->engine_lock.assert_held_shared();
    return next_frame_id(*g);
  }
  // The Active frames of `collection` with their metadata (the keys).
  std::vector<std::pair<uint64_t, Bytes>> live(uint32_t collection) {
    EngineReadGuard g = engine_->read().value();
    g->engine_lock.assert_held_shared();
    std::vector<std::pair<uint64_t, Bytes>> out;
    EXPECT_TRUE(for_each_frame_metadata(
                    *g,
                    [&](const FrameMetadata& f) {
                      if (f.collection_id == collection && f.metadata) {
                        out.emplace_back(f.frame_id, Bytes(f.metadata->begin(), f.metadata->end()));
                      }
                      return true;
                    },
                    true)
                    .ok());
    return out;
  }
  KeyIndex keys_of(Store& store) {
    const std::shared_ptr<const StoreState> state = store.state();
    MutexLock lock(state->keys->mutex);
    return state->keys->index;
  }

 private:
  void register_parts() {
    EngineWriteGuard g = engine_->write().value();
    FileEngine& e = *g;
    e.engine_lock.assert_held();
    docs_ = create_collection(e, "docs").value();
    other_ = create_collection(e, "other").value();
    EXPECT_TRUE(register_analyzer(e, AnalyzerDesc::english(0)).ok());
    EXPECT_TRUE(register_field_schema(e, FieldSchemaDesc::single_body(0)).ok());
    EXPECT_TRUE(register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)).ok());
    TextSpaceDesc text;
    text.name = "body";
    text.analyzer_id = 1;
    text.field_schema_id = 1;
    text.default_profile_id = 1;
    text_space_ = register_text_space(e, text).value();
    const std::vector<std::vector<float>> sample = zorbet::test::seeded_vectors(99, 64, kEmbDim);
    const uint32_t codec = calibrate_qam_codec(e, kEmbDim, 5, 6, sample).value();
    EmbeddingSpaceDesc space;
    space.producer = "zorbet-db";
    space.name = "emb";
    space.dim = kEmbDim;
    space.metric = Metric::Cosine;
    space.normalized = true;
    space.primary_codec_id = codec;
    emb_space_ = register_embedding_space(e, space).value();
    auto committed = commit_and_refresh(e);
    EXPECT_TRUE(committed.ok()) << committed.error().to_string();
  }

  zorbet::test::ScratchDir dir_;
  Durability mode_;
  std::string path_;
  OpenRegistry registry_;
  std::shared_ptr<SharedEngine> engine_;
  std::optional<Store> store_;
  uint32_t docs_ = 0;
  uint32_t other_ = 0;
  uint32_t text_space_ = 0;
  uint32_t emb_space_ = 0;
};

}  // namespace zorbet::db::test
