// Partitioned collections through a Store: the handle's declaration, routing
// by put_into (first use, times without a creation time, the frame time
// limit), the views, searches over a view, and soft forgetting (what it
// counts, what it leaves live, its waits for the writer slot).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "db/partitioned.h"
#include "db/store.h"
#include "db/store_reads.h"
#include "db/store_search.h"
#include "file/engine/api.h"
#include "format/frame_time.h"
#include "support/db_store.h"
#include "support/seeded_vectors.h"

namespace zorbet::db {
namespace {

using test::DbStore;

// Seconds in one UTC day; kLeapDay + d * kDay + s falls s seconds into the d-th day after the leap
// day, and the fixtures build their rows that way.
constexpr int64_t kDay = 86400;
// 2024-02-29 00:00:00 UTC, and the days around it.
constexpr int64_t kLeapDay = 1709164800;

// An English text field named "body". make() uses it by default, which is why the declaration test
// expects the automatic space "~auto/<base>/body".
Schema text_schema() { return Schema().text("body", Text::english()); }

// Takes the vector by value and returns it sorted, so comparisons do not depend on the order in
// which collections(), all() or a time view list names.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each test gets a fresh DbStore. The helpers report problems through EXPECT/ASSERT rather than
// returning them, so a broken step fails at the helper.
class PartitionedStore : public ::testing::Test {
 protected:
  // Declares the base through the fixture's store and reports a refused declaration with its error
  // text. The handle is what put_into, the views and forget_before are called on.
  Partitioned make(std::string_view base, PartitionPeriod period, Partitioner partitioner = nullptr,
                   const Schema& schema = text_schema()) {
    auto made = store_.store().partitioned(base, schema, period, std::move(partitioner));
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    return std::move(made).value();
  }
  // Takes the writer slot without waiting. The slot stays held until the writer is closed or
  // leaves scope, and the scoped blocks before later writer() calls rely on that.
  OwnedWriter writer() {
    std::optional<OwnedWriter> w = store_.store().try_writer();
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
  // The record views `text`, which must outlive its put.
  static Record at(int64_t t, std::string_view text) {
    Record r;
    // put_into routes by this time. A record with no time set is stamped instead, as the undated
    // test shows.
    r.created_at = t;
    r.text("body", text);
    return r;
  }
  // Puts one record per (key, time) through a writer and commits.
  void put_all(const Partitioned& p, const std::vector<std::pair<std::string, int64_t>>& rows, bool commit = true) {
    // All rows share one writer, so the rows of one call are committed together.
    OwnedWriter w = writer();
    for (const auto& [key, t] : rows) {
      // The text holds the key plus "note" and "river", which the searches match on. The temporary
      // string lives to the end of the full expression, which meets at()'s lifetime rule.
      Status put = w.put_into(p, Key::str(key), at(t, "note " + key + " river"));
      // An ASSERT inside this void helper returns only from the helper, not from the calling test.
      ASSERT_TRUE(put.ok()) << put.error().to_string();
    }
    if (commit) {
      auto done = w.commit();
      ASSERT_TRUE(done.ok()) << done.error().to_string();
    }
  }
  // Lists every collection in the store, partitions and hand-declared ones alike, sorted. A
  // declaration alone adds nothing here.
  std::vector<std::string> collection_names() {
    std::vector<std::string> out;
    for (const auto& [name, id] : store_.store().collections()) out.push_back(name);
    return sorted(out);
  }
  // Reads through a snapshot of the store state. It gives nullopt both for an absent key and for a
  // failed read; the failed read also fails the test.
  std::optional<Stored> get(const std::string& collection, const std::string& key) {
    auto got = get_record(*store_.store().state(), collection, Key::str(key));
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    return got.ok() ? *got : std::nullopt;
  }
  // Counts frames under the engine's shared read lock. Tests compare total before and after an
  // action to show that it wrote nothing.
  RowCounts frames() {
    EngineReadGuard g = store_.shared().read().value();
    g->engine_lock.assert_held_shared();
    return count_frames(*g).value();
  }
  // The next frame id. If it is unchanged after a refused put, that put consumed no id.
  uint64_t next_frame() {
    EngineReadGuard g = store_.shared().read().value();
    g->engine_lock.assert_held_shared();
    return next_frame_id(*g);
  }
  // Searches the "body" field over every collection of the view, keeping at most k hits. A failed
  // search yields no hits and a test failure.
  std::vector<SearchHit> search(const View& view, const std::string& query, uint64_t k = 10) {
    Search s = Search().text("body", query, {});
    s.top_k = k;
    auto hits = search_view(*store_.store().state(), view, s);
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
    return hits.ok() ? *hits : std::vector<SearchHit>();
  }

  DbStore store_;
};

// The three bad declarations are refused with Format or schema errors. The good one binds the
// base's spaces but creates no collection and writes no frame.
TEST_F(PartitionedStore, DeclarationBindsTheBaseSpacesAndMakesNoCollection) {
  auto reserved = store_.store().partitioned("~log", text_schema(), PartitionPeriod::ByDay);
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().kind(), ErrorKind::Format);
  EXPECT_EQ(reserved.error().message(),
            "partitioned: collection name '~log' is reserved: names starting with '~' are internal");
  auto custom = store_.store().partitioned("log", text_schema(), PartitionPeriod::Custom);
  ASSERT_FALSE(custom.ok());
  EXPECT_EQ(custom.error().message(), "partitioned: a Custom period needs a partitioner");
  auto duplicate = store_.store().partitioned("log", Schema().text("a", Text::english()).text("a", Text::english()),
                                              PartitionPeriod::ByDay);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().message(), "schema: duplicate field name 'a'");

