// Searches and reads by key over a store whose frame catalog is in the
// legacy record form, where every frame row (creation time, collection,
// metadata and payload references) is read back from its record rather than
// from the frame table. The same records are written once through the
// database layer; one copy keeps the engine's columnar catalog, the other
// has it rewritten as legacy records by the test kit. Every search and read
// must answer alike on both: same keys, collections, order and scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/partition_calendar.h"
#include "db/partitioned.h"
#include "db/store.h"
#include "file/engine/api.h"
#include "file/engine/file_engine.h"
#include "support/db_store.h"
#include "support/seeded_vectors.h"
#include "testkit/legacy_frame_rewrite.h"

namespace zorbet::db {
namespace {

constexpr int64_t kDay = 86400;
// 2024-02-29 00:00:00 UTC.
constexpr int64_t kT0 = 1709164800;
constexpr uint32_t kEmbDim = 64;
constexpr uint32_t kAltDim = 128;

const char* const kWords[] = {"river",  "stone",  "bridge", "forest", "lantern", "harbor",
                              "meadow", "copper", "winter", "signal", "garden",  "thunder"};

// Five words of the vocabulary, drawn from `seed`.
std::string text_of(uint64_t seed) {
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 0; i < 5; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    if (!out.empty()) out += ' ';
    out += kWords[(x >> 33) % std::size(kWords)];
  }
  return out;
}

std::vector<float> vec(uint64_t seed, uint32_t dim) { return test::seeded_vectors(seed, 1, dim)[0]; }

Key key_of(const std::string& collection, uint64_t i) {
  if (collection == "b") return i % 3 == 0 ? Key::bytes({static_cast<uint8_t>(i), 7}) : Key::u64(i);
  return Key::str(collection + std::to_string(i));
}

// One record: its text (none when empty) and vectors made from `seed`; the
// second vector is left out when `alt` is false.
class Put {
 public:
  Put(uint64_t seed, int64_t created, bool alt = true)
      : text_(seed % 11 == 5 ? "" : text_of(seed)), emb_(vec(seed, kEmbDim)), alt_(vec(seed + 7, kAltDim)) {
    record_.created_at = created;
    if (!text_.empty()) record_.text("body", text_);
    record_.vector("emb", emb_);
    if (alt) record_.vector("alt", alt_);
  }
  const Record& record() const { return record_; }

