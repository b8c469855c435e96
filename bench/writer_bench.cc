// The single writer's put and commit against the same engine calls made
// directly: 100,000 records, each a 100-word text and one 384-d vector into
// a calibrated space. Also the first commit of a planned space (automatic
// calibration from a sample of 50,000), timed apart, and what a reader
// thread waits for the engine's shared lock during each of the two commits:
// the calibrating commit's longest wait should stay within twice the plain
// one's, since the fit runs without the engine lock.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/store.h"
#include "file/engine/api.h"
#include "lock_waits.h"
#include "testkit/text_payload.h"

namespace zorbet::db {
namespace {

using Clock = std::chrono::steady_clock;
// Any failed step ends the run at once: the error text goes to stderr and abort stops the process,
// so nothing is printed for a half-built store.
void must(const Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
    std::abort();
  }
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr uint32_t kDim = 384;
constexpr size_t kRecords = 100000;

struct Data {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;
};

// Fixed seed and per-index payloads make the data identical on every run, and run builds it once
// so all three stores receive the same records.
Data make_data() {
  Data d;
  std::mt19937_64 rng(7);
  std::normal_distribution<float> normal;
  d.texts.reserve(kRecords);
  d.vectors.reserve(kRecords);
  for (size_t i = 0; i < kRecords; ++i) {
    const Bytes t = test::text_like_payload(i + 1, 600);
    // Held as std::string so the direct path can view the same bytes as a ByteSpan payload and the
    // writer path can pass them as text.
    d.texts.emplace_back(t.begin(), t.end());
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    d.vectors.push_back(std::move(v));
  }
  return d;
}

// Builds a new store file, registers it, wraps it in a Store, registers the text pieces (and,
// unless planned, a calibrated space) under the engine write guard, commits, then names them in
// the Store's catalog.
struct Fixture {
  std::string path;
  OpenRegistry registry;
  std::shared_ptr<SharedEngine> engine;
  std::optional<Store> store;
  uint32_t collection = 0;
  uint32_t text_space = 0;
  uint32_t space = 0;