  // Taken before the declaration, to show that declaring writes no frame.
  const uint64_t before = frames().total;
  Partitioned p = make("log", PartitionPeriod::ByDay);
  EXPECT_TRUE(collection_names().empty());
  EXPECT_EQ(frames().total, before);
  // The base's text space exists before any partition does; p.fields() names it, and searches over
  // a view use those fields.
  EXPECT_TRUE(store_.store().space("~auto/log/body").has_value());
  ASSERT_EQ(p.fields().size(), 1u);
  EXPECT_EQ(p.fields()[0].space, "~auto/log/body");
  EXPECT_TRUE(p.all().collections.empty());
}

TEST_F(PartitionedStore, RoutesByUtcDayAndMonth) {
  Partitioned days = make("d", PartitionPeriod::ByDay);
  Partitioned months = make("m", PartitionPeriod::ByMonth);
  // kLeapDay + kDay - 1 is the last second of 2024-02-29, and kLeapDay + kDay is the first of
  // 2024-03-01. -1 lands on 1969-12-31, so negative times round down to the earlier day.
  // 1735689599 lands in d:2024-12-31, as the expectation shows.
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"last second of the leap day", kLeapDay + kDay - 1},
      {"the second after", kLeapDay + kDay},
      {"before the epoch", -1},
      {"year end", 1735689599},
  };
  // The same rows go to both handles; each base names its own partitions with its prefix, "d:" or
  // "m:".
  put_all(days, rows);
  put_all(months, rows);
  EXPECT_EQ(collection_names(),
            (std::vector<std::string>{"d:1969-12-31", "d:2024-02-29", "d:2024-03-01", "d:2024-12-31", "m:1969-12",
                                      "m:2024-02", "m:2024-03", "m:2024-12"}));
  std::optional<Stored> leap = get("d:2024-02-29", "last second of the leap day");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(leap->created_at, kLeapDay + kDay - 1);
  EXPECT_TRUE(get("m:1969-12", "before the epoch").has_value());

  // Bounds of what was routed.
  EXPECT_EQ(months.period_bounds("m:2024-02"), (PeriodBounds{1706745600, 1709251200}));
  // Bounds are half-open [start, end). February runs from kLeapDay - 28 * kDay = 1706745600 to
  // kLeapDay + kDay = 1709251200, the first second of March. December's end, 1735689600, is one
  // past the "year end" row.
  EXPECT_EQ(months.period_bounds("m:2024-12"), (PeriodBounds{1733011200, 1735689600}));
}

