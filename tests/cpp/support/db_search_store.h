// A database-layer store for the search and read tests, written through
// engine calls the way the write path writes: each record a frame whose
// metadata is its encoded key and whose payload is its text, the text
// indexed into the collection's text space, its vectors put in their
// spaces, and the Store's key index and catalog entries made to match.
// Buffered durability, a private open registry, one engine shared as a
// Store shares it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/key.h"
#include "db/reader.h"
#include "db/store_state.h"
#include "file/engine/api.h"
#include "support/store_fixture.h"

namespace zorbet::test {

class DbSearchStore {
 public:
  explicit DbSearchStore(uint32_t dim = 8) : dim_(dim), path_(dir_.path("s.zbs")) {
    CreateOptions options;
    options.durability = Durability::Buffered;
    auto made = create_store_file(path_, options);
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    auto id = file_identity(path_);
    EXPECT_TRUE(id.ok());
    auto shared = registry_.register_engine(*id, std::move(made).value());
    EXPECT_TRUE(shared.ok());
    engine_ = *shared;
    state_ = std::make_shared<db::StoreState>(
        db::StoreState{engine_, std::make_shared<db::LockedCatalog>(), std::make_shared<db::LockedKeyIndex>()});
    // The hidden schema collection, which no depth counts.
    auto guard = engine_->write().value();
    FileEngine& e = *guard;
    e.engine_lock.assert_held();
    EXPECT_TRUE(create_collection(e, "~zorbet.schema").ok());
  }

  uint32_t dim() const { return dim_; }
  const std::string& path() const { return path_; }
  SharedEngine& shared() { return *engine_; }
  const db::StoreState& state() const { return *state_; }
  // A Reader over this store's state, as a Store hands one out.
  db::Reader reader() const { return db::Reader(std::make_shared<db::StoreShared>(state_)); }
  // Set-up and checks of one thread; the writes below hold the key-index
  // mutex as the write path does.
  db::DbCatalog& catalog() NO_THREAD_SAFETY_ANALYSIS { return state_->catalog->catalog; }
  db::KeyIndex& keys() NO_THREAD_SAFETY_ANALYSIS { return state_->keys->index; }

  // A collection with these fields (none: declared without a schema here).
  uint32_t collection(const std::string& name, std::optional<std::vector<db::FieldBinding>> fields) {
    auto guard = engine_->write().value();
    FileEngine& e = *guard;
    e.engine_lock.assert_held();
    auto id = create_collection(e, name);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    catalog().collections[name] = db::CollectionEntry{*id, std::move(fields), std::nullopt};
    return *id;
  }