  Fixture(const std::string& p, const Data& d, bool planned) : path(p) {
    ::unlink(path.c_str());
    auto made = create_store_file(path, CreateOptions{});
    engine = *registry.register_engine(*file_identity(path), std::move(made).value());
    store.emplace(*Store::from_engine(engine, Durability::Buffered, false));
    {
      // The guard lives only for this block, so it is released before the catalog is filled in
      // under its own mutex.
      EngineWriteGuard g = engine->write().value();
      FileEngine& e = *g;
      e.engine_lock.assert_held();
      collection = create_collection(e, "docs").value();
      (void)register_analyzer(e, AnalyzerDesc::english(0)).value();
      (void)register_field_schema(e, FieldSchemaDesc::single_body(0)).value();
      (void)register_retrieval_profile(e, RetrievalProfileDesc::default_bm25(0)).value();
      TextSpaceDesc text;
      text.name = "body";
      // These ids are fixed at 1, not taken from the registrations above, whose results are
      // discarded.
      text.analyzer_id = 1;
      text.field_schema_id = 1;
      text.default_profile_id = 1;
      text_space = register_text_space(e, text).value();
      if (!planned) {
        // Calibration uses only the first 2000 vectors, copied out, so the QAM space exists before
        // any put.
        std::vector<std::vector<float>> sample(d.vectors.begin(), d.vectors.begin() + 2000);
        const uint32_t codec = calibrate_qam_codec(e, kDim, 5, 6, sample).value();
        EmbeddingSpaceDesc s;
        s.producer = "zorbet-db";
        s.name = "emb";
        s.dim = kDim;
        s.normalized = true;
        s.primary_codec_id = codec;
        space = register_embedding_space(e, s).value();
      }
      (void)commit_and_refresh(e).value();
    }
    const std::shared_ptr<const StoreState> state = store->state();
    MutexLock lock(state->catalog->mutex);
    DbCatalog& c = state->catalog->catalog;
    c.text_spaces["body"] = text_space;
    // A planned space has no engine space yet; the writer's first commit calibrates it from a
    // sample of 50,000, which is the work the third phase times.
    if (planned) {
      c.vector_spaces.insert_or_assign(
          "emb", VectorSpaceEntry{VectorSpaceEntry::Planned{Codec::qam(), 50000}, kDim, Metric::Cosine});
    } else {
      c.vector_spaces.insert_or_assign("emb",
                                       VectorSpaceEntry{VectorSpaceEntry::Registered{space}, kDim, Metric::Cosine});
    }
    c.collections["docs"] = CollectionEntry{
        collection,
        std::vector<FieldBinding>{{"body", FieldKind::Text, "body", 0}, {"emb", FieldKind::Vector, "emb", kDim}},
        std::nullopt};
  }
};

// Each phase sits in its own scope, so its fixture and engine are gone before the next one starts.
void run(const std::string& dir) {
  const Data d = make_data();
  double direct_puts = 0, direct_commit = 0, db_puts = 0, db_commit = 0;
  bench::LockWaits::Summary plain_waits, planned_waits;
  {
    Fixture f(dir + "/direct.zbs", d, false);
    auto t = Clock::now();
    for (size_t i = 0; i < kRecords; ++i) {
      const Bytes key = Key::u64(i).encode();
      // The write guard is taken and dropped per record, so the direct path pays a lock round per
      // put, as the writer's puts might.
      EngineWriteGuard g = f.engine->write().value();
      FileEngine& e = *g;
      e.engine_lock.assert_held();
      FrameSpec spec;
      spec.payload = ByteSpan(reinterpret_cast<const uint8_t*>(d.texts[i].data()), d.texts[i].size());
      spec.metadata = ByteSpan(key);
      spec.collection_id = f.collection;
      const uint64_t frame = put_frame(e, spec).value();
      must(index_frame_text(e, frame, f.text_space));
      (void)put_vector(e, d.vectors[i], frame, f.space).value();
    }
    direct_puts = since(t);
    t = Clock::now();
    (void)commit_with_group_sync(*f.engine).value();
    direct_commit = since(t);
  }
  {
    Fixture f(dir + "/db.zbs", d, false);
    OwnedWriter w = *f.store->try_writer();
    auto t = Clock::now();
    for (size_t i = 0; i < kRecords; ++i) {
      must(w.put("docs", Key::u64(i), Record().text("body", d.texts[i]).vector("emb", d.vectors[i])));
    }
    db_puts = since(t);
    // Waits are recorded from just before the commit until just after, so only the reader's waits
    // during the commit are summarized.
    bench::LockWaits waits(*f.engine);
    t = Clock::now();
    (void)w.commit().value();
    db_commit = since(t);
    plain_waits = waits.stop();
  }
  double planned_puts = 0, planned_commit = 0;
  {
    Fixture f(dir + "/planned.zbs", d, true);
    OwnedWriter w = *f.store->try_writer();
    auto t = Clock::now();
    for (size_t i = 0; i < kRecords; ++i) {
      must(w.put("docs", Key::u64(i), Record().text("body", d.texts[i]).vector("emb", d.vectors[i])));
    }
    planned_puts = since(t);
    bench::LockWaits waits(*f.engine);
    t = Clock::now();
    (void)w.commit().value();
    planned_commit = since(t);
    planned_waits = waits.stop();
  }
  // A ratio above 1 means the writer was slower: direct 2.0 s and writer 2.2 s print 1.100.
  std::printf("puts:   direct %.3f s, writer %.3f s, ratio %.3f\n", direct_puts, db_puts, db_puts / direct_puts);
  std::printf("commit: direct %.3f s, writer %.3f s, ratio %.3f\n", direct_commit, db_commit,
              db_commit / direct_commit);
  std::printf("planned space: puts %.3f s, first commit (calibration from 50,000, then staging) %.3f s\n", planned_puts,
              planned_commit);
  // When the plain commit's longest wait is 0 the ratio prints 0 instead of dividing; 900 us
  // against 500 us prints 1.80, within the goal of twice.
  std::printf(
      "reader's shared-lock waits: calibrating commit max %.0f us (p99 %.0f), plain commit max %.0f us "
      "(p99 %.0f), ratio of the longest %.2f\n",
      planned_waits.max_us, planned_waits.p99_us, plain_waits.max_us, plain_waits.p99_us,
      plain_waits.max_us > 0 ? planned_waits.max_us / plain_waits.max_us : 0.0);
}

}  // namespace
}  // namespace zorbet::db

// One optional DIR argument, default /tmp; a second argument or one starting with "-" prints
// usage, to stdout with exit 0 for -h or --help, else to stderr with exit 2.
int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "/tmp";
  if (argc > 2 || arg.starts_with("-")) {
    std::fprintf(arg == "--help" || arg == "-h" ? stdout : stderr,
                 "usage: writer_bench [DIR]  (scratch stores are written in DIR, default /tmp)\n");
    return arg == "--help" || arg == "-h" ? 0 : 2;
  }
  zorbet::db::run(arg);
  return 0;
}