TEST_F(PartitionedStore, CustomPeriodRoutesByThePartitionersText) {
  // Routes by the first character of the record's first entry. "note k1 river" gives "n" and
  // "zebra" gives "z", hence c:n and c:z.
  auto by_first_letter = std::make_shared<const std::function<std::string(const Record&)>>(
      [](const Record& r) { return std::string(r.entries.at(0).text()->substr(0, 1)); });
  Partitioned p = make("c", PartitionPeriod::Custom, by_first_letter);
  put_all(p, {{"k1", 5}});
  OwnedWriter w = writer();
  ASSERT_TRUE(w.put_into(p, Key::str("k2"), at(5, "zebra")).ok());
  ASSERT_TRUE(w.commit().ok());
  EXPECT_EQ(collection_names(), (std::vector<std::string>{"c:n", "c:z"}));
  // Custom partitions have no period: in all(), in no time view.
  EXPECT_EQ(sorted(p.all().collections), (std::vector<std::string>{"c:n", "c:z"}));
  // Even a range over the whole time line selects neither partition, because a Custom partition
  // carries no period.
  EXPECT_TRUE(p.view_as_of(ViewSpec{ViewSpec::Range{INT64_MIN, INT64_MAX}}, 0).collections.empty());
}

TEST_F(PartitionedStore, ARecordWithoutATimeIsStampedWithTheTimeItWasRoutedBy) {
  Partitioned p = make("log", PartitionPeriod::ByDay);
  // before and after bracket the put, so the stamped time must lie between them.
  const int64_t before = now_unix_secs().value();
  OwnedWriter w = writer();
  Record r;
  r.text("body", "undated");
  ASSERT_TRUE(w.put_into(p, Key::str("k"), r).ok());
  const int64_t after = now_unix_secs().value();
  ASSERT_TRUE(w.commit().ok());
  ASSERT_EQ(store_.store().collections().size(), 1u);
  const std::string name = store_.store().collections()[0].first;
  // Either day is accepted because the clock may cross midnight between before and after.
  EXPECT_TRUE(name == "log:" + time_suffix(PartitionPeriod::ByDay, before) ||
              name == "log:" + time_suffix(PartitionPeriod::ByDay, after))
      << name;
  std::optional<Stored> got = get(name, "k");
  ASSERT_TRUE(got.has_value());
  // The frame's time lies in its partition's period: ranges and forgetting
  // agree with the partition.
  EXPECT_GE(got->created_at, before);
  EXPECT_LE(got->created_at, after);
  // The stamped time maps back to the partition's own name, so routing and the stored time used
  // the same instant.
  EXPECT_EQ("log:" + time_suffix(PartitionPeriod::ByDay, got->created_at), name);
}

TEST_F(PartitionedStore, TimesAtTheFrameLimitRouteAndBeyondItStageNothing) {
  Partitioned p = make("log", PartitionPeriod::ByDay);
  OwnedWriter w = writer();
  // One second past either limit, and the int64 extremes. Each is refused with the same message,
  // writes no frame, uses no frame id and creates no partition, so the limit is checked before a
  // partition is made. The writer stays usable afterwards.
  for (int64_t t : {kFrameTimeLimit + 1, -kFrameTimeLimit - 1, INT64_MAX, INT64_MIN}) {
    const uint64_t rows = frames().total;
    const uint64_t next = next_frame();
    Status put = w.put_into(p, Key::str("k"), at(t, "far"));
    ASSERT_FALSE(put.ok()) << t;
    EXPECT_EQ(put.error().kind(), ErrorKind::Format);
    EXPECT_EQ(put.error().message(),
              "put_frame: created_at " + std::to_string(t) + " is outside the supported range of -2^60..=2^60 seconds");
    EXPECT_EQ(frames().total, rows);
    EXPECT_EQ(next_frame(), next);
    EXPECT_TRUE(collection_names().empty());
  }
  // The limits themselves are inclusive: ±kFrameTimeLimit route and commit, each creating a
  // partition for its far year.
  ASSERT_TRUE(w.put_into(p, Key::str("late"), at(kFrameTimeLimit, "far")).ok());
  ASSERT_TRUE(w.put_into(p, Key::str("early"), at(-kFrameTimeLimit, "far")).ok());
  ASSERT_TRUE(w.commit().ok());
  // The negative-year name sorts first because '-' orders before '3'.
  EXPECT_EQ(collection_names(), (std::vector<std::string>{"log:-36534626109-08-20", "log:36534630048-05-13"}));
}