  uint32_t text_space(const std::string& name) {
    auto guard = engine_->write().value();
    FileEngine& e = *guard;
    e.engine_lock.assert_held();
    if (!text_parts_) {
      EXPECT_TRUE(register_analyzer(e, AnalyzerDesc::english(0)).ok());
      EXPECT_TRUE(register_field_schema(e, FieldSchemaDesc::single_body(0)).ok());
      EXPECT_TRUE(register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)).ok());
      text_parts_ = true;
    }
    TextSpaceDesc desc;
    desc.name = name;
    desc.analyzer_id = 1;
    desc.field_schema_id = 1;
    desc.default_profile_id = 1;
    auto id = register_text_space(e, desc);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    catalog().text_spaces[name] = *id;
    return *id;
  }

  // A Cosine space whose QAM 5 + 6 codec is fitted to `sample`.
  uint32_t vector_space(const std::string& name, const std::vector<std::vector<float>>& sample) {
    auto guard = engine_->write().value();
    FileEngine& e = *guard;
    e.engine_lock.assert_held();
    auto codec = calibrate_qam_codec(e, dim_, 5, 6, sample);
    EXPECT_TRUE(codec.ok()) << codec.error().to_string();
    EmbeddingSpaceDesc desc;
    desc.name = name;
    desc.producer = "zorbet-db";
    desc.dim = dim_;
    desc.metric = Metric::Cosine;
    desc.normalized = true;
    desc.primary_codec_id = *codec;
    auto id = register_embedding_space(e, desc);
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    catalog().vector_spaces.insert_or_assign(
        name, db::VectorSpaceEntry{db::VectorSpaceEntry::Registered{*id}, dim_, Metric::Cosine});
    return *id;
  }

  struct Put {
    std::string text;
    // (embedding space id, values)
    std::vector<std::pair<uint32_t, std::vector<float>>> vectors;
    std::optional<int64_t> created_at;
    // Metadata to write instead of the key's encoded form; empty bytes
    // write none.
    std::optional<Bytes> metadata;
  };

  // Puts a record, replacing the key's earlier frame and vectors; its
  // frame id. `text_space` indexes the text when given.
  uint64_t put(uint32_t collection, const db::Key& key, const Put& record, std::optional<uint32_t> text_space) {
    auto guard = engine_->write().value();
    FileEngine& e = *guard;
    e.engine_lock.assert_held();
    const Bytes encoded = key.encode();
    const Bytes metadata = record.metadata.value_or(encoded);
    FrameSpec spec;
    spec.collection_id = collection;
    spec.created_at = record.created_at;
    spec.payload = ByteSpan(reinterpret_cast<const uint8_t*>(record.text.data()), record.text.size());
    if (!metadata.empty()) spec.metadata = ByteSpan(metadata);
    auto frame = put_frame(e, spec);
    EXPECT_TRUE(frame.ok()) << frame.error().to_string();
    if (text_space && !record.text.empty()) {
      Status indexed = index_frame_text(e, *frame, *text_space);
      EXPECT_TRUE(indexed.ok()) << indexed.error().to_string();
    }
    db::KeyEntry entry;
    entry.frame = *frame;
    for (const auto& [space, values] : record.vectors) {
      auto vector = put_vector(e, values, *frame, space);
      EXPECT_TRUE(vector.ok()) << vector.error().to_string();
      entry.vectors.emplace_back(space, *vector);
    }
    MutexLock lock(state_->keys->mutex);
    retire(e, collection, encoded);
    keys().by_collection[collection][std::string(encoded.begin(), encoded.end())] = entry;
    keys().pending.emplace_back(collection, std::string(encoded.begin(), encoded.end()));
    return *frame;
  }

  void remove(uint32_t collection, const db::Key& key) {
    auto guard = engine_->write().value();
    FileEngine& e = *guard;
    e.engine_lock.assert_held();
    MutexLock lock(state_->keys->mutex);
    const Bytes encoded = key.encode();
    retire(e, collection, encoded);
    keys().by_collection[collection].erase(std::string(encoded.begin(), encoded.end()));
  }

  void commit() {
    auto done = commit_with_group_sync(*engine_);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    MutexLock lock(state_->keys->mutex);
    for (const auto& [collection, key] : keys().pending) {
      if (db::KeyEntry* entry =
              keys().lookup(collection, ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()))) {
        entry->committed = true;
      }
    }
    keys().pending.clear();
  }

 private:
  // Tombstones the key's current frame and its committed vectors.
  void retire(FileEngine& e, uint32_t collection, const Bytes& encoded) REQUIRES(e.engine_lock) {
    db::KeyEntry* old = keys().lookup(collection, encoded);
    if (old == nullptr) return;
    for (const auto& [space, vector] : old->vectors) {
      if (Status gone = delete_vector(e, vector); !gone.ok()) {
        ADD_FAILURE() << gone.error().to_string();
      }
    }
    EXPECT_TRUE(delete_frame(e, old->frame).ok());
  }

  uint32_t dim_;
  ScratchDir dir_;
  std::string path_;
  OpenRegistry registry_;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<db::StoreState> state_;
  bool text_parts_ = false;
};

inline db::FieldBinding text_field(std::string name, std::string space) {
  return db::FieldBinding{std::move(name), db::FieldKind::Text, std::move(space), 0};
}
inline db::FieldBinding vector_field(std::string name, std::string space, uint32_t dim) {
  return db::FieldBinding{std::move(name), db::FieldKind::Vector, std::move(space), dim};
}

}  // namespace zorbet::test
