// The key index rebuilt from an engine: against a literal reading of the
// rule (each frame's metadata read on its own, one vector walk per space)
// on random stores, on a legacy frame catalog, and with the walk's errors,
// which from_engine hands back without making a Store.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/key.h"
#include "db/key_index.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "support/fault_layer.h"
#include "support/frame_store.h"
#include "support/legacy_keyed_store.h"
#include "support/store_fixture.h"
#include "support/vector_search_store.h"
#include "testkit/test_commit.h"

namespace zorbet::db {
namespace {

using test::Call;
using test::Fault;
using test::FaultLayer;

constexpr uint32_t kDim = 8;

// The rule read literally: Active frames in ascending id, each one's
// metadata read on its own; then, space by space in ascending id, the
// Active vectors of that space in ascending vector id.
KeyIndex literal_rebuild(const FileEngine& engine) NO_THREAD_SAFETY_ANALYSIS {
  KeyIndex index;
  std::vector<std::pair<uint64_t, uint32_t>> active;
  Status walked = for_each_frame(engine, [&](const FrameDesc& f) {
    if (f.status == FrameStatus::Active) active.emplace_back(f.frame_id, f.collection_id);
    return true;
  });
  EXPECT_TRUE(walked.ok()) << walked.error().to_string();
  std::map<uint64_t, std::pair<uint32_t, Bytes>> remembered;
  for (const auto& [frame, collection] : active) {
    auto metadata = read_metadata_ref(engine, frame);
    EXPECT_TRUE(metadata.ok()) << metadata.error().to_string();
    if (!metadata.ok() || !*metadata || !Key::decode(**metadata)) continue;
    remembered[frame] = {collection, **metadata};
    index.by_collection[collection][std::string(key_view(**metadata))] = KeyEntry{{}, frame, true};
  }
  for (const EmbeddingSpaceDesc& space : embedding_space_rows(engine)) {
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for_each_vector(engine, [&](const VectorCatalogEntry& v) {
      if (v.embedding_space_id == space.id && v.status == VectorStatus::Active)
        kept.emplace_back(v.frame_id, v.vector_id);
      return true;
    });
    for (const auto& [frame, vector] : kept) {
      auto it = remembered.find(frame);
      if (it == remembered.end()) continue;
      index.lookup(it->second.first, it->second.second)->vectors.emplace_back(space.id, vector);
    }
  }
  return index;
}

KeyIndex rebuilt(const FileEngine& engine) NO_THREAD_SAFETY_ANALYSIS {
  KeyIndex index;
  // Left over from before: the rebuild replaces everything.
  index.pending.emplace_back(9, "x");
  index.by_collection[9]["x"] = KeyEntry{{}, 1, false};
  Status s = index.rebuild(engine);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return index;
}

size_t entry_count(const KeyIndex& index) {
  size_t n = 0;
  for (const auto& [collection, keys] : index.by_collection) n += keys.size();
  return n;
}

// A store written through the engine at random: two collections, three
// embedding spaces over one codec, keys from a small pool so that puts
// replace and delete each other, and frames whose metadata is no key.
class RandomStore {
 public:
  explicit RandomStore(uint32_t seed) : rng_(seed), path_(dir_.path("r.zbs")) {
    CreateOptions options;
    options.durability = Durability::Buffered;
    auto made = create_store_file(path_, options);
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    engine_ = std::move(made).value();
    const auto sample = test::spread_length_vectors(seed, 64, kDim);
    auto params = calibrate_qam_params(kDim, 5, 6, sample, false);
    EXPECT_TRUE(params.ok());
    const uint32_t codec = register_codec(e(), CodecParamsDefinition(CodecParams(*params))).value();
    for (const char* name : {"s1", "s2", "s3"}) {
      EmbeddingSpaceDesc desc;
      desc.name = name;
      desc.dim = kDim;
      desc.primary_codec_id = codec;
      spaces_.push_back(register_embedding_space(e(), desc).value());
    }
    collections_ = {create_collection(e(), "a").value(), create_collection(e(), "b").value()};
    for (uint64_t i = 0; i < 12; ++i) {
      pool_.push_back(Key::str("k" + std::to_string(i)).encode());
      pool_.push_back(Key::u64(i).encode());
    }
    pool_.push_back(Key::bytes({}).encode());
    pool_.push_back(Key::str("").encode());
  }