TEST_F(PartitionedStore, ADeclarationIsCheckedAgainstThePartitionsHeldAndAFirstUseAgainstThePersistedSchema) {
  // Opened before any partition exists: it knows none of the first Store's.
  Store early = *Store::from_engine(store_.store().state()->engine, Durability::Buffered, true);
  // Declared after `early` was opened, so `early` holds none of its partitions. put_all creates
  // log:2024-02-29 from kLeapDay.
  Partitioned p = make("log", PartitionPeriod::ByDay);
  put_all(p, {{"a", kLeapDay}});
  // Differs from text_schema only in the field's name, which is enough for a mismatch.
  const Schema titled_schema = Schema().text("title", Text::english());

  // A Store opened now loads the partition with its persisted schema and
  // refuses another schema or period for it, declaring nothing.
  Store other = *Store::from_engine(store_.store().state()->engine, Durability::Buffered, true);
  // Captured so the two refusals can be shown to enter no collection into `other`.
  const auto before = other.collections();
  auto titled = other.partitioned("log", titled_schema, PartitionPeriod::ByDay);
  ASSERT_FALSE(titled.ok());
  EXPECT_EQ(titled.error(),
            Error::schema_mismatch("log:2024-02-29", "field 0 was declared as 'body', re-declared as 'title'"));
  // Same schema but another period. The mismatch names the base and the persisted partition's
  // period.
  auto monthly = other.partitioned("log", text_schema(), PartitionPeriod::ByMonth);
  ASSERT_FALSE(monthly.ok());
  EXPECT_EQ(monthly.error(),
            Error::schema_mismatch("log", "its partition 'log:2024-02-29' is by day, re-declared by month"));
  EXPECT_EQ(other.collections(), before);
  // Re-declaring with the persisted schema and period is accepted.
  EXPECT_TRUE(other.partitioned("log", text_schema(), PartitionPeriod::ByDay).ok());

  // The Store opened early declares the other schema unchecked; the first
  // use of a partition compares the persisted document and refuses.
  auto early_titled = early.partitioned("log", titled_schema, PartitionPeriod::ByDay);
  // Accepted: `early` has no held partition to check the schema against.
  ASSERT_TRUE(early_titled.ok()) << early_titled.error().to_string();
  {
    // Scoped, so this writer is closed before the fixture's writer() is taken below.
    std::optional<OwnedWriter> w = early.try_writer();
    ASSERT_TRUE(w.has_value());
    Record r;
    // Still within the leap day, whose persisted document has "body". The first use through
    // `early` reads it and refuses.
    r.created_at = kLeapDay + 5;
    r.text("title", "nope");
    Status put = w->put_into(*early_titled, Key::str("b"), r);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().kind(), ErrorKind::SchemaMismatch);
    // A new day takes the handle's schema.
    r.created_at = kLeapDay + 2 * kDay;
    // kLeapDay + 2 * kDay is 2024-03-02, which has no persisted document yet, so it is created
    // with "title".
    ASSERT_TRUE(w->put_into(*early_titled, Key::str("c"), r).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  // The first Store does not know that day: its first use compares the
  // persisted document with its own schema and refuses, entering nothing.
  OwnedWriter w = writer();
  // The same day through p, whose schema has "body". The fixture's Store has never seen that
  // partition, so its first use checks the "title" document written by `early`.
  Status put = w.put_into(p, Key::str("d"), at(kLeapDay + 2 * kDay, "x"));
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().kind(), ErrorKind::SchemaMismatch);
  EXPECT_EQ(collection_names(), (std::vector<std::string>{"log:2024-02-29"}));
}

// Days 2024-02-27 .. 2024-03-02, a hand-declared "log:notes", and a year -1
// partition: the views and their edge cases.
class PartitionViews : public PartitionedStore {
 protected:
  // Rows k-2..k2 fall at 01:00 (3600 s) on each day from 2024-02-27 to 2024-03-02, plus one row in
  // year -1.
  void SetUp() override {
    p_.emplace(make("log", PartitionPeriod::ByDay));
    std::vector<std::pair<std::string, int64_t>> rows;
    for (int d = -2; d <= 2; ++d) rows.emplace_back("k" + std::to_string(d), kLeapDay + d * kDay + 3600);
    rows.emplace_back("ancient", -62167219201);  // -001-12-31
    put_all(*p_, rows);
    // A plain collection whose name starts with "log:", so all() and Partitions views pick it up.
    ASSERT_TRUE(store_.store().collection("log:notes", text_schema()).ok());
    // Shares the letters "log" but not "log:", and no expectation lists it: membership needs the
    // colon.
    ASSERT_TRUE(store_.store().collection("logs:2024-02-29", text_schema()).ok());
  }
  // Passes an explicit now so that LastDays results do not depend on the clock. now defaults to 0.
  std::vector<std::string> names(const ViewSpec& spec, int64_t now = 0) {
    return p_->view_as_of(spec, now).collections;
  }
  // Emplaced in SetUp after the store exists; the Forgetting fixture resets it before a reopen.
  std::optional<Partitioned> p_;
};

