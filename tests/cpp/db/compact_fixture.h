// A store file for the compaction tests, opened through a private registry,
// with a collection "docs" declared the way the binding declares one (a text
// field "body" and a vector field "emb" of an automatic space calibrated by
// the first commit), writes through the single writer, and what a test
// compares across a compaction: each record as read by key, each live
// frame's facts (collection name, times, parent key, payload) and each live
// vector's stored record.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/compact.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "support/db_store.h"
#include "support/seeded_vectors.h"
#include "support/store_fixture.h"

namespace zorbet::db::test {

inline constexpr uint32_t kDim = 64;

inline Schema docs_schema() {
  return Schema()
      .text("body", Text::english())
      .vector("emb", Vector::with_dim(kDim).calibrate(Calibrate::automatic(4)));
}

// A Result's error, or ok.
template <class T>
Status as_status(const Result<T>& r) {
  if (!r.ok()) return r.error();
  return ok_status();
}

inline std::vector<float> vec_of(uint64_t seed) { return zorbet::test::seeded_vectors(seed, 1, kDim)[0]; }

// A Store of `path` in `registry`, or none.
inline std::optional<Store> open_in(const std::string& path, OpenRegistry& registry) {
  auto engine = open_store_file(path, registry);
  if (!engine.ok()) return std::nullopt;
  auto store = Store::from_engine(*engine, Durability::Buffered, true);
  if (!store.ok()) return std::nullopt;
  return std::move(store).value();
}

// One live frame as compaction must keep it.
struct FrameFacts {
  std::string collection;
  int64_t created_at = 0;
  std::optional<Bytes> parent_key;
  Bytes payload;
  bool operator==(const FrameFacts&) const = default;
};

class CompactFile {
 public:
  explicit CompactFile(const std::string& name = "s.zbs", Durability mode = Durability::Buffered,
                       const CreateOptions& options = zorbet::test::buffered_create(),
                       const std::string& parent = "/tmp")
      : dir_(parent), mode_(mode) {
    path_ = dir_.path(name);
    zorbet::test::create_store(path_, options);
    store_.emplace(open());
  }

  const std::string& path() const { return path_; }
  std::string dir_path(const std::string& name) const { return dir_.path(name); }
  OpenRegistry& registry() { return registry_; }
  Store& store() { return *store_; }
  SharedEngine& engine() { return *store_->state()->engine; }

  // Another Store of the file in this process (the registry's live engine).
  Store open() {
    auto engine = open_store_file(path_, registry_);
    EXPECT_TRUE(engine.ok()) << engine.error().to_string();
    auto store = Store::from_engine(*engine, mode_, true);
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    return std::move(store).value();
  }
  void reopen() {
    store_.reset();
    store_.emplace(open());
  }

  void declare(const std::string& collection = "docs", const Schema& schema = docs_schema()) {
    auto declared = store_->collection(collection, schema);
    ASSERT_TRUE(declared.ok()) << declared.error().to_string();
  }

  // Runs `steps` through the writer, then commits (unless `commit` is false)
  // and closes it.
  Status write(const std::function<Status(OwnedWriter&)>& steps, bool commit = true) {
    std::optional<OwnedWriter> w = store_->try_writer();
    if (!w) return Error::busy("test: writer slot held");
    ZORBET_TRY(steps(*w));
    if (commit) ZORBET_TRY(w->commit());
    w->close();
    return ok_status();
  }

  // A record of "docs" with text and vector drawn from `seed`.
  static Status put(OwnedWriter& w, const Key& key, uint64_t seed, std::optional<Key> parent = std::nullopt,
                    const std::string& collection = "docs") {
    const std::string text = "record " + std::to_string(seed) + " about topic " + std::to_string(seed % 7);
    const std::vector<float> v = vec_of(seed);
    Record r;
    r.created_at = 1700000000 + static_cast<int64_t>(seed);
    r.parent = std::move(parent);
    r.text("body", text).vector("emb", v);
    return w.put(collection, key, r);
  }