  FileEngine& e() { return *engine_; }
  const std::string& path() const { return path_; }
  void close() { engine_.reset(); }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      const uint32_t roll = pick(100);
      if (roll < 55) {
        put(pool_[pick(pool_.size())], /*replace=*/roll >= 3);
      } else if (roll < 70) {
        remove();
      } else if (roll < 78) {
        // Metadata that is no key: not UTF-8, a schema document's key, none.
        static const std::vector<std::optional<Bytes>> junk = {Bytes{0x01, 0xFF}, Bytes{0xF5, 'a'},  std::nullopt,
                                                               Bytes{},           Bytes{0x02, 0x00}, Bytes{0x04}};
        frame_with_vectors(junk[pick(junk.size())]);
      } else if (roll < 82) {
        commit();
      } else {
        put(pool_[pick(pool_.size())], true);
      }
    }
  }

  void commit() {
    auto done = commit_and_refresh(e());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    committed_vectors_.insert(committed_vectors_.end(), staged_vectors_.begin(), staged_vectors_.end());
    staged_vectors_.clear();
  }

 private:
  uint32_t pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }

  // Frame `id`'s key pair, when it is live in the model.
  using Slot = std::pair<uint32_t, Bytes>;

  // A put of `key`; with `replace`, the key's live frame is deleted first
  // (as the write path does), without it both stay live.
  void put(const Bytes& key, bool replace) {
    const uint32_t collection = collections_[pick(collections_.size())];
    auto live = live_.find(Slot{collection, key});
    if (replace && live != live_.end()) {
      ASSERT_TRUE(delete_frame(e(), live->second).ok());
      // Sometimes its committed vectors are tombstoned too.
      if (pick(2) == 0) tombstone_vectors_of(live->second);
    }
    const uint64_t frame = frame_with_vectors(key, collection);
    live_[Slot{collection, key}] = frame;
  }

  void remove() {
    if (live_.empty()) return;
    auto it = live_.begin();
    std::advance(it, pick(live_.size()));
    ASSERT_TRUE(delete_frame(e(), it->second).ok());
    live_.erase(it);
  }

  // A frame with vectors in a random choice of spaces, in random order,
  // sometimes two in one space.
  uint64_t frame_with_vectors(const std::optional<Bytes>& metadata, std::optional<uint32_t> collection = {}) {
    const Bytes payload = {1};
    FrameSpec spec;
    spec.collection_id = collection.value_or(collections_[pick(collections_.size())]);
    spec.payload = payload;
    if (metadata) spec.metadata = ByteSpan(*metadata);
    auto frame = put_frame(e(), spec);
    EXPECT_TRUE(frame.ok()) << frame.error().to_string();
    const uint32_t count = pick(4);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t space = spaces_[pick(spaces_.size())];
      const auto values = test::spread_length_vectors(rng_(), 1, kDim)[0];
      auto id = put_vector(e(), values, *frame, space);
      EXPECT_TRUE(id.ok()) << id.error().to_string();
      if (id.ok()) staged_vectors_.emplace_back(*frame, *id);
    }
    return *frame;
  }

  void tombstone_vectors_of(uint64_t frame) {
    for (const auto& [owner, vector] : committed_vectors_) {
      if (owner == frame) (void)delete_vector(e(), vector);
    }
  }

  std::mt19937 rng_;
  test::ScratchDir dir_;
  std::string path_;
  std::unique_ptr<FileEngine> engine_;
  std::vector<uint32_t> spaces_;
  std::vector<uint32_t> collections_;
  std::vector<Bytes> pool_;
  std::map<Slot, uint64_t> live_;
  std::vector<std::pair<uint64_t, uint64_t>> staged_vectors_;
  std::vector<std::pair<uint64_t, uint64_t>> committed_vectors_;
};

TEST(KeyIndexRebuild, EqualsTheLiteralRuleOnRandomStores) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    RandomStore store(seed);
    store.run(150);
    // Staged and committed frames mixed, then everything committed and
    // read back by a fresh open.
    const KeyIndex staged = rebuilt(store.e());
    EXPECT_EQ(staged.by_collection, literal_rebuild(store.e()).by_collection);
    EXPECT_TRUE(staged.pending.empty());
    EXPECT_GT(entry_count(staged), 5u);
    // The case the ordering is for: some entry has vectors of several spaces.
    size_t spread = 0;
    for (const auto& [collection, keys] : staged.by_collection) {
      for (const auto& [key, entry] : keys) {
        spread += !entry.vectors.empty() && entry.vectors.front().first != entry.vectors.back().first;
      }
    }
    EXPECT_GT(spread, 0u);
    store.commit();
    store.close();
    OpenRegistry registry;
    auto opened = open_store_file(store.path(), registry);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const KeyIndex index = rebuilt((*opened)->engine());
    EXPECT_EQ(index.by_collection, literal_rebuild((*opened)->engine()).by_collection);
    EXPECT_EQ(index.by_collection, staged.by_collection);
    for (const auto& [collection, keys] : index.by_collection) {
      for (const auto& [key, entry] : keys) {
        EXPECT_TRUE(entry.committed);
        EXPECT_TRUE(Key::well_formed(ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size())));
      }
    }
  }
}