TEST_F(PartitionViews, TimeWindows) {
  using R = ViewSpec::Range;
  using L = ViewSpec::LastDays;
  // 12:00 UTC on the leap day.
  const int64_t noon = kLeapDay + kDay / 2;
  struct Case {
    const char* name;
    ViewSpec spec;
    int64_t now;
    std::vector<std::string> expected;
  };
  // LastDays n covers now's day and the n days before it, with midnight counting as the new day.
  // UINT32_MAX days back from near INT64_MIN saturates and selects nothing. A reversed range
  // inside one day still maps both ends to that day, but a reversed range across days selects
  // none. The whole line leaves out log:-001-12-31 and log:notes, which all() does list. {0, 1000}
  // lies in 1970, where there are no partitions.
  const Case cases[] = {
      {"LastDays 0 is the day of now", {L{0}}, noon, {"log:2024-02-29"}},
      {"LastDays 1 at 12:00 UTC: yesterday and today", {L{1}}, noon, {"log:2024-02-28", "log:2024-02-29"}},
      {"LastDays 0 at midnight", {L{0}}, kLeapDay, {"log:2024-02-29"}},
      {"LastDays far back saturates", {L{UINT32_MAX}}, INT64_MIN + 5, {}},
      {"a point range at midnight", {R{kLeapDay, kLeapDay}}, 0, {"log:2024-02-29"}},
      {"a point range a second before", {R{kLeapDay - 1, kLeapDay - 1}}, 0, {"log:2024-02-28"}},
      {"from > to inside one day", {R{kLeapDay + 100, kLeapDay + 50}}, 0, {"log:2024-02-29"}},
      {"from > to across days selects none", {R{kLeapDay + kDay + 10, kLeapDay - 10}}, 0, {}},
      {"the whole line",
       {R{INT64_MIN, INT64_MAX}},
       0,
       {"log:2024-02-27", "log:2024-02-28", "log:2024-02-29", "log:2024-03-01", "log:2024-03-02"}},
      {"before all", {R{0, 1000}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sorted because only membership is checked for time windows.
    EXPECT_EQ(sorted(names(c.spec, c.now)), c.expected);
  }
}

// Names resolve in the given order with repeats kept. "nope" is dropped. "notes" and "-001-12-31"
// resolve by name although no time window reaches them. An empty list gives an empty view.
TEST_F(PartitionViews, PartitionsKeepTheGivenOrderAndRepeats) {
  EXPECT_EQ(
      names({ViewSpec::Partitions{{"2024-03-01", "nope", "2024-02-27", "notes", "2024-03-01", "-001-12-31"}}}),
      (std::vector<std::string>{"log:2024-03-01", "log:2024-02-27", "log:notes", "log:2024-03-01", "log:-001-12-31"}));
  EXPECT_TRUE(names({ViewSpec::Partitions{{}}}).empty());
}

TEST_F(PartitionViews, AllListsEveryPartitionNotesAndUnparsableOnesIncluded) {
  const View all = p_->all();
  // Lists the ancient and notes partitions but not logs:2024-02-29.
  EXPECT_EQ(sorted(all.collections),
            (std::vector<std::string>{"log:-001-12-31", "log:2024-02-27", "log:2024-02-28", "log:2024-02-29",
                                      "log:2024-03-01", "log:2024-03-02", "log:notes"}));
  // The view carries the handle's fields, which name the base's spaces.
  EXPECT_EQ(all.fields, p_->fields());
  // The clock's view: now is far past 2024, so two days back finds none.
  EXPECT_TRUE(p_->view({ViewSpec::LastDays{2}}).collections.empty());
}

TEST_F(PartitionViews, ASearchOverAViewNamesEachHitsPartitionAndFillsK) {
  {
    OwnedWriter w = writer();
    // Six records per day over five days makes 30 records, each containing "delta". The key
    // "r<i>/<d>" records its day for the check below.
    for (int i = 0; i < 6; ++i) {
      for (int d = -2; d <= 2; ++d) {
        const std::string key = "r" + std::to_string(i) + "/" + std::to_string(d);
        // The +i seconds keep each record inside day d.
        ASSERT_TRUE(w.put_into(*p_, Key::str(key), at(kLeapDay + d * kDay + i, "river delta " + key)).ok());
      }
    }
    ASSERT_TRUE(w.commit().ok());
  }
  // From 02-28 00:00 to 03-01 00:00, which selects 02-28, 02-29 and 03-01: three partitions and 18
  // "delta" records.
  const View view = p_->view_as_of({ViewSpec::Range{kLeapDay - kDay, kLeapDay + kDay}}, 0);
  ASSERT_EQ(view.collections.size(), 3u);
  // Each k is filled exactly. At 18, the whole view, all three partitions appear.
  for (uint64_t k : {1u, 5u, 10u, 18u}) {
    const std::vector<SearchHit> hits = search(view, "delta", k);
    ASSERT_EQ(hits.size(), k);
    std::set<std::string> partitions;
    for (const SearchHit& h : hits) {
      const std::string& key = h.key.str_value();
      // Reads the day after '/'. "r3/-1" gives -1, so the hit must come from log:2024-02-28.
      const int d = std::stoi(key.substr(key.find('/') + 1));
      EXPECT_EQ(h.collection, "log:" + time_suffix(PartitionPeriod::ByDay, kLeapDay + d * kDay)) << key;
      partitions.insert(h.collection);
    }
    if (k == 18) {
      EXPECT_EQ(partitions.size(), 3u);
    }
  }
  // 18 match in the view (and 11 more outside it).
  EXPECT_EQ(search(view, "delta", 40).size(), 18u);
}

// Forgetting. Days 2024-02-27 .. 2024-03-01 of "log", two records each,
// committed, plus "log:notes".
class Forgetting : public PartitionedStore {
 protected:
  // Days -2..1 (2024-02-27..2024-03-01), with records 0 and 1 second past each midnight. log:notes
  // is written with a plain put and time 0, so nothing routes it.
  void SetUp() override {
    p_.emplace(make("log", PartitionPeriod::ByDay));
    std::vector<std::pair<std::string, int64_t>> rows;
    for (int d = -2; d <= 1; ++d) {
      for (int i = 0; i < 2; ++i) rows.emplace_back(day_key(d, i), kLeapDay + d * kDay + i);
    }
    put_all(*p_, rows);
    ASSERT_TRUE(store_.store().collection("log:notes", text_schema()).ok());
    OwnedWriter w = writer();
    ASSERT_TRUE(w.put(std::string("log:notes"), Key::str("n"), at(0, "river notes")).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  // day_key(-2, 0) is "d-2.0".
  static std::string day_key(int d, int i) { return "d" + std::to_string(d) + "." + std::to_string(i); }
  // day_name(-2) is "log:2024-02-27".
  static std::string day_name(int d) { return "log:" + time_suffix(PartitionPeriod::ByDay, kLeapDay + d * kDay); }
  // The live frames of a collection, staged ones included.
  size_t live_frames(const std::string& name) {
    uint32_t id = 0;
    // Finds the collection's id by name among the store's collections.
    for (const auto& [n, i] : store_.store().collections()) {
      if (n == name) id = i;
    }
    EngineReadGuard g = store_.shared().read().value();
    g->engine_lock.assert_held_shared();
    size_t n = 0;
    EXPECT_TRUE(for_each_frame_metadata(
                    *g,
                    [&](const FrameMetadata& f) {
                      // Counts every frame of that collection; returning true keeps the walk
                      // going.
                      n += f.collection_id == id ? 1 : 0;
                      return true;
                    },
                    true)
                    .ok());
    return n;
  }
  std::optional<Partitioned> p_;
};

TEST_F(Forgetting, ACutoffAtAPartitionsEndForgetsItAndOneSecondEarlierDoesNot) {
  // Day -2 ends at kLeapDay - kDay.
  auto none = p_->forget_before(kLeapDay - kDay - 1);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  // Day -2 ends at kLeapDay - kDay. A cutoff one second earlier leaves the day partly at or after
  // it, so nothing is forgotten.
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(live_frames(day_name(-2)), 2u);

  auto one = p_->forget_before(kLeapDay - kDay);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  // At the exact end, day -2 lies wholly before the cutoff and both of its records are forgotten.
  // The count is records, not partitions.
  EXPECT_EQ(*one, 2u);
  EXPECT_EQ(live_frames(day_name(-2)), 0u);
  EXPECT_EQ(live_frames(day_name(-1)), 2u);
  EXPECT_FALSE(get(day_name(-2), day_key(-2, 0)).has_value());
  EXPECT_TRUE(get(day_name(-1), day_key(-1, 0)).has_value());
  // Only the forgotten day's keys vanish; the next day and log:notes keep theirs.
  EXPECT_TRUE(get("log:notes", "n").has_value());

  // The emptied partition stays listed; searches over it find nothing.
  const View all = p_->all();
  // The emptied partition stays listed in all().
  EXPECT_EQ(sorted(all.collections),
            (std::vector<std::string>{day_name(-2), day_name(-1), day_name(0), day_name(1), "log:notes"}));
  // Nothing is found over day -2 alone. Over all(), "river" finds 6: two for each of the three
  // days still live.
  EXPECT_TRUE(search(p_->view_as_of({ViewSpec::Partitions{{"2024-02-27"}}}, 0), "river").empty());
  // "log:notes" binds its own automatic text space, which the view's
  // fields do not name.
  EXPECT_EQ(search(all, "river").size(), 6u);

  // Forgetting again counts only what is still live; a cutoff inside a day
  // keeps that day.
  auto again = p_->forget_before(kLeapDay + kDay / 2);
  ASSERT_TRUE(again.ok());
  // Day -2 is already forgotten and not counted again. Day -1 (02-28) ends before noon of the leap
  // day, giving 2. Day 0 contains the cutoff and is kept.
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(live_frames(day_name(0)), 2u);

  // Durable: a reopen finds the same (the handle goes first, or the open
  // would reuse its live engine).
  p_.reset();
  // The counts after the reopen match those before it, so the forgetting was persisted.
  store_.reopen();
  EXPECT_EQ(live_frames(day_name(-2)), 0u);
  EXPECT_EQ(live_frames(day_name(-1)), 0u);
  EXPECT_EQ(live_frames(day_name(0)), 2u);
}

TEST_F(Forgetting, CountsOnlyMembersStillActiveAndTombstonesTheirVectors) {
  // A second base with a 64-dimensional vector field, so that forgetting can be checked against
  // vector counts.
  Partitioned v = make("vec", PartitionPeriod::ByDay, nullptr,
                       Schema().text("body", Text::english()).vector("emb", Vector::with_dim(64)));
  {
    OwnedWriter w = writer();
    // All 40 records fall within the leap day. Seeds 1..40 give each record its own vector.
    for (int i = 0; i < 40; ++i) {
      const std::vector<float> values = test::seeded_vectors(i + 1, 1, 64)[0];
      Record r = at(kLeapDay + i, "vector row");
      r.vector("emb", values);
      Status put = w.put_into(v, Key::u64(i), r);
      ASSERT_TRUE(put.ok()) << put.error().to_string();
    }
    ASSERT_TRUE(w.commit().ok());
    // Two members deleted since the commit: no longer counted.
    ASSERT_TRUE(*w.delete_key("vec:2024-02-29", Key::u64(0)));
    ASSERT_TRUE(*w.delete_key("vec:2024-02-29", Key::u64(1)));
  }
  // Active vectors before forgetting, after the two deletions.
  RowCounts vectors_before;
  {
    EngineReadGuard g = store_.shared().read().value();
    g->engine_lock.assert_held_shared();
    vectors_before = count_vectors(*g);
  }
  auto forgot = v.forget_before(kLeapDay + kDay);
  ASSERT_TRUE(forgot.ok()) << forgot.error().to_string();
  // Forty records minus the two deleted keys: only members still live are counted.
  EXPECT_EQ(*forgot, 38u);
  EngineReadGuard g = store_.shared().read().value();
  g->engine_lock.assert_held_shared();
  // Active vectors drop by the same 38, so the forgotten records' vectors are tombstoned too.
  EXPECT_EQ(count_vectors(*g).active, vectors_before.active - 38);
}

TEST_F(Forgetting, AnUncommittedPutIntoAForgottenPartitionStaysLiveUnderItsKey) {
  {
    // This block ends without a commit, so these puts are uncommitted when forget_before runs.
    OwnedWriter w = writer();
    // Back-dated into day -2, and a replacement of a member there.
    ASSERT_TRUE(w.put_into(*p_, Key::str("late"), at(kLeapDay - 2 * kDay + 50, "late river")).ok());
    // Replacing d-2.1 tombstones its committed record, so the forgetting below counts only d-2.0.
    ASSERT_TRUE(w.put_into(*p_, Key::str(day_key(-2, 1)), at(kLeapDay - 2 * kDay + 60, "replaced river")).ok());
  }
  auto forgot = p_->forget_before(kLeapDay - kDay);
  ASSERT_TRUE(forgot.ok()) << forgot.error().to_string();
  // d-2.0 only: the replaced member was tombstoned by its replacement.
  EXPECT_EQ(*forgot, 1u);
  EXPECT_FALSE(get(day_name(-2), day_key(-2, 0)).has_value());
  std::optional<Stored> late = get(day_name(-2), "late");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->text, "late river");
  ASSERT_TRUE(get(day_name(-2), day_key(-2, 1)).has_value());
  // The two live frames are "late" and the replacement of d-2.1.
  EXPECT_EQ(live_frames(day_name(-2)), 2u);

  // Replacing the kept key leaves one live record; a forgotten key can be
  // put anew.
  {
    OwnedWriter w = writer();
    // Replacing "late" keeps one live record for it. Putting d-2.0 again brings a forgotten key
    // back, making 3 live frames.
    ASSERT_TRUE(w.put_into(*p_, Key::str("late"), at(kLeapDay - 2 * kDay + 70, "later river")).ok());
    ASSERT_TRUE(w.put_into(*p_, Key::str(day_key(-2, 0)), at(kLeapDay - 2 * kDay + 80, "back river")).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  EXPECT_EQ(live_frames(day_name(-2)), 3u);
  p_.reset();
  store_.reopen();
  // The same three records are live after the reopen, and "late" holds its newer text.
  EXPECT_EQ(live_frames(day_name(-2)), 3u);
  EXPECT_EQ(get(day_name(-2), "late")->text, "later river");
}

TEST_F(Forgetting, CustomIsRefusedBeforeWaitingAndASelfWaitIsBusyAtOnce) {
  auto custom = make("c", PartitionPeriod::Custom,
                     std::make_shared<const std::function<std::string(const Record&)>>(
                         [](const Record&) { return std::string("x"); }));
  // The test thread holds the writer slot from here on.
  OwnedWriter held = writer();
  // Refused as Unsupported although the slot is held, so the period is checked before any wait.
  auto refused = custom.forget_before(INT64_MAX);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(refused.error().message(), "forget_before requires a time partition (ByDay/ByMonth)");

  int checks = 0;
  // The holder is this same thread, so the call returns Busy without waiting; the stop check is
  // never called, so checks stays 0.
  auto busy = p_->forget_before(INT64_MAX, [&] {
    ++checks;
    return ok_status();
  });
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(busy.error().message(),
            "forget_before: this thread already holds the writer of this store; close it first");
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(live_frames(day_name(-2)), 2u);
}

TEST_F(Forgetting, AWaitEndsWhenTheHoldingThreadClosesOrTheStopCheckSaysSo) {
  std::promise<void> taken, release;
  // Takes the writer on another thread and holds it until release is set, then closes it.
  std::thread holder([&] {
    std::optional<OwnedWriter> w = store_.store().try_writer();
    ASSERT_TRUE(w.has_value());
    taken.set_value();
    release.get_future().wait();
    w->close();
  });
  // Waits until the slot is surely held before forgetting.
  taken.get_future().wait();

  std::atomic<int> checks{0};
  // The check is polled while waiting. It passes twice and fails on the third call, and
  // forget_before returns that error unchanged.
  auto stopped = p_->forget_before(INT64_MAX, [&]() -> Status {
    if (++checks < 3) return ok_status();
    return Error::other("interrupted");
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "interrupted");
  // The interrupted call forgot nothing.
  EXPECT_EQ(live_frames(day_name(-2)), 2u);

  // Has no stop check, so it can only finish once the holder closes the writer.
  auto waiting = std::async(std::launch::async, [&] { return p_->forget_before(kLeapDay - kDay); });
  // Still pending after 100 ms: it is blocked on the held slot.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  holder.join();
  auto forgot = waiting.get();
  ASSERT_TRUE(forgot.ok()) << forgot.error().to_string();
  // Day -2's two records, once the slot was freed.
  EXPECT_EQ(*forgot, 2u);
  // The slot is free again.
  EXPECT_TRUE(store_.store().try_writer().has_value());
}

}  // namespace
}  // namespace zorbet::db