 private:
  std::string text_;
  std::vector<float> emb_, alt_;
  Record record_;
};

// Writes the records through a Store: collections "a" and "b" and the
// partitioned collection "log" (one partition a day over six days), all
// sharing one text and two vector spaces; then a second commit replacing
// and deleting some keys. Returns the view of every partition.
View write_records(const std::string& path) {
  OpenRegistry registry;
  auto opened = open_store_file(path, registry);
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  auto store = Store::from_engine(*opened, Durability::Buffered, true);
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  auto must = []<class T>(Result<T> made) {
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    return *std::move(made);
  };
  const Space words = must(store->define_space("words", Text::english()));
  const Space dense = must(store->define_space("dense", Vector::with_dim(kEmbDim)));
  const Space fine = must(store->define_space("fine", Vector::with_dim(kAltDim)));
  const Schema schema =
      Schema().text("body", Text::bound(words)).vector("emb", Vector::bound(dense)).vector("alt", Vector::bound(fine));
  EXPECT_TRUE(store->collection("a", schema).ok());
  EXPECT_TRUE(store->collection("b", schema).ok());
  const Partitioned log = must(store->partitioned("log", schema, PartitionPeriod::ByDay));
  std::optional<OwnedWriter> w = store->try_writer();
  EXPECT_TRUE(w.has_value());

  auto put = [&](const std::string& collection, uint64_t i, const Put& p) {
    const Status done = collection == "log" ? w->put_into(log, Key::u64(i), p.record())
                                            : w->put(collection, key_of(collection, i), p.record());
    EXPECT_TRUE(done.ok()) << done.error().to_string();
  };
  // Creation times spread over six days, out of frame order in "b".
  for (uint64_t i = 0; i < 24; ++i) put("a", i, Put(100 + i, kT0 + static_cast<int64_t>(i) * 5 * 3600, i % 4 != 1));
  for (uint64_t i = 0; i < 16; ++i) put("b", i, Put(200 + i, kT0 + static_cast<int64_t>((i * 7) % 16) * 8 * 3600));
  for (uint64_t i = 0; i < 30; ++i) {
    put("log", i, Put(300 + i, kT0 + static_cast<int64_t>(i % 6) * kDay + static_cast<int64_t>(i) * 600));
  }
  auto first = w->commit();
  EXPECT_TRUE(first.ok()) << first.error().to_string();

  // The frames of replaced and deleted keys are Active in the first
  // segment and Deleted in the second, whose rows win.
  for (uint64_t i : {2, 9, 17}) put("a", i, Put(400 + i, kT0 + 6 * kDay + static_cast<int64_t>(i)));
  put("b", 5, Put(450, kT0 - kDay));
  for (uint64_t i : {30, 31, 32}) put("log", i, Put(300 + i, kT0 + 5 * kDay + 100 + static_cast<int64_t>(i)));
  EXPECT_TRUE(*w->delete_key("a", key_of("a", 4)));
  EXPECT_TRUE(*w->delete_key("b", key_of("b", 3)));
  EXPECT_TRUE(*w->delete_key("log:" + time_suffix(PartitionPeriod::ByDay, kT0), Key::u64(0)));
  auto second = w->commit();
  EXPECT_TRUE(second.ok()) << second.error().to_string();
  View days = log.all();
  std::sort(days.collections.begin(), days.collections.end());
  return days;
}

// A store file opened on its own, with a Store over it.
struct Opened {
  Opened(const std::string& path, OpenRegistry& registry) {
    auto opened = open_store_file(path, registry);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    if (!opened.ok()) return;
    engine = *opened;
    auto made = Store::from_engine(engine, Durability::Buffered, true);
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    if (made.ok()) store.emplace(*std::move(made));
  }

  FrameCatalogForm form() const {
    EngineReadGuard guard = engine->read().value();
    const FileEngine& e = *guard;
    e.engine_lock.assert_held_shared();
    return e.catalog.frame_form;
  }

  std::shared_ptr<SharedEngine> engine;
  std::optional<Store> store;
};

class LegacyStoreSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    const std::string written = dir_->path("legacy.zbs");
    test::create_store(written, test::buffered_create());
    view_ = new View(write_records(written));
    std::filesystem::copy_file(written, dir_->path("current.zbs"));
    auto rewritten = test::rewrite_frames_in_legacy_form(written);
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().to_string();
    // One segment a commit: the second holds the rows it deleted again.
    EXPECT_GE(*rewritten, 2u);
  }
  static void TearDownTestSuite() {
    delete view_;
    delete dir_;
  }

  void SetUp() override {
    current_.emplace(dir_->path("current.zbs"), registry_);
    legacy_.emplace(dir_->path("legacy.zbs"), registry_);
    ASSERT_TRUE(current_->store.has_value());
    ASSERT_TRUE(legacy_->store.has_value());
    ASSERT_EQ(current_->form(), FrameCatalogForm::Columnar);
    ASSERT_EQ(legacy_->form(), FrameCatalogForm::Legacy);
  }

  static const View& all_days() { return *view_; }

  static test::ScratchDir* dir_;
  static View* view_;
  OpenRegistry registry_;
  std::optional<Opened> current_;
  std::optional<Opened> legacy_;
};

test::ScratchDir* LegacyStoreSearch::dir_ = nullptr;
View* LegacyStoreSearch::view_ = nullptr;

std::string describe(const std::vector<SearchHit>& hits) {
  std::string out;
  for (const SearchHit& h : hits) {
    out += h.collection + "/" + std::to_string(h.key.encode().size()) + ":" + std::to_string(h.score) + " ";
  }
  return out;
}