TEST(KeyIndexRebuild, OrdersVectorsBySpaceThenIdAndTheLargerFrameWins) {
  RandomStore store(9);
  FileEngine& e = store.e();
  const Bytes key = Key::str("dup").encode();
  const Bytes payload = {1};
  FrameSpec spec;
  spec.collection_id = 1;
  spec.payload = payload;
  spec.metadata = ByteSpan(key);
  const uint64_t older = put_frame(e, spec).value();
  const uint64_t newer = put_frame(e, spec).value();
  const std::vector<float> v(kDim, 0.5f);
  // Staged in the spaces' reverse order, across both frames.
  std::vector<uint64_t> ids;
  for (uint32_t space : {3u, 1u, 2u, 1u}) ids.push_back(put_vector(e, v, space == 2 ? older : newer, space).value());
  const KeyIndex index = rebuilt(e);
  const KeyEntry* entry = index.lookup(1, key);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->frame, newer);
  EXPECT_TRUE(entry->committed);
  // The vectors of both frames of the key, by space, then by id.
  EXPECT_EQ(entry->vectors,
            (std::vector<std::pair<uint32_t, uint64_t>>{{1, ids[1]}, {1, ids[3]}, {2, ids[2]}, {3, ids[0]}}));
  EXPECT_EQ(index.by_collection, literal_rebuild(e).by_collection);
}

TEST(KeyIndexRebuild, SkipsFramesWhoseMetadataIsNoKey) {
  test::FrameStore store;
  struct Case {
    const char* what;
    std::optional<Bytes> metadata;
    bool indexed;
  };
  const std::vector<Case> cases = {
      {"string key", Key::str("a").encode(), true},
      {"empty string key", Bytes{0x01}, true},
      {"empty bytes key", Bytes{0x03}, true},
      {"string not UTF-8", Bytes{0x01, 0xFF}, false},
      {"schema document key", Bytes{0xF5, 'd', 'o', 'c', 's'}, false},
      {"short integer", Bytes{0x02, 0x00}, false},
      {"tag 4", Bytes{0x04, 'a'}, false},
      {"empty metadata", Bytes{}, false},
      {"no metadata", std::nullopt, false},
  };
  for (const Case& c : cases) store.put(1, c.metadata);
  store.commit();
  // The same frames once more, staged: a second collection.
  for (const Case& c : cases) store.put(2, c.metadata);
  const KeyIndex index = rebuilt(store.e());
  for (uint32_t collection : {1u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const KeyEntry* entry = c.metadata ? index.lookup(collection, *c.metadata) : nullptr;
      EXPECT_EQ(entry != nullptr, c.indexed);
      if (entry) {
        EXPECT_TRUE(entry->committed);
      }
    }
    EXPECT_EQ(index.by_collection.at(collection).size(), 3u);
  }
}

TEST(KeyIndexRebuild, AnEmptyStoreGivesAnEmptyIndex) {
  test::FrameStore store;
  const KeyIndex index = rebuilt(store.e());
  EXPECT_TRUE(index.by_collection.empty());
  EXPECT_TRUE(index.pending.empty());
}

// A store whose frames are legacy records pointing at keys stored by an
// earlier commit; frame 3 is deleted.
TEST(KeyIndexRebuild, FindsTheKeysOfALegacyFrameCatalog) {
  test::ScratchDir dir;
  const std::string path = dir.path("legacy.zbs");
  test::create_store(path);
  const std::vector<Bytes> keys = {Key::str("first").encode(), Key::u64(2).encode(), Key::bytes({3}).encode()};
  auto written = test::write_legacy_keyed_store(
      path, test::two_collections(), keys, [](uint64_t i) { return 1 + static_cast<uint32_t>(i % 2); }, 2);
  ASSERT_TRUE(written.ok()) << written.error().to_string();

  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto store = Store::from_engine(*opened, Durability::Buffered, true);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const std::shared_ptr<const StoreState> state = store->state();
  MutexLock lock(state->keys->mutex);
  const KeyIndex& index = state->keys->index;
  EXPECT_EQ(entry_count(index), 2u);
  ASSERT_NE(index.lookup(1, keys[0]), nullptr);
  EXPECT_EQ(*index.lookup(1, keys[0]), (KeyEntry{{}, 1, true}));
  ASSERT_NE(index.lookup(2, keys[1]), nullptr);
  EXPECT_EQ(*index.lookup(2, keys[1]), (KeyEntry{{}, 2, true}));
  EXPECT_EQ(index.lookup(1, keys[2]), nullptr);
}