  // Puts keys 0..n-1 (u64 keys) in one commit.
  void fill(uint64_t n, uint64_t seed = 0) {
    ASSERT_TRUE(write([&](OwnedWriter& w) -> Status {
                  for (uint64_t i = 0; i < n; ++i) ZORBET_TRY(put(w, Key::u64(i), seed + i));
                  return ok_status();
                }).ok());
  }

  // Every committed record of `collection` as read by key.
  std::map<Bytes, Stored> records(const std::string& collection = "docs") {
    std::map<Bytes, Stored> out;
    Reader reader = store_->reader();
    auto keys = reader.keys(collection);
    EXPECT_TRUE(keys.ok()) << keys.error().to_string();
    if (!keys.ok()) return out;
    for (const Key& k : *keys) {
      auto got = reader.get(collection, k);
      EXPECT_TRUE(got.ok() && got->has_value());
      if (got.ok() && got->has_value()) out.emplace(k.encode(), **got);
    }
    return out;
  }

  // Each Active frame's facts by its key (metadata), schema documents
  // included.
  std::map<std::pair<std::string, Bytes>, FrameFacts> frames() { return frames_of(*store_->state()->engine); }
  static std::map<std::pair<std::string, Bytes>, FrameFacts> frames_of(SharedEngine& shared) {
    std::map<std::pair<std::string, Bytes>, FrameFacts> out;
    EngineReadGuard g = shared.read().value();
    const FileEngine& e = *g;
    e.engine_lock.assert_held_shared();
    std::map<uint32_t, std::string> names;
    for (const CollectionDesc& c : collection_rows(e)) names[c.id] = c.name;
    EXPECT_TRUE(for_each_frame(
                    e,
                    [&](const FrameDesc& f) {
                      FrameFacts facts;
                      facts.collection = names[f.collection_id];
                      facts.created_at = f.created_at;
                      if (auto payload = frame_payload(e, f.frame_id); payload.ok()) facts.payload = *payload;
                      if (f.parent_frame_id) facts.parent_key = read_metadata_ref(e, *f.parent_frame_id).value();
                      auto key = read_metadata_ref(e, f.frame_id);
                      EXPECT_TRUE(key.ok() && key->has_value());
                      if (key.ok() && key->has_value()) out.emplace(std::make_pair(facts.collection, **key), facts);
                      return true;
                    },
                    true)
                    .ok());
    return out;
  }

  // Each live vector's stored record, by (key, space name).
  std::map<std::pair<Bytes, std::string>, Bytes> vector_records() {
    std::map<std::pair<Bytes, std::string>, Bytes> out;
    EngineReadGuard g = store_->state()->engine->read().value();
    const FileEngine& e = *g;
    e.engine_lock.assert_held_shared();
    for_each_vector(e, [&](const VectorCatalogEntry& v) {
      if (v.status != VectorStatus::Active) return true;
      auto key = read_metadata_ref(e, v.frame_id);
      auto read = read_vector(e, v.vector_id, false);
      EXPECT_TRUE(key.ok() && key->has_value() && read.ok());
      if (key.ok() && key->has_value() && read.ok() && read->bytes() != nullptr) {
        out.emplace(std::make_pair(**key, embedding_space_row(e, v.embedding_space_id)->name), *read->bytes());
      }
      return true;
    });
    return out;
  }

  // Frame and vector rows, every collection included.
  std::pair<RowCounts, RowCounts> rows() {
    EngineReadGuard g = store_->state()->engine->read().value();
    g->engine_lock.assert_held_shared();
    return {count_frames(*g).value(), count_vectors(*g)};
  }

  std::vector<std::pair<std::string, uint32_t>> collection_ids() {
    EngineReadGuard g = store_->state()->engine->read().value();
    g->engine_lock.assert_held_shared();
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const CollectionDesc& c : collection_rows(*g)) out.emplace_back(c.name, c.id);
    return out;
  }

 private:
  zorbet::test::ScratchDir dir_;
  Durability mode_;
  std::string path_;
  OpenRegistry registry_;
  std::optional<Store> store_;
};

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace zorbet::db::test