TEST_F(LegacyStoreSearch, EverySearchGivesTheSameHitsOrderAndScores) {
  const std::vector<float> emb = vec(7001, kEmbDim);
  const std::vector<float> alt = vec(7002, kAltDim);
  const View& days = all_days();
  ASSERT_EQ(days.collections.size(), 6u);
  // Two partitions: their member lists are walked; six: each hit's own
  // collection is read from its frame row.
  const View two_days{{days.collections[1], days.collections[4]}, days.fields};

  auto with = [](Search s, auto&& change) {
    change(s);
    return s;
  };
  const Search text = Search().text("body", "river stone", {});
  const Search hybrid = Search().text("body", "river lantern", {}).vector("emb", emb);
  const Search three = Search().text("body", "harbor copper", {}).vector("emb", emb).vector("alt", alt);
  const Recency half_life{Recency::HalfLife{1.5}};
  const Recency newest{Recency::RrfChannel{2.0, 1.0f}};
  const Recency range{Recency::Range{kT0 + kDay, kT0 + 4 * kDay}};
  const Fusion weighted{Fusion::Weighted{0.7f, 0.3f}};

  struct Case {
    const char* name;
    std::optional<std::string> collection;  // none: `view`
    View view;
    Search search;
  };
  const Case cases[] = {
      {"BM25", "a", {}, text},
      {"Dice", "b", {}, Search().text("body", "garden winter signal", TextScorer{TextScorer::Dice{}})},
      {"vector, accurate", "a", {}, Search().vector("emb", emb)},
      {"vector, fast", "b", {}, Search().vector("alt", alt, Rerank::Fast)},
      {"hybrid RRF", "a", {}, hybrid},
      {"three channels, RRF k 10", "b", {}, with(three, [](Search& s) { s.fusion = Fusion{Fusion::Rrf{10}}; })},
      {"three channels, weighted", "a", {}, with(three, [&](Search& s) { s.fusion = weighted; })},
      {"half-life",
       "a",
       {},
       with(hybrid,
            [&](Search& s) {
              s.recency = half_life;
              s.now = kT0 + 7 * kDay;
            })},
      {"half-life, weighted",
       "b",
       {},
       with(three,
            [&](Search& s) {
              s.fusion = weighted;
              s.recency = half_life;
              s.now = kT0 + 3 * kDay;
            })},
      {"recency channel", "a", {}, with(hybrid, [&](Search& s) { s.recency = newest; })},
      {"range", "a", {}, with(hybrid, [&](Search& s) { s.recency = range; })},
      {"every hit", "a", {}, with(three, [](Search& s) { s.top_k = 1000; })},
      {"view of two, RRF", std::nullopt, two_days, hybrid},
      {"view of two, half-life", std::nullopt, two_days,
       with(three,
            [&](Search& s) {
              s.recency = half_life;
              s.now = kT0 + 6 * kDay;
            })},
      {"view of six, text", std::nullopt, days, with(text, [](Search& s) { s.top_k = 25; })},
      {"view of six, recency channel", std::nullopt, days,
       with(three,
            [&](Search& s) {
              s.recency = newest;
              s.top_k = 20;
            })},
      {"view of six, weighted range", std::nullopt, days,
       with(hybrid,
            [&](Search& s) {
              s.fusion = weighted;
              s.recency = range;
            })},
      {"view of six, every hit", std::nullopt, days, with(three, [](Search& s) { s.top_k = 1000; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](const Opened& o) {
      const Reader reader = o.store->reader();
      return c.collection ? reader.search(*c.collection, c.search) : reader.search_view(c.view, c.search);
    };
    auto want = run(*current_);
    auto got = run(*legacy_);
    ASSERT_TRUE(want.ok()) << want.error().to_string();
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_FALSE(want->empty());
    ASSERT_EQ(got->size(), want->size()) << describe(*want) << "\n" << describe(*got);
    for (size_t i = 0; i < want->size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*got)[i].key, (*want)[i].key);
      EXPECT_EQ((*got)[i].collection, (*want)[i].collection);
      EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>((*want)[i].score));
    }
  }
}