// A commit of three keyed frames on a new store of one collection; with
// `lose_metadata`, the write of their Metadata segment's bytes reports
// success but writes nothing, so the next segment lands where those bytes
// belong (the metadata's checksum no longer matches). Returns the engine.
std::shared_ptr<SharedEngine> keyed_commit(const std::string& path, OpenRegistry& registry,
                                           std::optional<uint64_t> lose_write,
                                           std::vector<test::CallRecord>* writes) NO_THREAD_SAFETY_ANALYSIS {
  CreateOptions options;
  options.durability = Durability::Buffered;
  auto made = create_store_file(path, options);
  EXPECT_TRUE(made.ok());
  std::unique_ptr<FileEngine> engine = std::move(made).value();
  const uint32_t collection = create_collection(*engine, "a").value();
  EXPECT_TRUE(commit_and_refresh(*engine).ok());
  {
    FaultLayer layer;
    if (lose_write) layer.at(Call::Write, *lose_write, Fault::returns(Fault::kWhole));
    for (const char* k : {"key-number-one", "key-number-two", "key-number-six"}) {
      const Bytes key = Key::str(k).encode();
      const Bytes payload = {1, 2};
      FrameSpec spec;
      spec.collection_id = collection;
      spec.payload = payload;
      spec.metadata = ByteSpan(key);
      EXPECT_TRUE(put_frame(*engine, spec).ok());
    }
    auto done = commit_and_refresh(*engine);
    EXPECT_TRUE(done.ok()) << done.error().to_string();
    if (writes) *writes = layer.log(Call::Write);
  }
  auto id = file_identity(path);
  EXPECT_TRUE(id.ok());
  auto shared = registry.register_engine(*id, std::move(engine));
  EXPECT_TRUE(shared.ok());
  return *shared;
}

TEST(KeyIndexRebuild, AMetadataChecksumMismatchComesBackFromFromEngineUnchanged) {
  test::ScratchDir dir;
  OpenRegistry registry;
  // A first store shows which write carries the metadata bytes: the one of
  // their length right after a segment header.
  std::vector<test::CallRecord> writes;
  ASSERT_NE(keyed_commit(dir.path("probe.zbs"), registry, std::nullopt, &writes), nullptr);
  const uint64_t metadata_len = 3 * 15;
  std::optional<uint64_t> nth;
  for (size_t i = 1; i < writes.size(); ++i) {
    if (writes[i].size == metadata_len && writes[i - 1].size == 76) nth = i;
  }
  ASSERT_TRUE(nth.has_value());

  std::shared_ptr<SharedEngine> engine = keyed_commit(dir.path("s.zbs"), registry, nth, nullptr);
  ASSERT_NE(engine, nullptr);
  auto store = Store::from_engine(engine, Durability::SyncAll, true);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), ErrorKind::Integrity);
  // The segment is named: the commit's Metadata segment.
  EXPECT_EQ(store.error().message().rfind("read_metadata_ref: Metadata segment ", 0), 0u) << store.error().message();
  EXPECT_NE(store.error().message().find(" is damaged: metadata checksum mismatch"), std::string::npos)
      << store.error().message();
  // The durability byte was written before the rebuild; nothing else moved.
  EngineReadGuard guard = engine->read().value();
  EXPECT_EQ(durability(*guard), Durability::SyncAll);
}

// Frames staged and flushed since the last commit lie beyond the mapping
// and are read through the descriptor: each failed read comes back from
// from_engine unchanged.
TEST(KeyIndexRebuild, EveryFailedReadOfTheWalkComesBackFromFromEngine) {
  test::FrameStore store;
  for (uint64_t i = 0; i < 3; ++i) store.put(1, Key::u64(i).encode());
  store.commit();
  for (uint64_t i = 3; i < 6; ++i) store.put(2, Key::u64(i).encode());
  {
    EngineWriteGuard guard = store.shared()->write().value();
    ASSERT_TRUE(flush_pending_payloads(*guard).ok());
  }
  uint64_t failures = 0;
  for (uint64_t nth = 0;; ++nth) {
    ASSERT_LT(nth, 64u);
    std::optional<Result<Store>> made;
    {
      FaultLayer layer;
      layer.fail(test::kReadCalls, nth, EIO);
      made.emplace(Store::from_engine(store.shared(), Durability::Buffered, true));
    }
    if (made->ok()) {
      const std::shared_ptr<const StoreState> state = (*made)->state();
      MutexLock lock(state->keys->mutex);
      // The three staged and not committed are left out by a Store's open.
      EXPECT_EQ(entry_count(state->keys->index), 3u);
      break;
    }
    ++failures;
    EXPECT_EQ(made->error().kind(), ErrorKind::Io) << made->error().to_string();
    EXPECT_EQ(made->error().message(), Error::io(EIO).message());
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace zorbet::db