// What the comparison above stands on: the recency rules and the
// membership act on these records, so a legacy store that read times or
// collections wrongly would answer differently.
TEST_F(LegacyStoreSearch, RecencyAndMembershipShapeTheResults) {
  const Reader reader = legacy_->store->reader();
  const std::vector<float> emb = vec(7001, kEmbDim);
  Search plain = Search().text("body", "river lantern", {}).vector("emb", emb);
  plain.top_k = 1000;
  Search decayed = plain;
  decayed.recency = Recency{Recency::HalfLife{1.0}};
  decayed.now = kT0 + 7 * kDay;
  Search newest = plain;
  newest.recency = Recency{Recency::RrfChannel{1.0, 1.0f}};
  auto p = reader.search("a", plain);
  auto d = reader.search("a", decayed);
  auto n = reader.search("a", newest);
  ASSERT_TRUE(p.ok() && d.ok() && n.ok());
  ASSERT_EQ(p->size(), d->size());
  // Every hit of "a" and none of its deleted or replaced frames: the key
  // deleted is absent, and each key appears once.
  std::set<Bytes> keys;
  for (const SearchHit& h : *p) {
    EXPECT_EQ(h.collection, "a");
    EXPECT_TRUE(keys.insert(h.key.encode()).second);
  }
  EXPECT_FALSE(keys.contains(key_of("a", 4).encode()));
  // The replaced keys were written a week after kT0: the half-life leaves
  // them ahead of older frames of the same plain score, and moves the
  // ranking.
  std::vector<Bytes> plain_order, decayed_order, newest_order;
  for (const SearchHit& h : *p) plain_order.push_back(h.key.encode());
  for (const SearchHit& h : *d) decayed_order.push_back(h.key.encode());
  for (const SearchHit& h : *n) newest_order.push_back(h.key.encode());
  EXPECT_NE(plain_order, decayed_order);
  EXPECT_NE(plain_order, newest_order);
  EXPECT_LT((*d)[0].score, (*p)[0].score);

  // A view of every partition names more than one of them.
  Search text = Search().text("body", "river stone", {});
  text.top_k = 1000;
  auto view = reader.search_view(all_days(), text);
  ASSERT_TRUE(view.ok());
  std::set<std::string> named;
  for (const SearchHit& h : *view) named.insert(h.collection);
  EXPECT_GT(named.size(), 3u);
}

TEST_F(LegacyStoreSearch, ReadsByKeyGiveTheSameRecords) {
  std::vector<std::string> collections = {"a", "b"};
  collections.insert(collections.end(), all_days().collections.begin(), all_days().collections.end());
  for (const std::string& name : collections) {
    SCOPED_TRACE(name);
    auto sorted_keys = [&](const Opened& o) {
      auto listed = o.store->reader().keys(name);
      EXPECT_TRUE(listed.ok()) << listed.error().to_string();
      std::vector<Key> out = listed.ok() ? *listed : std::vector<Key>{};
      std::sort(out.begin(), out.end(), [](const Key& x, const Key& y) { return x.encode() < y.encode(); });
      return out;
    };
    const std::vector<Key> keys = sorted_keys(*current_);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(sorted_keys(*legacy_), keys);

    // Every key, with one never written between.
    std::vector<Key> asked = keys;
    asked.insert(asked.begin() + 1, Key::str("never written"));
    auto want = current_->store->reader().get_many(name, asked);
    auto got = legacy_->store->reader().get_many(name, asked);
    ASSERT_TRUE(want.ok()) << want.error().to_string();
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, *want);
    EXPECT_FALSE((*got)[1].has_value());
    for (const Key& key : keys) {
      auto one = legacy_->store->reader().get(name, key);
      ASSERT_TRUE(one.ok()) << one.error().to_string();
      ASSERT_TRUE(one->has_value());
      EXPECT_EQ(**one, *current_->store->reader().get(name, key).value());
    }
  }

  // The replaced record reads back as written the second time, the deleted
  // one not at all.
  const Reader reader = legacy_->store->reader();
  auto replaced = reader.get("a", key_of("a", 9));
  ASSERT_TRUE(replaced.ok() && replaced->has_value());
  EXPECT_EQ((*replaced)->created_at, kT0 + 6 * kDay + 9);
  EXPECT_EQ((*replaced)->text, std::optional<std::string>(text_of(409)));
  EXPECT_EQ((*replaced)->vectors.size(), 2u);
  auto deleted = reader.get("a", key_of("a", 4));
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(deleted->has_value());
}

}  // namespace
}  // namespace zorbet::db
